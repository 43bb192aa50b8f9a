// A crash in the middle of a change: the database already holds the new pages
// and the journal is hot; the next connection must roll the transaction back
// and find the database as it was before it. And a process killed in its
// commit on the persistent store, which keeps nothing of it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "PersistentStore.h"
#include "VfsHarness.h"

namespace vantle::test {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kSetup =
    "PRAGMA page_size = 4096;"
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
    "INSERT INTO t(a) SELECT printf('before-%d-%.*c', i, i % 300, 'b') FROM n;"
    "CREATE INDEX t_a ON t(a);";
// Changes every page of the table and the index, and grows the file.
const char* const kChange =
    "BEGIN; UPDATE t SET a = 'after-' || a; DELETE FROM t WHERE id % 4 = 0;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO t(a) SELECT printf('new-%d-%.*c', i, 500, 'n') FROM n; COMMIT;";
const char* const kAll = "SELECT id, a FROM t ORDER BY id";

// A file's bytes through the VFS itself, which shares the stream of a file
// that is open already.
Bytes readThroughVfs(const std::string& name) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(VANTLE_VFS_NAME);
  std::vector<char> space(static_cast<size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(space.data());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB;
  EXPECT_EQ(vfs->xOpen(vfs, name.c_str(), file, flags, &flags), SQLITE_OK) << name;
  sqlite3_int64 size = 0;
  file->pMethods->xFileSize(file, &size);
  Bytes bytes(static_cast<size_t>(size));
  if (size > 0) {
    EXPECT_EQ(file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0), SQLITE_OK);
  }
  file->pMethods->xClose(file);
  return bytes;
}

void writeThroughVfs(const std::string& name, const Bytes& bytes) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(VANTLE_VFS_NAME);
  std::vector<char> space(static_cast<size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(space.data());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
  ASSERT_EQ(vfs->xOpen(vfs, name.c_str(), file, flags, &flags), SQLITE_OK) << name;
  EXPECT_EQ(file->pMethods->xTruncate(file, 0), SQLITE_OK);
  EXPECT_EQ(file->pMethods->xWrite(file, bytes.data(), static_cast<int>(bytes.size()), 0), SQLITE_OK);
  EXPECT_EQ(file->pMethods->xSync(file, SQLITE_SYNC_NORMAL), SQLITE_OK);
  file->pMethods->xClose(file);
}

// A journal that would be rolled back: there, and starting with the magic.
bool isHotJournal(const std::string& name) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(VANTLE_VFS_NAME);
  int exists = 0;
  EXPECT_EQ(vfs->xAccess(vfs, name.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
  if (exists == 0) return false;
  const Bytes kMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  Bytes journal = readThroughVfs(name);
  return journal.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), journal.begin());
}

class HotJournalCopy : public ::testing::TestWithParam<const char*> {};

