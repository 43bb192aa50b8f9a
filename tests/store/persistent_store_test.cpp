// The SQLite-backed store behind the simulator: what survives the process,
// what a close writes, a process killed in mid-save, and files it refuses.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HostCall.h"
#include "LibraryFixture.h"
#include "PageChecksums.h"
#include "PersistentStore.h"
#include "StoreDamage.h"
#include "Simulator.h"
#include "StaticModule.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

using host::PersistentStore;
using host::Simulator;
using host::StoreStatus;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Everything the store holds of one database.
struct DatabaseImage {
  std::string name;
  uint32_t type, creator;
  uint16_t attributes;
  std::vector<Bytes> records;
  bool operator==(const DatabaseImage&) const = default;
};

class PersistentStoreTest : public ::testing::Test {
 public:
  PersistentStoreTest() {
    std::string pattern = ::testing::TempDir() + "vantle-store-XXXXXX";
    dir_ = mkdtemp(pattern.data());
    path = dir_ + "/store.db";
  }
  ~PersistentStoreTest() override {
    sim.reset();
    std::filesystem::remove_all(dir_);
  }

  // A simulator over the store file with the linked module bound to it.
  void Open() {
    auto backend = std::make_unique<PersistentStore>(path);
    ASSERT_TRUE(backend->status().isOk()) << backend->status().message();
    store = backend.get();
    sim = std::make_unique<Simulator>(std::move(backend));
    BindStaticModule(*sim);
  }
  // The end of a process that closed nothing more: what is in the file stays.
  void Reopen() {
    sim.reset();
    Open();
  }

  // Writes a whole stream and closes it.
  void PutStream(const std::string& name, const Bytes& content, uint32_t mode = fileModeReplace) {
    Status err = 0;
    StreamHandle stream = StreamOpen(name.c_str(), 0, kTestCreator, mode, &err);
    ASSERT_EQ(err, 0u);
    if (!content.empty()) {
      ASSERT_EQ(StreamWrite(stream, content.data(), 1, static_cast<int32_t>(content.size()), &err),
                static_cast<int32_t>(content.size()));
    }
    ASSERT_EQ(StreamClose(stream), 0u);
  }

  Bytes ReadStream(const std::string& name) {
    Status err = 0;
    StreamHandle stream = StreamOpen(name.c_str(), 0, 0, fileModeRead, &err);
    if (stream == nullptr) return {};
    int32_t size = 0;
    StreamTell(stream, &size, &err);
    Bytes content(static_cast<size_t>(size));
    StreamReadInto(stream, content.data(), 0, 0, 1, size, &err);
    EXPECT_EQ(StreamClose(stream), 0u);
    return content;
  }

  std::vector<DatabaseImage> Image() {
    std::vector<DatabaseImage> image;
    for (HostDbId id : sim->databases()) {
      DatabaseImage db{sim->name(id), sim->type(id), sim->creator(id), sim->attributes(id), {}};
      for (size_t i = 0; i < sim->recordCount(id); ++i) db.records.push_back(sim->recordBytes(id, i));
      image.push_back(std::move(db));
    }
    return image;
  }

  std::string path;
  std::unique_ptr<Simulator> sim;
  PersistentStore* store = nullptr;

 private:
  std::string dir_;
};

TEST_F(PersistentStoreTest, KeepsDatabasesRecordsAndAttributesAcrossProcesses) {
  Open();
  PutStream("notes", Pattern(10000, 3));
  PutStream("empty", {});
  HostDbId other = sim->createDatabase("other", VANTLE_FOURCC('d', 'a', 't', 'a'), kTestCreator,
                                       dbAttrDeleteProtected);
  sim->appendRecord(other, {1, 2, 3});
  sim->appendRecord(other, Bytes(5000, 7));  // not a block: any record is kept as it is
  std::vector<DatabaseImage> before = Image();
  size_t used = sim->storageUsed();

  Reopen();
  // Records come in when first asked for, and count towards storage before.
  EXPECT_EQ(sim->storageUsed(), used);
  EXPECT_EQ(Image(), before);
  EXPECT_EQ(ReadStream("notes"), Pattern(10000, 3));
  EXPECT_EQ(sim->storageUsed(), used);
}

