// End to end: the built vantle command, run as a person runs it, over store
// files in a scratch folder.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommandTest.h"
#include "StoreDamage.h"
#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "Programs.h"
#include "Simulator.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The companions beside the store file: SQLite's and the newer format's.
const char* const kCompanions[] = {"-journal", "-wal", "-shm", "-data", "-lock"};

using Result = ProgramResult;

// Runs the binary with `input` through a pipe on standard input, collecting
// both outputs through pipes.
Result RunCommand(const std::string& binary, std::vector<std::string> args,
                  const std::string& input, const std::vector<EnvChange>& env) {
  args.insert(args.begin(), binary);
  return RunProgram(
      {.args = args, .env = env, .in = Input::Pipe, .input = input, .out = Outputs::Pipes});
}

class CliTest : public CommandTest {
 protected:
  CliTest() : CommandTest("cli") {}

  // vantle --store STORE ARGS
  Result Vantle(std::vector<std::string> args, const std::string& input = "",
                const std::vector<EnvChange>& env = {}) {
    args.insert(args.begin(), {"--store", store});
    return RunCommand(binary, args, input, env);
  }
  // vantle ARGS, with no store given.
  Result Bare(const std::vector<std::string>& args, const std::vector<EnvChange>& env = {}) {
    return RunCommand(binary, args, "", env);
  }
  // vantle --store STORE ARGS, left running: standard input a pipe the test
  // writes, the outputs discarded.
  Launch Fed(std::vector<std::string> args) const {
    args.insert(args.begin(), {binary, "--store", store});
    return {.args = args, .in = Input::Pipe};
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }

 public:
  const std::string& storeFile() const { return store; }
  // Changes the store file behind the command's back.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
};

#define EXPECT_SUCCEEDS(result)                                    \
  do {                                                             \
    const Result& r_ = (result);                                   \
    EXPECT_EQ(r_.status, 0) << r_.err;                             \
  } while (false)

// Record `record` of stream `name` made zeros: with a checksum that matches
// (the store serves them, the library finds them broken), or not (the
// store refuses them).
void Damage(CliTest* test, const std::string& name, int record, bool checksum) {
  if (checksum)
    ASSERT_TRUE(ForgeRecord(test->storeFile(), name, static_cast<size_t>(record),
                            std::string(4104, '\0')));
  else
    ASSERT_TRUE(DamageRecord(test->storeFile(), name, static_cast<size_t>(record)));
}

class RoundTrip : public CliTest, public ::testing::WithParamInterface<size_t> {};

// Sizes around the 4096-byte blocks, and one of thousands of blocks.
TEST_P(RoundTrip, GivesBackWhatWasPut) {
  const size_t size = GetParam();
  std::string content = Text(Pattern(size, static_cast<uint32_t>(size)));
  WriteFile(Path("in"), content);

  Result put = Vantle({"put", "data", Path("in")});
  EXPECT_SUCCEEDS(put);
  EXPECT_EQ(put.err, "");  // no progress bar without a terminal
  EXPECT_SUCCEEDS(Vantle({"put", "piped"}, content));

  Result get = Vantle({"get", "data", Path("out")});
  EXPECT_SUCCEEDS(get);
  EXPECT_EQ(get.err, "");
  EXPECT_TRUE(ReadFile(Path("out")) == content);
  Result cat = Vantle({"cat", "piped"});
  EXPECT_SUCCEEDS(cat);
  EXPECT_TRUE(cat.out == content);
  Result toStdout = Vantle({"get", "data"});
  EXPECT_TRUE(toStdout.out == content);

  Result stat = Vantle({"stat", "data"});
  // In words ("1 byte", "4096 bytes (4.0 KiB)"), the exact count first.
  std::string sizeLine = "size:        " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
  EXPECT_NE(stat.out.find(sizeLine + (size < 1024 ? "\n" : " (")), std::string::npos) << stat.out;
  // A stream whose size is a multiple of 4096 may keep an empty last block.
  size_t at = stat.out.find("blocks:      ");
  ASSERT_NE(at, std::string::npos) << stat.out;
  size_t blocks = std::stoul(stat.out.substr(at + 13));
  size_t full = (size + 4095) / 4096;
  EXPECT_TRUE(blocks == full || (size % 4096 == 0 && size > 0 && blocks == full + 1)) << stat.out;
  // Closed after writing, the last record holds just its data.
  if (blocks > 0) {
    size_t lastData = size - (blocks - 1) * 4096;
    std::string last = lastData == 4096 ? "4104 bytes for 4096 data bytes (full)"
                                        : std::to_string(lastData + 8) + " bytes for " +
                                              std::to_string(lastData) + " data bytes (compacted)";
    EXPECT_NE(stat.out.find("last record: " + last + "\n"), std::string::npos) << stat.out;
  }
  EXPECT_SUCCEEDS(Vantle({"verify"}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(0, 1, 4095, 4096, 4097, 8192, 10000,
                                           (size_t{20} << 20) + 7));

TEST_F(CliTest, KeepsStreamsAcrossRuns) {
  EXPECT_SUCCEEDS(Vantle({"put", "a"}, "first content"));
  EXPECT_SUCCEEDS(Vantle({"put", "--type", "'text'", "b"}, "other"));
  // The command's own application database shows only with -a.
  Result list = Vantle({"ls"});
  EXPECT_EQ(list.out, "a\nb\n");
  EXPECT_EQ(Vantle({"ls", "-a"}).out, "Vantle-vntl\na\nb\n");

  Result longList = Vantle({"ls", "-l"});
  EXPECT_SUCCEEDS(longList);
  EXPECT_EQ(longList.out,
            "NAME  TYPE    CREATOR  STREAM  RECORDS  BYTES\n"
            "a     'strm'  'vntl'   yes           1     13\n"
            "b     'text'  'vntl'   yes           1      5\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls", "-la"}, std::vector<std::string>{"ls", "-a", "--long"}}) {
    EXPECT_EQ(Vantle(args).out,
              "NAME         TYPE    CREATOR  STREAM  RECORDS  BYTES\n"
              "Vantle-vntl  'appl'  'vntl'   no            0      0\n"
              "a            'strm'  'vntl'   yes           1     13\n"
              "b            'text'  'vntl'   yes           1      5\n");
  }

  // Replacing and appending.
  EXPECT_SUCCEEDS(Vantle({"put", "a"}, "new"));
  EXPECT_EQ(Vantle({"cat", "a"}).out, "new");
  EXPECT_SUCCEEDS(Vantle({"put", "--append", "a"}, "er"));
  EXPECT_SUCCEEDS(Vantle({"put", "-a", "a"}, "!"));
  EXPECT_EQ(Vantle({"cat", "a", "b"}).out, "newer!other");
  // A different type makes a new stream of that type.
  EXPECT_SUCCEEDS(Vantle({"put", "--type", "0x64617461", "a"}, "data"));
  EXPECT_NE(Vantle({"stat", "a"}).out.find("type:        'data'\n"), std::string::npos);

  EXPECT_SUCCEEDS(Vantle({"rm", "a", "b"}));
  EXPECT_EQ(Vantle({"ls"}).out, "");
  EXPECT_EQ(Vantle({"ls", "-a"}).out, "Vantle-vntl\n");
}

TEST_F(CliTest, TheCreatorOfNewStreamsIsTheApplications) {
  EXPECT_SUCCEEDS(Vantle({"--creator", "0x61626364", "put", "x"}, "1"));
  EXPECT_SUCCEEDS(Vantle({"put", "y", "--creator", "wxyz"}, "2"));
  Result list = Vantle({"ls", "-l", "-a"});
  EXPECT_NE(list.out.find("Vantle-abcd  'appl'  'abcd'"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("x            'strm'  'abcd'"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("y            'strm'  'wxyz'"), std::string::npos) << list.out;
}

TEST_F(CliTest, PushAndPopMakeAQueue) {
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "hello "));
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "world"));
  EXPECT_EQ(Vantle({"pop", "q", "3"}).out, "hel");
  EXPECT_EQ(Vantle({"pop", "q", "0"}).out, "");
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "!"));
  EXPECT_EQ(Vantle({"pop", "q", "100"}).out, "lo world!");
  Result empty = Vantle({"pop", "q"});
  EXPECT_SUCCEEDS(empty);
  EXPECT_EQ(empty.out, "");

  // Across blocks: whole blocks leave as they are read, a cut one keeps its rest.
  std::string content = Text(Pattern(10000, 4));
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, content));
  EXPECT_TRUE(Vantle({"pop", "q", "4096"}).out == content.substr(0, 4096));
  EXPECT_NE(Vantle({"stat", "q"}).out.find("blocks:      2\n"), std::string::npos);
  EXPECT_TRUE(Vantle({"pop", "q", "5000"}).out == content.substr(4096, 5000));
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "tail"));
  EXPECT_TRUE(Vantle({"pop", "q"}).out == content.substr(9096) + "tail");
  EXPECT_NE(Vantle({"stat", "q"}).out.find("size:        0 bytes\n"), std::string::npos);
}

TEST_F(CliTest, TruncateCutsAndExtendsWithZeros) {
  std::string content = Text(Pattern(9000, 8));
  EXPECT_SUCCEEDS(Vantle({"put", "t"}, content));
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "8192"}));
  EXPECT_TRUE(Vantle({"cat", "t"}).out == content.substr(0, 8192));
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "10"}));
  Result stat = Vantle({"stat", "t"});
  EXPECT_NE(stat.out.find("size:        10 bytes\nblocks:      1\n"), std::string::npos)
      << stat.out;
  // What the cut left behind in the block reads back as zeros.
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "5000"}));
  EXPECT_TRUE(Vantle({"cat", "t"}).out == content.substr(0, 10) + std::string(4990, '\0'));
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "5000"}));
  EXPECT_SUCCEEDS(Vantle({"verify", "t"}));
}

// Every way a command fails: one line naming the command, the stream and
// the error, and the exit code.
struct ErrorCase {
  std::vector<std::string> args;  // after --store; "{dir}" is the scratch folder
  std::string line;               // the first line of standard error
  int status;
  bool prefix = false;            // the line only starts so
};

// What a size may be written as, as usage errors say it.
const std::string kSizeForms = "(a number of bytes, or with K, M, G or T: 64M)";
const std::string kNoMissing = "there is no stream named 'missing' (vantle ls lists them)";

