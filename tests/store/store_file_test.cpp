// The store file under the vantle command: flipped bytes of record rows and
// a damaged SQLite page never reach an output, the other streams still read
// back, and verify names what is damaged; a store of format 1 is read as it
// is, then upgraded by its first change; space comes back, and what does
// not fit or cannot be opened is refused, changing nothing.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "CommandTest.h"
#include "StoreDamage.h"
#include "StoreFormat.h"
#include "LibraryFixture.h"
#include "Programs.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

using Outcome = ProgramResult;


class StoreFileTest : public CommandTest {
 protected:
  StoreFileTest() : CommandTest("file") {}
  Outcome Vantle(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {binary, "--store", store};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, dir, input);
  }
};

std::string Content(uint32_t seed) {
  Bytes bytes = Pattern(5 * 4096 + 700, seed);
  return {bytes.begin(), bytes.end()};
}

// Where a flipped byte lies: in a block's bytes in the data file, or in the
// catalogue (the entry of the block, or its whole page).
enum class Spot { Data, LastByteOfRecord, Entry, EntryPage };

struct Flip {
  const char* what;
  Spot spot;
};

std::string SpotName(size_t index) {
  const char* names[] = {"Data", "LastByte", "Entry", "EntryPage"};
  return names[index];
}

// Where the bytes of a value stand in the store file: unique, or not found.
size_t FindOnce(const std::string& haystack, const std::string& needle) {
  size_t at = haystack.find(needle);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(haystack.find(needle, at + 1), std::string::npos) << "not unique";
  return at;
}

class StoreFlipTest : public StoreFileTest, public ::testing::WithParamInterface<Flip> {};