// Each database is kept by its own save: the close of its last writer, or
// a sync of it. A process that ends with a writer open keeps nothing of that
// database's changes and a new database appears only with its first save,
// while a delete and a change to a closed database are kept at once.
TEST_F(PersistentStoreTest, EachDatabaseIsKeptByItsOwnSave) {
  Open();
  PutStream("old", Pattern(9000, 1));
  PutStream("synced", Pattern(5000, 3));
  PutStream("doomed", Pattern(100, 2));
  PutStream("closed", Pattern(10, 5));

  Status err = 0;
  StreamHandle rewritten = StreamOpen("old", 0, 0, fileModeModify, &err);
  ASSERT_EQ(StreamTruncate(rewritten, 0), 0u);
  StreamWrite(rewritten, Pattern(20000, 9).data(), 1, 20000, &err);
  StreamHandle fresh = StreamOpen("fresh", 0, kTestCreator, fileModeModify, &err);
  StreamWrite(fresh, "abc", 1, 3, &err);
  StreamHandle kept = StreamOpen("synced", 0, 0, fileModeModify, &err);
  ASSERT_EQ(StreamTruncate(kept, 0), 0u);
  StreamWrite(kept, Pattern(7000, 4).data(), 1, 7000, &err);
  // Kept now, that database alone, while its writer goes on.
  ASSERT_TRUE(sim->sync(*sim->findDatabase("synced")).isOk());
  StreamWrite(kept, "lost", 1, 4, &err);
  ASSERT_EQ(StreamDelete("doomed", 0), 0u);
  HostDbId closed = *sim->findDatabase("closed");
  sim->setAttributes(closed, sim->attributes(closed) | dbAttrWriteProtected);

  Reopen();  // no writer was closed
  EXPECT_FALSE(sim->findDatabase("fresh"));
  EXPECT_FALSE(sim->findDatabase("doomed"));
  EXPECT_EQ(ReadStream("old"), Pattern(9000, 1));
  EXPECT_EQ(ReadStream("synced"), Pattern(7000, 4));
  EXPECT_NE(sim->attributes(*sim->findDatabase("closed")) & dbAttrWriteProtected, 0);

  PutStream("fresh", Pattern(3, 4));
  Reopen();
  ASSERT_TRUE(sim->findDatabase("fresh"));
  EXPECT_EQ(sim->attributes(*sim->findDatabase("fresh")) & dbAttrIsStream, dbAttrIsStream);
  EXPECT_EQ(ReadStream("fresh"), Pattern(3, 4));
  EXPECT_TRUE(store->check().empty());
}

// What one close writes, on a stream of 1024 blocks that was just read back
// from the file.
struct CloseCost {
  const char* change;
  uint32_t mode;
  int32_t appendBytes;   // written at the end
  int32_t consumeBytes;  // read destructively from the front
  uint64_t rows;
  uint64_t maxBytes;
};

class CloseCostTest : public PersistentStoreTest,
                      public ::testing::WithParamInterface<CloseCost> {};

