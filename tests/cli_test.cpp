// End to end: the built vantle command, run as a person runs it, over store
// files in a scratch folder.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "LibraryFixture.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

// Drives the built vantle binary as a child process and checks its exit code, its output text and
// the store file it leaves. Tests reach the binary through CliTest, which gives a test its own
// scratch folder and store path. Commands that run to their end go through RunCommand, which feeds
// input and gathers both outputs. Tests that need a command caught halfway use Start, Feed and
// Wait, and those that need a terminal fork with forkpty themselves. State passes from one command
// to the next through the store file alone, so the order of calls within a test matters.
std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing output file shows up as a
  // content mismatch rather than an error here.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a command can look at it. An existing file is replaced, which the damaged-store test
// relies on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Without a newline, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A status of -1 means the pipes could not be made and nothing ran. Otherwise it follows the
// shell: the exit code, 127 when exec failed, or 128 plus the signal number.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // none: unset
};

// The child's environment: the test's, less what would change the command's
// behaviour behind the test's back, plus `changes`.
void PrepareEnvironment(const std::vector<EnvChange>& changes) {
  // Runs in the child after fork, so the test's own environment stays untouched. The unsets come
  // before the changes, so that a test can still set VANTLE_STORE for itself.
  unsetenv("VANTLE_STORE");
  unsetenv("VANTLE_PRINT_REPORTS");
  for (const EnvChange& change : changes) {
    if (change.value)
      setenv(change.name.c_str(), change.value->c_str(), 1);
    else
      unsetenv(change.name.c_str());
  }
}

