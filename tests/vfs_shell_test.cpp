// The loadable extension in Debian's sqlite3 shell, run as a person runs it:
// a database kept as a stream of the persistent store, seen again by a later
// shell and listed by the vantle command.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "PersistentStore.h"
#include "VfsHarness.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

#ifdef VANTLE_ASAN_RUNTIME
// With the C++ runtime, which the C shell does not load itself, so that the
// sanitizer finds what it intercepts. The shell exits with connections of its
// own still open, which the leak check would count.
const std::string kPreload =
    "LD_PRELOAD='" VANTLE_ASAN_RUNTIME " libstdc++.so.6' ASAN_OPTIONS=detect_leaks=0 ";
#else
const std::string kPreload;
#endif

struct Outcome {
  int status;
  std::string output;  // standard output and error
};

Outcome runCommand(const std::string& command) {
  Outcome run{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VANTLE_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "VANTLE_BUILD_DIR is not set";
    extension_ = std::string(build) + "/lib/libvantlesqlite";
    vantle_ = std::string(build) + "/bin/vantle";
    wrapper_ = std::string(build) + "/bin/vantle-sqlite";
    if (!fs::exists(extension_ + ".so")) GTEST_SKIP() << "no extension in this build";
    if (runCommand("sqlite3 -version").status != 0) GTEST_SKIP() << "no sqlite3 shell (Debian's sqlite3)";
    store_ = folder_.file("store.db");
  }

  // The shell over the store, with the extension loaded and `database` open
  // through the VFS, running `sql`.
  Outcome sqlite(const std::string& database, const std::string& sql) const {
    return runCommand(kPreload + "VANTLE_STORE='" + store_ + "' sqlite3 -bail -cmd '.load " + extension_ +
                      "' -cmd '.open file:" + database + "?vfs=vantle' :memory: \"" + sql + "\"");
  }

  TempFolder folder_;
  std::string extension_, vantle_, wrapper_, store_;
};

TEST_F(Shell, DatabaseIsAStreamOfTheStore) {
  Outcome made = sqlite("app.db",
                    "PRAGMA journal_mode = PERSIST; CREATE TABLE t(x, y);"
                    "INSERT INTO t VALUES (1, 'one'), (2, 'two'); SELECT sum(x) FROM t;");
  EXPECT_EQ(made.status, 0) << made.output;
  EXPECT_EQ(made.output, "persist\n3\n");
  // A later process finds the rows in the store; here through vantle-sqlite.
  Outcome again = runCommand(kPreload + "VANTLE_STORE='" + store_ + "' '" + wrapper_ +
                             "' 'file:app.db?vfs=vantle' \"PRAGMA journal_mode = PERSIST; INSERT INTO t VALUES (3, 'three'); SELECT group_concat(y, ',') FROM t;"
                               "PRAGMA integrity_check;\"");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output, "persist\none,two,three\nok\n");
  // No file of that name was made beside the store.
  EXPECT_FALSE(fs::exists(folder_.file("app.db")));
  if (!fs::exists(vantle_)) GTEST_SKIP() << "no vantle command in this build";
  Outcome listed = runCommand("'" + vantle_ + "' --store '" + store_ + "' ls");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("app.db\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("app.db-journal\n"), std::string::npos) << listed.output;
}

TEST_F(Shell, AStoreHeldByAnotherProcessIsShared) {
  ASSERT_EQ(sqlite("app.db", "CREATE TABLE t(x); INSERT INTO t VALUES (7);").status, 0);
  {
    // This process holds the store open too: the shell's extension shares it.
    host::PersistentStore held(store_);
    Outcome shared = sqlite("app.db", "INSERT INTO t VALUES (8); SELECT group_concat(x) FROM t;");
    EXPECT_EQ(shared.status, 0) << shared.output;
    EXPECT_EQ(shared.output, "7,8\n");
  }
  Outcome after = sqlite("app.db", "SELECT group_concat(x) FROM t;");
  EXPECT_EQ(after.output, "7,8\n");
}

TEST_F(Shell, WrapperTakesPlainNamesAndRefusesQuotes) {
  std::string run = kPreload + "VANTLE_STORE='" + store_ + "' '" + wrapper_ + "' ";
  Outcome plain = runCommand(run + "plain.db 'CREATE TABLE t(x); INSERT INTO t VALUES (9); SELECT x FROM t;'");
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output, "9\n");
  {
    // The name became a stream of the store.
    host::Simulator sim(std::make_unique<host::PersistentStore>(store_));
    EXPECT_TRUE(sim.findDatabase("plain.db").has_value());
  }
  Outcome quoted = runCommand(run + "\"it's.db\" 'SELECT 1;'");
  EXPECT_EQ(quoted.status, 2);
  EXPECT_NE(quoted.output.find("must not hold quotes"), std::string::npos) << quoted.output;
}

TEST_F(Shell, AFileThatIsNoStoreIsRefusedAndKept) {
  {
    std::ofstream(store_) << "not a store at all\n";
  }
  Outcome run = sqlite("app.db", "SELECT 1;");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.output.find("vantle: "), std::string::npos) << run.output;
  std::ifstream in(store_);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "not a store at all");
}

}  // namespace
}  // namespace vantle::test
