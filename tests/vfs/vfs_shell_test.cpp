// The loadable extension in Debian's sqlite3 shell, run as a person runs it:
// a database kept as a stream of the persistent store, seen again by a later
// shell and listed by the vantle command; and vantle-sqlite, which is to
// behave as sqlite3 does on a file: its options, its names, and an open that
// fails ending it before any SQL runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PersistentStore.h"
#include "StoreDamage.h"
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

struct Ran {
  int status;
  std::string out, err;
};

// A word of the POSIX shell that stands for exactly these bytes.
std::string shellWord(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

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

  // vantle-sqlite with these arguments and `input` on its standard input, run
  // in a folder of its own (where a real file it made would show) with more
  // of the environment set as `environment` says.
  Ran wrapper(const std::vector<std::string>& args, const std::string& input = "",
              const std::string& environment = "") const {
    return runIn(kPreload + "VANTLE_STORE=" + shellWord(store_) + " " + environment + " " + shellWord(wrapper_),
                 args, input);
  }
  // Debian's sqlite3 itself, in the same folder.
  Ran sqlite3(const std::vector<std::string>& args, const std::string& input = "") const {
    return runIn("sqlite3", args, input);
  }
  Ran runIn(const std::string& program, const std::vector<std::string>& args, const std::string& input) const {
    fs::create_directories(work());
    std::ofstream(folder_.file("input")) << input;
    std::string command = "(cd " + shellWord(work()) + " && " + program;
    for (const std::string& arg : args) command += " " + shellWord(arg);
    command += " < " + shellWord(folder_.file("input")) + " 2> " + shellWord(folder_.file("errors")) + ")";
    Outcome outcome = runCommand(command);
    std::ifstream errors(folder_.file("errors"));
    return {outcome.status, outcome.output,
            std::string(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>())};
  }

  std::string work() const { return folder_.file("work"); }
  // The files in the folder the wrapper runs in.
  std::set<std::string> filesMade() const {
    std::set<std::string> names;
    if (fs::exists(work()))
      for (const auto& entry : fs::directory_iterator(work())) names.insert(entry.path().filename().string());
    return names;
  }
  // The names of the store's databases; none while there is no store.
  std::set<std::string> streams() const {
    std::set<std::string> names;
    if (!fs::exists(store_)) return names;
    host::Simulator sim(std::make_unique<host::PersistentStore>(store_));
    for (HostDbId id : sim.databases()) names.insert(sim.name(id));
    return names;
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

// ---- vantle-sqlite

// SQL that shows whether it ran: on a database that failed to open, it would
// run in memory and be lost.
const std::string kMarkedSql = "CREATE TABLE ran(x); SELECT 'ran';";

TEST_F(Shell, PlainNamesAreStreamsOfExactlyThoseNames) {
  const std::string names[] = {"plain.db", "q?x.db", "p%41.db", "a#b", "a b", "it's \"q\".db",
                               "back\\slash.db", "t\xC3\xA9l\xC3\xA9.db", "line\nbreak.db", "/rooted.db",
                               "dir/sub.db", "~tilde-_.db"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Ran made = wrapper({name, "CREATE TABLE t(x); INSERT INTO t VALUES (9); SELECT x FROM t;"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "9\n");
    EXPECT_EQ(made.err, "");
    // Found again by the same name.
    EXPECT_EQ(wrapper({name, "SELECT x FROM t;"}).out, "9\n");
  }
  EXPECT_EQ(streams(), std::set<std::string>(std::begin(names), std::end(names)));
  // No real file of any of them, where the unix VFS would have made one.
  EXPECT_EQ(filesMade(), std::set<std::string>{});
}

TEST_F(Shell, FileUrisAndOtherVfsesAreTakenAsTheyStand) {
  struct Case {
    std::vector<std::string> args;
    const char* stream;  // made, or none
    const char* file;    // a real file made, or none
  } cases[] = {
      {.args = {"file:p%41.db?vfs=vantle"}, .stream = "pA.db", .file = nullptr},
      {.args = {"file:it's.db?vfs=vantle"}, .stream = "it's.db", .file = nullptr},
      {.args = {"file:real.db?vfs=unix"}, .stream = nullptr, .file = "real.db"},
      {.args = {"file:a%20b.db?vfs=unix"}, .stream = nullptr, .file = "a b.db"},
      // -vfs as sqlite3 takes it: the default, and the plain name's VFS.
      {.args = {"-vfs", "unix", "by-unix.db"}, .stream = nullptr, .file = "by-unix.db"},
      {.args = {"-vfs", "vantle", "by-vantle.db"}, .stream = "by-vantle.db", .file = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back("CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    Ran made = wrapper(args);
    EXPECT_EQ(made.status, 0) << made.err;
    if (c.stream != nullptr) {
      EXPECT_EQ(streams().count(c.stream), 1u);
    }
    if (c.file != nullptr) {
      EXPECT_TRUE(fs::exists(work() + "/" + c.file));
    }
  }
  EXPECT_EQ(streams(), (std::set<std::string>{"pA.db", "it's.db", "by-vantle.db"}));
  EXPECT_EQ(filesMade(), (std::set<std::string>{"real.db", "a b.db", "by-unix.db"}));
  // A mode that reads a real file in the shell's own way reads the real file.
  Ran read = wrapper({"-deserialize", "real.db", "SELECT x FROM t;"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "7\n");
}

TEST_F(Shell, EverySpellingOfANameIsOneDatabase) {
  ASSERT_EQ(wrapper({"./app.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);"}).status, 0);
  for (const char* spelling : {"app.db", "old/../app.db", ".//app.db"}) {
    SCOPED_TRACE(spelling);
    Ran counted = wrapper({spelling, "INSERT INTO t VALUES (1); SELECT count(*) FROM t;"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    EXPECT_FALSE(counted.out.empty());
  }
  EXPECT_EQ(wrapper({"app.db", "SELECT count(*) FROM t;"}).out, "4\n");
  EXPECT_EQ(streams(), std::set<std::string>{"app.db"});
}

TEST_F(Shell, AFailedOpenEndsTheShellBeforeAnySqlRuns) {
  const std::string notAStore = "not a store at all\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string storeBytes = "";  // the store file's bytes before, where it is not to be made
    const char* said;        // in the errors
  } cases[] = {
      {.what = "a name over 512 bytes", .args = {std::string(600, 'x') + ".db"}, .said = "did not open"},
      {.what = "mode=ro on a missing database", .args = {"file:missing.db?vfs=vantle&mode=ro"},
       .said = "did not open"},
      {.what = "-readonly on a missing database", .args = {"-readonly", "missing.db"}, .said = "did not open"},
      {.what = "a VFS that is not there", .args = {"file:x.db?vfs=nosuch"}, .said = "no such vfs: nosuch"},
      {.what = "a store file that is no store", .args = {"app.db"}, .storeBytes = notAStore,
       .said = "is not a Vantle store"},
  };
  for (const Case& c : cases) {
    for (bool onInput : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (onInput ? ", SQL on standard input" : ", SQL as an argument"));
      RemoveStore(store_);
      if (!c.storeBytes.empty()) std::ofstream(store_) << c.storeBytes;
      std::vector<std::string> args = c.args;
      if (!onInput) args.push_back(kMarkedSql);
      Ran run = wrapper(args, onInput ? kMarkedSql + "\n" : "");
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      if (!c.storeBytes.empty()) {
        std::ifstream in(store_);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.storeBytes);
      } else {
        EXPECT_EQ(streams(), std::set<std::string>{});
      }
      EXPECT_EQ(filesMade(), std::set<std::string>{});
    }
  }
  // In memory, on purpose, is no failure.
  RemoveStore(store_);
  for (const char* memory : {":memory:", "file::memory:", "file:mem?mode=memory", ""}) {
    SCOPED_TRACE(memory);
    Ran run = wrapper({memory, kMarkedSql});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ran\n");
  }
}

TEST_F(Shell, AStoreThatCannotBeOpenedEndsTheShellBeforeAnySqlRuns) {
  // A folder where the store file should be.
  RemoveStore(store_);
  fs::create_directory(store_);
  for (bool onInput : {false, true}) {
    SCOPED_TRACE(onInput ? "SQL on standard input" : "SQL as an argument");
    Ran run = onInput ? wrapper({"app.db"}, kMarkedSql + "\n") : wrapper({"app.db", kMarkedSql});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("is a directory"), std::string::npos) << run.err;
  }
  fs::remove(store_);
}

TEST_F(Shell, HelpVersionAndUsageErrors) {
  for (const char* help : {"--help", "-help"}) {
    SCOPED_TRACE(help);
    Ran run = wrapper({help});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind("Usage: vantle-sqlite [OPTIONS] [DATABASE] [SQL...]\n", 0), 0u) << run.out;
    // What .open does in the session, and sqlite3's own options.
    EXPECT_NE(run.out.find("\".open other.db\" opens the\nstream other.db"), std::string::npos) << run.out;
    for (const char* option : {"\n   -bail ", "\n   -cmd COMMAND ", "\n   -json ", "\n   --version "})
      EXPECT_NE(run.out.find(option), std::string::npos) << option;
  }
  Ran version = wrapper({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  Outcome told = runCommand(shellWord(vantle_) + " --version");
  Outcome sqliteVersion = runCommand("sqlite3 -version");
  ASSERT_EQ(told.status, 0) << told.output;
  EXPECT_EQ(version.out, std::string("vantle-sqlite ") + VANTLE_VERSION + "\n" +
                             told.output.substr(told.output.find('\n') + 1) + "SQLite " + sqliteVersion.output);
  EXPECT_NE(version.out.find("\nmodule "), std::string::npos) << version.out;

  struct Case {
    std::vector<std::string> args;
    const char* said;
  } errors[] = {
      {.args = {"-frobnicate", "x.db"}, .said = "unknown option -frobnicate"},
      {.args = {"x.db", "--frobnicate"}, .said = "unknown option --frobnicate"},
      {.args = {"--", "x.db"}, .said = "unknown option --"},
      {.args = {"x.db", "-cmd"}, .said = "option -cmd needs a value"},
      {.args = {"x.db", "-lookaside", "64"}, .said = "option -lookaside needs 2 values"},
  };
  for (const Case& c : errors) {
    SCOPED_TRACE(c.said);
    Ran run = wrapper(c.args, "SELECT 1;");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("vantle-sqlite: ") + c.said + "\nTry 'vantle-sqlite --help'.\n");
  }
  // None of it made a database or opened the store.
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(filesMade(), std::set<std::string>{});
}

// sqlite3's options pass through: vantle-sqlite on a stream answers what
// sqlite3 answers on a file.
TEST_F(Shell, OptionsAreSqlite3s) {
  const std::string init = folder_.file("init.sql");
  std::ofstream(init) << "PRAGMA foreign_keys = ON;\n.mode csv\n";
  const std::string table = "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 'one'), (2, NULL);";
  const std::string errors = "SELECT nosuch();\nSELECT 'after';\n";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string sql = "";    // as an argument
    std::string input = "";  // on standard input
  } cases[] = {
      {.what = "-json", .options = {"-json"}, .sql = "SELECT * FROM t;"},
      {.what = "-csv -header", .options = {"-csv", "-header"}, .sql = "SELECT * FROM t;"},
      {.what = "-box", .options = {"-box"}, .sql = "SELECT * FROM t;"},
      {.what = "-nullvalue", .options = {"-nullvalue", "(null)"}, .sql = "SELECT b FROM t;"},
      {.what = "-cmd on the database", .options = {"-cmd", "INSERT INTO t VALUES (3, 'three');"},
       .sql = "SELECT count(*) FROM t;"},
      {.what = "-cmd a dot command", .options = {"-cmd", ".mode line"}, .sql = "SELECT a FROM t WHERE a = 1;"},
      {.what = "errors on input go on", .options = {}, .input = errors},
      {.what = "-bail stops at one", .options = {"-bail"}, .input = errors},
      {.what = "-echo", .options = {"-echo"}, .input = "SELECT 1;\n"},
      {.what = "-init on the database", .options = {"-init", init}, .sql = "PRAGMA foreign_keys; SELECT 1, 2;"},
      {.what = "-readonly", .options = {"-readonly"}, .sql = "INSERT INTO t VALUES (4, 'four');"},
      {.what = "options after the name", .options = {}, .sql = "-json"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stream = "s" + std::to_string(n) + ".db";
    const std::string file = "f" + std::to_string(n++) + ".db";
    ASSERT_EQ(wrapper({stream, table}).status, 0);
    ASSERT_EQ(sqlite3({file, table}).status, 0);
    auto with = [&](const std::string& database) {
      std::vector<std::string> args = c.options;
      args.push_back(database);
      // An option after the database name is an option all the same.
      if (c.sql == "-json") {
        args.push_back("-json");
        args.push_back("SELECT * FROM t;");
      } else if (!c.sql.empty()) {
        args.push_back(c.sql);
      }
      return args;
    };
    Ran ours = wrapper(with(stream), c.input), theirs = sqlite3(with(file), c.input);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.status, theirs.status) << ours.err << theirs.err;
    EXPECT_EQ(ours.err.empty(), theirs.err.empty()) << ours.err << theirs.err;
  }
}

TEST_F(Shell, OpenInTheSessionOpensStreams) {
  const std::string session =
      ".open other.db\nCREATE TABLE IF NOT EXISTS o(x);\n.open file:real.db?vfs=unix\nCREATE TABLE r(x);\n"
      ".open ./other.db\nSELECT count(*) FROM o;\n.open 'third one.db'\nCREATE TABLE IF NOT EXISTS h(x);\n";
  for (const char* database : {"", "app.db"}) {
    SCOPED_TRACE(database);
    Ran run = *database == '\0' ? wrapper({}, session) : wrapper({database}, session);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(run.err, "");
    fs::remove(work() + "/real.db");
  }
  // app.db itself was opened but never written.
  EXPECT_EQ(streams(), (std::set<std::string>{"app.db", "other.db", "third one.db"}));
  EXPECT_EQ(filesMade(), std::set<std::string>{});
}

TEST_F(Shell, TheExtensionFindsTheModuleBesideItself) {
  if (fs::exists("/usr/lib/libVantle.so")) GTEST_SKIP() << "a module is installed beside the shell";
  // Not told where: the one beside the extension.
  Ran found = wrapper({"app.db", "CREATE TABLE t(x); SELECT 'made';"}, "", "env -u VANTLE_MODULE");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "made\n");
  // Told a place that holds none: that place alone, named.
  const std::string none = folder_.file("none.so");
  Ran lost = wrapper({"app.db", kMarkedSql}, "", "VANTLE_MODULE=" + shellWord(none));
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.out, "");
  EXPECT_NE(lost.err.find("cannot find the module libVantle.so (looked in " + none + "): set VANTLE_MODULE"),
            std::string::npos)
      << lost.err;
}

}  // namespace
}  // namespace vantle::test
