// A store file the user may not read or write, and a folder the user may not
// write in: every command is refused with the file named and exit 1, and the
// file stays as it was. As root (who may read and write anything) the
// commands run as user nobody, from a copy of the command and the module
// that this user can reach.
//
// A store file the user may read but not write is refused to reading
// commands too: SQLite reads a file in the WAL journal only with its -wal
// and -shm files beside it, and those that a reader makes stay behind with
// the reader's owner and modes, where they later keep the owner from writing.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandTest.h"
#include "Programs.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kNobody = 65534;

class StoreRefusalTest : public CommandTest {
 protected:
  StoreRefusalTest() : CommandTest("refusal") {}
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* built = std::getenv("VANTLE_MODULE");
    module = built != nullptr ? std::string(built) : build + "/lib/libVantle.so";
    home = dir + "/home";
    fs::create_directory(home);
    store = home + "/store.db";
    asNobody = geteuid() == 0;
    if (asNobody) {
      for (fs::path up = fs::path(dir).parent_path(); up != up.root_path(); up = up.parent_path()) {
        struct stat info {};
        if (stat(up.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
          GTEST_SKIP() << "user " << kNobody << " cannot reach the temporary folder " << up;
      }
      fs::create_directories(dir + "/kit/bin");
      fs::create_directories(dir + "/kit/lib");
      fs::copy_file(binary, dir + "/kit/bin/vantle");
      fs::copy_file(module, dir + "/kit/lib/libVantle.so");
      // The host's libraries, which the command finds beside the module.
      for (const std::string& library : HostLibraries())
        fs::copy_file(build + "/lib/" + library, dir + "/kit/lib/" + library);
      binary = dir + "/kit/bin/vantle";
      module = dir + "/kit/lib/libVantle.so";
      ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
      ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    }
  }
  void TearDown() override {
    if (dir.empty()) return;
    for (const std::string& folder : {home, dir + "/locked"}) chmod(folder.c_str(), 0700);
    CommandTest::TearDown();
  }
  ProgramResult Vantle(const std::vector<std::string>& args, const std::string& input = "",
                       const std::string& on = "") {
    std::vector<std::string> all = {binary, "--module", module, "--store",
                                    on.empty() ? store : on};
    all.insert(all.end(), args.begin(), args.end());
    if (asNobody) return RunProgramAs(kNobody, kNobody, all, dir, input);
    return RunProgram(all, dir, input);
  }
  std::vector<std::string> FilesInHome() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string module, home;
  bool asNobody = false;
};

TEST_F(StoreRefusalTest, AFileOrFolderWithoutPermissionIsRefusedAndLeftAsItWas) {
  ASSERT_EQ(Vantle({"put", "s"}, "before").status, 0);
  // The store and the files beside it that are its own.
  const std::vector<std::string> files = {"store.db", "store.db-data", "store.db-lock",
                                          "store.db-shm", "store.db-wal"};
  ASSERT_EQ(FilesInHome(), files);
  const std::string original = ReadFile(store);
  const std::string fresh = home + "/new.db";
  const std::string deniedFile = "cannot open store " + store + ": Permission denied";
  auto deniedFolder = [&](const std::string& file) {
    return "cannot open store " + file + ": cannot write in its folder " + home +
           ": Permission denied";
  };

  struct Case {
    const char* what;
    mode_t file;
    mode_t folder;
    std::vector<std::string> args;
    std::string input;
    std::string error;  // after "vantle: "
    std::string on;     // the store, when not the one that holds 's'
  };
  const std::vector<Case> cases = {
      {"no read permission: ls", 0200, 0700, {"ls"}, "", deniedFile, ""},
      {"no read permission: get", 0200, 0700, {"get", "s"}, "", deniedFile, ""},
      {"no read permission: put", 0200, 0700, {"put", "s"}, "after", deniedFile, ""},
      {"no permission at all: stat", 0000, 0700, {"stat", "s"}, "", deniedFile, ""},
      {"no write permission: put", 0400, 0700, {"put", "s"}, "after", deniedFile, ""},
      {"no write permission: push", 0400, 0700, {"push", "s"}, "after", deniedFile, ""},
      {"no write permission: pop", 0400, 0700, {"pop", "s"}, "", deniedFile, ""},
      {"no write permission: rm", 0400, 0700, {"rm", "s"}, "", deniedFile, ""},
      {"no write permission: truncate", 0400, 0700, {"truncate", "s", "0"}, "", deniedFile, ""},
      {"no write permission: ls", 0400, 0700, {"ls", "-l"}, "", deniedFile, ""},
      {"no write permission: get", 0400, 0700, {"get", "s"}, "", deniedFile, ""},
      {"no write permission: verify", 0400, 0700, {"verify"}, "", deniedFile, ""},
      {"a folder without write permission: put", 0600, 0500, {"put", "s"}, "after",
       deniedFolder(store), ""},
      {"a folder without write permission: get", 0600, 0500, {"get", "s"}, "",
       deniedFolder(store), ""},
      {"a new store in a folder without write permission", 0600, 0500, {"put", "n"}, "new",
       deniedFolder(fresh), fresh},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(store.c_str(), c.file), 0);
    ASSERT_EQ(chmod(home.c_str(), c.folder), 0);
    ProgramResult result = Vantle(c.args, c.input, c.on);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.err, "vantle: " + c.error + "\n") << c.what;
    EXPECT_EQ(result.out, "") << c.what;
    ASSERT_EQ(chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
    EXPECT_TRUE(ReadFile(store) == original) << c.what << ": the store file changed";
    EXPECT_EQ(FilesInHome(), files) << c.what;
    EXPECT_EQ(Vantle({"get", "s"}).out, "before") << c.what;
  }
  // A link to a store in a folder without write permission: SQLite's files go
  // beside the store, so that folder is named.
  const std::string locked = dir + "/locked";
  fs::create_directory(locked);
  if (asNobody) {
    ASSERT_EQ(chown(locked.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(Vantle({"put", "t"}, "linked", locked + "/store.db").status, 0);
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  const std::string link = home + "/link.db";
  fs::create_symlink(locked + "/store.db", link);
  ProgramResult linked = Vantle({"get", "t"}, "", link);
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, "vantle: cannot open store " + link + ": cannot write in its folder " +
                            locked + ": Permission denied\n");
  ASSERT_EQ(chmod(locked.c_str(), 0700), 0);
  EXPECT_EQ(Vantle({"get", "t"}, "", link).out, "linked");
  fs::remove(link);

  // With the permissions back, the same user changes it.
  ASSERT_EQ(Vantle({"push", "s"}, "after").status, 0);
  EXPECT_EQ(Vantle({"get", "s"}).out, "beforeafter");
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreRefusal, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