TEST_P(StoreFlipTest, NoDamagedByteIsServedAndTheOtherStreamsRead) {
  const Flip& flip = GetParam();
  const std::vector<std::string> names = {"a", "b", "c"};
  for (size_t i = 0; i < names.size(); ++i)
    ASSERT_EQ(Vantle({"put", names[i]}, Content(static_cast<uint32_t>(i + 1))).status, 0);
  std::error_code error;
  ASSERT_EQ(fs::exists(store + "-wal") ? fs::file_size(store + "-wal") : 0, 0u)
      << "the log is not folded into the file";

  // Block 2 of 'b': its header in its entry, its data in a slot.
  const std::string b = Content(2);
  const size_t kBlock = 2;
  RecordPlace place = PlaceOfRecord(store, "b", kBlock);
  ASSERT_TRUE(place.found && place.inData);
  bool inData = flip.spot == Spot::Data || flip.spot == Spot::LastByteOfRecord;
  if (inData) {
    FlipByte(store + "-data", place.offset + (flip.spot == Spot::Data ? 1000 : 4095));
  } else {
    // The entry's sum is stored as its 8 bytes, most significant first.
    int64_t sum = 0;
    {
      sqlite3* db = nullptr;
      sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_stmt* query = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT r.sum FROM records r JOIN databases d ON d.id = r.db WHERE"
                         " d.name = 'b' ORDER BY r.seq LIMIT 1 OFFSET 2",
                         -1, &query, nullptr);
      if (sqlite3_step(query) == SQLITE_ROW) sum = sqlite3_column_int64(query, 0);
      sqlite3_finalize(query);
      sqlite3_close(db);
    }
    std::string needle;
    for (int i = 7; i >= 0; --i) needle += static_cast<char>((static_cast<uint64_t>(sum) >> (8 * i)) & 0xFF);
    std::string file = ReadFile(store);
    size_t at = FindOnce(file, needle);
    if (flip.spot == Spot::Entry) {
      file[at - 1] = static_cast<char>(file[at - 1] ^ 0x40);  // the block's header, in its entry
    } else {
      size_t page = at / 4096 * 4096;
      for (size_t i = page; i < page + 4096; ++i) file[i] = static_cast<char>(0xA5);
    }
    WriteFile(store, file);
  }

  Outcome get = Vantle({"get", "b"});
  EXPECT_EQ(get.status, 1) << flip.what;
  EXPECT_EQ(get.err.rfind("vantle: get b: ", 0), 0u) << get.err;
  // Whatever came out before the damage is right.
  EXPECT_EQ(b.compare(0, get.out.size(), get.out), 0) << flip.what;
  EXPECT_LT(get.out.size(), (kBlock + 1) * 4096) << flip.what;
  for (const std::string& other : {std::string("a"), std::string("c")}) {
    Outcome read = Vantle({"get", other});
    std::string content = Content(other == "a" ? 1 : 3);
    // The catalogue's page may hold the others' entries too: they fail
    // then, never read wrong.
    if (inData || read.status == 0) {
      EXPECT_EQ(read.status, 0) << flip.what << ": " << read.err;
      EXPECT_TRUE(read.out == content) << flip.what << ": " << other;
    } else {
      EXPECT_EQ(read.status, 1) << flip.what;
      EXPECT_EQ(content.compare(0, read.out.size(), read.out), 0) << flip.what;
    }
  }
  // Verify says of each database what is wrong: the record of 'b' whose
  // bytes are damaged; a damaged page is the store file's.
  Outcome verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 1) << flip.what;
  if (inData) {
    EXPECT_NE(verify.out.find("\nb: damaged\n  record 2: its bytes do not match their checksum\n"),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("\na: ok\n"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("\nc: ok\n"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("store " + store + ": ok\n"), std::string::npos) << verify.out;
  } else {
    EXPECT_NE(verify.out.find("store " + store + ": damaged\n"), std::string::npos)
        << verify.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Spots, StoreFlipTest,
    ::testing::Values(Flip{"a data byte", Spot::Data},
                      Flip{"the last byte of a record", Spot::LastByteOfRecord},
                      Flip{"a block header in its entry", Spot::Entry},
                      Flip{"the page of a record's entry", Spot::EntryPage}),
    [](const auto& info) { return SpotName(info.index); });

// A store made by the first format's build: read as it is, then upgraded in
// place by the first command that changes it.
TEST_F(StoreFileTest, AFormatOneStoreIsReadAsItIsAndUpgradedByItsFirstChange) {
  std::string fixture = std::string(std::getenv("VANTLE_BUILD_DIR")) + "/tests/data/store-v1.db";
  ASSERT_TRUE(fs::exists(fixture)) << fixture;
  fs::copy_file(fixture, store);
  const std::string original = ReadFile(store);

  const std::string listing =
      "NAME         TYPE    CREATOR  STREAM  RECORDS  BYTES\n"
      "Vantle-vntl  'appl'  'vntl'   no            0      0\n"
      "blocks       'data'  'vntl'   yes           3  10000\n"
      "empty        'strm'  'vntl'   yes           0      0\n"
      "notes        'strm'  'vntl'   yes           1     19\n"
      "queue        'strm'  'vntl'   yes           1      7\n";
  Outcome ls = Vantle({"ls", "-la"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, listing);
  EXPECT_EQ(Vantle({"get", "notes"}).out, "hello, version one\n");
  EXPECT_EQ(Vantle({"verify"}).status, 0);
  EXPECT_TRUE(ReadFile(store) == original) << "reading changed the file";

  Outcome push = Vantle({"push", "queue"}, "hij");
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_FALSE(ReadFile(store) == original);
  Outcome upgraded = Vantle({"ls", "-la"});
  EXPECT_NE(upgraded.out.find("queue        'strm'  'vntl'   yes           1     10\n"),
            std::string::npos)
      << upgraded.out;
  EXPECT_EQ(Vantle({"get", "blocks"}).out, std::string(10000, 'x'));
  EXPECT_EQ(Vantle({"pop", "queue"}).out, "abcdefghij");
  Outcome verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("store " + store + ": ok\n"), std::string::npos);
}

// The streams of tests/data/store-v2.db, a store made by the format-2 build.
struct FormatTwoStream {
  const char* name;
  std::string content;
};

std::string Series(size_t size, size_t step, size_t every) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * step + i / every) % 256);
  return bytes;
}

