// SQLite's promises across processes, with real vantle-sqlite shells over one
// persistent store, each run and killed by its pid:
// - a shell killed (SIGKILL) idle after a COMMIT returned, or at a random
//   moment, in each journal mode at each synchronous level, leaves the store
//   as a model says: the last commit it reported is there, nothing after
//   the one it was running, and the database checks out;
// - a second writer gets SQLITE_BUSY, and with a busy timeout goes through
//   once the first commits; a reader in another process sees commits;
// - WAL mode: another process is kept out with SQLITE_BUSY while a shell has
//   the database open, and nothing is left that cannot be opened;
// - temporary streams leave nothing after a kill;
// - a store that is full still deletes, updates and vacuums.
//
// VANTLE_VFS_KILLS sets how many kills of each kind each mode and level gets
// (2 by default; scripts/vfs-kill-long runs 50 of each), VANTLE_VFS_KILL_SEED
// the random moments' first seed; each mode and level prints what it found.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PersistentStore.h"
#include "ShellProcess.h"
#include "VfsHarness.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How many kills of each kind, and the first seed of their moments.
int killsOfEachKind() {
  const char* text = std::getenv("VANTLE_VFS_KILLS");
  int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 2;
}

uint32_t firstSeed() {
  const char* text = std::getenv("VANTLE_VFS_KILL_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20270102u;
}

struct Outcome {
  int status;
  std::string output;
};

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VANTLE_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "VANTLE_BUILD_DIR is not set";
    wrapper_ = std::string(build) + "/bin/vantle-sqlite";
    vantle_ = std::string(build) + "/bin/vantle";
    if (!fs::exists(wrapper_) || !fs::exists(std::string(build) + "/lib/libvantlesqlite.so"))
      GTEST_SKIP() << "no vantle-sqlite in this build";
    if (std::system("sqlite3 -version > /dev/null 2>&1") != 0)
      GTEST_SKIP() << "no sqlite3 shell (Debian's sqlite3)";
    store_ = folder_.file("store.db");
  }

  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> env = {"VANTLE_STORE=" + store_};
#ifdef VANTLE_ASAN_RUNTIME
    // With the C++ runtime, which the C shell does not load itself, so that
    // the sanitizer finds what it intercepts; the shell exits with
    // connections of its own still open, which the leak check would count.
    env.push_back("LD_PRELOAD=" VANTLE_ASAN_RUNTIME " libstdc++.so.6");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // A shell session: vantle-sqlite with these arguments, reading its
  // standard input.
  std::unique_ptr<ShellProcess> session(std::vector<std::string> args,
                                        const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), wrapper_);
    return std::make_unique<ShellProcess>(args, environment(env));
  }

  // One shell run to its end: the SQL as arguments.
  Outcome run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const {
    auto shell = session(std::move(args), env);
    int status = shell->finish();
    return {status, shell->output()};
  }

  // The names of the store's databases, as the vantle command lists them.
  std::vector<std::string> streams() const {
    std::vector<std::string> names;
    host::Simulator sim(std::make_unique<host::PersistentStore>(store_));
    for (HostDbId id : sim.databases()) names.push_back(sim.name(id));
    return names;
  }

  TempFolder folder_;
  std::string wrapper_, vantle_, store_;
};

// ---- Kills against a model.

struct Mode {
  const char* journal;
  const char* synchronous;
};

void PrintTo(const Mode& m, std::ostream* out) { *out << m.journal << " " << m.synchronous; }

std::string modeName(const ::testing::TestParamInfo<Mode>& info) {
  return std::string(info.param.journal) + "_" + info.param.synchronous;
}

// Transaction k of the model: ten rows n = 10k..10k+9 and the last k in
// meta, all or none; every third one large, so that kills land in commits
// that take a while.
std::string transaction(int k) {
  int rows = k % 3 == 0 ? 120 : 10;
  std::ostringstream sql;
  sql << "BEGIN; WITH RECURSIVE i(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM i WHERE j < " << rows - 1
      << ") INSERT INTO log(n, pad) SELECT " << k << " * 1000 + j, randomblob(" << (k % 3 == 0 ? 900 : 40)
      << ") FROM i; INSERT OR REPLACE INTO meta VALUES ('last', " << k << "); COMMIT; SELECT 'done " << k
      << "';\n";
  return sql.str();
}