// The result holds pointers into `binary` and `args`, not copies, so both must outlive the exec.
// The null at the end is what execv takes as the end of the list. Callers build it before forking,
// which leaves little work for the child.
std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Runs the binary with `input` on standard input, collecting both outputs.
Result RunCommand(const std::string& binary, const std::vector<std::string>& args,
           const std::string& input, const std::vector<EnvChange>& env) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return {};
  std::vector<char*> argv = Argv(binary, args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of the write end of its own input: while it held one, reading
    // standard input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    PrepareEnvironment(env);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run and flush a second time.
    _exit(127);
  }
  close(in[0]);
  // While the parent held a write end of an output pipe, the read loop below would never see that
  // output end.
  close(out[1]);
  close(err[1]);
  // A blocking write of a large input would sleep until the pipe had taken all of it. If the
  // command were meanwhile stuck writing output that nobody reads, both would wait forever.
  // Non-blocking writes take what fits and return to poll.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  Result result;
  size_t written = 0;
  int inFd = in[1];
  // Closing at once gives a command without input an immediate end of file.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = out[0], errFd = err[0];
  char buffer[65536];
  while (outFd >= 0 || errFd >= 0) {
    // poll skips entries with a negative descriptor and reports no events for them, so streams
    // already closed can keep their place in the array.
    pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (inFd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write ends the feeding without failing the run: the command's exit code and
      // messages tell the test what happened.
      if (n < 0 || written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    for (int i : {1, 2}) {
      int& fd = i == 1 ? outFd : errFd;
      // POLLHUP has to count as readable. Once the command has exited and its pipe is drained,
      // poll may report the hang-up alone, and it takes the read returning 0 to close the
      // descriptor and end the loop.
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 1 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    }
  }
  // Input is still open here when the command closed both outputs before taking everything.
  if (inFd >= 0) close(inFd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137, and an ordinary exit
  // code passes through.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A command left running, reading standard input from here.
struct Running {
  pid_t pid = -1;
  int input = -1;
};

// Unlike RunCommand, this returns while the command is still running. The caller owns the input
// descriptor: closing it is what gives the command its end of file, and Wait must then collect the
// process.
Running Start(const std::string& binary, const std::vector<std::string>& args) {
  int in[2];
  // Close-on-exec, so that a command started later does not hold this one's
  // input open.
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv = Argv(binary, args);
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 does not copy the close-on-exec flag, so descriptor 0 survives the exec while the
    // pipe's original descriptors do not.
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    // Nobody reads this command's output while it runs, and a full pipe would stall it. Tests
    // judge it by its exit code and the store instead.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    PrepareEnvironment({});
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  return {pid, in[1]};
}

// Blocks until the command has read all but a pipe's worth of it.
bool Feed(const Running& running, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The write blocks while the pipe is full, and that is what makes Feed a way to synchronise.
    // With the usual 64 KiB Linux pipe, feeding 1 MiB returns after the command has read at least
    // 960 KiB. An input that fits in the pipe proves nothing about progress.
    ssize_t n = write(running.input, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Blocks until the process ends, so a command that reads to end of file needs its input closed or
// a signal sent first. Call it once per command, as waitpid also reaps the process.
int Wait(const Running& running) {
  int status = 0;
  waitpid(running.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VANTLE_BUILD_DIR");
    binary = std::string(build != nullptr ? build : "") + "/bin/vantle";
    // GTEST_SKIP returns from SetUp here, with `dir` still empty. TearDown still runs after a
    // skip, which is why it checks `dir` before removing anything.
    if (build == nullptr || !fs::exists(binary)) GTEST_SKIP() << "no vantle command in this build";
    std::string pattern = ::testing::TempDir() + "vantle-cli-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the string's writable buffer. The store
    // path below is only a name: the first command that writes creates the file.
    dir = mkdtemp(pattern.data());
    store = dir + "/store.db";
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // vantle --store STORE ARGS
  Result Vantle(std::vector<std::string> args, const std::string& input = "",
                const std::vector<EnvChange>& env = {}) {
    // The option goes before the subcommand. With empty `args` this leaves just the store option,
    // which is how the "no command given" case is made.
    args.insert(args.begin(), {"--store", store});
    return RunCommand(binary, args, input, env);
  }
  // vantle ARGS, with no store given.
  Result Bare(const std::vector<std::string>& args, const std::vector<EnvChange>& env = {}) {
    return RunCommand(binary, args, "", env);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Changes the store file behind the command's back.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ returns from this helper only, so a failed open is recorded but the calling test
    // goes on.
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  std::string binary, dir, store;
};

// Evaluates its argument once, so a command given inline runs a single time. The const reference
// keeps the temporary Result alive for the message, and do/while makes the macro one statement.
#define EXPECT_SUCCEEDS(result)                                    \
  do {                                                             \
    const Result& r_ = (result);                                   \
    EXPECT_EQ(r_.status, 0) << r_.err;                             \
  } while (false)

// The parameter is the stream's size in bytes.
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
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both contents on failure,
  // and those run to 20 MiB.
  EXPECT_TRUE(ReadFile(Path("out")) == content);
  Result cat = Vantle({"cat", "piped"});
  EXPECT_SUCCEEDS(cat);
  EXPECT_TRUE(cat.out == content);
  Result toStdout = Vantle({"get", "data"});
  EXPECT_TRUE(toStdout.out == content);

  Result stat = Vantle({"stat", "data"});
  EXPECT_NE(stat.out.find("size:        " + std::to_string(size) + " bytes\n"), std::string::npos)
      << stat.out;
  // A stream whose size is a multiple of 4096 may keep an empty last block.
  size_t at = stat.out.find("blocks:      ");
  // The number starts 13 characters after the label, so parsing without a match would fail in a
  // confusing way. The assert stops the test first.
  ASSERT_NE(at, std::string::npos) << stat.out;
  size_t blocks = std::stoul(stat.out.substr(at + 13));
  // Rounds up to whole blocks: 4096 bytes give 1, 4097 give 2, and an empty stream gives 0.
  size_t full = (size + 4095) / 4096;
  EXPECT_TRUE(blocks == full || (size % 4096 == 0 && size > 0 && blocks == full + 1)) << stat.out;
  // Closed after writing, the last record holds just its data.
  if (blocks > 0) {
    // A record takes 8 bytes more than its data. For 10000 bytes in 3 blocks the last holds 10000
    // - 8192 = 1808 data bytes in a 1816-byte record. If a 4096-byte stream keeps an empty second
    // block, the same sum gives 0 data bytes and 8 in the record.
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
  Result list = Vantle({"ls"});
  // The first put also creates the application's own entry, which ls lists beside the streams. The
  // long listing below shows it as 'appl' with no stream.
  EXPECT_EQ(list.out, "Vantle-vntl\na\nb\n");

  Result longList = Vantle({"ls", "-l"});
  EXPECT_SUCCEEDS(longList);
  EXPECT_EQ(longList.out,
            "NAME         TYPE    CREATOR  STREAM  RECORDS  BYTES\n"
            "Vantle-vntl  'appl'  'vntl'   no            0      0\n"
            "a            'strm'  'vntl'   yes           1     13\n"
            "b            'text'  'vntl'   yes           1      5\n");

  // Replacing and appending.
  EXPECT_SUCCEEDS(Vantle({"put", "a"}, "new"));
  // The new content is shorter than the old, so leftovers of "first content" would show up here.
  EXPECT_EQ(Vantle({"cat", "a"}).out, "new");
  EXPECT_SUCCEEDS(Vantle({"put", "--append", "a"}, "er"));
  EXPECT_SUCCEEDS(Vantle({"put", "-a", "a"}, "!"));
  EXPECT_EQ(Vantle({"cat", "a", "b"}).out, "newer!other");
  // A different type makes a new stream of that type.
  EXPECT_SUCCEEDS(Vantle({"put", "--type", "0x64617461", "a"}, "data"));
  // 0x64, 0x61, 0x74, 0x61 are the ASCII codes of d, a, t, a, so the hexadecimal form and the name
  // mean the same type.
  EXPECT_NE(Vantle({"stat", "a"}).out.find("type:        'data'\n"), std::string::npos);

  EXPECT_SUCCEEDS(Vantle({"rm", "a", "b"}));
  EXPECT_EQ(Vantle({"ls"}).out, "Vantle-vntl\n");
}

TEST_F(CliTest, TheCreatorOfNewStreamsIsTheApplications) {
  // Covers two ways to give the creator: hexadecimal before the subcommand (0x61626364 is 'abcd')
  // and plain characters after it.
  EXPECT_SUCCEEDS(Vantle({"--creator", "0x61626364", "put", "x"}, "1"));
  EXPECT_SUCCEEDS(Vantle({"put", "y", "--creator", "wxyz"}, "2"));
  Result list = Vantle({"ls", "-l"});
  EXPECT_NE(list.out.find("Vantle-abcd  'appl'  'abcd'"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("x            'strm'  'abcd'"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("y            'strm'  'wxyz'"), std::string::npos) << list.out;
}

TEST_F(CliTest, PushAndPopMakeAQueue) {
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "hello "));
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "world"));
  EXPECT_EQ(Vantle({"pop", "q", "3"}).out, "hel");
  // A count of 0 takes nothing, unlike leaving the count out, which takes the whole queue.
  EXPECT_EQ(Vantle({"pop", "q", "0"}).out, "");
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "!"));
  // Asking for more than there is gives what is left: "hello world" less "hel", then "!".
  EXPECT_EQ(Vantle({"pop", "q", "100"}).out, "lo world!");
  Result empty = Vantle({"pop", "q"});
  EXPECT_SUCCEEDS(empty);
  EXPECT_EQ(empty.out, "");

  // Across blocks: whole blocks leave as they are read, a cut one keeps its rest.
  std::string content = Text(Pattern(10000, 4));
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, content));
  EXPECT_TRUE(Vantle({"pop", "q", "4096"}).out == content.substr(0, 4096));
  // 10000 bytes fill 3 blocks. Popping 4096 removes the first whole, leaving 5904 bytes in 2. The
  // next pop of 5000 stops at offset 9096, inside the last block, so 904 bytes remain for "tail"
  // to follow.
  EXPECT_NE(Vantle({"stat", "q"}).out.find("blocks:      2\n"), std::string::npos);
  EXPECT_TRUE(Vantle({"pop", "q", "5000"}).out == content.substr(4096, 5000));
  EXPECT_SUCCEEDS(Vantle({"push", "q"}, "tail"));
  EXPECT_TRUE(Vantle({"pop", "q"}).out == content.substr(9096) + "tail");
  EXPECT_NE(Vantle({"stat", "q"}).out.find("size:        0 bytes\n"), std::string::npos);
}

TEST_F(CliTest, TruncateCutsAndExtendsWithZeros) {
  std::string content = Text(Pattern(9000, 8));
  EXPECT_SUCCEEDS(Vantle({"put", "t"}, content));
  // 8192 falls on a block boundary, while the cut to 10 below falls inside the first block, so
  // both kinds of cut are covered.
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "8192"}));
  EXPECT_TRUE(Vantle({"cat", "t"}).out == content.substr(0, 8192));
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "10"}));
  Result stat = Vantle({"stat", "t"});
  EXPECT_NE(stat.out.find("size:        10 bytes\nblocks:      1\n"), std::string::npos)
      << stat.out;
  // What the cut left behind in the block reads back as zeros.
  EXPECT_SUCCEEDS(Vantle({"truncate", "t", "5000"}));
  EXPECT_TRUE(Vantle({"cat", "t"}).out == content.substr(0, 10) + std::string(4990, '\0'));
  // Truncating to the present size must succeed too.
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