// A transaction whose pages spill out of SQLite's small cache writes the
// database before its commit, its journal complete and hot: copied as they
// stand then, they are what a crash of a file system would leave.
TEST_P(HotJournalCopy, NextConnectionRollsBack) {
  VfsHost host;
  const std::string mode = GetParam();
  Bytes before, dbInChange, journalInChange;
  Rows beforeRows;
  {
    Connection a("hot.db", VANTLE_VFS_NAME);
    a.run("PRAGMA journal_mode = " + mode + ";");
    a.run(kSetup);
    beforeRows = a.rows(kAll);
    before = readThroughVfs("hot.db");
    a.run("PRAGMA cache_size = 5;");
    a.run(std::string(kChange).substr(0, std::string(kChange).rfind("COMMIT;")));
    dbInChange = readThroughVfs("hot.db");
    journalInChange = readThroughVfs("hot.db-journal");
    a.run("ROLLBACK;");
    EXPECT_EQ(a.rows(kAll), beforeRows);
  }
  ASSERT_FALSE(journalInChange.empty());
  writeThroughVfs("probe-journal", journalInChange);
  EXPECT_TRUE(isHotJournal("probe-journal"));
  EXPECT_NE(dbInChange, before) << "the copy holds no change to roll back";

  // As the crash left them.
  writeThroughVfs("hot.db", dbInChange);
  writeThroughVfs("hot.db-journal", journalInChange);

  Connection b("hot.db", VANTLE_VFS_NAME);
  b.run("PRAGMA journal_mode = " + mode + ";");
  EXPECT_EQ(b.rows(kAll), beforeRows);
  EXPECT_EQ(b.one("PRAGMA integrity_check"), "ok");
  b.close();
  EXPECT_EQ(readThroughVfs("hot.db"), before);
  EXPECT_FALSE(isHotJournal("hot.db-journal"));
  EXPECT_EQ(host.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, HotJournalCopy, ::testing::Values("DELETE", "TRUNCATE", "PERSIST"));

// What each commit keeps, and whether durably: the database with the
// journal or WAL its mode leaves, durable when SQLite synced any of them.
struct SaveCase {
  const char* journal;
  const char* synchronous;
  std::vector<std::string> names;
  bool durable;
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.journal << " " << c.synchronous; }

class CommitSaves : public ::testing::TestWithParam<SaveCase> {};

TEST_P(CommitSaves, KeepTheFilesTheModeLeavesDurableWhereSynced) {
  const SaveCase& c = GetParam();
  TempFolder folder;
  VfsHost host(std::make_unique<host::PersistentStore>(folder.file("store.db")));
  Connection db("saves.db", VANTLE_VFS_NAME);
  db.run(std::string("PRAGMA journal_mode = ") + c.journal + "; PRAGMA synchronous = " + c.synchronous +
         "; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  std::vector<std::pair<std::vector<std::string>, bool>> saves;
  host.onSave = [&](const std::vector<std::string>& names, bool durable) {
    saves.emplace_back(names, durable);
    return 0;
  };
  db.run("INSERT INTO t VALUES (2);");
  // One save per commit, nothing for a read.
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].first, c.names);
  EXPECT_EQ(saves[0].second, c.durable);
  EXPECT_EQ(db.one("SELECT count(*) FROM t"), "2");
  EXPECT_EQ(saves.size(), 1u);
  host.onSave = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndLevels, CommitSaves,
    ::testing::Values(SaveCase{"DELETE", "OFF", {"saves.db"}, false},
                      SaveCase{"DELETE", "NORMAL", {"saves.db"}, true},
                      SaveCase{"DELETE", "FULL", {"saves.db"}, true},
                      SaveCase{"TRUNCATE", "OFF", {"saves.db", "saves.db-journal"}, false},
                      SaveCase{"PERSIST", "FULL", {"saves.db", "saves.db-journal"}, true},
                      SaveCase{"WAL", "NORMAL", {"saves.db", "saves.db-wal"}, false},
                      SaveCase{"WAL", "FULL", {"saves.db", "saves.db-wal"}, true}),
    [](const ::testing::TestParamInfo<SaveCase>& info) {
      return std::string(info.param.journal) + "_" + info.param.synchronous;
    });

// The child: builds the database on the persistent store, then starts the
// change and stops in its commit, at the save that would keep it, for the
// parent to kill.
[[noreturn]] void runChild(const std::string& storePath, int ready) {
  {
    VfsHost host(std::make_unique<host::PersistentStore>(storePath));
    Connection c("crash.db", VANTLE_VFS_NAME);
    if (c.exec(kSetup) != SQLITE_OK) _exit(2);
    host.onSave = [&](const std::vector<std::string>& names, bool) {
      if (!names.empty() && names[0] == "crash.db") {
        char byte = 'x';
        if (write(ready, &byte, 1) != 1) _exit(4);
        for (;;) pause();
      }
      return 0;
    };
    c.exec(kChange);
  }
  _exit(3);  // the commit was not stopped
}

// Killed in its commit, before the save: the store holds the database as the
// last save left it, and no journal, hot or not.
TEST(KilledProcess, LosesTheCommitThatWasNotSaved) {
  TempFolder folder;
  const std::string store = folder.file("store.db");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    runChild(store, pipeEnds[1]);
  }
  close(pipeEnds[1]);
  pollfd ready{pipeEnds[0], POLLIN, 0};
  int polled = poll(&ready, 1, 120000);
  char byte = 0;
  bool stopped = polled == 1 && read(pipeEnds[0], &byte, 1) == 1;
  close(pipeEnds[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(stopped) << "the child ended with status " << status << " before its commit";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  VfsHost host(std::make_unique<host::PersistentStore>(store));
  EXPECT_FALSE(host.streamExists("crash.db-journal"));
  Connection expected(":memory:", nullptr);
  expected.run(kSetup);
  {
    Connection c("crash.db", VANTLE_VFS_NAME);
    EXPECT_EQ(c.rows(kAll), expected.rows(kAll));
    EXPECT_EQ(c.one("PRAGMA integrity_check"), "ok");
  }
  EXPECT_FALSE(host.streamExists("crash.db-journal"));
  EXPECT_EQ(host.problems(), "");
}

}  // namespace
}  // namespace vantle::test