int rowsOf(int k) { return k % 3 == 0 ? 120 : 10; }

class Kills : public Processes, public ::testing::WithParamInterface<Mode> {
 protected:
  std::string setup() const {
    const Mode& m = GetParam();
    return std::string("PRAGMA journal_mode = ") + m.journal + "; PRAGMA synchronous = " + m.synchronous +
           "; PRAGMA cache_size = 20;"
           " CREATE TABLE IF NOT EXISTS log(n INTEGER PRIMARY KEY, pad BLOB);"
           " CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, last INTEGER); SELECT 'ready';\n";
  }

  // What a later process finds: the last transaction kept (0 for none), or
  // -1 with `problem` set when the database does not match any prefix of
  // the transactions.
  int found(std::string* problem) const {
    Outcome seen = run({"kill.db",
                        "SELECT coalesce((SELECT last FROM meta), 0), count(*), "
                        "coalesce(sum(n / 1000 = (SELECT last FROM meta)), 0) FROM log;"
                        "PRAGMA integrity_check;"});
    std::istringstream lines(seen.output);
    std::string counts, check;
    std::getline(lines, counts);
    std::getline(lines, check);
    int last = -1, rows = -1, lastRows = -1;
    if (seen.status != 0 || std::sscanf(counts.c_str(), "%d|%d|%d", &last, &rows, &lastRows) != 3) {
      *problem = "status " + std::to_string(seen.status) + ": " + seen.output;
      return -1;
    }
    int expected = 0;
    for (int k = 1; k <= last; ++k) expected += rowsOf(k);
    if (rows != expected || (last > 0 && lastRows != rowsOf(last))) {
      *problem = "last " + std::to_string(last) + " with " + std::to_string(rows) + " rows, not " +
                 std::to_string(expected);
      return -1;
    }
    if (check != "ok") {
      *problem = "integrity_check: " + check;
      return -1;
    }
    return last;
  }
};

TEST_P(Kills, LoseNothingThatCommitted) {
  const int kills = killsOfEachKind();
  const std::string name = std::string(GetParam().journal) + "_" + GetParam().synchronous;
  std::mt19937 random(firstSeed() + static_cast<uint32_t>(std::hash<std::string>()(name)));
  int kept = 0;  // the last transaction the store holds
  int lost = 0, past = 0, unreportedKept = 0;
  for (int round = 0; round < 2 * kills; ++round) {
    const bool idle = round % 2 == 0;
    SCOPED_TRACE((idle ? "idle kill " : "random kill ") + std::to_string(round / 2));
    auto shell = session({"kill.db"});
    shell->send(setup());
    ASSERT_TRUE(shell->waitForLine("ready", 30s)) << shell->output();
    int reported = kept, sent = kept;
    if (idle) {
      // Commits reported, then the shell sits idle and is killed.
      int count = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < count; ++i) {
        shell->send(transaction(++sent));
        ASSERT_TRUE(shell->waitForLine("done " + std::to_string(sent), 30s)) << shell->output();
        reported = sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      shell->kill();
    } else {
      // Transactions one after the other, killed at a moment of the run.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2000 + random() % 60000);
      for (;;) {
        shell->send(transaction(++sent));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !shell->waitForLine("done " + std::to_string(sent), left)) break;
        reported = sent;
      }
      shell->kill();
    }
    std::string problem;
    int last = found(&problem);
    ASSERT_GE(last, 0) << problem;
    // Every commit that returned is there; at most the one the shell was
    // running besides.
    if (last < reported) ++lost;
    if (last > sent) ++past;
    if (last > reported) ++unreportedKept;
    EXPECT_GE(last, reported) << "commits that returned were lost";
    EXPECT_LE(last, sent) << "the store holds a transaction never sent";
    if (idle) {
      EXPECT_EQ(last, reported);
    }
    kept = last;
  }
  // Damage fails the round above, before this line.
  std::printf("[ kills    ] %s %s: %d kills (%d idle), %d lost commits, %d past the last sent, "
              "%d kept the commit in flight, integrity ok, %d transactions kept\n",
              GetParam().journal, GetParam().synchronous, 2 * kills, kills, lost, past, unreportedKept, kept);
}