TEST_F(CliTest, EachErrorIsOneClearLineWithItsExitCode) {
  std::string content = Text(Pattern(10000, 2));
  ASSERT_EQ(Vantle({"put", "notes"}, content).status, 0);
  // One byte over the 31-byte limit on names.
  const std::string longName(32, 'n');
  // Status 1 marks an operation that failed, 2 a command line that was wrong. The size 268431361
  // is the smallest one refused: the limit 268431360 is 65535 blocks of 4096 bytes.
  const std::vector<ErrorCase> cases = {
      {{"get", "missing"}, "vantle: get missing: no such file (fileErrNoSuchFile)", 1},
      {{"cat", "notes", "missing"}, "vantle: cat missing: no such file (fileErrNoSuchFile)", 1},
      {{"rm", "missing"}, "vantle: rm missing: no such file (fileErrNoSuchFile)", 1},
      {{"stat", "missing"}, "vantle: stat missing: no such file (fileErrNoSuchFile)", 1},
      {{"truncate", "missing", "0"},
       "vantle: truncate missing: no such file (fileErrNoSuchFile)", 1},
      {{"pop", "missing"}, "vantle: pop missing: no such file (fileErrNoSuchFile)", 1},
      {{"verify", "missing"}, "vantle: verify missing: no such file (fileErrNoSuchFile)", 1},
      {{"get", "Vantle-vntl"}, "vantle: get Vantle-vntl: not a stream (fileErrNotAStream)", 1},
      {{"push", "Vantle-vntl"}, "vantle: push Vantle-vntl: not a stream (fileErrNotAStream)", 1},
      {{"put", "--append", "--type", "text", "notes"},
       "vantle: put notes: type or creator does not match (fileErrKindMismatch)", 1},
      {{"put", "notes", "{dir}/absent"},
       "vantle: put notes: cannot open {dir}/absent: No such file or directory", 1},
      {{"get", "notes", "{dir}/no/such/file"},
       "vantle: get notes: cannot open {dir}/no/such/file: No such file or directory", 1},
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
      {{"truncate", "notes", "ten"}, "vantle: truncate: bad size 'ten' (a number of bytes)", 2},
      {{"truncate", "notes", "268431361"},
       "vantle: truncate: size 268431361 is larger than a stream can be (268431360 bytes)", 2},
      {{"get", longName}, "vantle: get: bad name '" + longName + "': names are 1 to 31 bytes", 2},
      {{"--memory", "ls"}, "vantle: --store and --memory exclude each other", 2},
  };
  // Searches from the start after each replacement, so it ends only because the scratch path does
  // not itself contain "{dir}". The 5 is the length of that marker.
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
    // A failed operation prints a single line. Bad usage adds a second line pointing to the help
    // and leaves standard output empty. Standard output is not checked for status 1, as `cat notes
    // missing` names a good stream before the bad one.
    if (c.status == 1) {
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << where;
    } else {
      EXPECT_EQ(result.err.substr(result.err.find('\n') + 1).rfind("Try 'vantle", 0), 0u) << where;
      EXPECT_EQ(result.out, "") << where;
    }
  }
  // None of it changed the store.
  EXPECT_TRUE(Vantle({"cat", "notes"}).out == content);
  EXPECT_EQ(Vantle({"ls"}).out, "Vantle-vntl\nnotes\n");
}