const std::vector<FormatTwoStream>& FormatTwoStreams() {
  static const std::vector<FormatTwoStream> streams = {
      {"empty", ""},
      {"q", "queue-1"},
      {"small", "hello"},
      {"ten", Series(10000, 7, 251)},
      {"twenty", Series(20000, 13, 509)},
  };
  return streams;
}

std::string FormatTwoFixture() {
  return std::string(std::getenv("VANTLE_BUILD_DIR")) + "/tests/data/store-v2.db";
}

// The format version a store file says it has; 0 when it cannot be read.
int FormatVersion(const std::string& store) {
  sqlite3* db = nullptr;
  int version = 0;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM vantle_meta WHERE key = 'version'", -1, &query,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      version = std::atoi(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return version;
}

// A store made by the format-2 build: read as it is, without a byte of the
// file changed or a file made beside it, then upgraded in place by the first
// command that changes it, every stream as it was.
TEST_F(StoreFileTest, AFormatTwoStoreIsReadAsItIsAndUpgradedByItsFirstChange) {
  ASSERT_TRUE(fs::exists(FormatTwoFixture())) << FormatTwoFixture();
  fs::copy_file(FormatTwoFixture(), store);
  const std::string original = ReadFile(store);
  const std::string listing =
      "NAME         TYPE    CREATOR  STREAM  RECORDS  BYTES\n"
      "Vantle-vntl  'appl'  'vntl'   no            0      0\n"
      "empty        'strm'  'vntl'   yes           0      0\n"
      "q            'strm'  'vntl'   yes           1      7\n"
      "small        'strm'  'vntl'   yes           1      5\n"
      "ten          'strm'  'vntl'   yes           3  10000\n"
      "twenty       'strm'  'vntl'   yes           5  20000\n";
  Outcome ls = Vantle({"ls", "-la"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, listing);
  for (const FormatTwoStream& stream : FormatTwoStreams()) {
    Outcome cat = Vantle({"cat", stream.name});
    EXPECT_EQ(cat.status, 0) << stream.name << ": " << cat.err;
    EXPECT_TRUE(cat.out == stream.content) << stream.name;
  }
  Outcome read = Vantle({"verify"});
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_TRUE(ReadFile(store) == original) << "reading changed the file";
  for (const char* beside : {"-data", "-lock", ".upgrade"})
    EXPECT_FALSE(fs::exists(store + beside)) << "reading made " << store << beside;
  EXPECT_EQ(FormatVersion(store), 2);

  Outcome push = Vantle({"push", "q"}, "queue-2");
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(FormatVersion(store), 3);
  for (const FormatTwoStream& stream : FormatTwoStreams()) {
    Outcome cat = Vantle({"cat", stream.name});
    EXPECT_EQ(cat.status, 0) << stream.name << ": " << cat.err;
    std::string expected = stream.content + (std::string(stream.name) == "q" ? "queue-2" : "");
    EXPECT_TRUE(cat.out == expected) << stream.name;
  }
  Outcome verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("store " + store + ": ok\n"), std::string::npos) << verify.out;
}