INSTANTIATE_TEST_SUITE_P(JournalModesAndLevels, Kills,
                         ::testing::Values(Mode{"DELETE", "OFF"}, Mode{"DELETE", "NORMAL"},
                                           Mode{"DELETE", "FULL"}, Mode{"TRUNCATE", "OFF"},
                                           Mode{"TRUNCATE", "NORMAL"}, Mode{"TRUNCATE", "FULL"},
                                           Mode{"PERSIST", "OFF"}, Mode{"PERSIST", "NORMAL"},
                                           Mode{"PERSIST", "FULL"}, Mode{"WAL", "OFF"},
                                           Mode{"WAL", "NORMAL"}, Mode{"WAL", "FULL"}),
                         modeName);

// ---- Two processes.

TEST_F(Processes, ASecondWriterIsBusyAndWaitsWithABusyTimeout) {
  ASSERT_EQ(run({"two.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"}).status, 0);
  auto first = session({"two.db"});
  first->send("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); SELECT 'holding';\n");
  ASSERT_TRUE(first->waitForLine("holding", 30s)) << first->output();

  // At once: SQLITE_BUSY, and nothing of it kept.
  auto started = std::chrono::steady_clock::now();
  Outcome busy = run({"two.db", "INSERT INTO t VALUES (3);"});
  EXPECT_EQ(busy.status, SQLITE_BUSY);  // sqlite3 exits with the code of its SQL
  EXPECT_NE(busy.output.find("database is locked"), std::string::npos) << busy.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the store waited instead of SQLite";
  // A reader goes on, and sees what was committed, not the open transaction.
  Outcome read = run({"two.db", "SELECT group_concat(x) FROM t;"});
  EXPECT_EQ(read.output, "1\n");

  // With a busy timeout the second writer waits for the first's commit.
  auto waiting = session({"-cmd", ".timeout 20000", "two.db", "INSERT INTO t VALUES (4); SELECT 'went in';"});
  std::this_thread::sleep_for(300ms);
  first->send("COMMIT; SELECT 'committed';\n");
  ASSERT_TRUE(first->waitForLine("committed", 30s)) << first->output();
  EXPECT_EQ(waiting->finish(), 0) << waiting->output();
  EXPECT_NE(waiting->output().find("went in"), std::string::npos) << waiting->output();
  first->send("SELECT group_concat(x) FROM t; SELECT 'read';\n");
  ASSERT_TRUE(first->waitForLine("read", 30s));
  EXPECT_NE(first->output().find("1,2,4\n"), std::string::npos) << first->output();
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(run({"two.db", "SELECT group_concat(x) FROM t; PRAGMA integrity_check;"}).output, "1,2,4\nok\n");
}

