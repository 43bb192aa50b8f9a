// Where the module is found: each place of the finder in its order, the
// variable that overrides them, the places named once each in the error, and
// the finder of this very process (the running program, the file of a loaded
// object).
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Loader.h"
#include "ModuleFinder.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;
using host::ModuleNotFound;
using host::ModuleSearch;

// The places of a failed search, or nothing when a module was found.
std::optional<std::vector<std::string>> PlacesOfFailure(const ModuleSearch& search,
                                                        std::string* message = nullptr) {
  try {
    host::findModule(search);
  } catch (const ModuleNotFound& error) {
    if (message != nullptr) *message = error.what();
    return error.places();
  }
  return std::nullopt;
}

// A made-up installation: a program in bin/, the library folder two ways
// (the build's lib/ and a configured one), and an extension in a folder of
// its own.
class Finder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vantle-finder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    root = fs::path(pattern);
    for (const char* folder : {"bin", "lib/multiarch", "ext"}) fs::create_directories(root / folder);
    search.program = root / "bin" / "program";
    search.binToLib = "../lib/multiarch";
    search.anchor = root / "ext" / "libextension.so";
    beside = (root / "lib" / host::kModuleFileName).string();
    installed = (root / "lib" / "multiarch" / host::kModuleFileName).string();
    anchored = (root / "ext" / host::kModuleFileName).string();
  }
  void TearDown() override { fs::remove_all(root); }

  static void Make(const std::string& file) { std::ofstream(file) << "module"; }

  fs::path root;
  ModuleSearch search;
  std::string beside, installed, anchored;
};

TEST_F(Finder, EachPlaceInTurn) {
  const std::vector<std::string> order = {beside, installed, anchored};
  EXPECT_EQ(host::modulePlaces(search), order);
  for (const std::string& place : order) Make(place);
  // Each found while it is there, the ones before it gone.
  for (const std::string& place : order) {
    SCOPED_TRACE(place);
    EXPECT_EQ(host::findModule(search), place);
    fs::remove(place);
  }
  std::string message;
  EXPECT_EQ(PlacesOfFailure(search, &message), order);
  EXPECT_EQ(message, "cannot find the module libVantle.so (looked in " + beside + ", " + installed +
                         ", " + anchored + ")");
}

TEST_F(Finder, TheVariableIsTheOnlyPlaceWhenSet) {
  for (const std::string& place : {beside, installed, anchored}) Make(place);
  const std::string chosen = (root / "chosen.so").string();
  search.variable = chosen;
  // Missing, it is not replaced by a module found elsewhere.
  EXPECT_EQ(PlacesOfFailure(search), std::vector<std::string>{chosen});
  Make(chosen);
  EXPECT_EQ(host::findModule(search), chosen);
}

TEST_F(Finder, APlaceReachedTwoWaysIsLookedInOnce) {
  struct Case {
    const char* what;
    fs::path binToLib;
    fs::path anchor;
    size_t places;
  } cases[] = {
      {.what = "all apart", .binToLib = "../lib/multiarch", .anchor = "ext/x.so", .places = 3},
      {.what = "installed as built", .binToLib = "../lib", .anchor = "ext/x.so", .places = 2},
      {.what = "anchor in lib", .binToLib = "../lib/multiarch", .anchor = "bin/../lib/x.so", .places = 2},
      {.what = "one folder", .binToLib = "./../lib/", .anchor = "lib//x.so", .places = 1},
      {.what = "no install folder", .binToLib = "", .anchor = "", .places = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    search.binToLib = c.binToLib;
    search.anchor = c.anchor.empty() ? fs::path() : root / c.anchor;
    std::vector<std::string> places = host::modulePlaces(search);
    EXPECT_EQ(places.size(), c.places);
    EXPECT_EQ(places.front(), beside);
    // Every place plainly named: absolute, no "." or ".." parts.
    for (const std::string& place : places) {
      EXPECT_TRUE(fs::path(place).is_absolute()) << place;
      EXPECT_EQ(fs::path(place).lexically_normal().string(), place);
    }
  }
}

TEST(FinderWithNothing, SaysItLookedNowhere) {
  std::string message;
  EXPECT_EQ(PlacesOfFailure(ModuleSearch{}, &message), std::vector<std::string>{});
  EXPECT_EQ(message, "cannot find the module libVantle.so (looked in nowhere: the running program was not found)");
}

// The finder of this process: the tests run from the build's tests folder,
// beside its lib folder, with VANTLE_MODULE naming the module built there.
class FinderHere : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv(host::kModuleVariable);
    if (path == nullptr || path[0] == '\0') GTEST_SKIP() << "VANTLE_MODULE is not set";
    module = path;
  }
  void TearDown() override {
    if (!module.empty()) setenv(host::kModuleVariable, module.c_str(), 1);
  }
  std::string module;
};

TEST_F(FinderHere, TakesTheVariableThenTheModuleBesideTheProgram) {
  ModuleSearch here = ModuleSearch::current();
  EXPECT_EQ(here.variable, module);
  EXPECT_TRUE(fs::equivalent(here.program, "/proc/self/exe"));
  EXPECT_EQ(host::findModule(), module);

  for (const char* unset : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (unset == nullptr)
      unsetenv(host::kModuleVariable);
    else
      setenv(host::kModuleVariable, unset, 1);
    std::string found = host::findModule();
    EXPECT_TRUE(fs::path(found).is_absolute()) << found;
    EXPECT_TRUE(fs::equivalent(found, module)) << found << " vs " << module;
    // And the loader's default is the module found.
    host::Module loaded;
    EXPECT_EQ(loaded.path(), found);
  }
}

TEST_F(FinderHere, TellsTheFileOfALoadedObject) {
  // The program itself, whatever it was started as.
  EXPECT_TRUE(fs::equivalent(host::loadedFileOf(reinterpret_cast<const void*>(&PlacesOfFailure)),
                             "/proc/self/exe"));
  // A library: the module, loaded by its path; its own file anchors a search
  // that finds it beside itself.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* entry = dlsym(handle, "VantleLibMain");
  ASSERT_NE(entry, nullptr);
  fs::path file = host::loadedFileOf(entry);
  EXPECT_TRUE(file.is_absolute()) << file;
  EXPECT_TRUE(fs::equivalent(file, module)) << file;
  ModuleSearch anchored;
  anchored.anchor = file;
  EXPECT_TRUE(fs::equivalent(host::findModule(anchored), module));
  dlclose(handle);
  // No object at all.
  EXPECT_EQ(host::loadedFileOf(nullptr), fs::path());
}

}  // namespace
}  // namespace vantle::test
