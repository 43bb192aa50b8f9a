// A crash in the middle of a commit: the database already holds the new pages
// and the journal is hot. The next connection must roll the transaction back
// and find the database as it was before it.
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

TEST_P(HotJournalCopy, NextConnectionRollsBack) {
  VfsHost host;
  const std::string mode = GetParam();
  Bytes before, dbInCommit, journalInCommit;
  Rows beforeRows;
  {
    Connection a("hot.db", VANTLE_VFS_NAME);
    a.run("PRAGMA journal_mode = " + mode + ";");
    a.run(kSetup);
    beforeRows = a.rows(kAll);
    before = readThroughVfs("hot.db");
    // The database's sync in the commit: its new pages are written, the
    // journal that undoes them is complete.
    host.onSync = [&](const char* name) {
      if (std::string(name) == "hot.db" && dbInCommit.empty()) {
        dbInCommit = readThroughVfs("hot.db");
        journalInCommit = readThroughVfs("hot.db-journal");
      }
      return 0;
    };
    a.run(kChange);
    host.onSync = nullptr;
    EXPECT_NE(a.rows(kAll), beforeRows);
  }
  ASSERT_FALSE(journalInCommit.empty());
  writeThroughVfs("probe-journal", journalInCommit);
  EXPECT_TRUE(isHotJournal("probe-journal"));
  EXPECT_NE(dbInCommit, before) << "the copy holds no change to roll back";

  // As the crash left them.
  writeThroughVfs("hot.db", dbInCommit);
  writeThroughVfs("hot.db-journal", journalInCommit);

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

// The child: builds the database on the persistent store, then starts the
// change and stops in its commit, at the database's sync, for the parent to
// kill. Writes the database's bytes before the change to `beforePath`.
[[noreturn]] void runChild(const std::string& storePath, const std::string& beforePath, int ready) {
  {
    VfsHost host(std::make_unique<host::PersistentStore>(storePath), true);
    Connection c("crash.db", VANTLE_VFS_NAME);
    if (c.exec(kSetup) != SQLITE_OK) _exit(2);
    Bytes before = readThroughVfs("crash.db");
    std::ofstream(beforePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(before.data()), static_cast<std::streamsize>(before.size()));
    host.onSync = [&](const char* name) {
      if (std::string(name) == "crash.db") {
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

TEST(KilledProcess, NextConnectionOnThePersistentStoreRollsBack) {
  TempFolder folder;
  const std::string store = folder.file("store.db"), beforePath = folder.file("before.bin");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    runChild(store, beforePath, pipeEnds[1]);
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

  Bytes before = readFile(beforePath);
  ASSERT_FALSE(before.empty());
  VfsHost host(std::make_unique<host::PersistentStore>(store), true);
  Bytes atKill;
  ASSERT_TRUE(host.readStream("crash.db", atKill));
  EXPECT_NE(atKill, before) << "the store kept no change to roll back";
  EXPECT_TRUE(isHotJournal("crash.db-journal"));

  Connection expected(":memory:", nullptr);
  expected.run(kSetup);
  {
    Connection c("crash.db", VANTLE_VFS_NAME);
    EXPECT_EQ(c.rows(kAll), expected.rows(kAll));
    EXPECT_EQ(c.one("PRAGMA integrity_check"), "ok");
  }
  EXPECT_EQ(readThroughVfs("crash.db"), before);
  EXPECT_FALSE(isHotJournal("crash.db-journal"));
  EXPECT_EQ(host.problems(), "");
}

}  // namespace
}  // namespace vantle::test