TEST_F(Processes, AReaderInAnotherProcessSeesCommits) {
  ASSERT_EQ(run({"read.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"}).status, 0);
  for (const char* database : {"read.db", "file:read.db?vfs=vantle&mode=ro"}) {
    SCOPED_TRACE(database);
    auto reader = session({database});
    reader->send("SELECT 'a:' || group_concat(x) FROM t;\n");
    ASSERT_TRUE(reader->waitForLine("a:1", 30s)) << reader->output();
    // The writer's open transaction is its own; its commit is everyone's.
    auto writer = session({"read.db"});
    writer->send("BEGIN; INSERT INTO t VALUES (2); SELECT 'written';\n");
    ASSERT_TRUE(writer->waitForLine("written", 30s)) << writer->output();
    reader->send("SELECT 'b:' || group_concat(x) FROM t;\n");
    ASSERT_TRUE(reader->waitForLine("b:1", 30s)) << reader->output();
    writer->send("COMMIT; SELECT 'committed';\n");
    ASSERT_TRUE(writer->waitForLine("committed", 30s)) << writer->output();
    reader->send("SELECT 'c:' || group_concat(x) FROM t;\n");
    EXPECT_TRUE(reader->waitForLine("c:1,2", 30s)) << reader->output();
    EXPECT_EQ(writer->finish(), 0);
    EXPECT_EQ(reader->finish(), 0) << reader->output();
    ASSERT_EQ(run({"read.db", "DELETE FROM t WHERE x = 2;"}).status, 0);
  }
}

