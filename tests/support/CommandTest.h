// A test of the vantle command this build made: the binary, found through
// VANTLE_BUILD_DIR (the test skips, saying why, where there is none), and a
// new folder of the test's own holding the store's path, removed afterwards.
#ifndef VANTLE_TEST_COMMAND_TEST_H
#define VANTLE_TEST_COMMAND_TEST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vantle::test {

class CommandTest : public ::testing::Test {
 protected:
  // `what` names the folder, so that one left by a crash says whose it was.
  explicit CommandTest(std::string what) : what_(std::move(what)) {}

  // A fixture with more to set up calls this first and stops when
  // IsSkipped() says so.
  void SetUp() override {
    const char* made = std::getenv("VANTLE_BUILD_DIR");
    build = made != nullptr ? made : "";
    binary = build + "/bin/vantle";
    if (made == nullptr || !std::filesystem::exists(binary))
      GTEST_SKIP() << "no vantle command in this build";
    std::string pattern = ::testing::TempDir() + "vantle-" + what_ + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) FAIL() << "cannot make a folder in " << pattern;
    dir = pattern;
    store = dir + "/store.db";
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string build, binary, dir, store;

 private:
  std::string what_;
};

}  // namespace vantle::test

#endif