// A stream of these bytes added to a format-2 store as that build kept it:
// blocks of a header and up to 4096 bytes, each row with its size and
// CRC-32, the catalogue row's totals and last head.
void AddFormatTwoStream(const std::string& store, const std::string& name, const std::string& bytes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* row = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO databases (name, type, creator, attributes) SELECT ?1, type,"
                     " creator, attributes FROM databases WHERE name = 'ten'",
                     -1, &row, nullptr);
  sqlite3_bind_text(row, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(row), SQLITE_DONE);
  sqlite3_finalize(row);
  int64_t id = sqlite3_last_insert_rowid(db);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records (db, seq, size, crc, data) VALUES (?1, ?2, ?3, ?4, ?5)",
                     -1, &insert, nullptr);
  int64_t records = 0, total = 0;
  std::string block;
  for (size_t at = 0; at < bytes.size(); at += 4096, ++records) {
    uint32_t size = static_cast<uint32_t>(std::min<size_t>(4096, bytes.size() - at));
    block = std::string("DBLK") + static_cast<char>(size >> 24) + static_cast<char>(size >> 16) +
            static_cast<char>(size >> 8) + static_cast<char>(size) + bytes.substr(at, size);
    sqlite3_bind_int64(insert, 1, id);
    sqlite3_bind_int64(insert, 2, records);
    sqlite3_bind_int64(insert, 3, static_cast<int64_t>(block.size()));
    sqlite3_bind_int64(insert, 4, host::format::crc32(block.data(), block.size()));
    sqlite3_bind_blob(insert, 5, block.data(), static_cast<int>(block.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
    total += static_cast<int64_t>(block.size());
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* totals = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE databases SET records = ?2, record_bytes = ?3, last_size = ?4,"
                     " last_head = ?5 WHERE id = ?1",
                     -1, &totals, nullptr);
  sqlite3_bind_int64(totals, 1, id);
  sqlite3_bind_int64(totals, 2, records);
  sqlite3_bind_int64(totals, 3, total);
  sqlite3_bind_int64(totals, 4, static_cast<int64_t>(block.size()));
  sqlite3_bind_blob(totals, 5, block.data(), 8, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(totals), SQLITE_DONE);
  sqlite3_finalize(totals);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// The upgrade killed at moments across it: the store is of format 2 as it
// was or of format 3, every stream whole and as it was, never anything in
// between, and the next command that writes completes it.
TEST_F(StoreFileTest, AnUpgradeKilledAtAnyMomentLeavesTheOldStoreOrTheNew) {
  ASSERT_TRUE(fs::exists(FormatTwoFixture())) << FormatTwoFixture();
  const std::string made = dir + "/format-two.db";
  fs::copy_file(FormatTwoFixture(), made);
  // Many blocks, so that the upgrade takes long enough to be cut.
  const std::string big = Series(24u << 20, 3, 4093);
  AddFormatTwoStream(made, "big", big);
  auto streams = FormatTwoStreams();
  streams.push_back({"big", big});
  const std::vector<std::string> push = {binary, "--store", store, "push", "q", "/dev/null"};
  auto fresh = [&] {
    RemoveStore(store);
    fs::remove(store + ".upgrade");
    fs::remove(store + ".upgrade-data");
    fs::copy_file(made, store);
  };
  fresh();
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(push, dir).status, 0);
  long took = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
  ASSERT_EQ(FormatVersion(store), 3);
  int old = 0, upgraded = 0;
  constexpr int kKills = 8;
  for (int trial = 0; trial < kKills; ++trial) {
    fresh();
    Process upgrading({.args = push});
    ASSERT_TRUE(upgrading.started());
    // Across the whole upgrade, from its start to its end.
    usleep(static_cast<useconds_t>(took * trial / (kKills - 1)));
    upgrading.Kill(SIGKILL);
    upgrading.Wait();
    for (const FormatTwoStream& stream : streams) {
      Outcome cat = Vantle({"cat", stream.name});
      EXPECT_EQ(cat.status, 0) << "trial " << trial << ", " << stream.name << ": " << cat.err;
      EXPECT_TRUE(cat.out == stream.content) << "trial " << trial << ", " << stream.name;
    }
    // Read once the reads above rolled back what the kill left half done
    // (a connection that only reads may not).
    int version = FormatVersion(store);
    EXPECT_TRUE(version == 2 || version == 3) << "trial " << trial << ": version " << version;
    (version == 2 ? old : upgraded) += 1;
    // The next change completes what the kill cut short.
    Outcome again = Vantle({"push", "q"}, "more");
    EXPECT_EQ(again.status, 0) << "trial " << trial << ": " << again.err;
    EXPECT_EQ(FormatVersion(store), 3) << "trial " << trial;
    EXPECT_EQ(Vantle({"cat", "q"}).out, "queue-1more") << "trial " << trial;
    Outcome verify = Vantle({"verify"});
    EXPECT_EQ(verify.status, 0) << "trial " << trial << "\n" << verify.out;
  }
  EXPECT_GT(old, 0) << "no kill cut the upgrade";
  std::printf("kills: %d left format 2, %d format 3 (an upgrade takes %ld us)\n", old, upgraded,
              took);
}

// Damage that passes SQLite's page checks, each of a kind the sweep found
// served or hidden: what the store holds of the damaged database is
// refused or said to be damaged, the others read as they are, and verify
// fails.
TEST_F(StoreFileTest, DamageBelowThePageChecksIsReportedNotServed) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& store)> damage;
  };
  const std::vector<Case> cases = {
      {.what = "a row's state",
       .damage =
           [](const std::string& store) {
             return ChangeStoreFile(store, "UPDATE databases SET state = 1 WHERE name = 'alpha'")
                 .empty();
           }},
      {.what = "a row's key, now another's",
       .damage =
           [](const std::string& store) {
             int64_t alpha = IdOf(store, "alpha"), bravo = IdOf(store, "bravo");
             PageFinder key = [&](const std::string& file, uint32_t page) -> std::optional<uint32_t> {
               std::string bytes = file.substr(size_t{page - 1} * host::format::kPageBytes,
                                              host::format::kPageBytes);
               for (const StoreCell& cell : CellsOf(file, page)) {
                 uint64_t payload = 0, rowid = 0;
                 uint32_t size = ReadVarint(bytes, cell.at, &payload);
                 if (ReadVarint(bytes, cell.at + size, &rowid) == 1 &&
                     rowid == static_cast<uint64_t>(alpha))
                   return cell.at + size;
               }
               return std::nullopt;
             };
             return bravo < 128 &&
                    ChangeInTree(store, "databases", key, std::string(1, static_cast<char>(bravo)));
           }},
      {.what = "the index of names, leading to another row",
       .damage =
           [](const std::string& store) {
             int64_t bravo = IdOf(store, "bravo");
             return bravo < 128 &&
                    ChangeInTree(store, "sqlite_autoindex_databases_1", TextInPage("alpha", 5),
                                 std::string(1, static_cast<char>(bravo)));
           }},
      {.what = "a row's name, now a sound one's",
       .damage =
           [](const std::string& store) {
             return ChangeInTree(store, "databases", TextInPage("bravo"), "alpha");
           }},
      {.what = "a row's name, now that of a sound one made after it",
       .damage =
           [](const std::string& store) {
             return ChangeInTree(store, "databases", TextInPage("alpha"), "bravo");
           }},
  };
  for (const Case& c : cases) {
    RemoveStore(store);
    const std::vector<std::pair<std::string, std::string>> streams = {
        {"alpha", "the first stream's bytes"}, {"bravo", "another stream"}, {"charlie", "a third"}};
    for (const auto& [name, content] : streams) ASSERT_EQ(Vantle({"put", name}, content).status, 0);
    ASSERT_TRUE(c.damage(store)) << c.what << ": the damage could not be placed";
    Outcome listed = Vantle({"ls", "-l"});
    if (listed.status == 0) {
      // Every stream is there, as it was or said to be damaged (under a
      // name that may be damaged too).
      size_t missing = 0, damaged = 0;
      for (const auto& [name, content] : streams)
        missing += listed.out.find("\n" + name + " ") == std::string::npos ? 1 : 0;
      for (size_t at = 0; (at = listed.out.find("damaged", at)) != std::string::npos; ++at)
        damaged += 1;
      EXPECT_LE(missing, damaged) << c.what << "\n" << listed.out;
      EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1 + streams.size())
          << c.what << "\n" << listed.out;
    }
    for (const auto& [name, content] : streams) {
      Outcome cat = Vantle({"cat", name});
      if (cat.status == 0) {
        EXPECT_EQ(cat.out, content) << c.what << ": cat " << name;
      } else {
        EXPECT_EQ(cat.out, "") << c.what << ": cat " << name;
      }
    }
    EXPECT_EQ(Vantle({"cat", "charlie"}).out, "a third") << c.what;
    EXPECT_EQ(Vantle({"verify"}).status, 1) << c.what;
  }
}