// A shell that sits idle with a database open holds none of the space that
// other processes' saves free: a stream replaced again and again takes the
// same room. What others changed meanwhile it reads once it goes on.
TEST_F(Processes, AnIdleShellHoldsNoSpaceOfOthers) {
  ASSERT_EQ(run({"idle.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"}).status, 0);
  if (!fs::exists(vantle_)) GTEST_SKIP() << "no vantle command in this build";
  const std::string file = folder_.file("put.bin");
  {
    std::string bytes(4 << 20, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  auto idle = session({"idle.db"});
  idle->send("SELECT 'a:' || group_concat(x) FROM t;\n");
  ASSERT_TRUE(idle->waitForLine("a:1", 30s)) << idle->output();
  std::vector<uintmax_t> sizes;
  for (int i = 0; i < 5; ++i) {
    std::string command = "'" + vantle_ + "' --store '" + store_ + "' put other '" + file + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    sizes.push_back(fs::file_size(store_ + "-data"));
    if (i == 2) {
      ASSERT_EQ(run({"idle.db", "INSERT INTO t VALUES (2);"}).status, 0);
    }
  }
  // Two copies at most: the one kept and the one being written.
  EXPECT_LE(sizes.back(), sizes[1]) << "the data file grew with every put";
  idle->send("SELECT 'b:' || group_concat(x) FROM t; PRAGMA integrity_check;\n");
  EXPECT_TRUE(idle->waitForLine("b:1,2", 30s)) << idle->output();
  EXPECT_EQ(idle->finish(), 0);
  EXPECT_EQ(idle->lines().back(), "ok");
}

// ---- WAL.

TEST_F(Processes, WalKeepsOtherProcessesOutWhileOpen) {
  ASSERT_EQ(run({"wal.db", "PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"}).status, 0);
  auto holder = session({"wal.db"});
  holder->send("INSERT INTO t VALUES (2); SELECT 'open';\n");
  ASSERT_TRUE(holder->waitForLine("open", 30s)) << holder->output();
  for (const char* sql : {"SELECT count(*) FROM t;", "INSERT INTO t VALUES (3);"}) {
    SCOPED_TRACE(sql);
    Outcome kept = run({"-cmd", ".timeout 300", "wal.db", sql});
    EXPECT_EQ(kept.status, SQLITE_BUSY);
    EXPECT_NE(kept.output.find("database is locked"), std::string::npos) << kept.output;
  }
  // The other process may ask again once the holder is done, as the busy
  // handler does.
  auto waiting = session({"-cmd", ".timeout 20000", "wal.db", "SELECT group_concat(x) FROM t;"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(holder->finish(), 0) << holder->output();
  EXPECT_EQ(waiting->finish(), 0) << waiting->output();
  EXPECT_EQ(waiting->output(), "1,2\n");
  // Checkpointed and gone with the last close.
  std::vector<std::string> names = streams();
  EXPECT_EQ(std::count(names.begin(), names.end(), "wal.db-wal"), 0);
}

TEST_F(Processes, WalTurnedOnUnderExclusiveLockingStillOpens) {
  Outcome made = run({"ex.db", "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL;"
                               "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"});
  EXPECT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(run({"ex.db", "SELECT count(*) FROM t; PRAGMA journal_mode; PRAGMA integrity_check;"}).output,
            "2\nwal\nok\n");
  // Killed while it holds the database so: the next one opens it.
  auto held = session({"ex.db"});
  held->send("PRAGMA locking_mode = EXCLUSIVE; INSERT INTO t VALUES (3); SELECT 'inserted';\n");
  ASSERT_TRUE(held->waitForLine("inserted", 30s)) << held->output();
  held->kill();
  EXPECT_EQ(run({"ex.db", "SELECT count(*) FROM t; PRAGMA integrity_check;"}).output, "3\nok\n");
}

TEST(Wal, ConnectionsOfOneProcessShareTheLog) {
  TempFolder folder;
  VfsHost host(std::make_unique<host::PersistentStore>(folder.file("store.db")));
  {
    Connection a("shared.db", VANTLE_VFS_NAME), b("shared.db", VANTLE_VFS_NAME);
    EXPECT_EQ(a.one("PRAGMA journal_mode = WAL"), "wal");
    a.run("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    EXPECT_EQ(b.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(b.one("SELECT count(*) FROM t"), "1");
    // A reader's snapshot holds while the other writes.
    b.run("BEGIN; SELECT count(*) FROM t;");
    a.run("INSERT INTO t VALUES (2);");
    EXPECT_EQ(b.one("SELECT count(*) FROM t"), "1");
    b.run("COMMIT;");
    EXPECT_EQ(b.one("SELECT count(*) FROM t"), "2");
    // One writer at a time.
    a.run("BEGIN IMMEDIATE; INSERT INTO t VALUES (3);");
    EXPECT_EQ(b.exec("INSERT INTO t VALUES (4)"), SQLITE_BUSY);
    a.run("COMMIT;");
    b.run("INSERT INTO t VALUES (4);");
    EXPECT_EQ(a.rows("PRAGMA wal_checkpoint(TRUNCATE)")[0][0], "0");
    EXPECT_EQ(a.one("SELECT group_concat(x) FROM t"), "1,2,3,4");
    EXPECT_TRUE(host.streamExists("shared.db-wal"));
  }
  EXPECT_FALSE(host.streamExists("shared.db-wal"));
  Connection again("shared.db", VANTLE_VFS_NAME);
  EXPECT_EQ(again.one("SELECT group_concat(x) FROM t"), "1,2,3,4");
  EXPECT_EQ(again.one("PRAGMA integrity_check"), "ok");
  again.close();
  EXPECT_EQ(host.problems(), "");
}

// ---- Temporary streams.

TEST_F(Processes, TemporaryStreamsLeaveNothingAfterAKill) {
  ASSERT_EQ(run({"tmp.db", "CREATE TABLE t(a, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                           "FROM n WHERE i < 20000) INSERT INTO t SELECT i, randomblob(400) FROM n;"})
                .status,
            0);
  // A sort and a vacuum through temporary files (a small cache spills to
  // them), each killed halfway.
  for (const char* work : {"CREATE INDEX t_b ON t(b);", "VACUUM;"}) {
    SCOPED_TRACE(work);
    // The shell writes its output out when it reads the next line.
    const std::string ready = "PRAGMA temp_store = FILE; PRAGMA cache_size = 10; SELECT 'go';\n";
    const std::string sql = std::string(work) + "SELECT 'done';\n";
    auto timed = session({"tmp.db"});
    timed->send(ready);
    ASSERT_TRUE(timed->waitForLine("go", 30s));
    auto started = std::chrono::steady_clock::now();
    timed->send(sql);
    ASSERT_TRUE(timed->waitForLine("done", 120s)) << timed->output();
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(timed->finish(), 0) << timed->output();
    ASSERT_EQ(run({"tmp.db", "DROP INDEX IF EXISTS t_b; VACUUM;"}).status, 0);

    uint64_t before = 0;
    {
      host::Simulator sim(std::make_unique<host::PersistentStore>(store_));
      before = sim.storageUsed();
    }
    // Halfway by the timed run; a machine busy with other work may make
    // this run quicker, and a kill that came after the end is tried again
    // sooner.
    bool halfway = false;
    for (auto delay = took / 2; !halfway && delay > 1ms; delay /= 4) {
      auto killed = session({"tmp.db"});
      killed->send(ready);
      ASSERT_TRUE(killed->waitForLine("go", 30s));
      killed->send(sql);
      std::this_thread::sleep_for(delay);
      killed->kill();
      halfway = std::count(killed->lines().begin(), killed->lines().end(), "done") == 0;
      if (!halfway) {
        ASSERT_EQ(run({"tmp.db", "DROP INDEX IF EXISTS t_b; VACUUM;"}).status, 0);
      }
    }
    ASSERT_TRUE(halfway) << "every kill came after the work was done";
    for (const std::string& name : streams()) EXPECT_EQ(name.rfind("sqlite-tmp-", 0), std::string::npos) << name;
    host::Simulator sim(std::make_unique<host::PersistentStore>(store_));
    // The temporary files held as much as the table: none of it stayed.
    EXPECT_LE(sim.storageUsed(), before + (1u << 20)) << "what the killed process wrote stayed";
  }
  EXPECT_EQ(run({"tmp.db", "SELECT count(*) FROM t; PRAGMA integrity_check;"}).output, "20000\nok\n");
}

// ---- A full store.

// At its capacity a database still deletes, updates and vacuums into less
// room: its journal is in memory, and the changes write over what is there.
TEST(FullStore, DeletesUpdatesAndVacuumsStillWork) {
  TempFolder folder;
  VfsHost host(std::make_unique<host::PersistentStore>(folder.file("store.db")));
  host.sim().setStorageCapacity(host.sim().storageUsed() + (2u << 20));
  Connection db("full.db", VANTLE_VFS_NAME);
  db.run("PRAGMA page_size = 4096; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);");
  int rc = SQLITE_OK, inserted = 0;
  while ((rc = db.exec("INSERT INTO t(v) VALUES (randomblob(3000))")) == SQLITE_OK) ++inserted;
  EXPECT_EQ(rc, SQLITE_FULL);
  EXPECT_GT(inserted, 300);
  EXPECT_LT(host.sim().storageRoom(), uint64_t{16} << 10);
  db.run("UPDATE t SET v = zeroblob(3000) WHERE id % 3 = 0;");
  db.run("DELETE FROM t WHERE id % 2 = 0;");
  EXPECT_EQ(db.one("SELECT count(*) FROM t"), std::to_string(inserted - inserted / 2));
  db.run("VACUUM;");
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  EXPECT_GT(host.sim().storageRoom(), uint64_t{800} << 10) << "the vacuum gave no room back";
  // And the room is there for new rows.
  db.run("INSERT INTO t(v) VALUES (randomblob(3000));");
  db.close();
  EXPECT_EQ(host.problems(), "");
}

TEST_F(Processes, TheCapacityComesFromTheEnvironment) {
  const std::vector<std::string> capacity = {"VANTLE_CAPACITY=1M"};
  Outcome filled = run({"cap.db", "CREATE TABLE t(v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                  "FROM n WHERE i < 1000) INSERT INTO t SELECT randomblob(2000) FROM n;"},
                       capacity);
  EXPECT_EQ(filled.status, SQLITE_FULL);
  EXPECT_NE(filled.output.find("database or disk is full"), std::string::npos) << filled.output;
  Outcome small = run({"cap.db", "INSERT INTO t SELECT randomblob(2000) FROM (SELECT 1 UNION SELECT 2);"
                                 "SELECT count(*) FROM t; PRAGMA integrity_check;"},
                      capacity);
  EXPECT_EQ(small.output, "2\nok\n");
  Outcome bad = run({"cap.db", "SELECT 1;"}, {"VANTLE_CAPACITY=lots"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.output.find("VANTLE_CAPACITY"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace vantle::test