TEST_F(CliTest, HelpForTheCommandAndEachSubcommand) {
  Result help = Bare({"--help"});
  EXPECT_EQ(help.status, 0);
  const char* commands[] = {"put", "get", "cat", "ls", "stat", "rm", "truncate", "push",
                            "pop", "verify", "help"};
  for (const char* command : commands) {
    // The line break and two spaces before the name, and the space after it, match the command's
    // own row in the list rather than a mention elsewhere in the text.
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      Result own = Bare(args);
      EXPECT_EQ(own.status, 0) << command;
      // rfind with position 0 can match only at the start, so this checks a prefix.
      EXPECT_EQ(own.out.rfind(std::string("Usage: vantle ") + command + " ", 0), 0u) << own.out;
    }
  }
}

TEST_F(CliTest, TheStoreIsFoundWhereTheSettingsSay) {
  struct Case {
    std::vector<EnvChange> env;
    std::string store;
  };
  // The cases fix the precedence: VANTLE_STORE wins over XDG_DATA_HOME, which wins over HOME. The
  // folders do not exist beforehand, so the command has to create them as well.
  const std::vector<Case> cases = {
      {{{"VANTLE_STORE", Path("env.db")}, {"XDG_DATA_HOME", Path("xdg")}}, Path("env.db")},
      {{{"XDG_DATA_HOME", Path("xdg")}, {"HOME", Path("home")}}, Path("xdg/vantle/store.db")},
      {{{"XDG_DATA_HOME", std::nullopt}, {"HOME", Path("home")}},
       Path("home/.local/share/vantle/store.db")},
  };
  for (const Case& c : cases) {
    // Calls RunCommand directly because Vantle would add --store and bypass the lookup under test.
    EXPECT_EQ(RunCommand(binary, {"put", "s"}, "x", c.env).status, 0) << c.store;
    EXPECT_TRUE(fs::exists(c.store)) << c.store;
    EXPECT_EQ(RunCommand(binary, {"cat", "s"}, "", c.env).out, "x") << c.store;
    fs::remove(c.store);
  }
  // An in-memory store leaves nothing behind.
  std::vector<EnvChange> home = {{"XDG_DATA_HOME", std::nullopt}, {"HOME", Path("memory")}};
  Result memory = RunCommand(binary, {"--memory", "put", "s"}, "x", home);
  EXPECT_EQ(memory.status, 0) << memory.err;
  // Not even the folder that a default store would live in may appear.
  EXPECT_FALSE(fs::exists(Path("memory")));
  // A second in-memory run starts empty, so the stream put by the first is not found.
  EXPECT_EQ(RunCommand(binary, {"--memory", "get", "s"}, "", home).status, 1);
}