TEST_F(CliTest, EachErrorIsOneClearLineWithItsExitCode) {
  std::string content = Text(Pattern(10000, 2));
  ASSERT_EQ(Vantle({"put", "notes"}, content).status, 0);
  const std::string longName(32, 'n');
  const std::vector<ErrorCase> cases = {
      {{"get", "missing"}, "vantle: get missing: " + kNoMissing, 1},
      {{"cat", "notes", "missing"}, "vantle: cat missing: " + kNoMissing, 1},
      {{"rm", "missing"}, "vantle: rm missing: " + kNoMissing, 1},
      {{"stat", "missing"}, "vantle: stat missing: " + kNoMissing, 1},
      {{"truncate", "missing", "0"}, "vantle: truncate missing: " + kNoMissing, 1},
      {{"pop", "missing"}, "vantle: pop missing: " + kNoMissing, 1},
      {{"verify", "missing"}, "vantle: verify missing: " + kNoMissing, 1},
      {{"get", "a b"}, "vantle: get 'a b': there is no stream named 'a b' (vantle ls lists them)",
       1},
      {{"get", "Vantle-vntl"},
       "vantle: get Vantle-vntl: 'Vantle-vntl' is a database of another kind, not a stream", 1},
      {{"push", "Vantle-vntl"},
       "vantle: push Vantle-vntl: 'Vantle-vntl' is a database of another kind, not a stream", 1},
      {{"put", "--append", "--type", "text", "notes"},
       "vantle: put notes: stream 'notes' has type 'strm', not 'text' (leave out --type to "
       "append to it)",
       1},
      // --verbose adds the library's code to the words.
      {{"--verbose", "get", "missing"},
       "vantle: get missing: there is no stream named 'missing' (vantle ls lists them; "
       "fileErrNoSuchFile)",
       1},
      {{"put", "notes", "{dir}/absent"},
       "vantle: put notes: cannot open {dir}/absent: No such file or directory", 1},
      {{"get", "notes", "{dir}/no/such/file"},
       "vantle: get notes: cannot open {dir}/no/such/file: No such file or directory", 1},
      {{"get", "notes", ""}, "vantle: get notes: cannot open : No such file or directory", 1},
      {{"put", "notes", ""}, "vantle: put notes: cannot open : No such file or directory", 1},
      {{"--module", "{dir}/none.so", "ls"}, "vantle: cannot load module {dir}/none.so: ", 1, true},
      {{}, "vantle: no command given", 2},
      {{"frob"}, "vantle: unknown command 'frob'", 2},
      {{"--frob", "ls"}, "vantle: unknown option --frob", 2},
      {{"ls", "--frob"}, "vantle: ls: unknown option --frob", 2},
      {{"get"}, "vantle: get: missing arguments", 2},
      {{"ls", "extra"}, "vantle: ls: too many arguments", 2},
      {{"put", "--type"}, "vantle: put: --type needs a value", 2},
      {{"put", "--type", "abcde", "x"},
       "vantle: put: bad four-character code 'abcde' (write it as 'strm' or 0x7374726D)", 2},
      {{"--creator", "0xZZ", "ls"},
       "vantle: bad four-character code '0xZZ' (write it as 'strm' or 0x7374726D)", 2},
      {{"truncate", "notes", "ten"}, "vantle: truncate: bad size 'ten' " + kSizeForms, 2},
      {{"truncate", "notes", "268431361"},
       "vantle: truncate: size 268431361 is larger than a stream can be (268431360 bytes)", 2},
      {{"truncate", "notes", "256M"},
       "vantle: truncate: size 256M is larger than a stream can be (268431360 bytes)", 2},
      {{"pop", "notes", "4KB"}, "vantle: pop: bad size '4KB' " + kSizeForms, 2},
      {{"--capacity", "1.5M", "ls"}, "vantle: bad size '1.5M' for --capacity " + kSizeForms, 2},
      {{"--capacity", "0K", "ls"}, "vantle: --capacity needs a size above 0, not '0K'", 2},
      {{"--verbose=yes", "ls"}, "vantle: --verbose takes no value", 2},
      {{"--wait"}, "vantle: --wait needs a value", 2},
      {{"get", longName}, "vantle: get: bad name '" + longName + "': names are 1 to 31 bytes", 2},
      {{"--memory", "ls"}, "vantle: --store and --memory exclude each other", 2},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
  };
  for (const ErrorCase& c : cases) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    Result result = Vantle(args);
    std::string expected = expand(c.line);
    std::string where = "vantle " + (args.empty() ? std::string() : args[0]) + "...: " + result.err;
    EXPECT_EQ(result.status, c.status) << where;
    if (c.prefix)
      EXPECT_EQ(FirstLine(result.err).rfind(expected, 0), 0u) << where;
    else
      EXPECT_EQ(FirstLine(result.err), expected) << where;
    if (c.status == 1) {
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << where;
    } else {
      EXPECT_EQ(result.err.substr(result.err.find('\n') + 1).rfind("Try 'vantle", 0), 0u) << where;
      EXPECT_EQ(result.out, "") << where;
    }
  }
  // None of it changed the store.
  EXPECT_TRUE(Vantle({"cat", "notes"}).out == content);
  EXPECT_EQ(Vantle({"ls", "-a"}).out, "Vantle-vntl\nnotes\n");
}

TEST_F(CliTest, HelpForTheCommandAndEachSubcommand) {
  Result help = Bare({"--help"});
  EXPECT_EQ(help.status, 0);
  const char* commands[] = {"put", "get", "cat", "ls", "stat", "rm", "truncate", "push",
                            "pop", "verify", "help"};
  for (const char* command : commands) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      Result own = Bare(args);
      EXPECT_EQ(own.status, 0) << command;
      EXPECT_EQ(own.out.rfind(std::string("Usage: vantle ") + command + " ", 0), 0u) << own.out;
    }
  }
}

TEST_F(CliTest, TheStoreIsFoundWhereTheSettingsSay) {
  struct Case {
    std::vector<EnvChange> env;
    std::string store;
  };
  const std::vector<Case> cases = {
      {{{"VANTLE_STORE", Path("env.db")}, {"XDG_DATA_HOME", Path("xdg")}}, Path("env.db")},
      {{{"XDG_DATA_HOME", Path("xdg")}, {"HOME", Path("home")}}, Path("xdg/vantle/store.db")},
      {{{"XDG_DATA_HOME", std::nullopt}, {"HOME", Path("home")}},
       Path("home/.local/share/vantle/store.db")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunCommand(binary, {"put", "s"}, "x", c.env).status, 0) << c.store;
    EXPECT_TRUE(fs::exists(c.store)) << c.store;
    EXPECT_EQ(RunCommand(binary, {"cat", "s"}, "", c.env).out, "x") << c.store;
    fs::remove(c.store);
  }
  // An in-memory store leaves nothing behind.
  std::vector<EnvChange> home = {{"XDG_DATA_HOME", std::nullopt}, {"HOME", Path("memory")}};
  Result memory = RunCommand(binary, {"--memory", "put", "s"}, "x", home);
  EXPECT_EQ(memory.status, 0) << memory.err;
  EXPECT_FALSE(fs::exists(Path("memory")));
  EXPECT_EQ(RunCommand(binary, {"--memory", "get", "s"}, "", home).status, 1);
}

// While a put writes a stream, readers see the store as it was, a writer of
// another stream goes at once, and a second writer of the same stream waits
// for it, or fails at once with --wait 0.
TEST_F(CliTest, WritersOfOneStreamTakeTurnsAndTheRestGoOn) {
  ASSERT_EQ(Vantle({"put", "s"}, "before").status, 0);
  Process writer(Fed({"put", "big"}));
  // Once it has read this much it is writing the stream.
  ASSERT_TRUE(writer.Feed(std::string(1 << 20, 'x')));
  Result reader = Vantle({"ls"});
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.out, "s\n");  // 'big' is there once it is saved
  EXPECT_EQ(Vantle({"cat", "s"}).out, "before");
  EXPECT_SUCCEEDS(Vantle({"--wait", "0", "put", "s"}, "after"));
  Result refused = Vantle({"--wait", "0", "push", "big"}, "+more");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("vantle: push big: 'big' is being made by another process (pid ", 0),
            0u)
      << refused.err;
  EXPECT_NE(refused.err.find("); try again once it is done, or wait longer with --wait SECONDS\n"),
            std::string::npos)
      << refused.err;
  Process waiting(Fed({"--wait", "20", "push", "big"}));
  ASSERT_TRUE(waiting.Feed("+more"));
  waiting.CloseInput();
  writer.CloseInput();
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(waiting.Wait(), 0);
  EXPECT_EQ(Vantle({"ls"}).out, "big\ns\n");
  EXPECT_EQ(Vantle({"cat", "s"}).out, "after");
  EXPECT_TRUE(Vantle({"cat", "big"}).out == std::string(1 << 20, 'x') + "+more");
}

// A writer that must wait says so once on a terminal, then goes on.
TEST_F(CliTest, AWriterWaitingOnATerminalSaysSo) {
  ASSERT_EQ(Vantle({"put", "s"}, "before").status, 0);
  Process writer(Fed({"push", "s"}));
  ASSERT_TRUE(writer.Feed(std::string(1 << 20, 'x')));
  WriteFile(Path("more"), "+more");
  Process waiting(
      {.args = {binary, "--store", store, "--wait", "20", "push", "s", Path("more")}, .terminal = true});
  ASSERT_TRUE(waiting.started());
  const std::string notice = "vantle: store " + store + " is in use; waiting up to 20 s";
  std::string screen;
  waiting.ReadScreen(screen, -1, notice);
  EXPECT_NE(screen.find(notice), std::string::npos) << screen;
  writer.CloseInput();
  EXPECT_EQ(writer.Wait(), 0);
  waiting.ReadScreen(screen);
  EXPECT_EQ(waiting.Wait(), 0) << screen;
  EXPECT_EQ(screen.find(notice), screen.rfind(notice)) << "said more than once: " << screen;
  EXPECT_TRUE(Vantle({"cat", "s"}).out == "before" + std::string(1 << 20, 'x') + "+more");
}

TEST_F(CliTest, FilesThatAreNotStoresAreLeftAlone) {
  ASSERT_EQ(Vantle({"put", "s"}, Text(Pattern(50000, 1))).status, 0);
  std::string real = ReadFile(store);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", "a shopping list\n", "is not a Vantle store"},
      {"a store cut short", real.substr(0, real.size() / 2), "is damaged: "},
  };
  for (const Case& c : cases) {
    WriteFile(store, c.bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"}, std::vector<std::string>{"put", "x"}}) {
      Result result = Vantle(args, "input");
      EXPECT_EQ(result.status, 1) << c.what;
      EXPECT_EQ(result.err.rfind("vantle: store " + store + " " + c.message, 0), 0u)
          << c.what << ": " << result.err;
      EXPECT_TRUE(ReadFile(store) == c.bytes) << c.what;
    }
  }
  fs::remove(store);
  Sql("CREATE TABLE songs (title TEXT)");
  std::string foreign = ReadFile(store);
  Result result = Vantle({"ls"});
  EXPECT_EQ(result.err, "vantle: store " + store + " is not a Vantle store\n");
  EXPECT_TRUE(ReadFile(store) == foreign);
}

