// The VFS methods one by one: names, open flags, short reads, gaps, delete
// and access, temporary files, and the locks that connections of one process
// take against each other.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "HostSlots.h"
#include "VfsHarness.h"

namespace vantle::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A path of up to 31 bytes is its own stream name. A longer one is cut to exactly 31: its first 13
// bytes, 9 bytes that depend on the path, and its last 9. Nine at the end are enough to keep a
// "-journal" suffix readable: longDb + "-journal" ends in "b-journal".
TEST(StreamNames, ShortPathsStayLongOnesMapStably) {
  const std::string p31(31, 'a'), p32(32, 'a');
  const std::string longDb = "/home/someone/projects/app/data/main.db";
  struct Case {
    std::string path;
    bool kept;
  } cases[] = {{"app.db", true}, {p31, true}, {p32, false}, {longDb, false}, {longDb + "-journal", false}};
  std::set<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string name = streamName(c.path);
    EXPECT_LE(name.size(), 31u);
    EXPECT_EQ(name == c.path, c.kept);
    EXPECT_EQ(streamName(c.path), name);  // stable
    if (!c.kept) {
      EXPECT_EQ(name.size(), 31u);
      EXPECT_EQ(name.substr(0, 13), c.path.substr(0, 13));
      EXPECT_EQ(name.substr(22), c.path.substr(c.path.size() - 9));
    }
    names.insert(name);
  }
  // No two of the five may share a stream. The close pair is p31 and p32: the mapped name of p32
  // also begins with 13 and ends with 9 letters 'a', so its middle must differ from plain 'a's or
  // it would land on p31.
  EXPECT_EQ(names.size(), std::size(cases));
  // Paths alike but for one byte in the middle map apart.
  std::string other = longDb;
  // Index 20 is the 't' of "projects", past the 13 bytes kept at the front and before the 9 kept
  // at the end (30 to 38 of 39), so the nine bytes in between have to tell the two paths apart.
  other[20] = 'X';
  EXPECT_NE(streamName(other), streamName(longDb));
}

// Calls the sqlite3_vfs and sqlite3_io_methods entries directly, so that a test sees the code of
// each method before SQLite's core reacts to it. Some tests go through whole connections instead.
class Methods : public ::testing::Test {
 protected:
  // SQLite leaves the memory of a file object to the caller of xOpen: szOsFile bytes, which the
  // VFS fills in. The buffer must stay in place until xClose, so a File is opened again only after
  // it was closed.
  struct File {
    std::vector<char> space;
    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(space.data()); }
    const sqlite3_io_methods* m() { return file()->pMethods; }
  };

  int open(File& f, const char* path, int flags) {
    // Zeroed on each open, so pMethods starts as null even when the File was used before.
    f.space.assign(static_cast<size_t>(vfs_->szOsFile), 0);
    int out = 0;
    return vfs_->xOpen(vfs_, path, f.file(), flags, &out);
  }

  // Runs after the locals of the test body are destroyed, so connections a test left open are
  // closed by now and what their closing reports is caught too.
  void TearDown() override { EXPECT_EQ(host_.problems(), ""); }

  // Must stay declared before vfs_: members are initialised in this order, and the lookup by name
  // finds the VFS once the host has registered it.
  VfsHost host_;
  sqlite3_vfs* vfs_ = sqlite3_vfs_find(VANTLE_VFS_NAME);
  static constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
};

