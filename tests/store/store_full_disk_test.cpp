// The store on a file system that fills up, for real: a small tmpfs of the
// test's own. Whatever the command, when the space runs out it exits 1 with
// an error naming the store file, and every stream reads back as of its last
// completed save, with no half-made stream and a file that verifies. A file
// system mounted read-only is refused the same way.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "CommandTest.h"
#include "Programs.h"
#include "SmallFileSystem.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSystemBytes = 4 << 20;

std::string Text(size_t size, uint32_t seed) {
  Bytes bytes = Pattern(size, seed);
  return {bytes.begin(), bytes.end()};
}

class StoreFullDiskTest : public CommandTest {
 protected:
  StoreFullDiskTest() : CommandTest("full") {}
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    small = dir + "/small";
    fs::create_directory(small);
    disk = std::make_unique<SmallFileSystem>(small, kFileSystemBytes);
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << disk->why();
    store = small + "/store.db";
    big = dir + "/big.bin";
    WriteFile(big, Text(2 * kFileSystemBytes, 9));
  }
  void TearDown() override {
    disk.reset();
    CommandTest::TearDown();
  }
  ProgramResult Vantle(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& on = "") {
    std::vector<std::string> all = {binary, "--store", on.empty() ? store : on};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, dir, input);
  }
  // One line: "vantle: ", the store file, a full disk, and what to do.
  void ExpectFull(const ProgramResult& result, const std::string& file, const std::string& what) {
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_EQ(result.err.rfind("vantle: ", 0), 0u) << what << ": " << result.err;
    EXPECT_NE(result.err.find("store " + file + ": "), std::string::npos)
        << what << ": " << result.err;
    EXPECT_NE(result.err.find("the disk is full"), std::string::npos) << what << ": " << result.err;
    EXPECT_NE(result.err.find("; free some space"), std::string::npos) << what << ": " << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << what << ": " << result.err;
  }

  std::string small, big;
  std::unique_ptr<SmallFileSystem> disk;
};

TEST_F(StoreFullDiskTest, WhatDoesNotFitLeavesEveryStreamAsOfItsLastSave) {
  const std::string a = Text(300000, 1), b = Text(100000, 2);
  ASSERT_EQ(Vantle({"put", "a"}, a).status, 0);
  ASSERT_EQ(Vantle({"put", "b"}, b).status, 0);
  const std::string huge = ReadFile(big);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    bool fillFirst;  // no space left at all before the command starts
  };
  const std::vector<Case> cases = {
      {"a new stream from a file", {"put", "c", big}, "", false},
      {"a new stream from standard input", {"put", "c"}, huge, false},
      {"a replacing stream", {"put", "a", big}, "", false},
      {"an append from a file", {"push", "a", big}, "", false},
      {"an append from standard input", {"push", "b"}, huge, false},
      {"an extension with zeros", {"truncate", "b", "8000000"}, "", false},
      {"a small change with no space left", {"put", "c"}, "x", true},
      {"an append with no space left", {"push", "a"}, "x", true},
      {"a destructive read with no space left", {"pop", "a", "5000"}, "", true},
  };
  for (const Case& c : cases) {
    std::string filler = c.fillFirst ? FillUp(small) : "";
    ProgramResult result = Vantle(c.args, c.input);
    ExpectFull(result, store, c.what);
    EXPECT_EQ(result.out, "") << c.what;
    if (!filler.empty()) fs::remove(filler);

    EXPECT_EQ(Vantle({"ls"}).out, "a\nb\n") << c.what;
    EXPECT_TRUE(Vantle({"get", "a"}).out == a) << c.what;
    EXPECT_TRUE(Vantle({"get", "b"}).out == b) << c.what;
    ProgramResult verify = Vantle({"verify"});
    EXPECT_EQ(verify.status, 0) << c.what << ": " << verify.out << verify.err;
  }
  // The space comes back with the file system's: the same change now fits.
  ASSERT_EQ(Vantle({"push", "a"}, "more").status, 0);
  EXPECT_TRUE(Vantle({"get", "a"}).out == a + "more");

  // With no space left at all, a stream is still listed, read and removed
  // (the store's reserve holds what a removal writes), and its space comes
  // back.
  std::string filler = FillUp(small);
  ProgramResult listing = Vantle({"ls"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out, "a\nb\n");
  EXPECT_TRUE(Vantle({"get", "b"}).out == b);
  ProgramResult removed = Vantle({"rm", "b"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  fs::remove(filler);
  EXPECT_EQ(Vantle({"ls"}).out, "a\n");
  ProgramResult verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// Whatever space is left, in steps from none to enough, a change completes
// whole or fails naming the store, and the other stream stays as it was.
TEST_F(StoreFullDiskTest, AChangeCompletesWholeOrNotAtAll) {
  const std::string a = Text(200000, 1), c = Text(300000, 3);
  ASSERT_EQ(Vantle({"put", "a"}, a).status, 0);
  const size_t kStep = 32 << 10;
  int failures = 0;
  bool completed = false;
  for (size_t spare = 0; !completed && spare < kFileSystemBytes; spare += kStep) {
    std::string filler = FillUp(small, spare);
    ProgramResult put = Vantle({"put", "c"}, c);
    fs::remove(filler);
    std::string where = std::to_string(spare) + " bytes spare";
    if (put.status == 0) {
      completed = true;
      EXPECT_TRUE(Vantle({"get", "c"}).out == c) << where;
    } else {
      ++failures;
      ExpectFull(put, store, where);
      EXPECT_EQ(Vantle({"ls"}).out, "a\n") << where;
    }
    EXPECT_TRUE(Vantle({"get", "a"}).out == a) << where;
    EXPECT_EQ(Vantle({"verify"}).status, 0) << where;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 4);
}

// No store is made on a full file system; the empty file it leaves is a new
// store for the next command that has the space.
TEST_F(StoreFullDiskTest, ANewStoreOnAFullFileSystemIsRefused) {
  const std::string fresh = small + "/new.db";
  std::string filler = FillUp(small);
  ExpectFull(Vantle({"put", "n"}, "hello", fresh), fresh, "a new store");
  EXPECT_EQ(fs::exists(fresh) ? fs::file_size(fresh) : 0, 0u);
  fs::remove(filler);
  ASSERT_EQ(Vantle({"put", "n"}, "hello", fresh).status, 0);
  EXPECT_EQ(Vantle({"get", "n"}, "", fresh).out, "hello");
}

// A file system mounted read-only: every command is refused naming the
// store, the reading ones too (SQLite needs its -shm file to read).
TEST_F(StoreFullDiskTest, AStoreOnAReadOnlyFileSystemIsRefused) {
  ASSERT_EQ(Vantle({"put", "a"}, "kept").status, 0);
  const std::string original = ReadFile(store);
  ASSERT_TRUE(disk->remount(true)) << "cannot mount it read-only again";
  const std::string refused = "vantle: cannot open store " + store +
                              ": cannot write in its folder " + small +
                              ": Read-only file system\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls"}, {"get", "a"}, {"put", "a"}, {"rm", "a"}}) {
    ProgramResult result = Vantle(args, "changed");
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(result.err, refused) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
  }
  ASSERT_TRUE(disk->remount(false));
  EXPECT_TRUE(ReadFile(store) == original);
  EXPECT_EQ(Vantle({"get", "a"}).out, "kept");
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreFullDisk, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