// Each kind of damage is said where it is: ls and stat show a damaged row
// as damaged in place of its size; cat writes the sound bytes before the
// damaged record and exits 1 (nothing of a stream whose last block or
// record list is damaged, which fails at its open); get leaves its file as
// it was; verify names the database and what is wrong; the other stream
// reads on.
TEST_F(StoreFileTest, EachDamageIsSaidWhereItIs) {
  const std::string s = Content(1), t = Content(2);  // six blocks each
  struct Case {
    const char* what;
    std::function<bool()> damage;
    bool rowDamaged;     // ls and stat say so
    size_t sound;        // bytes of 's' before the damage that cat writes
    std::string verify;  // what verify says of 's'
  };
  const std::vector<Case> cases = {
      {.what = "a middle block's bytes",
       .damage = [&] { return DamageRecord(store, "s", 2); },
       .rowDamaged = false,
       .sound = 2 * 4096,
       .verify = "s: damaged\n  record 2: its bytes do not match their checksum\n"},
      {.what = "the last block's bytes",
       .damage = [&] { return DamageRecord(store, "s", 5); },
       .rowDamaged = false,
       .sound = 0,
       .verify = "s: damaged\n  record 5: its bytes do not match their checksum\n"},
      {.what = "the entry of a record",
       .damage =
           [&] {
             return ChangeStoreFile(store,
                                    "UPDATE records SET crc = crc + 1 WHERE db = (SELECT id FROM"
                                    " databases WHERE name = 's') AND seq = 1")
                 .empty();
           },
       .rowDamaged = false,
       .sound = 0,
       .verify = "s: damaged\n  the entry of a record does not match its checksum\n"},
      {.what = "its catalogue row",
       .damage =
           [&] {
             return ChangeStoreFile(store, "UPDATE databases SET bytes = bytes + 1 WHERE name = 's'")
                 .empty();
           },
       .rowDamaged = true,
       .sound = 0,
       .verify = "s: damaged\n  its catalogue row does not match its checksum (database 2)\n"},
  };
  for (const Case& c : cases) {
    RemoveStore(store);
    ASSERT_EQ(Vantle({"put", "s"}, s).status, 0);
    ASSERT_EQ(Vantle({"put", "t"}, t).status, 0);
    ASSERT_TRUE(c.damage()) << c.what;

    Outcome ls = Vantle({"ls", "-l"});
    EXPECT_EQ(ls.status, 0) << c.what;
    bool listedDamaged = ls.out.find("\ns     'strm'  'vntl'   yes           ?  damaged\n") !=
                         std::string::npos;
    EXPECT_EQ(listedDamaged, c.rowDamaged) << c.what << "\n" << ls.out;
    Outcome stat = Vantle({"stat", "s"});
    EXPECT_EQ(stat.status, c.rowDamaged ? 1 : 0) << c.what << ": " << stat.err;
    EXPECT_EQ(stat.out.find("damaged:     ") != std::string::npos, c.rowDamaged)
        << c.what << "\n" << stat.out;
    EXPECT_EQ(stat.out.find("size:        ") != std::string::npos, !c.rowDamaged)
        << c.what << "\n" << stat.out;

    Outcome cat = Vantle({"cat", "s", "t"});
    EXPECT_EQ(cat.status, 1) << c.what;
    EXPECT_TRUE(cat.out == s.substr(0, c.sound) + t)
        << c.what << ": " << cat.out.size() << " bytes out";
    EXPECT_EQ(cat.err.rfind("vantle: cat s: ", 0), 0u) << c.what << ": " << cat.err;
    WriteFile(dir + "/kept", "kept");
    EXPECT_EQ(Vantle({"get", "s", dir + "/kept"}).status, 1) << c.what;
    EXPECT_EQ(ReadFile(dir + "/kept"), "kept") << c.what;
    EXPECT_TRUE(Vantle({"get", "t"}).out == t) << c.what;

    Outcome verify = Vantle({"verify"});
    EXPECT_EQ(verify.status, 1) << c.what;
    EXPECT_NE(verify.out.find("\n" + c.verify), std::string::npos) << c.what << "\n" << verify.out;
    EXPECT_NE(verify.out.find("\nt: ok\n"), std::string::npos) << c.what << "\n" << verify.out;
    EXPECT_NE(verify.out.find("store " + store + ": ok\n"), std::string::npos)
        << c.what << "\n" << verify.out;
  }
}