// While a put writes, readers see the store as it was, and a second writer
// waits for it, or fails at once with --wait 0.
TEST_F(CliTest, ReadersGoOnAndASecondWriterWaits) {
  ASSERT_EQ(Vantle({"put", "s"}, "before").status, 0);
  Running writer = Start(binary, {"--store", store, "put", "big"});
  // Once it has read this much it holds the store.
  ASSERT_TRUE(Feed(writer, std::string(1 << 20, 'x')));
  // The listing lacks `big` because the unfinished put is not yet visible to others.
  Result reader = Vantle({"ls"});
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.out, "Vantle-vntl\ns\n");
  EXPECT_EQ(Vantle({"cat", "s"}).out, "before");
  Result refused = Vantle({"--wait", "0", "put", "s"}, "after");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "vantle: put s: store " + store + " is in use\n");
  Running waiting = Start(binary, {"--store", store, "--wait", "20", "push", "s"});
  // These five bytes fit in the pipe, so this returns whether or not the command has got as far as
  // waiting.
  ASSERT_TRUE(Feed(waiting, "+more"));
  close(waiting.input);
  // End of file lets the first writer finish and release the store, so it must come before either
  // Wait. The second writer could not proceed until then and would give up after its 20 seconds.
  close(writer.input);
  EXPECT_EQ(Wait(writer), 0);
  EXPECT_EQ(Wait(waiting), 0);
  EXPECT_EQ(Vantle({"ls"}).out, "Vantle-vntl\nbig\ns\n");
  // The push applies to the stream as it stands once the store is free, and the refused put has
  // left no trace.
  EXPECT_EQ(Vantle({"cat", "s"}).out, "before+more");
}