TEST_P(CloseCostTest, WritesOnlyTheRecordsThatChanged) {
  const CloseCost& cost = GetParam();
  const int32_t kSize = 1024 * 4096 - 100;
  Bytes content = Pattern(static_cast<size_t>(kSize), 5);
  Open();
  PutStream("big", content);
  EXPECT_EQ(store->lastSave().rows, 1024u);
  Reopen();

  Status err = 0;
  StreamHandle stream = StreamOpen("big", 0, 0, cost.mode, &err);
  ASSERT_EQ(err, 0u);
  Bytes appended = Pattern(static_cast<size_t>(cost.appendBytes), 6);
  if (cost.appendBytes > 0) StreamWrite(stream, appended.data(), 1, cost.appendBytes, &err);
  if (cost.consumeBytes > 0) {
    ASSERT_EQ(StreamControl(fileOpEnterDestructiveRead, stream, nullptr, nullptr), 0u);
    Bytes sink(static_cast<size_t>(cost.consumeBytes));
    StreamReadInto(stream, sink.data(), 0, 0, 1, cost.consumeBytes, &err);
  }
  ASSERT_EQ(err, 0u);
  ASSERT_EQ(StreamClose(stream), 0u);
  EXPECT_EQ(store->lastSave().rows, cost.rows) << cost.change;
  EXPECT_LE(store->lastSave().bytes, cost.maxBytes) << cost.change;

  Reopen();
  Bytes expected(content.begin() + cost.consumeBytes, content.end());
  expected.insert(expected.end(), appended.begin(), appended.end());
  EXPECT_EQ(ReadStream("big"), expected) << cost.change;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CloseCostTest,
    ::testing::Values(
        CloseCost{"a few bytes into the last block", fileModeAtEnd, 10, 0, 1, 4104},
        CloseCost{"a few bytes past the last block", fileModeAtEnd, 200, 0, 2, 2 * 4104},
        CloseCost{"the first block read away", fileModeAtEnd, 0, 4096, 1, 0},
        CloseCost{"nothing changed", fileModeModify, 0, 0, 0, 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(PersistentStoreTest, RecordsAddedAnywhereComeBackInOrder) {
  Open();
  HostDbId id = sim->createDatabase("list", VANTLE_FOURCC('d', 'a', 't', 'a'), kTestCreator);
  HostCall host(sim->table1());
  // Appends, then one at the front and several between neighbours whose
  // order values leave no room, so that the database is renumbered.
  std::vector<std::pair<uint16_t, uint8_t>> inserts = {
      {dmAppendIndex, 'a'}, {dmAppendIndex, 'b'}, {dmAppendIndex, 'c'},
      {0, 'F'}, {2, 'M'}, {2, 'N'}, {1, 'O'}, {dmAppendIndex, 'z'}};
  std::string expected;
  for (int round = 0; round < 2; ++round) {
    DmOpenRef ref = host.DmAttachDatabase(id, dbModeReadWrite);
    ASSERT_NE(ref, nullptr);
    for (auto [index, byte] : inserts) {
      uint16_t at = index;
      MemHandle handle = host.DmAddRecord(ref, &at, 1);
      ASSERT_NE(handle, nullptr);
      void* bytes = host.MemHandlePin(handle);
      host.DmWriteRecordBytes(bytes, 0, &byte, 1);
      host.MemPtrUnpin(bytes);
      host.DmReturnRecord(ref, at, 1);
      expected.insert(expected.begin() + std::min<size_t>(at, expected.size()),
                      static_cast<char>(byte));
    }
    ASSERT_EQ(host.DmRemoveRecord(ref, 0), 0u);
    expected.erase(0, 1);
    ASSERT_EQ(host.DmCloseDatabase(ref), 0u);
    Reopen();
    host = HostCall(sim->table1());
    id = *sim->findDatabase("list");
    std::string order;
    for (size_t i = 0; i < sim->recordCount(id); ++i)
      order += static_cast<char>(sim->recordBytes(id, i)[0]);
    EXPECT_EQ(order, expected) << "round " << round;
  }
}

// A child process saves a large rewrite of a stream and is killed with
// SIGKILL from here while its transaction is half written.
TEST_F(PersistentStoreTest, AProcessKilledInMidSaveLeavesTheLastSave) {
  const Bytes before = Pattern(3u << 20, 11);
  const Bytes after = Pattern(6u << 20, 12);
  Open();
  PutStream("s", before);
  PutStream("bystander", Pattern(5000, 13));
  std::vector<DatabaseImage> saved = Image();
  sim.reset();  // lets go of the file

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int code = 1;
    try {
      Open();
      // Far past SQLite's page cache, so that the file itself is written to
      // before the stop.
      store->setRowHook([&](uint64_t rows) {
        if (rows == 1200) {
          char byte = 1;
          (void)!write(ready[1], &byte, 1);
          for (;;) pause();
        }
      });
      Status err = 0;
      StreamHandle stream = StreamOpen("s", 0, 0, fileModeModify, &err);
      StreamTruncate(stream, 0);
      StreamWrite(stream, after.data(), 1, static_cast<int32_t>(after.size()), &err);
      StreamClose(stream);
      code = 2;  // the save ended without being stopped
    } catch (...) {
    }
    _exit(code);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not reach its save";
  close(ready[0]);
  // The save is in flight: its bytes are in the data file already, where
  // nothing points at them yet.
  std::error_code error;
  EXPECT_GT(std::filesystem::file_size(path + "-data", error), after.size()) << error.message();
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  Open();
  EXPECT_EQ(Image(), saved);
  EXPECT_EQ(ReadStream("s"), before);
  EXPECT_TRUE(sim->reports().empty());
  EXPECT_TRUE(store->check().empty());
  // And the store goes on as before.
  PutStream("s", after);
  Reopen();
  EXPECT_EQ(ReadStream("s"), after);
}

// Leases taken one after another lie side by side, and the slots a change
// gives back join across them: a run that goes back to the free space at
// the save leaves each lease it lies in, and no slot is both free and
// leased.
TEST_F(PersistentStoreTest, SlotsGivenBackAcrossLeasesLeaveTheSpaceSound) {
  Open();
  const Bytes many = Pattern(600 * 4096, 21);
  Status err = 0;
  StreamHandle stream = StreamOpen("s", 0, kTestCreator, fileModeReplace, &err);
  ASSERT_EQ(StreamWrite(stream, many.data(), 1, static_cast<int32_t>(many.size()), &err),
            static_cast<int32_t>(many.size()));
  ASSERT_EQ(StreamTruncate(stream, 0), 0u);
  const Bytes few = Pattern(5000, 22);
  ASSERT_EQ(StreamWrite(stream, few.data(), 1, static_cast<int32_t>(few.size()), &err),
            static_cast<int32_t>(few.size()));
  ASSERT_EQ(StreamClose(stream), 0u) << sim->storeStatus().message();
  for (const std::string& problem : store->check()) ADD_FAILURE() << problem;
  Reopen();
  EXPECT_EQ(ReadStream("s"), few);
  for (const std::string& problem : store->check()) ADD_FAILURE() << problem;
}

// A stream many times the record cache is written and read back with only
// the cache's worth of record bytes in memory (and what is pinned or busy).
TEST_F(PersistentStoreTest, RecordsComeInOnDemandAndTheCacheStaysBounded) {
  constexpr size_t kCache = 256 << 10;
  constexpr int32_t kChunk = 64 << 10;
  constexpr int32_t kSize = (8 << 20) - 100;
  constexpr size_t kBlocks = 2048;
  const Bytes content = Pattern(kSize, 21);
  const size_t kSlack = 2 * 4104;  // the library's cached block and the one in hand
  Open();
  sim->setRecordCacheLimit(kCache);
  Status err = 0;
  StreamHandle stream = StreamOpen("big", 0, kTestCreator, fileModeReplace, &err);
  ASSERT_NE(stream, nullptr);
  for (int32_t at = 0; at < kSize; at += kChunk) {
    int32_t count = std::min(kChunk, kSize - at);
    ASSERT_EQ(StreamWrite(stream, content.data() + at, 1, count, &err), count);
    ASSERT_LE(sim->recordCacheBytes(), kCache + kSlack) << at;
  }
  ASSERT_EQ(StreamClose(stream), 0u);
  // Each record row was written once, the last one again when the close
  // compacted it.
  EXPECT_GE(store->lastSave().rows, kBlocks);
  EXPECT_LE(store->lastSave().rows, kBlocks + 1);
  PutStream("small", Pattern(100, 22));

  Reopen();
  sim->setRecordCacheLimit(kCache);
  HostDbId id = *sim->findDatabase("big");
  EXPECT_EQ(sim->recordTotals(id).records, kBlocks);
  EXPECT_EQ(sim->recordCacheBytes(), 0u);  // the catalogue answered
  stream = StreamOpen("big", 0, 0, fileModeRead, &err);
  ASSERT_NE(stream, nullptr);
  Bytes back(static_cast<size_t>(kSize));
  for (int32_t at = 0; at < kSize; at += kChunk) {
    int32_t count = std::min(kChunk, kSize - at);
    ASSERT_EQ(StreamReadInto(stream, back.data() + at, 0, 0, 1, count, &err), count);
    ASSERT_LE(sim->recordCacheBytes(), kCache + kSlack) << at;
  }
  ASSERT_EQ(StreamClose(stream), 0u);
  EXPECT_TRUE(back == content);
  EXPECT_EQ(ReadStream("small"), Pattern(100, 22));
  EXPECT_TRUE(sim->reports().empty());
}

// A file the store refuses is left exactly as it was.
struct RefusedFile {
  const char* what;
  std::string (*make)(PersistentStoreTest& test);
  StoreStatus::Kind kind;
  const char* message;  // after "store FILE "
};

std::string TextFile(PersistentStoreTest&) { return "notes, not a store\n"; }

std::string StoreOf(PersistentStoreTest& test);

// A store emptied by the shell: its data file beside it says it was one.
std::string EmptiedStore(PersistentStoreTest& test) {
  StoreOf(test);
  return "";
}

std::string ForeignDatabase(PersistentStoreTest& test) {
  sqlite3* db = nullptr;
  sqlite3_open(test.path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE songs (title TEXT); INSERT INTO songs VALUES ('x')", nullptr,
               nullptr, nullptr);
  sqlite3_close(db);
  return ReadFile(test.path);
}

std::string StoreOf(PersistentStoreTest& test) {
  test.Open();
  for (int i = 0; i < 8; ++i)
    test.PutStream("s" + std::to_string(i), Pattern(40000, static_cast<uint32_t>(i)));
  test.sim.reset();
  return ReadFile(test.path);
}

std::string TruncatedStore(PersistentStoreTest& test) {
  std::string bytes = StoreOf(test);
  return bytes.substr(0, bytes.size() / 2);
}

std::string NewerStore(PersistentStoreTest& test) {
  StoreOf(test);
  sqlite3* db = nullptr;
  // Written through the store's own checks, as a later build would.
  sqlite3_open_v2(test.path.c_str(), &db, SQLITE_OPEN_READWRITE, host::checkedVfsName());
  sqlite3_exec(db, "UPDATE vantle_meta SET value = '99' WHERE key = 'version'", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  return ReadFile(test.path);
}

class RefusedFileTest : public PersistentStoreTest,
                        public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedFileTest, GivesAClearErrorAndLeavesTheFileAlone) {
  const RefusedFile& file = GetParam();
  std::string bytes = file.make(*this);
  WriteFile(path, bytes);
  PersistentStore refused(path);
  EXPECT_EQ(refused.status().kind(), file.kind) << file.what;
  EXPECT_EQ(refused.status().message().rfind("store " + path + " " + file.message, 0), 0u)
      << refused.status().message();
  EXPECT_EQ(ReadFile(path), bytes) << file.what;
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(
        RefusedFile{"a text file", TextFile, StoreStatus::Kind::NotAStore, "is not a Vantle store"},
        RefusedFile{"an emptied store", EmptiedStore, StoreStatus::Kind::NotAStore,
                    "is an empty file, but "},
        RefusedFile{"another program's database", ForeignDatabase, StoreStatus::Kind::NotAStore,
                    "is not a Vantle store"},
        RefusedFile{"a store cut in half", TruncatedStore, StoreStatus::Kind::Damaged,
                    "is damaged"},
        RefusedFile{"a store of a later format", NewerStore, StoreStatus::Kind::Unusable,
                    "has format version 99"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A missing store is made only by a host that asks for it.
TEST_F(PersistentStoreTest, AMissingStoreIsMadeOnlyWhenAskedFor) {
  host::StoreOptions reads;
  reads.create = false;
  PersistentStore missing(path, reads);
  EXPECT_EQ(missing.status().kind(), StoreStatus::Kind::NotFound);
  EXPECT_EQ(missing.status().message(), "no store at " + path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // An empty file with nothing beside it held nothing: one that makes
  // stores makes one there, one that reads is refused.
  WriteFile(path, "");
  PersistentStore empty(path, reads);
  EXPECT_EQ(empty.status().message(), "store " + path + " is an empty file, not a Vantle store");
  Open();
  PutStream("s", Pattern(10, 1));
  Reopen();
  EXPECT_EQ(ReadStream("s"), Pattern(10, 1));
}

// Two store objects on one file stand for two processes. A reader sees the
// latest save while a writer changes a database; the writer holds that
// database alone, so the other makes and changes other databases at once,
// and waits for this one (or gives up at once when it may not wait).
TEST_F(PersistentStoreTest, WritersHoldOneDatabaseEachAndReadersGoOn) {
  Open();
  PutStream("s", Pattern(100, 1));
  PutStream("u", Pattern(50, 3));
  Status err = 0;
  StreamHandle writing = StreamOpen("s", 0, 0, fileModeModify, &err);
  ASSERT_EQ(StreamTruncate(writing, 0), 0u);
  ASSERT_EQ(StreamWrite(writing, Pattern(9000, 2).data(), 1, 9000, &err), 9000);

  for (std::chrono::milliseconds wait : {std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(300)}) {
    host::StoreOptions options;
    options.wait = wait;
    Simulator other(std::make_unique<PersistentStore>(path, options));
    HostDbId id = *other.findDatabase("s");
    EXPECT_EQ(other.recordCount(id), 1u);
    EXPECT_EQ(other.recordBytes(id, 0).size(), 8u + 100u);
    auto started = std::chrono::steady_clock::now();
    HostDbId made = other.createDatabase("t" + std::to_string(wait.count()),
                                         VANTLE_FOURCC('d', 'a', 't', 'a'), kTestCreator);
    other.appendRecord(made, {7});
    other.appendRecord(*other.findDatabase("u"), {8});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    started = std::chrono::steady_clock::now();
    EXPECT_THROW(other.appendRecord(id, {9}), std::runtime_error);
    EXPECT_GE(std::chrono::steady_clock::now() - started, wait);
    EXPECT_EQ(other.storeStatus().kind(), StoreStatus::Kind::InUse);
  }
  sim->activate();
  ASSERT_EQ(StreamClose(writing), 0u);

  Simulator other(std::make_unique<PersistentStore>(path));
  HostDbId id = *other.findDatabase("s");
  EXPECT_EQ(other.recordCount(id), 3u);
  other.appendRecord(id, {1, 2, 3});
  // The first store sees what the second saved.
  ASSERT_TRUE(sim->findDatabase("t300"));
  EXPECT_EQ(sim->recordBytes(*sim->findDatabase("t300"), 0), (Bytes{7}));
  EXPECT_EQ(sim->recordCount(*sim->findDatabase("s")), 4u);
  EXPECT_EQ(sim->recordCount(*sim->findDatabase("u")), 3u);
}

// File attributes set on a database no one has open (read from the
// catalogue alone, its records never read here) are kept with its records
// untouched, and survive a reopen; a rename can set them in the same step.
TEST_F(PersistentStoreTest, FileAttributesOfAClosedDatabaseKeepItsRecords) {
  const Bytes content = Pattern(3 * 4096 + 100, 7);
  Open();
  PutStream("s", content);
  Reopen();
  std::optional<HostDbId> id = sim->findDatabase("s");
  ASSERT_TRUE(id.has_value());
  host::FileAttributes file;
  file.mode = 0600;
  file.owner = 12;
  file.group = 34;
  file.modified = 1000000007;
  ASSERT_TRUE(sim->setFileAttributes(*id, file).isOk());
  Reopen();
  EXPECT_TRUE(ReadStream("s") == content);
  id = sim->findDatabase("s");
  ASSERT_TRUE(id.has_value());
  host::FileAttributes read;
  ASSERT_TRUE(sim->fileAttributes(*id, &read).isOk());
  EXPECT_EQ(read, file);
  file.longName = std::string(40, 'x');
  ASSERT_TRUE(sim->rename(*id, "t", true, &file).isOk());
  Reopen();
  EXPECT_FALSE(sim->findDatabase("s").has_value());
  id = sim->findDatabase("t");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(sim->fileAttributes(*id, &read).isOk());
  EXPECT_EQ(read, file);
  EXPECT_TRUE(ReadStream("t") == content);
  EXPECT_TRUE(store->check().empty());
}

// A stream emptied and written again under one open (as `vantle put` replaces
// one) is written into free slots while its old ones stay whole until the
// save; then they are free, and taken again by the next change: the data
// file does not grow from one replacement to the next.
TEST_F(PersistentStoreTest, ReplacedRecordsFreeTheirSlotsForTheNextChange) {
  const Bytes first = Pattern(512 * 4096 - 10, 31);
  Open();
  PutStream("big", first);
  PutStream("small", Pattern(100, 33));
  std::error_code error;
  uintmax_t dataBytes = 0;
  for (uint32_t round = 0; round < 4; ++round) {
    const Bytes next = Pattern(512 * 4096 - 10, 40 + round);
    Status err = 0;
    StreamHandle stream = StreamOpen("big", 0, 0, fileModeModify, &err);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(StreamTruncate(stream, 0), 0u);
    ASSERT_EQ(StreamWrite(stream, next.data(), 1, static_cast<int32_t>(next.size()), &err),
              static_cast<int32_t>(next.size()));
    ASSERT_EQ(StreamClose(stream), 0u);
    uintmax_t now = std::filesystem::file_size(path + "-data", error);
    // The old copy may be cut off the end of the file once saved, so the
    // size goes up and down: it never goes past the first two rounds'.
    if (round <= 1) dataBytes = std::max(dataBytes, now);
    // Two copies at most: the one saved and the one being written.
    if (round > 1) {
      EXPECT_LE(now, dataBytes) << round;
    }
    EXPECT_LE(now, uintmax_t{3} * first.size()) << round;
    EXPECT_TRUE(ReadStream("big") == next) << round;
  }
  EXPECT_EQ(ReadStream("small"), Pattern(100, 33));
  EXPECT_TRUE(store->check().empty());
  EXPECT_TRUE(store->damagedRecords().empty());
}

// A change that writes much and cuts it all again before its save gives back
// runs of slots that span several of its leases: each lease lets them go, and
// the store stays sound for the next changes.
TEST_F(PersistentStoreTest, SlotsGivenBackAcrossLeasesLeaveEachLease) {
  Open();
  PutStream("kept", Pattern(3 * 4096, 5));
  for (uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Status err = 0;
    StreamHandle stream = StreamOpen("scratch", 0, kTestCreator, fileModeReplace, &err);
    ASSERT_NE(stream, nullptr);
    const Bytes bytes = Pattern(600 * 4096, 7 + round);
    ASSERT_EQ(StreamWrite(stream, bytes.data(), 1, static_cast<int32_t>(bytes.size()), &err),
              static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(StreamTruncate(stream, 10), 0u);
    ASSERT_EQ(StreamClose(stream), 0u);
    EXPECT_EQ(ReadStream("scratch"), Bytes(bytes.begin(), bytes.begin() + 10));
  }
  Reopen();
  EXPECT_EQ(ReadStream("kept"), Pattern(3 * 4096, 5));
  EXPECT_TRUE(store->check().empty());
  EXPECT_TRUE(store->damagedRecords().empty());
}

// A queue: blocks read away from the front and others added at the end in
// one change come back in order.
TEST_F(PersistentStoreTest, RecordsReadAwayAndAddedKeepTheirOrder) {
  const Bytes content = Pattern(8 * 4096, 61);
  const Bytes added = Pattern(3 * 4096 - 5, 62);
  Open();
  PutStream("q", content);
  Reopen();
  Status err = 0;
  StreamHandle stream = StreamOpen("q", 0, 0, fileModeAtEnd, &err);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(StreamControl(fileOpEnterDestructiveRead, stream, nullptr, nullptr), 0u);
  Bytes sink(2 * 4096);
  ASSERT_EQ(StreamReadInto(stream, sink.data(), 0, 0, 1, 2 * 4096, &err), 2 * 4096);
  ASSERT_EQ(StreamWrite(stream, added.data(), 1, static_cast<int32_t>(added.size()), &err),
            static_cast<int32_t>(added.size()));
  ASSERT_EQ(StreamClose(stream), 0u);
  Reopen();
  Bytes expected(content.begin() + 2 * 4096, content.end());
  expected.insert(expected.end(), added.begin(), added.end());
  EXPECT_TRUE(ReadStream("q") == expected);
  EXPECT_TRUE(store->damagedRecords().empty());
}

// Small pages (so that a small change writes little) with a checksum in
// each, and SQLite's cache held to its bytes while a stream many times the
// cache is written and read.
TEST_F(PersistentStoreTest, SQLitesCacheStaysSmall) {
  const Bytes content = Pattern((16 << 20) - 10, 41);
  Open();
  sim->setRecordCacheLimit(256 << 10);
  sqlite3_memory_highwater(1);
  PutStream("big", content);
  Reopen();
  sim->setRecordCacheLimit(256 << 10);
  EXPECT_TRUE(ReadStream("big") == content);
  EXPECT_LT(sqlite3_memory_highwater(0), 6 << 20);
  sim.reset();
  EXPECT_EQ(QueryStore(path, "PRAGMA page_size"), 4096);
}

// Record bytes read from the file leave no state of the file held once the
// reading is done: another process's change is seen, and its log can be
// checkpointed whole and emptied.
TEST_F(PersistentStoreTest, ReadingLeavesNoStateHeldBehind) {
  const Bytes content = Pattern(20000, 51);
  Open();
  PutStream("s", content);
  Reopen();
  EXPECT_EQ(ReadStream("s"), content);  // from the file: the cache is new
  {
    Simulator other(std::make_unique<PersistentStore>(path));
    HostDbId made = other.createDatabase("t", VANTLE_FOURCC('d', 'a', 't', 'a'), kTestCreator);
    other.appendRecord(made, {4, 5, 6});
  }
  sqlite3* db = nullptr;
  // Checkpointed through the store's checks, as the store itself does.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, host::checkedVfsName()),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM databases", nullptr, nullptr, nullptr),
            SQLITE_OK);  // the connection finds the log
  int logFrames = -1;
  int copied = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &copied),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(logFrames, 0);
  sqlite3_close(db);
  ASSERT_TRUE(sim->findDatabase("t"));
  EXPECT_EQ(sim->recordBytes(*sim->findDatabase("t"), 0), (Bytes{4, 5, 6}));
  EXPECT_EQ(ReadStream("s"), content);
}

// Whether another process sees a lock of this one on the file, as SQLite's
// locks are seen: asked from a child, since a process never conflicts with
// its own locks.
bool LockedByThisProcess(const std::string& file) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(file.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // the whole file
    bool locked = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    _exit(locked ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A large change starts the disk writing the store file early; the
// descriptor it does that through must not, when it goes, give up the locks
// that another connection of the process holds on the file.
TEST_F(PersistentStoreTest, ALargeChangeLeavesTheLocksOfOtherConnections) {
  Open();
  PutStream("small", Pattern(100, 61));
  ASSERT_TRUE(LockedByThisProcess(path)) << "an open connection holds a lock on the file";
  {
    Simulator other(std::make_unique<PersistentStore>(path));
    BindStaticModule(other);
    PutStream("big", Pattern(20 << 20, 62));  // one change of 20 MiB
  }
  BindStaticModule(*sim);
  EXPECT_TRUE(LockedByThisProcess(path));
  EXPECT_EQ(ReadStream("small"), Pattern(100, 61));
}

// A process that keeps the store open for long (a mount) makes many changes
// one after another: the log beside the file is checkpointed and cut back as
// it goes, instead of keeping the size of the largest change.
TEST_F(PersistentStoreTest, TheLogStaysBoundedInALongRunningProcess) {
  Open();
  PutStream("big", Pattern(40 << 20, 71));
  for (int i = 0; i < 3; ++i) PutStream("small", Pattern(100 + i, 72));
  std::error_code error;
  uintmax_t logBytes = std::filesystem::file_size(path + "-wal", error);
  ASSERT_FALSE(error) << "the log is there while the store is open";
  EXPECT_LE(logBytes, uintmax_t{16} << 20);
  EXPECT_EQ(ReadStream("big"), Pattern(40 << 20, 71));
  EXPECT_EQ(ReadStream("small"), Pattern(102, 72));
}

}  // namespace
}  // namespace vantle::test

#else

TEST(PersistentStore, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