// What the store and its data file take on the disk.
uintmax_t DiskBytes(const std::string& store) {
  uintmax_t bytes = 0;
  for (const char* suffix : {"", "-data"}) {
    struct stat info {};
    if (stat((store + suffix).c_str(), &info) == 0) bytes += uintmax_t(info.st_blocks) * 512;
  }
  return bytes;
}

TEST_F(StoreFileTest, TheFileShrinksWhenALargeStreamIsRemoved) {
  ASSERT_EQ(Vantle({"put", "big"}, Content(5) + std::string(6 << 20, 'z')).status, 0);
  ASSERT_EQ(Vantle({"put", "small"}, "kept").status, 0);
  uintmax_t before = DiskBytes(store);
  ASSERT_EQ(Vantle({"rm", "big"}).status, 0);
  EXPECT_LT(DiskBytes(store), before / 4) << before;
  EXPECT_EQ(Vantle({"get", "small"}).out, "kept");
  EXPECT_EQ(Vantle({"verify"}).status, 0);
}

// Each refusal names the file or the stream, exits 1 and leaves the store
// as it was. Files and folders without permission: store_refusal_test.cpp.
TEST_F(StoreFileTest, WhatCannotBeStoredIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(Vantle({"put", "s"}, "before").status, 0);
  // What the store holds, as a listing of it tells.
  const std::string original = Vantle({"ls", "-la"}).out;
  const std::string huge = dir + "/huge";
  {
    std::ofstream(huge, std::ios::binary).close();
    fs::resize_file(huge, 268431361);  // one byte more than a stream holds; sparse
  }
  const std::string folder = dir + "/folder";
  fs::create_directory(folder);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string error;  // after "vantle: "
  };
  const std::vector<Case> cases = {
      {"a file larger than a stream", {"put", "s", huge}, "",
       "put s: 268431361 bytes do not fit in a stream, which holds at most 268431360 bytes"},
      {"an append past the largest stream", {"push", "s", huge}, "",
       "push s: 268431361 bytes more do not fit in a stream, which holds at most 268431360 "
       "bytes"},
      {"more than the capacity", {"--capacity", "4096", "put", "s"}, std::string(10000, 'x'),
       "put s: store {store}: the store's capacity of 4096 bytes is reached; free some space "
       "(vantle rm removes streams) and try again"},
      {"a new stream past the capacity", {"--capacity", "4096", "put", "t"},
       std::string(10000, 'x'),
       "put t: store {store}: the store's capacity of 4096 bytes is reached; free some space "
       "(vantle rm removes streams) and try again"},
  };
  for (const Case& c : cases) {
    Outcome result = Vantle(c.args, c.input);
    EXPECT_EQ(result.status, 1) << c.what;
    std::string error = c.error;
    if (size_t at = error.find("{store}"); at != std::string::npos) error.replace(at, 7, store);
    EXPECT_EQ(result.err, "vantle: " + error + "\n") << c.what;
    EXPECT_EQ(Vantle({"ls", "-la"}).out, original) << c.what;
    EXPECT_EQ(Vantle({"get", "s"}).out, "before") << c.what;
  }
  Outcome directory = RunProgram({binary, "--store", folder, "ls"}, dir);
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "vantle: store " + folder + " is a directory\n");
  EXPECT_EQ(Vantle({"ls", "-la"}).out, original);
  EXPECT_EQ(Vantle({"verify"}).status, 0);
}