// A writer that must wait says so once on a terminal, then goes on.
TEST_F(CliTest, AWriterWaitingOnATerminalSaysSo) {
  ASSERT_EQ(Vantle({"put", "s"}, "before").status, 0);
  Running writer = Start(binary, {"--store", store, "put", "big"});
  ASSERT_TRUE(Feed(writer, std::string(1 << 20, 'x')));
  // The pushed bytes come from a file because standard input will be the terminal.
  WriteFile(Path("more"), "+more");
  int terminal = -1;
  std::vector<std::string> args = {"--store", store, "--wait", "20", "push", "s", Path("more")};
  std::vector<char*> argv = Argv(binary, args);
  // The child gets a new terminal as its standard input, output and error, and the parent reads
  // what appears there through `terminal`.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PrepareEnvironment({});
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  const std::string notice = "vantle: store " + store + " is in use; waiting up to 20 s";
  std::string screen;
  char buffer[4096];
  // Reads until the notice shows up and only then lets the first writer finish. Released sooner,
  // the store might be free before the second writer needed to wait, and no notice would come.
  for (ssize_t n; screen.find(notice) == std::string::npos &&
                  (n = read(terminal, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<size_t>(n));
  EXPECT_NE(screen.find(notice), std::string::npos) << screen;
  close(writer.input);
  EXPECT_EQ(Wait(writer), 0);
  // Linux reports an error rather than end of file once the child's side of the terminal is
  // closed, so anything not above 0 ends the loop. Draining before waitpid also keeps the child
  // from blocking on a full terminal buffer.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<size_t>(n));
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  // The first and last occurrence are at the same place only if there is a single one.
  EXPECT_EQ(screen.find(notice), screen.rfind(notice)) << "said more than once: " << screen;
  EXPECT_EQ(Vantle({"cat", "s"}).out, "before+more");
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
      {"a store cut short", real.substr(0, real.size() / 2),
       "is damaged: database disk image is malformed"},
  };
  for (const Case& c : cases) {
    WriteFile(store, c.bytes);
    // One reading and one writing command, since both must refuse the file and leave its bytes as
    // they were.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls"}, std::vector<std::string>{"put", "x"}}) {
      Result result = Vantle(args, "input");
      EXPECT_EQ(result.status, 1) << c.what;
      EXPECT_EQ(result.err, "vantle: store " + store + " " + c.message + "\n") << c.what;
      EXPECT_TRUE(ReadFile(store) == c.bytes) << c.what;
    }
  }
  // The cut store from the last case is still in place, and SQLite has to start from a new file to
  // create the table.
  fs::remove(store);
  // A valid SQLite database that belongs to some other program gets the same refusal as plain
  // text.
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
  // put replaces the stream and push adds to it, so both ways of changing it are interrupted. The
  // second round also runs on a store that has already been through a kill.
  for (const char* mode : {"put", "push"}) {
    Running writer = Start(binary, {"--store", store, mode, "s"});
    ASSERT_TRUE(Feed(writer, Text(Pattern(3u << 20, 6))));
    // The kill must come before the close: with end of file first, the command could finish
    // normally and commit.
    kill(writer.pid, SIGKILL);
    close(writer.input);
    // 137 shows that the signal ended the command, not an error of its own.
    EXPECT_EQ(Wait(writer), 128 + SIGKILL);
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
  // `bad` was put after `good` but is listed first, so the report goes by name and not by age.
  EXPECT_EQ(clean.out, "bad: ok\ngood: ok\nstore " + store + ": ok\n");

  // The first block of 'bad' loses its header, written with a checksum that
  // matches, so that the store serves it and the library finds it.
  const Bytes zeros(4104, 0);
  // The buffer must have the same length as the zeroblob below, 4104 bytes or one full record, or
  // the stored checksum would not match and the store itself would object first.
  const uLong sum = crc32(crc32(0L, Z_NULL, 0), zeros.data(), static_cast<uInt>(zeros.size()));
  Sql("UPDATE records SET data = zeroblob(4104), crc = " + std::to_string(sum) +
      " WHERE id = (SELECT min(r.id) FROM records r "
      "JOIN databases d ON d.id = r.db WHERE d.name = 'bad')");
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 1);
  // The count is exact, so a change in how many reports the library makes for one bad block shows
  // up here.
  EXPECT_NE(verify.out.find("bad: 7 reports\n"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(": invalid data block signature\n"), std::string::npos);
  // Damage in one stream does not keep verify from checking the others, though the exit code is
  // still 1.
  EXPECT_NE(verify.out.find("good: ok\n"), std::string::npos);
  EXPECT_EQ(verify.err, "vantle: verify bad: the stream is damaged (fileErrDamaged)\n");

  Result quiet = Vantle({"get", "bad"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "vantle: get bad: the stream is damaged (fileErrDamaged)\n");
  Result verbose = Vantle({"--verbose", "get", "bad"});
  EXPECT_EQ(verbose.status, 1);
  // --verbose adds the library's own reports, with their source file, to the one-line error seen
  // without it.
  EXPECT_NE(verbose.err.find("BlockCache.cpp:"), std::string::npos) << verbose.err;
  EXPECT_NE(verbose.err.find(": invalid data block signature\n"), std::string::npos);
}

TEST_F(CliTest, AProgressBarShowsOnATerminalOnly) {
  std::string content = Text(Pattern(4u << 20, 9));
  WriteFile(Path("in"), content);
  int terminal = -1;
  std::vector<std::string> args = {"--store", store, "put", "big", Path("in")};
  std::vector<char*> argv = Argv(binary, args);
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PrepareEnvironment({});
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  // Collects standard output and standard error together, as both go to the terminal. The loop
  // ends when the command has exited and the read fails.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_NE(screen.find("put big "), std::string::npos) << screen;
  // The input is 4 << 20 bytes, exactly 4 MiB.
  EXPECT_NE(screen.find("4.0 MiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("/s"), std::string::npos) << screen;

  // The same transfer with standard error not a terminal shows nothing.
  Result plain = Vantle({"get", "big", Path("out")});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(ReadFile(Path("out")) == content);
}

}  // namespace
}  // namespace vantle::test

#else

// Gives a build without the command one test that reports a skip and its reason, so the gap shows
// in the results.
TEST(Cli, NotBuilt) { GTEST_SKIP() << "built without the persistent store and the vantle command"; }

#endif