// kill -9 of a put in the middle of its input: the stream is as it was.
TEST_F(CliTest, AKilledPutLeavesTheStreamAsItWas) {
  std::string before = Text(Pattern(300000, 5));
  ASSERT_EQ(Vantle({"put", "s"}, before).status, 0);
  for (const char* mode : {"put", "push"}) {
    Process writer(Fed({mode, "s"}));
    ASSERT_TRUE(writer.Feed(Text(Pattern(3u << 20, 6))));
    writer.Kill(SIGKILL);
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(Vantle({"cat", "s"}).out == before) << mode;
    Result verify = Vantle({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
}

TEST_F(CliTest, VerifyAndVerboseShowTheLibrarysReports) {
  ASSERT_EQ(Vantle({"put", "good"}, "fine").status, 0);
  ASSERT_EQ(Vantle({"put", "bad"}, Text(Pattern(10000, 3))).status, 0);
  Result clean = Vantle({"verify"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.out, "Vantle-vntl: ok\nbad: ok\ngood: ok\nstore " + store + ": ok\n");

  // The first block of 'bad' loses its header, written with a checksum that
  // matches, so that the store serves it and the library finds it.
  ASSERT_TRUE(ForgeRecord(store, "bad", 0, std::string(4104, '\0')));
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("bad: 7 reports\n"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(": invalid data block signature\n"), std::string::npos);
  EXPECT_NE(verify.out.find("good: ok\n"), std::string::npos);
  EXPECT_EQ(verify.err, "vantle: verify bad: the stream is damaged (vantle verify shows where)\n");

  // Without --verbose the failure is one line of words: no report of the
  // library's, no code.
  Result quiet = Vantle({"get", "bad"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "vantle: get bad: the stream is damaged (vantle verify shows where)\n");
  Result verbose = Vantle({"--verbose", "get", "bad"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_NE(verbose.err.find("BlockCache.cpp:"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find(": invalid data block signature\n"), std::string::npos);
  EXPECT_NE(verbose.err.find("vantle: get bad: the stream is damaged (vantle verify shows where; "
                             "fileErrDamaged)\n"),
            std::string::npos)
      << verbose.err;
}

TEST_F(CliTest, AProgressBarShowsOnATerminalOnly) {
  std::string content = Text(Pattern(4u << 20, 9));
  WriteFile(Path("in"), content);
  Process put({.args = {binary, "--store", store, "put", "big", Path("in")}, .terminal = true});
  ASSERT_TRUE(put.started());
  std::string screen;
  put.ReadScreen(screen);
  EXPECT_EQ(put.Wait(), 0) << screen;
  EXPECT_NE(screen.find("put big "), std::string::npos) << screen;
  EXPECT_NE(screen.find("4.0 MiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("/s"), std::string::npos) << screen;

  // The same transfer with standard error not a terminal shows nothing.
  Result plain = Vantle({"get", "big", Path("out")});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(ReadFile(Path("out")) == content);
}


// ---- Slips that would lose data: each refused (or done on purpose only),
// and the store as it was.

// A store with a stream, a database of another program and the command's
// own application database, and a file beside it.
class SlipTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Vantle({"put", "notes"}, "the notes\n").status, 0);
    {
      // Another program's database, made through the host as it would make it.
      host::Simulator sim(std::make_unique<host::PersistentStore>(store));
      HostDbId recdb = sim.createDatabase("recdb", VANTLE_FOURCC('d', 'a', 't', 'a'),
                                          VANTLE_FOURCC('t', 'e', 's', 't'));
      sim.appendRecord(recdb, {1, 2, 3, 4, 5});
    }
    WriteFile(Path("in"), "new content");
    before = Listing();
  }
  // Everything a slip could change: every database with its facts, and the
  // bytes of the stream.
  std::string Listing() {
    return Vantle({"ls", "-la"}).out + Vantle({"cat", "notes"}).out;
  }
  std::string Expand(std::string text) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{store}", store},
                              std::pair<std::string, std::string>{"{dir}", dir}})
      for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
  }
  std::string before;
};

struct SlipCase {
  std::vector<std::string> args;  // after --store; {store} and {dir} are expanded
  int status;
  std::string message;  // the whole of standard error
  std::string after;    // the listing after; empty: unchanged
};

const std::string kRecdb = "'recdb' is a database of another kind, not a stream";

TEST_F(SlipTest, EachSlipIsRefusedAndChangesNothing) {
  // The same file by another name: a link, and a second hard link that only
  // device and inode tell. And links to companions that are not there
  // between commands, which lead to them all the same: absolute, relative,
  // through another link, from another folder.
  const std::vector<std::pair<std::string, std::string>> dangling = {
      {"wal", "{store}-wal"},       {"shm", "store.db-shm"},       {"chain", "wal"},
      {"sub/data", "../store.db-data"}, {"lock", "{store}-lock"}, {"journal", "./store.db-journal"},
  };
  auto makeLinks = [&]() {
    ASSERT_EQ(symlink(store.c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(link(store.c_str(), Path("hard").c_str()), 0);
    fs::create_directory(Path("sub"));
    for (const auto& [name, target] : dangling)
      ASSERT_EQ(symlink(Expand(target).c_str(), Path(name).c_str()), 0) << name;
  };
  makeLinks();
  const std::string unchanged;
  const std::string kHead = "NAME         TYPE    CREATOR  STREAM  RECORDS  BYTES\n";
  const std::string kApp = "Vantle-vntl  'appl'  'vntl'   no            0      0\n";
  ASSERT_EQ(before, kHead + kApp +
                        "notes        'strm'  'vntl'   yes           1     10\n"
                        "recdb        'data'  'test'   no            1      5\nthe notes\n");
  const std::vector<SlipCase> cases = {
      {{"put", "recdb", "{dir}/in"}, 1, "vantle: put recdb: " + kRecdb + " (--force replaces it)\n",
       unchanged},
      {{"put", "--type", "data", "recdb", "{dir}/in"}, 1,
       "vantle: put recdb: " + kRecdb + " (--force replaces it)\n", unchanged},
      {{"put", "Vantle-vntl", "{dir}/in"}, 1,
       "vantle: put Vantle-vntl: 'Vantle-vntl' is the command's own application database, not a "
       "stream, and is never replaced\n",
       unchanged},
      {{"put", "--force", "Vantle-vntl", "{dir}/in"}, 1,
       "vantle: put Vantle-vntl: 'Vantle-vntl' is the command's own application database, not a "
       "stream, and is never replaced\n",
       unchanged},
      {{"put", "copy", "{store}"}, 1,
       "vantle: put copy: {store} and the store {store} are the same file\n", unchanged},
      {{"put", "copy", "{dir}/link"}, 1,
       "vantle: put copy: {dir}/link and the store {store} are the same file\n", unchanged},
      {{"get", "notes", "{dir}/hard"}, 1,
       "vantle: get notes: {dir}/hard and the store {store} are the same file\n", unchanged},
      {{"get", "notes", "{store}"}, 1,
       "vantle: get notes: {store} and the store {store} are the same file\n", unchanged},
      {{"get", "notes", "{dir}/./store.db"}, 1,
       "vantle: get notes: {dir}/./store.db and the store {store} are the same file\n", unchanged},
      {{"get", "notes", "{store}-journal"}, 1,
       "vantle: get notes: {store}-journal and the store's companion {store}-journal are the "
       "same file\n",
       unchanged},
      {{"get", "notes", "{store}-wal"}, 1,
       "vantle: get notes: {store}-wal and the store's companion {store}-wal are the same file\n",
       unchanged},
      {{"get", "notes", "{store}-shm"}, 1,
       "vantle: get notes: {store}-shm and the store's companion {store}-shm are the same file\n",
       unchanged},
      {{"get", "notes", "{store}-data"}, 1,
       "vantle: get notes: {store}-data and the store's companion {store}-data are the same "
       "file\n",
       unchanged},
      {{"get", "notes", "{dir}/wal"}, 1,
       "vantle: get notes: {dir}/wal and the store's companion {store}-wal are the same file\n",
       unchanged},
      {{"get", "notes", "{dir}/shm"}, 1,
       "vantle: get notes: {dir}/shm and the store's companion {store}-shm are the same file\n",
       unchanged},
      {{"get", "notes", "{dir}/chain"}, 1,
       "vantle: get notes: {dir}/chain and the store's companion {store}-wal are the same file\n",
       unchanged},
      {{"get", "notes", "{dir}/sub/data"}, 1,
       "vantle: get notes: {dir}/sub/data and the store's companion {store}-data are the same "
       "file\n",
       unchanged},
      {{"get", "notes", "{dir}/lock"}, 1,
       "vantle: get notes: {dir}/lock and the store's companion {store}-lock are the same file\n",
       unchanged},
      {{"get", "notes", "{dir}/journal"}, 1,
       "vantle: get notes: {dir}/journal and the store's companion {store}-journal are the same "
       "file\n",
       unchanged},
      {{"put", "copy", "{dir}/chain"}, 1,
       "vantle: put copy: {dir}/chain and the store's companion {store}-wal are the same file\n",
       unchanged},
      {{"rm", "recdb"}, 1, "vantle: rm recdb: " + kRecdb + " (--force deletes it)\n", unchanged},
      {{"rm", "Vantle-vntl", "recdb"}, 1,
       "vantle: rm Vantle-vntl: 'Vantle-vntl' is a database of another kind, not a stream "
       "(--force deletes it)\n"
       "vantle: rm recdb: " + kRecdb + " (--force deletes it)\n",
       unchanged},
      // On purpose.
      {{"put", "--force", "recdb", "{dir}/in"}, 0, "",
       kHead + kApp + "notes        'strm'  'vntl'   yes           1     10\n"
                      "recdb        'strm'  'vntl'   yes           1     11\nthe notes\n"},
      {{"rm", "--force", "recdb"}, 0, "",
       kHead + kApp + "notes        'strm'  'vntl'   yes           1     10\nthe notes\n"},
      {{"rm", "-f", "recdb", "notes"}, 0, "", kHead + kApp},
  };
  std::map<std::string, std::string> files;
  for (const char* suffix : {"", "-wal", "-data"}) files[suffix] = ReadFile(store + suffix);
  for (const SlipCase& c : cases) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(Expand(arg));
    Result result = Vantle(args);
    std::string where = ::testing::PrintToString(args);
    EXPECT_EQ(result.status, c.status) << where;
    EXPECT_EQ(result.err, Expand(c.message)) << where;
    EXPECT_EQ(Listing(), c.after.empty() ? before : c.after) << where;
    // The refusal wrote nothing, and the links to the store's files are links
    // still (some of those files are made only as the store needs them).
    if (c.after.empty()) {
      for (const char* suffix : {"", "-wal", "-data"})
        EXPECT_TRUE(ReadFile(store + suffix) == files[suffix]) << where << suffix;
    }
    for (const auto& entry : dangling) {
      EXPECT_TRUE(fs::is_symlink(Path(entry.first))) << where << entry.first;
    }
    // Each case starts from the same store.
    if (!c.after.empty()) {
      TearDown();
      SetUp();
      makeLinks();
      for (const char* suffix : {"", "-wal", "-data"}) files[suffix] = ReadFile(store + suffix);
    }
  }
  // A store named through a link has its companions beside the file it leads
  // to, and those are refused too.
  ASSERT_EQ(symlink(store.c_str(), Path("alias.db").c_str()), 0);
  Result aliased = RunCommand(binary, {"--store", Path("alias.db"), "get", "notes", store + "-wal"}, "", {});
  EXPECT_EQ(aliased.status, 1);
  EXPECT_EQ(aliased.err, "vantle: get notes: " + store + "-wal and the store's companion " + store +
                             "-wal are the same file\n");
  // What --force put there is a stream of the file's bytes.
  ASSERT_EQ(Vantle({"put", "--force", "--type", "text", "recdb", Path("in")}).status, 0);
  EXPECT_EQ(Vantle({"cat", "recdb"}).out, "new content");
  EXPECT_NE(Vantle({"stat", "recdb"}).out.find("type:        'text'\n"), std::string::npos);
}

TEST_F(SlipTest, AnEmptyStorePathIsAUsageError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--store", "", "put", "a", Path("in")},
        std::vector<std::string>{"--store=", "ls"}}) {
    Result result = RunCommand(binary, args, "", {{"HOME", Path("home")}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "vantle: --store needs a file name, not an empty one\nTry 'vantle --help'.\n");
    EXPECT_FALSE(fs::exists(Path("home")));
  }
}

// Standard input or output that is the store, as `< store` and `>> store`
// make them.
TEST_F(SlipTest, StandardInputOrOutputThatIsTheStoreIsRefused) {
  struct Case {
    std::string shell;  // $0 the command, $1 the store
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\"$0\" --store \"$1\" put copy < \"$1\"",
       "vantle: put copy: standard input and the store {store} are the same file\n"},
      {"\"$0\" --store \"$1\" cat notes >> \"$1\"",
       "vantle: cat: standard output and the store {store} are the same file\n"},
      {"\"$0\" --store \"$1\" get notes >> \"$1\"",
       "vantle: get notes: standard output and the store {store} are the same file\n"},
      {"\"$0\" --store \"$1\" pop notes >> \"$1\"",
       "vantle: pop notes: standard output and the store {store} are the same file\n"},
  };
  std::string bytes = ReadFile(store);
  for (const Case& c : cases) {
    Result result = RunCommand("/bin/sh", {"-c", c.shell, binary, store}, "", {});
    EXPECT_EQ(result.status, 1) << c.shell;
    EXPECT_EQ(result.err, Expand(c.message)) << c.shell;
    EXPECT_TRUE(ReadFile(store) == bytes) << c.shell;
  }
  EXPECT_EQ(Listing(), before);
}

// The files of a folder, but for the store's companions, which a process
// killed mid-change leaves for the next opener.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    bool companion = false;
    for (const char* suffix : kCompanions) companion |= name == std::string("store.db") + suffix;
    if (!companion) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SlipTest, AFailedGetLeavesTheFileAsItWas) {
  ASSERT_EQ(Vantle({"put", "bad"}, Text(Pattern(10000, 3))).status, 0);
  ASSERT_TRUE(DamageRecord(store, "bad", 0));
  WriteFile(Path("keep"), "keep me");
  std::vector<std::string> entries = FolderEntries(dir);

  Result failed = Vantle({"get", "bad", Path("keep")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "vantle: get bad: record 0 of 'bad' is damaged: its bytes do not match their "
            "checksum; 'vantle verify' tells what is damaged\n");
  EXPECT_EQ(ReadFile(Path("keep")), "keep me");
  Result missing = Vantle({"get", "bad", Path("new")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(fs::exists(Path("new")));
  EXPECT_EQ(FolderEntries(dir), entries);  // no temporary file left

  // A get that succeeds replaces the file, keeping its permissions, and
  // through a link replaces the file the link names.
  ASSERT_EQ(chmod(Path("keep").c_str(), 0640), 0);
  ASSERT_EQ(symlink(Path("keep").c_str(), Path("alias").c_str()), 0);
  EXPECT_SUCCEEDS(Vantle({"get", "notes", Path("alias")}));
  EXPECT_EQ(ReadFile(Path("keep")), "the notes\n");
  EXPECT_TRUE(fs::is_symlink(Path("alias")));
  EXPECT_EQ(fs::status(Path("keep")).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A file the user may not write is not replaced (root may write any).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(Path("keep").c_str(), 0440), 0);
    Result refused = Vantle({"get", "notes", Path("keep")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vantle: get notes: cannot open " + Path("keep") + ": Permission denied\n");
    EXPECT_EQ(ReadFile(Path("keep")), "the notes\n");
  }
  // A device is written as it is.
  EXPECT_SUCCEEDS(Vantle({"get", "notes", "/dev/null"}));
}

// The file a process has open in `folder` other than the store's: its path,
// with " (deleted)" after it when it has no name (O_TMPFILE).
std::optional<std::string> OutputOpenIn(pid_t pid, const std::string& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || target.rfind(folder + "/", 0) != 0) continue;
    if (target.rfind(folder + "/store.db", 0) == 0) continue;
    return target;
  }
  return std::nullopt;
}

// Whether the file system of `folder` makes files without a name.
bool MakesUnnamedFiles(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

struct StoppedGet {
  std::optional<std::string> open;  // what it had open when stopped
  int status = -1;
  int signal = 0;  // the signal that ended it, 0 when it exited
};

// Runs a get of a large stream into `target` and stops it with `signal` once
// it has its output open in `folder`: what it had open then, or nothing when
// it was never seen copying.
StoppedGet StopAGetMidCopy(const std::string& binary, const std::string& store,
                           const std::string& target, const std::string& folder, int signal) {
  Process get({.args = {binary, "--store", store, "get", "big", target}});
  StoppedGet stopped;
  for (int tries = 0; tries < 40000 && !stopped.open; ++tries) {
    stopped.open = OutputOpenIn(get.pid(), folder);
    if (!stopped.open) usleep(50);
  }
  get.Kill(signal);
  stopped.status = get.Wait();
  stopped.signal = get.signal();
  return stopped;
}

// Killed in mid-copy, kill -9 or not, a get leaves the file as it was and, where
// the file system makes files without a name, nothing else: the file it writes
// has no name until it is whole. Five kills leave nothing behind once the next
// get into the folder has run.
TEST_F(CliTest, AKilledGetLeavesNoFileBehind) {
  ASSERT_EQ(Vantle({"put", "big"}, Text(Pattern(40u << 20, 11))).status, 0);
  ASSERT_EQ(Vantle({"put", "small"}, "small").status, 0);
  WriteFile(Path("keep"), "keep me");
  const std::vector<std::string> entries = FolderEntries(dir);
  const bool unnamed = MakesUnnamedFiles(dir);
  struct Case {
    const char* target;
    int signal;
  };
  const Case cases[] = {{"keep", SIGKILL}, {"fresh", SIGKILL}, {"keep", SIGTERM},
                        {"keep", SIGKILL}, {"fresh", SIGINT},  {"keep", SIGKILL}};
  for (const Case& c : cases) {
    StoppedGet stopped = StopAGetMidCopy(binary, store, Path(c.target), dir, c.signal);
    const std::optional<std::string>& open = stopped.open;
    std::string where = std::string(c.target) + " " + strsignal(c.signal);
    ASSERT_TRUE(open.has_value()) << "the get never began to copy: " << where;
    ASSERT_EQ(stopped.signal, c.signal)
        << "the get ended before the signal: " << where << ", status " << stopped.status;
    // Written without a name where the file system allows it (O_TMPFILE).
    bool hasNoName = open->size() > 10 && open->compare(open->size() - 10, 10, " (deleted)") == 0;
    EXPECT_EQ(hasNoName, unnamed) << *open;
    if (unnamed) {
      EXPECT_EQ(FolderEntries(dir), entries) << where;
    }
    EXPECT_EQ(ReadFile(Path("keep")), "keep me") << where;
    EXPECT_FALSE(fs::exists(Path("fresh"))) << where;
  }
  // The next get into the folder clears away what the killed ones left.
  EXPECT_SUCCEEDS(Vantle({"get", "small", Path("out")}));
  std::vector<std::string> after = entries;
  after.push_back("out");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(FolderEntries(dir), after);
  EXPECT_EQ(ReadFile(Path("keep")), "keep me");
}

// Where the file system makes no file without a name (a FUSE mount, here
// vantle's own), a get writes a hidden temporary file that holds a lock while
// its writer lives: what a killed one left is removed by the next get into
// that folder, and what a live one writes is not.
TEST_F(CliTest, WithoutUnnamedFilesAKilledGetsLeftoverGoesWithTheNextGet) {
  if (Bare({"mount", "--help"}).status != 0) GTEST_SKIP() << "built without mount (no libfuse 3)";
  if (access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse is missing or not usable: no FUSE mount to test on";
  const std::string mnt = Path("mnt");
  fs::create_directory(mnt);
  // Served in the foreground by a process of the test's, so that the test
  // can wait for it to be done with its store before the folder goes.
  struct Served {
    std::string dir, scratch;
    Process process;
    bool Mounted() const {
      std::ifstream mounts("/proc/self/mountinfo");
      for (std::string line; std::getline(mounts, line);)
        if (line.find(" " + dir + " ") != std::string::npos) return true;
      return false;
    }
    ~Served() {
      if (RunProgram({"fusermount3", "-u", dir}, scratch).status != 0)
        RunProgram({"fusermount3", "-u", "-z", dir}, scratch);
      // It ends once unmounted; one that never mounted may never end.
      if (!process.EndsWithin(10000)) {
        process.Kill(SIGKILL);
        process.Wait();
      }
    }
  } served{mnt, dir, Process({.args = {binary, "--store", Path("mounted.db"), "mount", "-f", mnt}})};
  for (int tries = 0; tries < 400 && !served.Mounted(); ++tries) usleep(25000);
  ASSERT_TRUE(served.Mounted()) << "vantle mount did not mount " << mnt;
  if (MakesUnnamedFiles(mnt)) GTEST_SKIP() << "this FUSE makes files without a name";

  ASSERT_EQ(Vantle({"put", "big"}, Text(Pattern(8u << 20, 12))).status, 0);
  ASSERT_EQ(Vantle({"put", "small"}, "small").status, 0);
  StoppedGet stopped = StopAGetMidCopy(binary, store, mnt + "/big", mnt, SIGKILL);
  const std::optional<std::string>& open = stopped.open;
  ASSERT_TRUE(open.has_value()) << "the get never began to copy";
  ASSERT_EQ(stopped.signal, SIGKILL) << stopped.status;
  std::string leftover = fs::path(*open).filename();
  EXPECT_EQ(leftover.rfind(".big.vantle-", 0), 0u) << *open;
  EXPECT_EQ(FolderEntries(mnt), std::vector<std::string>{leftover});

  EXPECT_SUCCEEDS(Vantle({"get", "small", mnt + "/small"}));
  EXPECT_EQ(FolderEntries(mnt), std::vector<std::string>{"small"});
  EXPECT_EQ(ReadFile(mnt + "/small"), "small");
  // A replacing get works there too, through the same named temporary.
  EXPECT_SUCCEEDS(Vantle({"get", "big", mnt + "/small"}));
  EXPECT_TRUE(ReadFile(mnt + "/small") == Text(Pattern(8u << 20, 12)));
  EXPECT_EQ(FolderEntries(mnt), std::vector<std::string>{"small"});
  // The mount's names are 31 bytes at most: the temporary's is cut to fit.
  const std::string longest(31, 'n');
  EXPECT_SUCCEEDS(Vantle({"get", "small", mnt + "/" + longest}));
  EXPECT_EQ(ReadFile(mnt + "/" + longest), "small");
  EXPECT_SUCCEEDS(Vantle({"get", "small", mnt + "/" + longest}));
  EXPECT_EQ(FolderEntries(mnt), (std::vector<std::string>{longest, "small"}));
}

// The leftovers a get removes: files of the temporary pattern that nobody
// holds a lock on, in the folder it writes to; nothing else.
TEST_F(CliTest, OnlyLeftoversNobodyHoldsAreRemoved) {
  ASSERT_EQ(Vantle({"put", "notes"}, "the notes\n").status, 0);
  fs::create_directory(Path("other"));
  for (const char* name : {".keep.vantle-AbC123", ".keep.vantle-HELD00", ".k.vantle-abc",
                           "keep.vantle-ZZZZZZ", ".keep.vantle-AbC12!", ".vantle-AbC123"})
    WriteFile(Path(name), "left");
  WriteFile(Path("other/.keep.vantle-AbC123"), "elsewhere");
  fs::create_directory(Path(".dir.vantle-AbC123"));
  ASSERT_EQ(symlink(Path("keep").c_str(), Path(".link.vantle-AbC123").c_str()), 0);
  // A writer that still lives holds its lock.
  int held = open(Path(".keep.vantle-HELD00").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);

  EXPECT_SUCCEEDS(Vantle({"get", "notes", Path("out")}));
  std::vector<std::string> expected = {".dir.vantle-AbC123", ".k.vantle-abc", ".keep.vantle-AbC12!",
                                       ".keep.vantle-HELD00", ".link.vantle-AbC123", ".vantle-AbC123",
                                       "keep.vantle-ZZZZZZ", "other", "out", "store.db"};
  EXPECT_EQ(FolderEntries(dir), expected);
  EXPECT_EQ(ReadFile(Path("other/.keep.vantle-AbC123")), "elsewhere");
  // Once its writer is gone it is a leftover too.
  close(held);
  EXPECT_SUCCEEDS(Vantle({"get", "notes", Path("out")}));
  EXPECT_FALSE(fs::exists(Path(".keep.vantle-HELD00")));
}

TEST_F(CliTest, AReplacedFileKeepsItsOwnerGroupAndMode) {
  ASSERT_EQ(Vantle({"put", "notes"}, "the notes\n").status, 0);
  // A new file is the user's, with the mode of any new file.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_SUCCEEDS(Vantle({"get", "notes", Path("new")}));
  struct stat made {};
  ASSERT_EQ(stat(Path("new").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, geteuid());
  EXPECT_EQ(made.st_mode & 07777, 0666 & ~mask);
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Case cases[] = {{65534, 65534, 0640}, {1, 65534, 0604}, {0, 65534, 02664}, {65534, 0, 0400}};
  for (const Case& c : cases) {
    WriteFile(Path("theirs"), "theirs");
    ASSERT_EQ(chown(Path("theirs").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(Path("theirs").c_str(), c.mode), 0);
    EXPECT_SUCCEEDS(Vantle({"get", "notes", Path("theirs")}));
    struct stat after {};
    ASSERT_EQ(stat(Path("theirs").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.uid) << std::oct << c.mode;
    EXPECT_EQ(after.st_gid, c.gid) << std::oct << c.mode;
    EXPECT_EQ(after.st_mode & 07777, c.mode) << std::oct << c.mode;
    EXPECT_EQ(ReadFile(Path("theirs")), "the notes\n");
  }
}

// Past the file size limit (ulimit -f) a get fails in words and leaves the
// file as it was, instead of being killed by SIGXFSZ.
TEST_F(CliTest, AGetPastTheFileSizeLimitSaysSo) {
  ASSERT_EQ(Vantle({"put", "big"}, Text(Pattern(8u << 20, 13))).status, 0);
  WriteFile(Path("keep"), "keep me");
  std::vector<std::string> entries = FolderEntries(dir);
  // A limit the store's own files stay within.
  Result limited = RunCommand("/bin/sh", {"-c", "ulimit -f 2048 && exec \"$0\" --store \"$1\" get big \"$2\"",
                                          binary, store, Path("keep")},
                              "", {});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, "vantle: get big: cannot write " + Path("keep") + ": File too large\n");
  EXPECT_EQ(ReadFile(Path("keep")), "keep me");
  EXPECT_EQ(FolderEntries(dir), entries);
}

// ---- Results that said the wrong thing.

TEST_F(CliTest, PopOfMoreThanTheStreamHoldsPopsEverything) {
  ASSERT_EQ(Vantle({"push", "q"}, "queued").status, 0);
  Result pop = Vantle({"pop", "q", "300000000"});
  EXPECT_SUCCEEDS(pop);
  EXPECT_EQ(pop.out, "queued");
  EXPECT_NE(Vantle({"stat", "q"}).out.find("size:        0 bytes\n"), std::string::npos);
  Result bad = Vantle({"pop", "q", "ten"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(FirstLine(bad.err), "vantle: pop: bad size 'ten' " + kSizeForms);
}

TEST_F(CliTest, CatGoesOnPastANameThatFails) {
  ASSERT_EQ(Vantle({"put", "a"}, "A").status, 0);
  ASSERT_EQ(Vantle({"put", "b"}, "B").status, 0);
  Result cat = Vantle({"cat", "a", "missing", "b", "also-missing"});
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.out, "AB");
  EXPECT_EQ(cat.err,
            "vantle: cat missing: " + kNoMissing + "\n"
            "vantle: cat also-missing: there is no stream named 'also-missing' (vantle ls lists "
            "them)\n");
}

// A record's bytes replaced by zeros, with a checksum that matches them, so
// that the store serves the record and the library finds it damaged; with
// `checksum` false the store itself refuses it.
void Damage(CliTest* test, const std::string& name, int record, bool checksum);

// Of a stream damaged in a later record, cat writes every byte before the
// damaged block, then fails; a get leaves its file as it was.
TEST_F(CliTest, CatWritesTheSoundBytesBeforeTheDamage) {
  struct Case {
    const char* what;
    size_t size;
    int record;      // the damaged one
    bool checksum;   // whether the checksum matches the damage
    std::string err;
  };
  const std::vector<Case> cases = {
      {"past the first chunk, found by the library", 3u << 20, 300, true,
       "vantle: cat s: the stream is damaged (vantle verify shows where)\n"},
      {"in the first chunk, found by the store", 20000, 2, false,
       "vantle: cat s: record 2 of 's' is damaged: its bytes do not match their checksum; "
       "'vantle verify' tells what is damaged\n"},
      {"in the first block", 20000, 0, true,
       "vantle: cat s: the stream is damaged (vantle verify shows where)\n"},
  };
  for (const Case& c : cases) {
    std::string content = Text(Pattern(c.size, 21));
    ASSERT_EQ(Vantle({"put", "s"}, content).status, 0);
    ASSERT_EQ(Vantle({"put", "after"}, "after").status, 0);
    Damage(this, "s", c.record, c.checksum);
    Result cat = Vantle({"cat", "s", "after"});
    EXPECT_EQ(cat.status, 1) << c.what;
    std::string err = c.err;
    if (size_t at = err.find("{store}"); at != std::string::npos) err.replace(at, 7, store);
    EXPECT_EQ(cat.err, err) << c.what;
    size_t sound = static_cast<size_t>(c.record) * 4096;
    EXPECT_EQ(cat.out.size(), sound + 5) << c.what;
    EXPECT_TRUE(cat.out == content.substr(0, sound) + "after") << c.what;
    WriteFile(Path("keep"), "keep me");
    EXPECT_EQ(Vantle({"get", "s", Path("keep")}).status, 1) << c.what;
    EXPECT_EQ(ReadFile(Path("keep")), "keep me") << c.what;
    ASSERT_EQ(Vantle({"rm", "s"}).status, 0) << c.what;
  }
}

// The largest stream is named whenever it is what input runs into, from a
// pipe (of unknown size) as from a file; the stream is left as it was.
TEST_F(CliTest, TheStreamLimitIsNamed) {
  const std::string kLimit = "268431360";
  ASSERT_EQ(Vantle({"put", "s"}, "").status, 0);
  ASSERT_EQ(Vantle({"truncate", "s", "268431000"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"push", "s"}, std::string(1000, 'p'),
       "vantle: push s: the input passes the " + kLimit +
           " bytes a stream can hold, with the 268431000 it has; the stream is as it was\n"},
      {{"put", "--append", "s"}, std::string(361, 'p'),
       "vantle: put s: the input passes the " + kLimit +
           " bytes a stream can hold, with the 268431000 it has; the stream is as it was\n"},
      {{"put", "new"}, std::string(268431361, 'n'),
       "vantle: put new: the input passes the " + kLimit +
           " bytes a stream can hold; the stream is as it was\n"},
      {{"put", "s"}, std::string(268431361, 'n'),
       "vantle: put s: the input passes the " + kLimit +
           " bytes a stream can hold; the stream is as it was\n"},
  };
  for (const Case& c : cases) {
    Result result = Vantle(c.args, c.input);
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
    EXPECT_EQ(Vantle({"ls"}).out, "s\n") << c.args[0];
    EXPECT_NE(Vantle({"stat", "s"}).out.find("size:        268431000 bytes"), std::string::npos);
  }
  // Up to the limit it fits.
  EXPECT_SUCCEEDS(Vantle({"push", "s"}, std::string(360, 'p')));
  EXPECT_NE(Vantle({"stat", "s"}).out.find("size:        " + kLimit + " bytes"), std::string::npos);
}

// Every size the command takes is read one way: bytes, or a number with
// K, M, G or T.
TEST_F(CliTest, SizesTakeUnits) {
  ASSERT_EQ(Vantle({"put", "s"}, "").status, 0);
  const std::pair<const char*, const char*> sizes[] = {
      {"8K", "8192"}, {"1MiB", "1048576"}, {"3KiB", "3072"}, {"0K", "0"}, {"17", "17"}};
  for (const auto& [size, bytes] : sizes) {
    EXPECT_SUCCEEDS(Vantle({"truncate", "s", size}));
    EXPECT_NE(Vantle({"stat", "s"}).out.find(std::string("size:        ") + bytes + " byte"),
              std::string::npos)
        << size;
  }
  ASSERT_EQ(Vantle({"truncate", "s", "2K"}).status, 0);
  Result pop = Vantle({"pop", "s", "1K"});
  EXPECT_SUCCEEDS(pop);
  EXPECT_EQ(pop.out.size(), 1024u);
  // --capacity: the store's room, in the same units.
  Result small = Vantle({"--capacity", "8K", "put", "t"}, std::string(10000, 'x'));
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.err,
            "vantle: put t: store " + store + ": the store's capacity of 8192 bytes is reached; "
            "free some space (vantle rm removes streams) and try again\n");
  EXPECT_SUCCEEDS(Vantle({"--capacity", "64K", "put", "t"}, std::string(10000, 'x')));
  // Global options take their values wherever they stand.
  EXPECT_SUCCEEDS(Vantle({"--wait", "1", "--capacity=1G", "--creator", "abcd", "ls", "--wait", "2"}));
}

// JSON holds only UTF-8: a name that is not is given with U+FFFD for each
// bad byte, and its bytes in hex beside it; the other names are as they are.
TEST_F(CliTest, JsonGivesNamesThatAreNotUtf8) {
  const std::string bad = "bad\xff\xfe";
  for (const std::string& name : {bad, std::string("caf\xc3\xa9"), std::string("ok")})
    ASSERT_EQ(Vantle({"put", name}, "x").status, 0);
  Result ls = Vantle({"ls", "--json"});
  EXPECT_SUCCEEDS(ls);
  nlohmann::json list = nlohmann::json::parse(ls.out);
  ASSERT_EQ(list.size(), 3u) << ls.out;
  EXPECT_EQ(list[0]["name"], "bad\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(list[0]["nameHex"], "626164fffe");
  EXPECT_EQ(list[0]["bytes"], 1);
  EXPECT_EQ(list[1]["name"], "caf\xc3\xa9");
  EXPECT_FALSE(list[1].contains("nameHex"));
  EXPECT_FALSE(list[2].contains("nameHex"));
  Result stat = Vantle({"stat", "--json", bad, "ok"});
  EXPECT_SUCCEEDS(stat);
  nlohmann::json facts = nlohmann::json::parse(stat.out);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0]["nameHex"], "626164fffe");
  EXPECT_EQ(facts[0]["size"], 1);
  EXPECT_FALSE(facts[1].contains("nameHex"));
  // The raw names, for scripts, NUL-ended.
  Result zero = Vantle({"ls", "--zero"});
  EXPECT_SUCCEEDS(zero);
  EXPECT_EQ(zero.out, bad + '\0' + "caf\xc3\xa9" + '\0' + "ok" + '\0');
  Result both = Vantle({"ls", "--zero", "-l"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(FirstLine(both.err), "vantle: ls: --zero lists names only, not with --long or --json");
}

TEST_F(CliTest, NamesAreQuotedAsGnuLsQuotesThem) {
  struct Case {
    std::string name, shown;
  };
  const std::vector<Case> cases = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a b", "'a b'"},
      {"it's", "\"it's\""},
      {"a'$b", "'a'\\''$b'"},
      {"$HOME", "'$HOME'"},
      {"x*", "'x*'"},
      {"#tag", "'#tag'"},
      {"tag#", "tag#"},
      {"~me", "'~me'"},
      {"{", "'{'"},
      {"{a}", "{a}"},
      {"two\nlines", "'two'$'\\n''lines'"},
      {"tab\there", "'tab'$'\\t''here'"},
      {"\x1b[31mred", "''$'\\033''[31mred'"},
      {"bad\xff", "'bad'$'\\377'"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  std::string expected;
  std::vector<std::string> sorted;
  for (const Case& c : cases) {
    ASSERT_EQ(Vantle({"put", c.name}, "x").status, 0) << c.shown;
    Result stat = Vantle({"stat", c.name});
    EXPECT_EQ(FirstLine(stat.out), "name:        " + c.shown);
    Result missing = Vantle({"get", c.name + "?"});
    EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1) << "one line: " << missing.err;
  }
  std::vector<Case> byName = cases;
  std::sort(byName.begin(), byName.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  for (const Case& c : byName) expected += c.shown + "\n";
  EXPECT_EQ(Vantle({"ls"}).out, expected);
}

TEST_F(CliTest, TheLongListingAlignsByDisplayWidth) {
  // Two bytes and one column; six bytes and four columns.
  for (const char* name : {"ab", "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"})
    ASSERT_EQ(Vantle({"put", name}, "x").status, 0);
  EXPECT_EQ(Vantle({"ls", "-l"}).out,
            "NAME  TYPE    CREATOR  STREAM  RECORDS  BYTES\n"
            "ab    'strm'  'vntl'   yes           1      1\n"
            "\xc3\xa9     'strm'  'vntl'   yes           1      1\n"
            "\xe6\x97\xa5\xe6\x9c\xac  'strm'  'vntl'   yes           1      1\n");
}

TEST_F(CliTest, OneRuleForTheType) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string type;  // of stream s afterwards; empty: s is missing
  };
  const std::string bad = "vantle: put: bad four-character code";
  const std::vector<Case> refused = {
      {{"put", "--type", "'ab'", "s"}, 2, ""},     {{"put", "--type", "ab", "s"}, 2, ""},
      {{"put", "--type", "''text''", "s"}, 2, ""}, {{"put", "--type", "a\x01" "bc", "s"}, 2, ""},
      {{"put", "--type", "0x0", "s"}, 2, ""},      {{"put", "--type", "0x123456789", "s"}, 2, ""},
      {{"put", "--type", "0x12g4", "s"}, 2, ""},   {{"put", "--type=", "s"}, 2, ""},
  };
  for (const Case& c : refused) {
    Result result = Vantle(c.args, "x");
    EXPECT_EQ(result.status, 2) << c.args[2];
    EXPECT_EQ(FirstLine(result.err).rfind(bad, 0), 0u) << result.err;
    EXPECT_EQ(Vantle({"ls"}).out, "") << c.args[2];
  }
  // Each of these runs after the one before, on stream s.
  const std::vector<Case> steps = {
      {{"put", "--type", "text", "s"}, 0, "'text'"},
      {{"put", "--append", "--type", "'text'", "s"}, 0, "'text'"},
      {{"push", "-t", "0x74657874", "s"}, 0, "'text'"},
      {{"--creator", "abcd", "put", "-a", "-ttext", "s"}, 0, "'text'"},
      {{"put", "--append", "--type=data", "s"}, 1, "'text'"},
      {{"push", "--type", "data", "s"}, 1, "'text'"},
      {{"put", "s"}, 0, "'text'"},  // a replacing put keeps the type unless told
      {{"put", "--type", "data", "s"}, 0, "'data'"},
  };
  for (const Case& c : steps) {
    Result result = Vantle(c.args, "x");
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << where << result.err;
    if (c.status == 1) {
      EXPECT_NE(result.err.find(": stream 's' has type 'text', not 'data' (leave out --type to "
                                "append to it)\n"),
                std::string::npos)
          << result.err;
    }
    EXPECT_NE(Vantle({"stat", "s"}).out.find("type:        " + c.type + "\n"), std::string::npos)
        << where;
  }
  EXPECT_EQ(Vantle({"cat", "s"}).out, "x");
  Result help = Bare({"put", "--help"});
  EXPECT_NE(help.out.find("the type the stream has afterwards"), std::string::npos) << help.out;
}

TEST_F(CliTest, StatShowsSizesAndAttributesInWords) {
  struct Case {
    size_t size;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "size:        0 bytes\n"},
      {1, "size:        1 byte\n"},
      {1023, "size:        1023 bytes\n"},
      {1024, "size:        1024 bytes (1.0 KiB)\n"},
      {1536 * 1024, "size:        1572864 bytes (1.5 MiB)\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Vantle({"put", "s"}, std::string(c.size, 'z')).status, 0);
    Result stat = Vantle({"stat", "s"});
    EXPECT_NE(stat.out.find(c.line), std::string::npos) << stat.out;
    EXPECT_NE(stat.out.find("attributes:  stream, made by the plain call (0x2080)\n"),
              std::string::npos)
        << stat.out;
  }
  Result app = Vantle({"stat", "Vantle-vntl"});
  EXPECT_NE(app.out.find("attributes:  none (0x0000)\nstream:      no\nrecords:     0\n"
                         "size:        0 bytes in its records\n"),
            std::string::npos)
      << app.out;
}

// The command with standard output on `fd`, standard error collected and
// nothing on standard input.
Launch WithOutput(const std::string& binary, std::vector<std::string> args, int fd) {
  args.insert(args.begin(), binary);
  return {.args = args, .out = Outputs::Pipes, .stdoutTo = fd};
}

TEST_F(CliTest, AClosedPipeEndsQuietly) {
  ASSERT_EQ(Vantle({"put", "big"}, Text(Pattern(3u << 20, 7))).status, 0);
  ASSERT_EQ(Vantle({"push", "q"}, Text(Pattern(3u << 20, 8))).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cat", "big", "big"}, std::vector<std::string>{"get", "big"},
        std::vector<std::string>{"pop", "q"}}) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> full = {"--store", store};
    full.insert(full.end(), args.begin(), args.end());
    Process command(WithOutput(binary, full, out[1]));
    close(out[1]);
    // The test is the reader: it takes one byte and goes, as `| head -c 1`
    // does.
    char byte;
    (void)!read(out[0], &byte, 1);
    close(out[0]);
    EXPECT_EQ(command.Wait(), 128 + SIGPIPE) << args[0];
    EXPECT_EQ(command.err(), "") << args[0];
  }
  // The pop that could not write its bytes took none.
  EXPECT_TRUE(Vantle({"cat", "q"}).out == Text(Pattern(3u << 20, 8)));
}

TEST_F(CliTest, AFullDiskIsReported) {
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full here";
  ASSERT_EQ(Vantle({"put", "notes"}, "the notes\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "vantle: cannot write standard output: No space left on device\n"},
      {{"put", "--help"}, "vantle: cannot write standard output: No space left on device\n"},
      {{"--store", store, "ls", "-l"},
       "vantle: cannot write standard output: No space left on device\n"},
      {{"--store", store, "cat", "notes", "notes"},
       "vantle: cat: cannot write standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    Result result = RunProgram(WithOutput(binary, c.args, full));
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
  close(full);
}

// Runs the command on a pseudo-terminal, types `keys` and reads the screen
// until it ends; a command still waiting after five seconds is stopped.
struct Typed {
  int status = -1;
  bool ended = false;
  std::string screen;
};

Typed TypeAt(const std::string& binary, const std::vector<std::string>& args,
             const std::string& keys) {
  std::vector<std::string> all = {binary};
  all.insert(all.end(), args.begin(), args.end());
  Process command({.args = all, .terminal = true});
  if (!command.started()) return {};
  Typed typed;
  if (!command.Feed(keys)) return typed;
  typed.ended = command.ReadScreen(typed.screen, 5000);
  if (!typed.ended) command.Kill(SIGKILL);
  typed.status = command.Wait();
  return typed;
}

TEST_F(CliTest, OneEndOfInputEndsAPutFromATerminal) {
  Typed typed = TypeAt(binary, {"--store", store, "put", "typed"}, "first line\nsecond\n\x04");
  EXPECT_TRUE(typed.ended) << "still waiting for input: " << typed.screen;
  EXPECT_EQ(typed.status, 0) << typed.screen;
  EXPECT_EQ(Vantle({"cat", "typed"}).out, "first line\nsecond\n");
}

TEST_F(CliTest, AStopSignalEndsTheCommandWithTheShellsStatus) {
  std::string before = "before";
  ASSERT_EQ(Vantle({"put", "s"}, before).status, 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    Process writer(Fed({"put", "s"}));
    ASSERT_TRUE(writer.Feed(std::string(1 << 20, 'y')));
    writer.Kill(signal);
    writer.CloseInput();
    EXPECT_EQ(writer.Wait(), 128 + signal) << strsignal(signal);
    EXPECT_EQ(Vantle({"cat", "s"}).out, before) << strsignal(signal);
  }
  // Ignored when it started, a hang-up stays ignored.
  Launch ignoring = Fed({"put", "s"});
  ignoring.ignored = SIGHUP;
  Process nohup(ignoring);
  ASSERT_TRUE(nohup.Feed(std::string(1 << 20, 'y')));
  nohup.Kill(SIGHUP);
  ASSERT_TRUE(nohup.Feed("z"));
  nohup.CloseInput();
  EXPECT_EQ(nohup.Wait(), 0);
  EXPECT_TRUE(Vantle({"cat", "s"}).out == std::string(1 << 20, 'y') + "z");
}

TEST_F(CliTest, JsonForScripts) {
  const std::string odd = "two\nlines \"q\"";
  ASSERT_EQ(Vantle({"put", odd}, "12345").status, 0);
  ASSERT_EQ(Vantle({"put", "--type", "text", "t"}, std::string(5000, 't')).status, 0);
  Result ls = Vantle({"ls", "-l", "--json"});
  EXPECT_SUCCEEDS(ls);
  nlohmann::json list = nlohmann::json::parse(ls.out);
  ASSERT_EQ(list.size(), 2u) << ls.out;
  EXPECT_EQ(list[0]["name"], "t");
  EXPECT_EQ(list[0]["type"], "text");
  EXPECT_EQ(list[0]["creator"], "vntl");
  EXPECT_EQ(list[0]["stream"], true);
  EXPECT_EQ(list[0]["records"], 2);
  EXPECT_EQ(list[0]["bytes"], 5000);
  EXPECT_EQ(list[1]["name"], odd);
  EXPECT_EQ(nlohmann::json::parse(Vantle({"ls", "-a", "--json"}).out).size(), 3u);

  Result stat = Vantle({"stat", "--json", "t", "missing", "Vantle-vntl"});
  EXPECT_EQ(stat.status, 1);
  EXPECT_EQ(stat.err, "vantle: stat missing: " + kNoMissing + "\n");
  nlohmann::json facts = nlohmann::json::parse(stat.out);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0]["size"], 5000);
  EXPECT_EQ(facts[0]["blocks"], 2);
  EXPECT_EQ(facts[0]["attributes"]["value"], 0x2080);
  EXPECT_EQ(facts[0]["attributes"]["names"],
            nlohmann::json::array({"stream", "made by the plain call"}));
  EXPECT_EQ(facts[0]["lastRecord"]["dataBytes"], 5000 - 4096);
  EXPECT_EQ(facts[0]["lastRecord"]["form"], "compacted");
  EXPECT_EQ(facts[1]["name"], "Vantle-vntl");
  EXPECT_EQ(facts[1]["stream"], false);
  EXPECT_FALSE(facts[1].contains("size"));
}

TEST_F(CliTest, OptionsAreWrittenAsOtherToolsTakeThem) {
  ASSERT_EQ(Vantle({"put", "-a", "--type=text", "--", "-dash"}, "1").status, 0);
  EXPECT_EQ(Vantle({"cat", "--", "-dash"}).out, "1");
  EXPECT_EQ(Vantle({"--store=" + store, "ls"}).out, "-dash\n");
  EXPECT_EQ(Vantle({"ls", "-al"}).out, Vantle({"ls", "-a", "-l"}).out);
  Result unknown = Vantle({"ls", "-lx"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(FirstLine(unknown.err), "vantle: ls: unknown option -x");
  Result flagValue = Vantle({"ls", "--long=yes"});
  EXPECT_EQ(FirstLine(flagValue.err), "vantle: ls: --long takes no value");
}


// ---- What a user expects of an installed command.

TEST_F(CliTest, VersionNamesTheProjectAndTheModuleBuild) {
  Result version = Bare({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  std::string module = std::getenv("VANTLE_MODULE") != nullptr ? std::getenv("VANTLE_MODULE") : "";
  EXPECT_EQ(FirstLine(version.out), std::string("vantle ") + VANTLE_VERSION);
  // The build id the linker gave the module, as readelf shows it.
  Result notes = RunCommand("/usr/bin/readelf", {"-n", module}, "", {});
  size_t at = notes.out.find("Build ID: ");
  if (notes.status != 0 || at == std::string::npos) GTEST_SKIP() << "no readelf or no build id";
  std::string id = FirstLine(notes.out.substr(at + 10));
  EXPECT_EQ(version.out, std::string("vantle ") + VANTLE_VERSION + "\nmodule " + module +
                             ", build " + id + "\n");
  Result missing = Bare({"--module", Path("none.so"), "--version"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("vantle: cannot load module " + Path("none.so"), 0), 0u)
      << missing.err;
}

TEST_F(CliTest, TheInstalledCommandFindsTheInstalledModule) {
  const std::string prefix = Path("prefix");
  Result install =
      RunCommand("/bin/sh", {"-c", "exec cmake --install \"$0\" --prefix \"$1\"",
                             std::getenv("VANTLE_BUILD_DIR"), prefix},
                 "", {});
  if (install.status == 127) GTEST_SKIP() << "no cmake to install with";
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  std::optional<std::string> module;
  for (const auto& entry : fs::recursive_directory_iterator(prefix))
    if (entry.path().filename() == "libVantle.so") module = entry.path().string();
  ASSERT_TRUE(module.has_value()) << install.out;
  for (const char* file : {"bin/vantle", "include/Vantle/Vantle.h", "include/Vantle/HostTypes.h",
                           "share/man/man1/vantle.1", "share/bash-completion/completions/vantle"})
    EXPECT_TRUE(fs::exists(prefix + "/" + file)) << file;

  // No --module and no VANTLE_MODULE: the one installed with it.
  const std::string installed = prefix + "/bin/vantle";
  const std::vector<EnvChange> plain = {{"VANTLE_MODULE", std::nullopt}};
  Result put = RunCommand(installed, {"--store", store, "put", "s"}, "installed", plain);
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(RunCommand(installed, {"--store", store, "cat", "s"}, "", plain).out, "installed");
  Result version = RunCommand(installed, {"--version"}, "", plain);
  EXPECT_NE(version.out.find("\nmodule " + *module + ", build "), std::string::npos)
      << version.out;

  // The public header stands on its own.
  Result compile = RunCommand("/bin/sh",
                              {"-c", "exec c++ -fsyntax-only -x c++ -I\"$0/include\" -", prefix},
                              "#include <Vantle/Vantle.h>\nint main() { return fileModeRead != 0; }\n",
                              {});
  if (compile.status != 127) {
    EXPECT_EQ(compile.status, 0) << compile.err;
  }

  // Without it, the error says where it looked and how to say where it is.
  fs::remove(*module);
  Result lost = RunCommand(installed, {"--store", store, "ls"}, "", plain);
  EXPECT_EQ(lost.status, 1);
  EXPECT_EQ(lost.err, "vantle: cannot find the module libVantle.so (looked in " + *module +
                          "): give --module PATH or set VANTLE_MODULE\n");
  // and makes no store.
  Result none = RunCommand(installed, {"--store", Path("new.db"), "ls"}, "", plain);
  EXPECT_EQ(none.status, 1);
  EXPECT_FALSE(fs::exists(Path("new.db")));
}

// The lines of the page as man's text shows them: the text of section
// headings kept, other requests dropped, escapes undone.
std::vector<std::string> UnroffLines(const std::string& roff) {
  std::vector<std::string> lines;
  std::istringstream in(roff);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) {
      std::string heading = line.substr(4);
      heading.erase(std::remove(heading.begin(), heading.end(), '"'), heading.end());
      lines.push_back(heading);
      continue;
    }
    if (!line.empty() && line[0] == '.') continue;
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        text += line[i];
        continue;
      }
      char next = line[++i];
      if (next == 'e') text += '\\';
      else if (next == '-') text += '-';
      else if (next == 'f' && i + 1 < line.size()) ++i;  // a font: \fB \fI \fR
      else if (next != '&') text += next;
    }
    lines.push_back(text);
  }
  return lines;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Whether `part` stands in `whole`, word after word.
bool HasWords(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  return !part.empty() && std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// Columns of UTF-8 text: its bytes but continuation bytes.
size_t Columns(const std::string& line) {
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The entries of a help's list, "  -v, --verbose   text" and the lines
// indented under it, each as one string, from the heading `title` to the
// blank line after it.
std::vector<std::string> HelpEntries(const std::string& help, const std::string& title) {
  std::vector<std::string> entries;
  size_t at = help.find("\n" + title + "\n");
  if (at == std::string::npos) return entries;
  std::istringstream in(help.substr(at + title.size() + 2));
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (line.rfind("   ", 0) == 0 && !entries.empty())
      entries.back() += " " + line;
    else
      entries.push_back(line);
  }
  return entries;
}

const char* const kCommands[] = {"put", "get", "cat", "ls", "stat", "rm", "truncate", "push",
                                 "pop", "verify", "help"};

TEST_F(CliTest, EveryHelpFitsEightyColumns) {
  std::vector<std::vector<std::string>> helps = {{"--help"}};
  for (const char* command : kCommands) helps.push_back({command, "--help"});
  if (Bare({"mount", "--help"}).status == 0) helps.push_back({"mount", "--help"});
  for (const auto& args : helps) {
    Result help = Bare(args);
    ASSERT_EQ(help.status, 0) << args[0];
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);)
      EXPECT_LE(Columns(line), 80u) << args[0] << ": " << line;
  }
}

// The page says what the help says: each command's help, each option with
// its text, each exit status; it has the sections a manual page has, and no
// line wider than 80 columns, neither in the roff nor as man shows it.
TEST_F(CliTest, TheManualPageSaysWhatTheHelpSays) {
  const std::string file =
      std::string(std::getenv("VANTLE_BUILD_DIR")) + "/share/man/man1/vantle.1";
  std::string page = ReadFile(file);
  ASSERT_EQ(page.rfind(".TH VANTLE 1 ", 0), 0u) << page.substr(0, 200);
  std::istringstream roff(page);
  for (std::string line; std::getline(roff, line);)
    EXPECT_LE(Columns(line), 80u) << "roff: " << line;

  std::vector<std::string> sections;
  std::string text;
  for (const std::string& line : UnroffLines(page)) text += line + "\n";
  std::istringstream headings(page);
  for (std::string line; std::getline(headings, line);)
    if (line.rfind(".SH ", 0) == 0) sections.push_back(UnroffLines(line).front());
  EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS",
                                                "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                                                "EXAMPLES"}));
  auto section = [&text](const std::string& name, const std::string& next) {
    size_t from = text.find("\n" + name + "\n");
    size_t to = next.empty() ? text.size() : text.find("\n" + next + "\n");
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : text.substr(from, to - from);
  };
  const std::vector<std::string> all = Words(text);

  std::vector<std::string> commands(std::begin(kCommands), std::end(kCommands));
  if (Bare({"mount", "--help"}).status == 0) commands.push_back("mount");
  const std::vector<std::string> described = Words(section("COMMANDS", "OPTIONS"));
  const std::vector<std::string> synopsis = Words(section("SYNOPSIS", "DESCRIPTION"));
  for (const std::string& command : commands) {
    Result help = Bare({command, "--help"});
    ASSERT_EQ(help.status, 0) << command;
    std::vector<std::string> words = Words(help.out);
    ASSERT_EQ(words.front(), "Usage:");
    words.erase(words.begin());
    EXPECT_TRUE(HasWords(described, words)) << help.out;
    std::vector<std::string> usage = Words(FirstLine(help.out));
    usage.erase(usage.begin());
    EXPECT_TRUE(HasWords(synopsis, usage)) << FirstLine(help.out);
  }

  Result help = Bare({"--help"});
  ASSERT_EQ(help.status, 0);
  const std::vector<std::string> options = Words(section("OPTIONS", "EXIT STATUS"));
  std::vector<std::string> entries = HelpEntries(help.out, "Options:");
  // The two the help once missed among them.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& entry) {
                            return entry.rfind("  --wait SECONDS ", 0) == 0 ||
                                   entry.rfind("  --capacity SIZE ", 0) == 0;
                          }),
            2)
      << help.out;
  for (const std::string& entry : entries) EXPECT_TRUE(HasWords(options, Words(entry))) << entry;
  const std::vector<std::string> statuses = Words(section("EXIT STATUS", "ENVIRONMENT"));
  entries = HelpEntries(help.out, "Exit status:");
  EXPECT_EQ(entries.size(), 4u) << help.out;
  for (const std::string& entry : entries) EXPECT_TRUE(HasWords(statuses, Words(entry))) << entry;
  EXPECT_TRUE(HasWords(Words(section("SYNOPSIS", "DESCRIPTION")), Words(help.out.substr(
                  help.out.find("Usage: ") + 7, help.out.find("\n\nCommands:") - help.out.find("Usage: ") - 7))));
  for (const char* variable : {"VANTLE_STORE", "VANTLE_MODULE", "XDG_DATA_HOME", "HOME"})
    EXPECT_NE(section("ENVIRONMENT", "FILES").find("\n" + std::string(variable) + "\n"),
              std::string::npos)
        << variable;
  std::string files = section("FILES", "EXAMPLES");
  EXPECT_NE(files.find("~/.local/share/vantle/store.db"), std::string::npos) << files;
  for (const char* suffix : kCompanions)
    EXPECT_NE(files.find(std::string("STORE") + suffix), std::string::npos) << suffix;
  EXPECT_NE(section("EXAMPLES", "").find("\nvantle put notes notes.txt "), std::string::npos);
  (void)all;

  // As man shows it, where man is here.
  Result shown = RunCommand("/bin/sh", {"-c", "MANWIDTH=80 exec man --warnings -l \"$0\"", file},
                            "", {{"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", std::nullopt}});
  if (shown.status == 127) GTEST_SKIP() << "no man to show the page with";
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "") << "warnings of the formatter";
  std::istringstream lines(shown.out);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_LE(Columns(line), 80u) << "man: " << line;
  EXPECT_GT(count, 100u);
}

// A bash array of `words` as a shell reads them back.
std::string ShellWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += " " + quoted + "'";
  }
  return text;
}

// The completion function run as bash runs it, on the words of a command
// line: its replies, one a line, sorted.
std::string Completions(const std::string& binary, const std::vector<std::string>& words) {
  std::string script = std::string(std::getenv("VANTLE_BUILD_DIR")) +
                       "/share/bash-completion/completions/vantle";
  // compopt works only while readline completes: here it is a no-op.
  std::string program = "source \"$0\"; compopt() { :; }; COMP_WORDS=(" +
                        ShellWords({binary}) + ShellWords(words) + "); COMP_CWORD=" +
                        std::to_string(words.size()) +
                        "; _vantle; printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | "
                        "grep -v '^$' || true";
  Result result = RunCommand("/bin/bash", {"-c", program, script}, "", {});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST_F(CliTest, BashCompletesCommandsOptionsAndStreamNames) {
  for (const char* name : {"notes", "numbers", "other", "a b", "it's", "x\"y$z"})
    ASSERT_EQ(Vantle({"put", name}, "n").status, 0);
  WriteFile(Path("nearby.txt"), "");
  std::string allGlobal;
  for (const std::string& entry : HelpEntries(Bare({"--help"}).out, "Options:")) {
    // "  -v, --verbose  ..." and "  --store FILE  ..."
    std::vector<std::string> words = Words(entry);
    if (words[0].back() == ',') {
      allGlobal += words[1] + "\n";
      allGlobal += words[0].substr(0, words[0].size() - 1) + "\n";
    } else {
      allGlobal += words[0] + "\n";
    }
  }
  std::vector<std::string> sorted;
  for (const std::string& option : Words(allGlobal)) sorted.push_back(option);
  std::sort(sorted.begin(), sorted.end());
  std::string globals;
  for (const std::string& option : sorted) globals += option + "\n";
  struct Case {
    std::vector<std::string> words;  // after the command; the last is being completed
    std::string replies;             // one a line, sorted
  };
  const std::vector<Case> cases = {
      {{"p"}, "pop\npush\nput\n"},
      {{"--ver"}, "--verbose\n--version\n"},
      {{"-"}, globals},
      {{"put", "--"}, "--append\n--force\n--help\n--type\n"},
      {{"ls", "-"}, "--all\n--help\n--json\n--long\n--zero\n-a\n-l\n"},
      {{"--store", store, "cat", "n"}, "notes\nnumbers\n"},
      {{"--store", store, "cat", "notes", "o"}, "other\n"},
      {{"--store", "=", store, "cat", "nu"}, "numbers\n"},
      {{"--store", store, "get", "notes", Path("near")}, Path("nearby.txt") + "\n"},
      {{"--store", store, "put", "--type", "text", "nu"}, "numbers\n"},
      {{"--store", store, "truncate", "notes", "1"}, ""},
      {{"help", "st"}, "stat\n"},
      // Every global option that takes a value has it skipped.
      {{"--wait", "5", "p"}, "pop\npush\nput\n"},
      {{"--capacity", "64M", "--creator", "abcd", "--wait", "0", "l"}, "ls\n"},
      {{"--module", Path("near")}, Path("nearby.txt") + "\n"},
      {{"--wait", ""}, ""},
      {{"--store", store, "--capacity", "1G", "cat", "o"}, "other\n"},
      // Names are offered as the shell must read them back: escaped, or in
      // the quotes the word was opened with.
      {{"--store", store, "cat", "a"}, "a\\ b\n"},
      {{"--store", store, "cat", "a\\ "}, "a\\ b\n"},
      {{"--store", store, "cat", "i"}, "it\\'s\n"},
      {{"--store", store, "cat", "x"}, "x\\\"y\\$z\n"},
      {{"--store", store, "cat", "'a"}, "a b'\n"},
      {{"--store", store, "cat", "'i"}, "it'\\''s'\n"},
      {{"--store", store, "cat", "\"x"}, "x\\\"y\\$z\"\n"},
      {{"--store", store, "cat", "\"it'"}, "it's\"\n"},
      // A store that is not there has no names, and a Tab does not make it.
      {{"--store", Path("absent.db"), "cat", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Completions(binary, c.words), c.replies) << ShellWords(c.words);
  EXPECT_FALSE(fs::exists(Path("absent.db")));
}

// The same in a real interactive bash: a name completed with Tab, then run,
// is the stream's name as the shell reads it.
TEST_F(CliTest, ACompletedNameRunsAsTyped) {
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"a b", "<space>"}, {"it's", "<quote>"}, {"two\nlines", "<newline>"}, {"x\"y$z", "<dollar>"}};
  for (const auto& [name, content] : streams) ASSERT_EQ(Vantle({"put", name}, content).status, 0);
  // What is typed, Tab standing for the completion.
  const std::vector<std::pair<std::string, std::string>> typed = {
      {"vantle cat a\t\n", "<space>"},   {"vantle cat i\t\n", "<quote>"},
      {"vantle cat tw\t\n", "<newline>"}, {"vantle cat x\t\n", "<dollar>"},
      {"vantle cat 'a\t\n", "<space>"},  {"vantle cat \"i\t\n", "<quote>"},
      {"vantle cat \"x\t\n", "<dollar>"}};
  std::string script = std::string(std::getenv("VANTLE_BUILD_DIR")) +
                       "/share/bash-completion/completions/vantle";
  const std::string path = fs::path(binary).parent_path().string() + ":/usr/bin:/bin";
  Process shell({.args = {"/bin/bash", "--norc", "--noprofile", "-i"},
                 .env = {{"PATH", path},
                         {"VANTLE_STORE", store},
                         {"INPUTRC", "/dev/null"},
                         {"TERM", "dumb"},
                         {"HOME", dir}},
                 .terminal = true});
  ASSERT_TRUE(shell.started());
  std::string keys = "source '" + script + "'\n";
  for (const auto& line : typed) keys += line.first;
  keys += "exit\n";
  ASSERT_TRUE(shell.Feed(keys));
  std::string screen;
  shell.ReadScreen(screen, 10000);
  shell.Kill(SIGKILL);
  shell.Wait();
  if (screen.find("bash") == std::string::npos && screen.empty()) GTEST_SKIP() << "no bash here";
  // Each command printed its stream, in the order typed, and none failed.
  size_t at = 0;
  for (const auto& line : typed) {
    size_t found = screen.find(line.second, at);
    EXPECT_NE(found, std::string::npos) << "after " << line.first << ": " << screen.substr(at);
    if (found != std::string::npos) at = found + line.second.size();
  }
  EXPECT_EQ(screen.find("there is no stream"), std::string::npos) << screen;
}

}  // namespace
}  // namespace vantle::test

#else

TEST(Cli, NotBuilt) { GTEST_SKIP() << "built without the persistent store and the vantle command"; }

#endif