TEST_F(StoreFileTest, BadWaitsAndCapacitiesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--wait", "-1", "ls"}, "--wait needs a number of seconds from 0 to 86400, not '-1'"},
      {{"--wait", "soon", "ls"}, "--wait needs a number of seconds from 0 to 86400, not 'soon'"},
      {{"--wait", "", "ls"}, "--wait needs a number of seconds from 0 to 86400, not ''"},
      {{"--capacity", "0", "ls"}, "--capacity needs a size above 0, not '0'"},
      {{"--capacity", "-5", "ls"},
       "bad size '-5' for --capacity (a number of bytes, or with K, M, G or T: 64M)"},
      {{"--capacity", "12k", "ls"},
       "bad size '12k' for --capacity (a number of bytes, or with K, M, G or T: 64M)"},
  };
  for (const Case& c : cases) {
    Outcome result = Vantle(c.args);
    EXPECT_EQ(result.status, 2) << c.args[1];
    EXPECT_EQ(result.err, "vantle: " + c.error + "\nTry 'vantle --help'.\n") << c.args[1];
  }
  EXPECT_FALSE(fs::exists(store)) << "a usage error opened the store";
  Outcome read = Vantle({"--wait", "0.5", "--capacity", "100000", "ls"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "vantle: no store at " + store + "\n");
  EXPECT_FALSE(fs::exists(store)) << "a command that reads made the store";
  EXPECT_EQ(Vantle({"--wait", "0.5", "--capacity", "100000", "put", "s"}, "x").status, 0);
}