TEST_F(Methods, OpenFlags) {
  File f;
  ASSERT_EQ(open(f, "made.db", kCreate), SQLITE_OK);
  EXPECT_EQ(f.m()->xWrite(f.file(), "abc", 3, 0), SQLITE_OK);
  EXPECT_EQ(f.m()->xClose(f.file()), SQLITE_OK);
  // The cases run in order over one store. "missing.db" is tried twice, so a first attempt that
  // created it would show in the second, and "fresh.db" can be opened exclusively because nothing
  // made it before.
  struct Case {
    const char* path;
    int flags;
    int expected;
  } cases[] = {
      {"made.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, SQLITE_OK},
      {"missing.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, SQLITE_CANTOPEN},
      {"missing.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, SQLITE_CANTOPEN},
      {"made.db", kCreate | SQLITE_OPEN_EXCLUSIVE, SQLITE_CANTOPEN},
      {"fresh.db", kCreate | SQLITE_OPEN_EXCLUSIVE, SQLITE_OK},
      {"made.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, SQLITE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
    File g;
    int rc = open(g, c.path, c.flags);
    EXPECT_EQ(rc, c.expected);
    if (rc == SQLITE_OK) {
      sqlite3_int64 size = -1;
      EXPECT_EQ(g.m()->xFileSize(g.file(), &size), SQLITE_OK);
      // The three bytes written above must survive the refused exclusive open as well; the newly
      // created "fresh.db" is empty.
      EXPECT_EQ(size, std::string(c.path) == "made.db" ? 3 : 0);
      EXPECT_EQ(g.m()->xClose(g.file()), SQLITE_OK);
    } else {
      // SQLite calls xClose on a file whose pMethods is set, even after a failed xOpen, so a
      // refused open has to leave it null.
      EXPECT_EQ(g.file()->pMethods, nullptr);
    }
  }
  // The failed opens made nothing.
  EXPECT_FALSE(host_.streamExists("missing.db"));
  File ro;
  ASSERT_EQ(open(ro, "made.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB), SQLITE_OK);
  EXPECT_EQ(ro.m()->xWrite(ro.file(), "x", 1, 0), SQLITE_READONLY);
  EXPECT_EQ(ro.m()->xTruncate(ro.file(), 0), SQLITE_READONLY);
  EXPECT_EQ(ro.m()->xClose(ro.file()), SQLITE_OK);
  // Read-only beside a writer of the same stream: still read-only.
  File rw, beside;
  ASSERT_EQ(open(rw, "made.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB), SQLITE_OK);
  ASSERT_EQ(open(beside, "made.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB), SQLITE_OK);
  // The right to write belongs to the handle, not to the shared stream: this one is refused while
  // rw writes the same byte.
  EXPECT_EQ(beside.m()->xWrite(beside.file(), "x", 1, 0), SQLITE_READONLY);
  EXPECT_EQ(rw.m()->xWrite(rw.file(), "x", 1, 0), SQLITE_OK);
  char first = 0;
  // No sync or close has happened since rw wrote: both handles see one content at once.
  EXPECT_EQ(beside.m()->xRead(beside.file(), &first, 1, 0), SQLITE_OK);
  EXPECT_EQ(first, 'x');
  EXPECT_EQ(beside.m()->xClose(beside.file()), SQLITE_OK);
  EXPECT_EQ(rw.m()->xClose(rw.file()), SQLITE_OK);
}

TEST_F(Methods, ShortReadsZeroFillAndGapsReadAsZeros) {
  File f;
  ASSERT_EQ(open(f, "gap.db", kCreate), SQLITE_OK);
  Bytes data(5000, 0xAB);
  ASSERT_EQ(f.m()->xWrite(f.file(), data.data(), 5000, 0), SQLITE_OK);
  // Past the end: the gap from 5000 to 20000 must come back as zeros.
  ASSERT_EQ(f.m()->xWrite(f.file(), data.data(), 100, 20000), SQLITE_OK);
  sqlite3_int64 size = 0;
  f.m()->xFileSize(f.file(), &size);
  EXPECT_EQ(size, 20100);
  // Being short depends on the end of the file, not on the data. 200 bytes at 4900 are 100 of data
  // and 100 of the gap, still inside the 20100 bytes, so SQLITE_OK. 200 at 20000 find 100 before
  // the end: the rest is zeroed and the code is SQLITE_IOERR_SHORT_READ. SQLite relies on that
  // zeroing.
  struct Case {
    int amount;
    sqlite3_int64 offset;
    int expected;
    int dataBytes;  // bytes of 0xAB at the start of what comes back
    int zeroBytes;  // then zeros
  } cases[] = {
      {100, 0, SQLITE_OK, 100, 0},
      {200, 4900, SQLITE_OK, 100, 100},
      {15000, 5000, SQLITE_OK, 0, 15000},
      {200, 20000, SQLITE_IOERR_SHORT_READ, 100, 100},
      {64, 20100, SQLITE_IOERR_SHORT_READ, 0, 64},
      {64, 1 << 30, SQLITE_IOERR_SHORT_READ, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("read " + std::to_string(c.amount) + " at " + std::to_string(c.offset));
    // 0x77 is neither the data nor zero, so a byte the read left untouched shows up in the
    // comparison.
    Bytes out(static_cast<size_t>(c.amount), 0x77);
    EXPECT_EQ(f.m()->xRead(f.file(), out.data(), c.amount, c.offset), c.expected);
    Bytes expected(static_cast<size_t>(c.dataBytes), 0xAB);
    expected.resize(static_cast<size_t>(c.dataBytes + c.zeroBytes), 0);
    EXPECT_EQ(out, expected);
  }
  // Truncating up grows with zeros too, and down cuts.
  EXPECT_EQ(f.m()->xTruncate(f.file(), 30000), SQLITE_OK);
  Bytes tail(100, 0x77);
  EXPECT_EQ(f.m()->xRead(f.file(), tail.data(), 100, 29900), SQLITE_OK);
  EXPECT_EQ(tail, Bytes(100, 0));
  // Cuts below the 5000 bytes first written, so what is left is 0xAB throughout, with nothing of
  // the gap.
  EXPECT_EQ(f.m()->xTruncate(f.file(), 4096), SQLITE_OK);
  f.m()->xFileSize(f.file(), &size);
  EXPECT_EQ(size, 4096);
  EXPECT_EQ(f.m()->xSync(f.file(), SQLITE_SYNC_NORMAL), SQLITE_OK);
  EXPECT_EQ(f.m()->xClose(f.file()), SQLITE_OK);
  // Read through the module rather than the VFS: the stream itself must hold exactly 4096 bytes,
  // without padding.
  Bytes stream;
  ASSERT_TRUE(host_.readStream("gap.db", stream));
  EXPECT_EQ(stream, Bytes(4096, 0xAB));
}

TEST_F(Methods, ADatabasePutInByAnotherCreatorOpens) {
  // A database made with SQLite's own VFS, put into the store as a stream of
  // another application's, as the vantle command would.
  TempFolder folder;
  {
    // The scope closes this connection before readFile, so the file is complete when it is copied.
    Connection real(folder.file("put.db"), nullptr);
    real.run("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  }
  Bytes bytes = readFile(folder.file("put.db"));
  Status err = 0;
  StreamHandle s = host_.module().StreamOpen("put.db", 0u, VANTLE_FOURCC('o', 't', 'h', 'r'),
                                             fileModeReplace, &err);
  ASSERT_NE(s, nullptr);
  auto n = static_cast<int32_t>(bytes.size());
  ASSERT_EQ(host_.module().StreamWrite(s, bytes.data(), 1, n, &err), n);
  ASSERT_EQ(host_.module().StreamClose(s), 0u);

  Connection c("put.db", VANTLE_VFS_NAME);
  EXPECT_EQ(c.one("SELECT sum(x) FROM t"), "6");
  c.run("INSERT INTO t VALUES (4)");
  EXPECT_EQ(c.one("SELECT sum(x) FROM t"), "10");
  EXPECT_EQ(c.one("PRAGMA integrity_check"), "ok");
  c.close();
  // Still the other application's; the VFS makes nothing beside it.
  std::optional<HostDbId> id = host_.sim().findDatabase("put.db");
  ASSERT_TRUE(id.has_value());
  // An unchanged creator after the insert shows that the VFS wrote into the stream it found
  // instead of making a new one.
  EXPECT_EQ(host_.sim().creator(*id), VANTLE_FOURCC('o', 't', 'h', 'r'));
  // The host started empty, so a single entry also means that the journal of the insert is gone.
  EXPECT_EQ(host_.sim().databases().size(), 1u);
}

TEST_F(Methods, DeleteAndAccess) {
  File f;
  ASSERT_EQ(open(f, "doomed.db", kCreate), SQLITE_OK);
  // Starts at -1 so that the 1 below can only come from xAccess.
  int exists = -1;
  EXPECT_EQ(vfs_->xAccess(vfs_, "doomed.db", SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  // Not while it is open.
  EXPECT_EQ(vfs_->xDelete(vfs_, "doomed.db", 0), SQLITE_IOERR_DELETE);
  EXPECT_EQ(f.m()->xClose(f.file()), SQLITE_OK);
  EXPECT_EQ(vfs_->xAccess(vfs_, "doomed.db", SQLITE_ACCESS_READWRITE, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(vfs_->xDelete(vfs_, "doomed.db", 1), SQLITE_OK);
  EXPECT_FALSE(host_.streamExists("doomed.db"));
  EXPECT_EQ(vfs_->xAccess(vfs_, "doomed.db", SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 0);
  // A missing stream has a code of its own, distinct from the SQLITE_IOERR_DELETE of one that is
  // open.
  EXPECT_EQ(vfs_->xDelete(vfs_, "doomed.db", 0), SQLITE_IOERR_DELETE_NOENT);
  EXPECT_EQ(VantleVfsLastError(), fileErrNoSuchFile);
  char message[100] = {};
  EXPECT_EQ(vfs_->xGetLastError(vfs_, sizeof message, message), static_cast<int>(fileErrNoSuchFile));
  EXPECT_NE(std::string(message).find("80001604"), std::string::npos) << message;
  // A long path is reached under its mapped name by every method.
  std::string longPath = "a-database-with-a-name-far-too-long-for-a-stream.db";
  ASSERT_EQ(open(f, longPath.c_str(), kCreate), SQLITE_OK);
  EXPECT_EQ(f.m()->xClose(f.file()), SQLITE_OK);
  EXPECT_TRUE(host_.streamExists(streamName(longPath)));
  EXPECT_EQ(vfs_->xAccess(vfs_, longPath.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(vfs_->xDelete(vfs_, longPath.c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(host_.streamExists(streamName(longPath)));
}

TEST_F(Methods, TemporaryFilesAreScratchStreamsGoneAtClose) {
  File t;
  // A null path asks the VFS to choose a name itself, and SQLITE_OPEN_DELETEONCLOSE makes xClose
  // remove the stream.
  ASSERT_EQ(open(t, nullptr, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE |
                                 SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_TEMP_JOURNAL),
            SQLITE_OK);
  // Counted while the temporary file is open, so it is included and the close must bring the
  // number down by one.
  size_t streams = host_.sim().databases().size();
  EXPECT_EQ(t.m()->xWrite(t.file(), "temp", 4, 0), SQLITE_OK);
  EXPECT_EQ(t.m()->xClose(t.file()), SQLITE_OK);
  EXPECT_EQ(host_.sim().databases().size(), streams - 1);

  // A sort too big for memory goes through temporary files.
  Connection c("sorts.db", VANTLE_VFS_NAME);
  host_.sim().setTracing(true);
  c.run("PRAGMA temp_store = FILE; PRAGMA cache_size = 10; CREATE TABLE t(a);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO t SELECT printf('%08d%.*c', (i * 7919) % 20000, 50, 'z') FROM n;"
        "CREATE INDEX t_a ON t(a);");
  // 7919 shares no factor with 20000, so the products modulo 20000 are all different and far from
  // sorted: 7919, 15838, 3757 and so on. That gives the index build about 1.1 MB to sort with a
  // cache of ten pages, and 20000 distinct values if nothing was lost.
  EXPECT_EQ(c.one("SELECT count(DISTINCT a) FROM t"), "20000");
  c.close();
  // Temporary files were made, as scratch streams...
  size_t scratch = 0;
  for (const host::TraceEntry& e : host_.sim().trace())
    scratch += e.slot == kSlotDmMakeDatabase && e.args[2] == kScratchFileType;
  host_.sim().setTracing(false);
  EXPECT_GT(scratch, 0u);
  // ...and only the database is left.
  for (HostDbId id : host_.sim().databases())
    EXPECT_EQ(host_.sim().name(id).rfind("sqlite-tmp-", 0), std::string::npos) << host_.sim().name(id);
}

TEST_F(Methods, ConnectionsOfOneProcessLockEachOther) {
  Connection a("shared.db", VANTLE_VFS_NAME), b("shared.db", VANTLE_VFS_NAME);
  a.run("CREATE TABLE t(v); INSERT INTO t VALUES (1);");
  EXPECT_EQ(b.one("SELECT sum(v) FROM t"), "1");
  // One writer at a time; readers go on beside it.
  a.run("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);");
  EXPECT_EQ(b.exec("BEGIN IMMEDIATE"), SQLITE_BUSY);
  // The insert of a is not committed, so b still reads the old sum.
  EXPECT_EQ(b.one("SELECT sum(v) FROM t"), "1");
  // A reader in a transaction holds the writer's commit off.
  b.run("BEGIN; SELECT * FROM t;");
  // Committing needs the file exclusively, which the shared lock of b prevents. A COMMIT refused
  // as busy leaves the transaction open, so the same COMMIT succeeds once b has ended its own.
  EXPECT_EQ(a.exec("COMMIT"), SQLITE_BUSY);
  b.run("COMMIT");
  a.run("COMMIT");
  EXPECT_EQ(b.one("SELECT sum(v) FROM t"), "3");
  EXPECT_EQ(b.one("PRAGMA integrity_check"), "ok");
}

TEST_F(Methods, ConnectionsOnThreadsShareTheDatabaseSafely) {
  {
    // Closed before the threads start. They open without SQLITE_OPEN_CREATE, so the database has
    // to be there already.
    Connection setup("threads.db", VANTLE_VFS_NAME);
    setup.run("CREATE TABLE t(worker, n, pad)");
  }
  constexpr int kThreads = 4, kRows = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    // The worker number is copied because the loop changes it; the counter is shared by reference,
    // hence atomic, and is read after the joins.
    threads.emplace_back([w, &failures] {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2("threads.db", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, VANTLE_VFS_NAME) !=
          SQLITE_OK)
        ++failures;
      // Each insert is its own transaction, so the four writers collide constantly. Without the
      // wait a collision would return SQLITE_BUSY and count as a failure.
      sqlite3_busy_timeout(db, 20000);
      for (int i = 0; i < kRows; ++i) {
        std::string sql = "INSERT INTO t VALUES (" + std::to_string(w) + ", " + std::to_string(i) +
                          ", zeroblob(" + std::to_string(100 + i * 13) + "))";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ++failures;
      }
      sqlite3_close(db);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Connection check("threads.db", VANTLE_VFS_NAME);
  EXPECT_EQ(check.one("SELECT count(*) FROM t"), std::to_string(kThreads * kRows));
  // Row numbers stay below 1000, so worker 3 with row 149 gives 3149 and no other pair does. A row
  // stored twice in place of a lost one would pass the plain count but not this one.
  EXPECT_EQ(check.one("SELECT count(DISTINCT worker * 1000 + n) FROM t"), std::to_string(kThreads * kRows));
  EXPECT_EQ(check.one("PRAGMA integrity_check"), "ok");
}

TEST_F(Methods, DefaultVfsWhenRegisteredSo) {
  // Registered as the default, a plain open uses it.
  sqlite3_vfs_register(vfs_, 1);
  {
    Connection c("by-default.db", nullptr);
    c.run("CREATE TABLE t(x)");
  }
  // Puts the real file system back as the default; otherwise later connections opened with a null
  // VFS name, in this test and others, would land in the simulator. It also means that the URI
  // below selects the VFS by its parameter alone.
  sqlite3_vfs_register(sqlite3_vfs_find("unix"), 1);
  EXPECT_TRUE(host_.streamExists("by-default.db"));
  // And by URI.
  Connection u("file:by-uri.db?vfs=vantle", nullptr, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
  ASSERT_EQ(u.openCode(), SQLITE_OK);
  u.run("CREATE TABLE t(x)");
  EXPECT_TRUE(host_.streamExists("by-uri.db"));
}

}  // namespace
}  // namespace vantle::test

namespace vantle::test {
namespace {

TEST(Registration, RefusesMisuse) {
  VfsHost host;
  VantleVfsConfig config{};
  config.dispatch = host.module().dispatchTable();
  // The dispatch table is set, so the missing callbacks are what is refused.
  EXPECT_EQ(VantleVfsRegister(&config, 0), SQLITE_MISUSE);  // no callbacks
  EXPECT_EQ(VantleVfsRegister(nullptr, 0), SQLITE_MISUSE);
  {
    Connection c("open.db", VANTLE_VFS_NAME);
    c.run("CREATE TABLE t(x)");
    EXPECT_EQ(VantleVfsUnregister(), SQLITE_BUSY);  // while a file is open
  }
  // The refused unregistering must leave the VFS registered and usable.
  EXPECT_NE(sqlite3_vfs_find(VANTLE_VFS_NAME), nullptr);
}

// A host service that fails under the library: the VFS gives the method's
// I/O error, keeps the library's code, and the database comes through whole
// once the host works again.
struct FaultCase {
  const char* name;
  uint16_t slot;
  const char* sql;
  // The extended code, such as SQLITE_IOERR_READ; its low byte is the primary code that the test
  // looks at below.
  int expected;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class HostFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(HostFaults, BecomeIoErrorsAndLoseNothing) {
  const FaultCase& c = GetParam();
  VfsHost host;
  {
    // Closed before the fault is set: the connection under test then starts with an empty page
    // cache and has to go to the VFS for its pages.
    Connection setup("faults.db", VANTLE_VFS_NAME);
    setup.run("CREATE TABLE t(a); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
              "WHERE i < 500) INSERT INTO t SELECT printf('%.*c', 200, 'q') || i FROM n;");
  }
  Connection db("faults.db", VANTLE_VFS_NAME);
  ASSERT_EQ(db.openCode(), SQLITE_OK);
  // The service keeps failing until clearFaults, so whatever SQLite does within the statement, its
  // rollback included, meets the fault too.
  host.sim().failCall(c.slot, 1, 0, host::FaultMode::FromThenOn);
  int rc = db.exec(c.sql);
  // Cleared before the checks, which read the database through the same services.
  host.sim().clearFaults();
  EXPECT_EQ(rc, c.expected) << sqlite3_errstr(rc);
  EXPECT_NE(VantleVfsLastError(), 0u);
  // SQLite keeps what xGetLastError gave for its I/O errors.
  if ((c.expected & 0xFF) == SQLITE_IOERR) {
    // Has to come before the queries below, which could replace the stored code. SQLITE_FULL is no
    // I/O error, so the growth case skips this.
    EXPECT_EQ(sqlite3_system_errno(db.handle()), static_cast<int>(VantleVfsLastError()));
  }
  // The growth case would have 1000 rows had any half of its insert stayed; the count must be the
  // 500 committed by the setup.
  EXPECT_EQ(db.one("SELECT count(*) FROM t"), "500");
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  // Looks at the host's faults alone, as problems() would add the library's reports.
  EXPECT_TRUE(host.sim().hostFaults().empty());
}

// The 500 rows of about 200 bytes take some 100 KB, far more than two pages of cache. upper()
// keeps their length, so the update rewrites blocks that exist, while doubling the text in the
// insert makes the file grow. A record that cannot be added counts as lack of room, hence
// SQLITE_FULL there and not an I/O error.
INSTANTIATE_TEST_SUITE_P(
    Services, HostFaults,
    ::testing::Values(FaultCase{"PeekOnRead", kSlotDmPeekRecord, "SELECT count(*) FROM t", SQLITE_IOERR_READ},
                      // The journal is in memory: a cache of two pages makes the statement
                      // write the database itself.
                      FaultCase{"GetOnWrite", kSlotDmGetRecord, "PRAGMA cache_size = 2; UPDATE t SET a = upper(a)",
                                SQLITE_IOERR_WRITE},
                      FaultCase{"AddOnGrowth", kSlotDmAddRecord,
                                "INSERT INTO t SELECT a || a FROM t", SQLITE_FULL}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantle::test
