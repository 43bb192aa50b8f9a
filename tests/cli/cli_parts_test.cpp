// The vantle command's parts, linked in: its option table and what is made
// from it, the size parser, the words of failures, names, and the paths and
// temporary files of outputs. End to end the command is tested in cli_test.
#include <gtest/gtest.h>

#if VANTLE_CLI_PARTS

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Docs.h"
#include "Errors.h"
#include "Files.h"
#include "Names.h"
#include "Vantle.h"
#include "VantleLayout.h"

namespace vantle::cli {
namespace {

namespace fs = std::filesystem;

// Calls the command's building blocks directly in the test process and compares their results and
// error messages with fixed expectations, mostly from tables of cases. Parse hands over words as
// main would receive them, and UsageMessage turns a thrown UsageError into a string, so that good
// and bad input are checked alike. LineWith and HasWord pick apart generated text, to hold the
// help, the manual page and the completion against the one option table. Tests that need files get
// a folder of their own from FolderTest. Showing error codes is a setting that outlives a call, so
// the test that turns it on turns it off again.
Invocation Parse(std::vector<std::string> words) {
  // The name goes in before any pointer is taken: argv points into these strings, and a later
  // insert would move them.
  words.insert(words.begin(), "vantle");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // Like main's argv, the array ends in a null pointer that the count passed on leaves out.
  argv.push_back(nullptr);
  return parseInvocation(static_cast<int>(words.size()), argv.data());
}

// The message of the UsageError `work` throws, or "" when it throws none.
template <class Work>
std::string UsageMessage(Work work) {
  // Only a UsageError is turned into text; any other exception passes through and fails the test
  // that called.
  try {
    work();
  } catch (const UsageError& error) {
    return error.what();
  }
  return "";
}

struct SizeCase {
  const char* text;
  uint64_t bytes = 0;             // when good
  const char* error = nullptr;    // "" a bad form, else the message's start; null when good
};

TEST(SizeParser, ReadsBytesAndUnitsOfPowersOf1024) {
  const SizeRule stream = {"SIZE", 0, uint64_t{kMaxStreamBytes}, "a stream can be", false};
  const std::string forms = "(a number of bytes, or with K, M, G or T: 64M)";
  const std::string limit = "a stream can be (268431360 bytes)";
  // The last two overflow in different ways. 99999999999999999999 is past 64 bits in its digits
  // alone. 17179869184T is 2^34 times 2^40, or 2^74, which would wrap to 0 in 64 bits and pass as
  // a tiny size if the range were checked only after multiplying.
  const std::vector<SizeCase> cases = {
      {.text = "0", .bytes = 0},
      {.text = "4096", .bytes = 4096},
      {.text = "007", .bytes = 7},
      {.text = "4K", .bytes = 4096},
      {.text = "4KiB", .bytes = 4096},
      {.text = "3M", .bytes = 3u << 20},
      {.text = "255MiB", .bytes = 255u << 20},
      {.text = "268431360", .bytes = 268431360},
      {.text = "0G", .bytes = 0},
      {.text = "", .error = ""},
      {.text = "K", .error = ""},
      {.text = "1.5M", .error = ""},
      {.text = "4k", .error = ""},
      {.text = "4KB", .error = ""},
      {.text = "4 K", .error = ""},
      {.text = " 4", .error = ""},
      {.text = "-1", .error = ""},
      {.text = "+1", .error = ""},
      {.text = "0x10", .error = ""},
      {.text = "4Ki", .error = ""},
      {.text = "268431361", .error = "size 268431361 is larger than "},
      {.text = "1G", .error = "size 1G is larger than "},
      {.text = "99999999999999999999", .error = "size 99999999999999999999 is larger than "},
      {.text = "17179869184T", .error = "size 17179869184T is larger than "},
  };
  for (const SizeCase& c : cases) {
    std::string message = UsageMessage([&] {
      // When the parser throws, the comparison is never reached, so failing cases can leave
      // `bytes` at 0.
      EXPECT_EQ(parseByteSize(c.text, stream, "truncate"), c.bytes) << c.text;
    });
    // Null has to be ruled out first, since the next branch builds a std::string from `error`,
    // which null does not allow.
    if (c.error == nullptr) {
      EXPECT_EQ(message, "") << c.text;
    } else if (std::string(c.error).empty()) {
      EXPECT_EQ(message, "bad size '" + std::string(c.text) + "' " + forms) << c.text;
    } else {
      // `error` ends in "larger than " and `limit` carries on from there, so the whole message is
      // compared, not just its start.
      EXPECT_EQ(message, c.error + limit) << c.text;
    }
  }
}

TEST(SizeParser, EachUseHasItsRange) {
  // pop takes any count; more than a stream holds is all of it.
  EXPECT_EQ(parseCount("99999999999999999999", "pop"), kMaxStreamBytes);
  // 1G is 1073741824 bytes, above the 268431360 a stream can hold. A count is lowered to that
  // limit, where truncate's size would be refused.
  EXPECT_EQ(parseCount("1G", "pop"), kMaxStreamBytes);
  EXPECT_EQ(parseCount("2K", "pop"), 2048);
  EXPECT_EQ(parseSize("255M", "truncate"), 255 << 20);
  // A capacity is above 0 and may be far larger than a stream.
  EXPECT_EQ(parseCapacity("64M", "capacity", "mount"), uint64_t{64} << 20);
  // The operand is widened before the shift: 2 << 40 does not fit an int.
  EXPECT_EQ(parseCapacity("2T", "--capacity"), uint64_t{2} << 40);
  EXPECT_EQ(UsageMessage([] { parseCapacity("0", "--capacity"); }),
            "--capacity needs a size above 0, not '0'");
  // Units are case-sensitive, so a lower-case m is a bad form and not 64M.
  EXPECT_EQ(UsageMessage([] { parseCapacity("64m", "capacity", "mount"); }),
            "bad size '64m' (a number of bytes, or with K, M, G or T: 64M)");
  try {
    parseCapacity("x", "capacity", "mount");
  } catch (const UsageError& error) {
    // The third argument comes back as the error's command, separate from the message text.
    EXPECT_EQ(error.command(), "mount");
  }
}

// The first line of `text` holding `part`.
std::string LineWith(const std::string& text, const std::string& part) {
  // A missing `part` gives an empty line, in which HasWord then finds nothing.
  size_t at = text.find(part);
  if (at == std::string::npos) return "";
  // On the first line rfind finds no newline and returns npos, and adding 1 wraps that to 0, the
  // start of the text.
  size_t start = text.rfind('\n', at) + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// Whether `word` stands in the line as a word of a shell list or pattern.
bool HasWord(std::string line, const std::string& word) {
  // Quotes, bars and parentheses become spaces and the line is padded at both ends, so only whole
  // words match: "--a|--b) x" is searched as " --a --b  x ", which holds --b but not --bc.
  for (char& c : line)
    if (c == '\'' || c == '|' || c == ')' || c == '(') c = ' ';
  return (" " + line + " ").find(" " + word + " ") != std::string::npos;
}

// Every global option is one row, and the parser, the help, the manual page
// and the completion all have it.
TEST(GlobalOptions, OneTableForTheParserTheHelpThePageAndTheCompletion) {
  const std::string help = mainHelp();
  const std::string page = manPage("0");
  const std::string completion = bashCompletion();
  auto roff = [](std::string text) {
    // Each hyphen gets a backslash, so --wait becomes \-\-wait. The step of 2 passes both the new
    // backslash and its hyphen; a smaller one would find the same hyphen again without end.
    for (size_t at = 0; (at = text.find('-', at)) != std::string::npos; at += 2) text.insert(at, "\\");
    return text;
  };
  for (const GlobalOptionSpec& option : globalOptionSpecs()) {
    std::string name = option.name;
    std::string head = option.shortName != nullptr ? std::string(option.shortName) + ", " + name : name;
    if (option.takesValue) head += std::string(" ") + option.valueName;
    // The newline and indent before and the space after tie the match to the start of a row, so a
    // mention in running text or a longer option does not count.
    EXPECT_NE(help.find("\n  " + head + " "), std::string::npos) << name << "\n" << help;
    EXPECT_NE(page.find(".TP\n\\fB" + roff(option.shortName != nullptr
                                                 ? std::string(option.shortName) + ", " + name
                                                 : name)),
              std::string::npos)
        << name;
    // In the completion's list of global options, and its value skipped.
    EXPECT_TRUE(HasWord(LineWith(completion, "compgen -W '"), name)) << name;
    // Checked in both directions: a flag listed here would make the completion swallow the word
    // after it, and a value option left out would have its value taken for the command.
    EXPECT_EQ(HasWord(LineWith(completion, ") skip=1; continue ;;"), name), option.takesValue)
        << name;
    if (option.takesValue) {
      EXPECT_EQ(UsageMessage([&] { Parse({name}); }), name + " needs a value") << name;
    } else {
      EXPECT_EQ(UsageMessage([&] { Parse({name + "=1"}); }), name + " takes no value") << name;
    }
    std::string usage = help.substr(help.find("Usage: "), help.find("\nCommands:"));
    // In the usage line an option either opens a bracket or stands last in a group of
    // alternatives, after a bar.
    bool onUsageLine = usage.find(" [" + name) != std::string::npos ||
                       usage.find("| " + name + "]") != std::string::npos;
    EXPECT_EQ(onUsageLine, option.inSynopsis) << name << "\n" << usage;
  }
}

TEST(GlobalOptions, StandBeforeOrAfterTheCommand) {
  // Values are given both as the next word and after an equals sign, on both sides of the command.
  // What is not a global option stays in `args` in its order.
  Invocation invocation =
      Parse({"--wait", "2.5", "ls", "-l", "--capacity=64K", "--creator", "abcd", "-v", "--help"});
  EXPECT_EQ(invocation.command, "ls");
  EXPECT_EQ(invocation.global.wait, 2.5);
  EXPECT_EQ(invocation.global.capacity, uint64_t{64} << 10);
  EXPECT_EQ(invocation.global.creator, VANTLE_FOURCC('a', 'b', 'c', 'd'));
  EXPECT_TRUE(invocation.global.verbose);
  // After the command, --help is the command's own.
  EXPECT_FALSE(invocation.global.help);
  EXPECT_EQ(invocation.args, (std::vector<std::string>{"-l", "--help"}));
  EXPECT_TRUE(Parse({"--help"}).global.help);
  EXPECT_EQ(UsageMessage([] { Parse({"--memory", "--store", "s", "ls"}); }),
            "--store and --memory exclude each other");
  EXPECT_EQ(UsageMessage([] { Parse({"--frob", "ls"}); }), "unknown option --frob");
  // After the command an unknown option is no error at this stage; it is handed on in `args`,
  // while before the command it is refused at once.
  EXPECT_EQ(Parse({"ls", "--frob"}).args, std::vector<std::string>{"--frob"});
  EXPECT_EQ(UsageMessage([] { Parse({"--capacity", "12k", "ls"}); }),
            "bad size '12k' for --capacity (a number of bytes, or with K, M, G or T: 64M)");
}

TEST(ErrorWords, EveryCodeInWordsWithItsCodeOnlyWhenShown) {
  const uint32_t codes[] = {fileErrNoMemory,      fileErrBadArgument,   fileErrDamaged,
                            fileErrNoSuchFile,    fileErrKindMismatch,  fileErrCannotReplace,
                            fileErrCannotCreate,  fileErrCannotOpen,    fileErrBusy,
                            fileErrWriteProtected, fileErrBadDescriptor, fileErrCannotClose,
                            fileErrBeyondBounds,  fileErrNotPermitted,  fileErrIOFailure,
                            fileErrEndOfFile,     fileErrNotAStream};
  for (uint32_t code : codes) {
    const char* name = errorName(code);
    // Stops the test here, since the strings below are built from `name`.
    ASSERT_NE(name, nullptr) << code;
    showErrorCodes(false);
    std::string words = describeError(code);
    EXPECT_EQ(words.find(name), std::string::npos) << words;
    EXPECT_EQ(words.find("fileErr"), std::string::npos) << words;
    showErrorCodes(true);
    std::string shown = describeError(code);
    // With codes shown, the text must end in the code's name and a closing parenthesis, so its
    // last name-length-plus-one characters are compared.
    EXPECT_EQ(shown.compare(shown.size() - std::string(name).size() - 1, std::string::npos,
                            std::string(name) + ")"),
              0)
        << shown;
    // A hint in parentheses shares them with the code, so the two texts part ways inside them.
    // Only the words before " (" must agree, or all of them when there is no hint.
    EXPECT_EQ(shown.rfind(words.substr(0, words.find(" (")), 0), 0u) << shown;
  }
  // The setting would otherwise carry over to the messages below, which are expected without
  // codes.
  showErrorCodes(false);
  // A code the library is not known to give keeps its number.
  EXPECT_EQ(describeError(0x12345678), "the library failed with code 0x12345678");
  EXPECT_EQ(describeStreamError(fileErrNoSuchFile, "a b"),
            "there is no stream named 'a b' (vantle ls lists them)");
  // The third argument takes the place of the hint in parentheses.
  EXPECT_EQ(describeStreamError(fileErrNotAStream, "recdb", "--force replaces it"),
            "'recdb' is a database of another kind, not a stream (--force replaces it)");
}

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string replaced;
  std::string hex;
};

TEST(Names, InvalidUtf8IsReplacedByteByByte) {
  const std::vector<Utf8Case> cases = {
      {.bytes = "plain", .valid = true, .replaced = "plain", .hex = "706c61696e"},
      {.bytes = "caf\xc3\xa9", .valid = true, .replaced = "caf\xc3\xa9", .hex = "636166c3a9"},
      {.bytes = "\xff", .valid = false, .replaced = "\xef\xbf\xbd", .hex = "ff"},
      {.bytes = "a\xc3", .valid = false, .replaced = "a\xef\xbf\xbd", .hex = "61c3"},
      // An overlong form and an encoded surrogate are not UTF-8 either.
      {.bytes = "\xc0\xaf", .valid = false, .replaced = "\xef\xbf\xbd\xef\xbf\xbd", .hex = "c0af"},
      {.bytes = "\xed\xa0\x80",
       .valid = false,
       .replaced = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       .hex = "eda080"},
  };
  for (const Utf8Case& c : cases) {
    EXPECT_EQ(isUtf8(c.bytes), c.valid) << c.hex;
    // One U+FFFD stands for each bad byte, not for each bad sequence: c0 af gives two and ed a0 80
    // gives three.
    EXPECT_EQ(replaceInvalidUtf8(c.bytes), c.replaced) << c.hex;
    EXPECT_TRUE(isUtf8(replaceInvalidUtf8(c.bytes))) << c.hex;
    EXPECT_EQ(hexBytes(c.bytes), c.hex);
  }
  // Even a plain name is quoted in a sentence; one that holds a single quote gets double quotes
  // instead.
  EXPECT_EQ(nameInWords("notes"), "'notes'");
  EXPECT_EQ(nameInWords("a b"), "'a b'");
  EXPECT_EQ(nameInWords("it's"), "\"it's\"");
}

TEST(TemporaryNames, OnlyTheOutputsOwnPattern) {
  // A match needs a leading dot, a name that is not empty and may hold dots itself, ".vantle-",
  // and then exactly six letters or digits.
  const std::pair<const char*, bool> cases[] = {
      {".keep.vantle-AbC123", true}, {".a.b.vantle-000000", true}, {".x.vantle-zzzzzz", true},
      {"keep.vantle-AbC123", false}, {".vantle-AbC123", false},     {".keep.vantle-AbC12", false},
      {".keep.vantle-AbC1234", false}, {".keep.vantle-AbC12!", false}, {".keep.vantl-AbC123", false},
      {".keep.vantle-AbC 23", false},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(isTemporaryName(name), temporary) << name;
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vantle-parts-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The temporary folder may itself be reached through a link; resolved paths can equal those
    // built from `dir` only if `dir` is resolved too.
    dir = fs::canonical(pattern).string();
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  // The stream is a temporary, so the file is written and closed by the time this returns.
  void Touch(const std::string& name) { std::ofstream(P(name)) << "x"; }
  std::string dir;
};

// Where a path leads, a link that leads nowhere included.
TEST_F(FolderTest, PathsResolveThroughEveryLink) {
  fs::create_directory(P("real"));
  Touch("real/file");
  fs::create_directory_symlink(P("real"), P("folder-link"));
  // A relative target counts from the folder the link is in, not from the working directory.
  fs::create_symlink("real/file", P("relative"));
  fs::create_symlink(P("real/absent"), P("dangling"));
  fs::create_symlink("dangling", P("chain"));
  // Reached below as folder-link/up, so its ".." must be taken from real, the folder that holds
  // the link.
  fs::create_symlink("../real/absent2", P("real/up"));
  fs::create_symlink("loop-b", P("loop-a"));
  fs::create_symlink("loop-a", P("loop-b"));
  const std::pair<std::string, std::string> cases[] = {
      {P("real/file"), P("real/file")},
      {P("real/./file"), P("real/file")},
      {P("relative"), P("real/file")},
      {P("folder-link/file"), P("real/file")},
      {P("folder-link/new"), P("real/new")},
      {P("dangling"), P("real/absent")},
      {P("chain"), P("real/absent")},
      {P("folder-link/up"), dir + "/real/../real/absent2"},
      {P("nowhere/file"), P("nowhere/file")},
  };
  // Both sides are normalised as text only, because some of these paths do not exist. It turns
  // real/../real/absent2 into real/absent2.
  for (const auto& [path, leadsTo] : cases)
    EXPECT_EQ(fs::path(resolvePath(path)).lexically_normal(), fs::path(leadsTo).lexically_normal())
        << path;
  // A loop ends; where it stops does not matter, only that it is no file.
  EXPECT_FALSE(resolvePath(P("loop-a")).empty());
}

TEST_F(FolderTest, LeftoversGoUnlessTheirWriterHoldsThem) {
  Touch(".a.vantle-AAAAAA");
  Touch(".b.vantle-BBBBBB");
  Touch(".c.vantle-CCCCCC");
  Touch("plain");
  // A write lock needs a descriptor open for writing.
  int held = open(P(".b.vantle-BBBBBB").c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  // Zeroed start and length make the lock cover the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An open file description lock conflicts even within one process. An ordinary record lock would
  // not stop removeLeftovers, which runs in this same process.
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
  // A leftover only reading opens is still found (write-only mode of a
  // replaced file, as root may leave it).
  ASSERT_EQ(chmod(P(".c.vantle-CCCCCC").c_str(), 0200), 0);
  EXPECT_EQ(removeLeftovers(dir), 2u);
  EXPECT_FALSE(fs::exists(P(".a.vantle-AAAAAA")));
  EXPECT_TRUE(fs::exists(P(".b.vantle-BBBBBB")));
  EXPECT_FALSE(fs::exists(P(".c.vantle-CCCCCC")));
  EXPECT_TRUE(fs::exists(P("plain")));
  // Closing the only descriptor drops the lock, so the same file now counts as a leftover.
  close(held);
  EXPECT_EQ(removeLeftovers(dir), 1u);
  // A folder that is not there counts as nothing removed, not as an error.
  EXPECT_EQ(removeLeftovers(P("no-such-folder")), 0u);
}

TEST_F(FolderTest, TheStoresFilesAreThoseBesideItAndBesideWhatItLeadsTo) {
  Touch("store.db");
  fs::create_symlink("store.db", P("alias.db"));
  std::vector<std::string> files = storeFiles(P("alias.db"));
  for (const char* base : {"alias.db", "store.db"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), P(base)), files.end()) << base;
    for (const StoreCompanion& companion : kStoreCompanions)
      EXPECT_NE(std::find(files.begin(), files.end(), P(base) + companion.suffix), files.end())
          << base << companion.suffix;
  }
  // Named directly, the store is listed once with its companions; the path and what it leads to
  // are not counted twice.
  EXPECT_EQ(storeFiles(P("store.db")).size(), std::size(kStoreCompanions) + 1);
  // No lock file exists here, so the match has to come from where the link leads, not from
  // comparing two existing files.
  fs::create_symlink(P("store.db-lock"), P("to-lock"));
  try {
    refuseStoreFile("get notes", P("to-lock"), -1, files);
    // Without this, a call that throws nothing would let the test pass.
    ADD_FAILURE() << "a link to the lock file passed";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "get notes: " + P("to-lock") +
                                               " and the store's companion " + P("store.db-lock") +
                                               " are the same file");
  }
  EXPECT_NO_THROW(refuseStoreFile("get notes", P("other"), -1, files));
}

}  // namespace
}  // namespace vantle::cli

#else

// Keeps one test in builds without these parts, so that the run reports a skip and its reason.
TEST(CliParts, NotBuilt) { GTEST_SKIP() << "built without the vantle command"; }

#endif