// The peak resident memory of a command, in MiB, with its outcome.
struct Measured {
  int status;
  long residentMiB;
};

Measured RunMeasured(const std::vector<std::string>& args) {
  SilentResult run = RunSilently(args);
  return {run.status, run.residentKiB / 1024};
}

// Whether two files hold the same bytes, read a block at a time: the test
// itself stays small beside what it measures.
bool SameBytes(const std::string& one, const std::string& other) {
  std::ifstream a(one, std::ios::binary), b(other, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (a && b) {
    a.read(x.data(), static_cast<std::streamsize>(x.size()));
    b.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
      return false;
  }
  return a.eof() && b.eof();
}

// More than 1 GiB in several streams: ls -l, stat, get and put work, each in
// a bounded resident memory. Long (about 20 s and 2 GB of disk): it runs
// when VANTLE_LONG_TESTS is set (not to 0), as the default test preset sets it.
TEST_F(StoreFileTest, AStoreOfMoreThanAGibibyteIsServedInBoundedMemory) {
  const char* longTests = std::getenv("VANTLE_LONG_TESTS");
  if (longTests == nullptr || std::string(longTests) == "" || std::string(longTests) == "0")
    GTEST_SKIP() << "a long test: set VANTLE_LONG_TESTS=1 to run it";
  struct statvfs space {};
  ASSERT_EQ(statvfs(dir.c_str(), &space), 0);
  if (static_cast<uint64_t>(space.f_bavail) * space.f_frsize < (uint64_t{3} << 30))
    GTEST_SKIP() << "less than 3 GiB free in " << dir;
  const std::string file = dir + "/stream.bin";
  {
    Bytes block = Pattern(1 << 20, 9);
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 255; ++i) {
      block[0] = static_cast<uint8_t>(i);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
  constexpr long kBoundMiB = 64;
  for (int i = 0; i < 5; ++i) {
    Measured put = RunMeasured({binary, "--store", store, "put", "s" + std::to_string(i), file});
    ASSERT_EQ(put.status, 0) << i;
    EXPECT_LT(put.residentMiB, kBoundMiB) << "put " << i;
  }
  ASSERT_GT(fs::file_size(store + "-data"), uintmax_t{1} << 30);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"ls", "-l"}, std::vector<std::string>{"stat", "s3"},
        std::vector<std::string>{"get", "s2", dir + "/out.bin"}}) {
    std::vector<std::string> args = {binary, "--store", store};
    args.insert(args.end(), command.begin(), command.end());
    Measured run = RunMeasured(args);
    EXPECT_EQ(run.status, 0) << command[0];
    EXPECT_LT(run.residentMiB, kBoundMiB) << command[0];
  }
  EXPECT_TRUE(SameBytes(dir + "/out.bin", file));
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreFile, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
