// Processes that race for one store: a name made by another process between
// a look-up and a claim, and a store that several make at once.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FaultyBackend.h"
#include "PersistentStore.h"
#include "StoreDamage.h"
#include "Simulator.h"
#include "StaticModule.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

using host::CatalogueRow;
using host::Database;
using host::PersistentStore;
using host::Record;
using host::Simulator;
using host::StoreStatus;

class StoreRacesTest : public ::testing::Test {
 protected:
  StoreRacesTest() {
    std::string pattern = ::testing::TempDir() + "vantle-races-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  ~StoreRacesTest() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name = "store.db") const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Of two processes claiming a name that does not exist yet, the one that
// finds it made and saved by the other between its look-up and its claim
// claims what the other made: the name is no failure of "exists already".
TEST_F(StoreRacesTest, ANameMadeByAnotherSinceTheLookUpIsClaimedAsItIs) {
  auto opened = [&] {
    auto store = std::make_unique<PersistentStore>(Path());
    EXPECT_TRUE(store->status().isOk()) << store->status().message();
    return store;
  };
  Simulator maker(opened());
  auto gap = std::make_unique<FaultyBackend>(opened());
  FaultyBackend* backend = gap.get();
  Simulator claimer(std::move(gap));
  backend->afterLookUp = [&] { maker.ensureDatabase("x", 1, 2); };
  StoreStatus claimed = claimer.claimName("x");
  ASSERT_TRUE(claimed.isOk()) << claimed.message();
  std::optional<HostDbId> id = maker.findDatabase("x");
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(maker.claimedElsewhere(*id));
  EXPECT_EQ(claimer.findDatabase("x"), id);
}

// A process waiting for the claim of a name follows the name: when its
// holder deletes the database, or renames it (and keeps it, as a holder of
// several may while it waits for what the other holds), the waiter claims
// the name, now free, and holds nothing of the other's.
TEST_F(StoreRacesTest, AClaimByNameFollowsTheName) {
  struct Case {
    const char* what;
    std::function<void(Simulator&, HostDbId)> change;
  };
  const std::vector<Case> cases = {
      {.what = "deleted",
       .change = [](Simulator& holder, HostDbId id) { holder.destroyDatabase(id); }},
      {.what = "renamed and kept",
       .change =
           [](Simulator& holder, HostDbId id) {
             ASSERT_TRUE(holder.rename(id, "elsewhere", false).isOk());
             ASSERT_TRUE(holder.claim(id).isOk());
           }},
  };
  for (const Case& c : cases) {
    const std::string path = Path(std::string(c.what) + ".db");
    host::StoreOptions quick;
    quick.wait = std::chrono::milliseconds(0);
    Simulator holder(std::make_unique<PersistentStore>(path, quick));
    Simulator waiter(std::make_unique<PersistentStore>(path));
    HostDbId id = holder.createDatabase("x", 1, 2);
    ASSERT_TRUE(holder.claim(id).isOk());
    ASSERT_TRUE(waiter.findDatabase("x").has_value());
    StoreStatus claimed;
    std::thread waiting([&] { claimed = waiter.claimName("x"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.change(holder, id);
    waiting.join();
    EXPECT_TRUE(claimed.isOk()) << c.what << ": " << claimed.message();
    // The waiter holds the free name now, and nothing of the holder's.
    EXPECT_EQ(holder.claimName("x").kind(), StoreStatus::Kind::InUse) << c.what;
    if (holder.exists(id)) {
      EXPECT_FALSE(holder.claimedElsewhere(id)) << c.what;
    }
  }
}

// A rename over a database this process claimed destroys it, and lets its
// claim go with it (a process that renames over many would run out of
// claims otherwise).
TEST_F(StoreRacesTest, ARenameOverAClaimedDatabaseLetsItsClaimGo) {
  Simulator renamer(std::make_unique<PersistentStore>(Path()));
  Simulator other(std::make_unique<PersistentStore>(Path()));
  HostDbId kept = renamer.createDatabase("kept", 1, 2);
  HostDbId replaced = renamer.createDatabase("replaced", 1, 2);
  ASSERT_TRUE(renamer.claim(kept).isOk());
  ASSERT_TRUE(renamer.claim(replaced).isOk());
  ASSERT_TRUE(renamer.rename(kept, "replaced", true).isOk());
  EXPECT_TRUE(other.claimedElsewhere(kept));
  EXPECT_FALSE(other.claimedElsewhere(replaced));
}

// A reader answers as of the latest save and waits for no writer: a name
// another process is making is not there yet, and a database another
// deletes between the reader's look-up and its attach is gone, said as the
// store's (not found), so that the reader looks again.
TEST_F(StoreRacesTest, AReaderAnswersAsOfTheLatestSave) {
  auto opened = [&] {
    auto store = std::make_unique<PersistentStore>(Path());
    EXPECT_TRUE(store->status().isOk()) << store->status().message();
    return store;
  };
  Simulator writer(opened());
  host::StoreOptions reads;
  reads.wait = std::chrono::milliseconds(0);
  reads.readsOnly = true;
  reads.create = false;
  auto gap = std::make_unique<FaultyBackend>(std::make_unique<PersistentStore>(Path(), reads));
  FaultyBackend* backend = gap.get();
  Simulator reader(std::move(gap));

  ASSERT_TRUE(writer.claimName("fresh").isOk());
  std::optional<HostDbId> fresh;
  EXPECT_NO_THROW(fresh = reader.findDatabase("fresh"));
  EXPECT_FALSE(fresh.has_value());

  HostDbId id = writer.createDatabase("s", VANTLE_FOURCC('d', 'a', 't', 'a'), 2, dbAttrIsStream);
  BindStaticModule(reader);
  backend->afterLookUp = [&] { writer.destroyDatabase(id); };
  Status err = 0;
  EXPECT_EQ(StreamOpen("s", 0, 0, fileModeRead, &err), nullptr);
  EXPECT_EQ(reader.storeStatus().kind(), StoreStatus::Kind::NotFound)
      << reader.storeStatus().message();
  reader.clearStoreStatus();
  EXPECT_EQ(StreamOpen("s", 0, 0, fileModeRead, &err), nullptr);
  EXPECT_EQ(err, fileErrNoSuchFile);
}

// Processes that open a store none has made yet each open it, one making it:
// none finds it "not a Vantle store" half made, or "locked" while another
// turns its log on. So too a file its maker left before its schema was
// kept (killed), and one whose maker holds it this moment.
TEST_F(StoreRacesTest, ProcessesMakingOneStoreAtOnceAllOpenIt) {
  for (int round = 0; round < 30; ++round) {
    const std::string path = Path("new" + std::to_string(round) + ".db");
    std::vector<std::thread> openers;
    std::vector<std::string> failures(6);
    for (size_t i = 0; i < failures.size(); ++i)
      openers.emplace_back([&, i] {
        PersistentStore store(path);
        if (!store.status().isOk()) failures[i] = store.status().message();
      });
    for (std::thread& opener : openers) opener.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
    // One reserve of space for them all, not one each.
    EXPECT_EQ(QueryStore(path, "SELECT count(*) FROM space WHERE lease = -9223372036854775808"), 1)
        << "round " << round;
  }
  struct Case {
    const char* what;
    bool held;  // the maker holds the write lock while the store opens
  };
  for (const Case& c : {Case{.what = "left by a maker killed before its schema", .held = false},
                        Case{.what = "held by its maker", .held = true}}) {
    const std::string path = Path(std::string("begun") + (c.held ? "-held" : "") + ".db");
    sqlite3* maker = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &maker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(maker, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr),
              SQLITE_OK);
    if (c.held) {
      ASSERT_EQ(sqlite3_exec(maker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_GT(std::filesystem::file_size(path), 0u) << "the log's mark is not in the file";
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.held) sqlite3_exec(maker, "ROLLBACK", nullptr, nullptr, nullptr);
    });
    {
      PersistentStore store(path);
      EXPECT_TRUE(store.status().isOk()) << c.what << ": " << store.status().message();
    }
    release.join();
    sqlite3_close(maker);
    PersistentStore again(path);
    EXPECT_TRUE(again.status().isOk()) << c.what << ": " << again.status().message();
  }
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreRaces, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
