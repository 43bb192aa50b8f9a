// The installed tree as other projects use it: `cmake --install` into a
// folder of the test's own, which is then moved, so that any file that kept
// its install path fails here. Against it the test builds a host program two
// ways (find_package(Vantle), and one compile line from pkg-config) and runs
// it: it loads the installed module and writes and reads a stream. Then the
// Debian packages that `cpack -G DEB` makes of the same build.
//
// The programs are compiled with this build's compiler and flags (32-bit, or
// with the sanitizers), since the installed static libraries were.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Programs.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

const std::string kLibDir = VANTLE_INSTALL_LIBDIR;
const std::string kVersion = VANTLE_VERSION;
// Built with the sanitizers, as the asan preset is.
const bool kSanitized = std::string(VANTLE_TEST_CXX_FLAGS).find("-fsanitize") != std::string::npos;
#ifdef VANTLE_PERSISTENT_STORE
constexpr bool kPersistentStore = true;
#else
constexpr bool kPersistentStore = false;
#endif

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The value of a variable in the build's CMakeCache.txt, empty when missing.
std::string CacheValue(const std::string& build, const std::string& name) {
  std::istringstream cache(ReadFile(build + "/CMakeCache.txt"));
  for (std::string line; std::getline(cache, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find('=') + 1);
  return "";
}

std::string Describe(const ProgramResult& run) { return run.out + run.err; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* made = std::getenv("VANTLE_BUILD_DIR");
    if (made == nullptr) GTEST_SKIP() << "VANTLE_BUILD_DIR is not set";
    build = made;
    std::string pattern = ::testing::TempDir() + "vantle-install-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) FAIL() << "cannot make a folder in " << pattern;
    dir = pattern;
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  ProgramResult Run(const std::vector<std::string>& args) { return RunProgram(args, dir); }

  // Every regular file below `root` that holds the build's or the source's
  // path: none should. The sanitizers keep the full path of each source in
  // their reports (the compiler does not map those), so a sanitized build,
  // which is for checking and not for shipping, is held to the build's path.
  std::vector<std::string> FilesNamingTheBuildMachine(const std::string& root) {
    std::vector<std::string> paths = {build};
    if (!kSanitized) paths.push_back(CacheValue(build, "Vantle_SOURCE_DIR"));
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string bytes = ReadFile(entry.path().string());
      for (const std::string& path : paths)
        if (!path.empty() && bytes.find(path) != std::string::npos)
          found.push_back(fs::relative(entry.path(), root).string() + " holds " + path);
    }
    return found;
  }

  std::string build, dir;
};

class InstalledTree : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ProgramResult install = Run({"cmake", "--install", build, "--prefix", dir + "/installed"});
    if (install.status == 127) GTEST_SKIP() << "no cmake to install with";
    ASSERT_EQ(install.status, 0) << Describe(install);
    prefix = dir + "/moved";
    fs::rename(dir + "/installed", prefix);
  }

  // Compile and link flags of this build, for the programs built here.
  static std::vector<std::string> BuildFlags() {
    return Joined(Words(VANTLE_TEST_CXX_FLAGS), {"-std=c++20", "-Wall", "-Wextra", "-Werror"});
  }

  // The consumer's output for a stream in memory, and in a store file where
  // the persistent store is installed.
  void ExpectTheConsumerRuns(const std::string& program) {
    ProgramResult memory = Run({program});
    EXPECT_EQ(memory.status, 0) << Describe(memory);
    EXPECT_EQ(memory.out, "memory: hello from an installed host\n");
    if (!kPersistentStore) return;
    ProgramResult store = Run({program, dir + "/store.db"});
    EXPECT_EQ(store.status, 0) << Describe(store);
    EXPECT_EQ(store.out, "store: hello from an installed host\n");
  }

  std::string prefix;
};

TEST_F(InstalledTree, HoldsWhatAHostIsBuiltWithAndNoPathOfTheBuildMachine) {
  std::vector<std::string> files = {
      "include/Vantle/Vantle.h", "include/Vantle/VantleLayout.h", "include/Vantle/HostTypes.h",
      "include/Vantle/Loader.h", "include/Vantle/Simulator.h", "include/Vantle/Store.h",
      kLibDir + "/libVantle.so", kLibDir + "/libvantle_simulator.so",
      kLibDir + "/libvantle_store.so", kLibDir + "/libvantle_loader.a",
      kLibDir + "/cmake/Vantle/VantleConfig.cmake",
      kLibDir + "/cmake/Vantle/VantleConfigVersion.cmake",
      kLibDir + "/cmake/Vantle/VantleTargets.cmake", kLibDir + "/pkgconfig/vantle.pc",
      kLibDir + "/pkgconfig/vantle-host.pc"};
  if (kPersistentStore)
    files = Joined(files, {"include/Vantle/PersistentStore.h", "include/Vantle/StorePath.h",
                           kLibDir + "/libvantle_persistent_store.a"});
  if (fs::exists(build + "/bin/vantle"))
    files = Joined(files, {"bin/vantle", "bin/vantle-sqlite", kLibDir + "/libvantlesqlite.so",
                           "share/man/man1/vantle.1", "share/bash-completion/completions/vantle"});
  for (const std::string& file : files) EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;
  if (!kPersistentStore) {
    EXPECT_FALSE(fs::exists(prefix + "/include/Vantle/PersistentStore.h"));
  }
  EXPECT_EQ(FilesNamingTheBuildMachine(prefix), std::vector<std::string>{});
}

// Each installed header compiles alone, included as <Vantle/NAME>: it needs
// nothing but what is installed beside it.
TEST_F(InstalledTree, EachHeaderCompilesOnItsOwn) {
  std::vector<std::string> units;
  for (const auto& entry : fs::directory_iterator(prefix + "/include/Vantle")) {
    std::string unit = dir + "/" + entry.path().stem().string() + "_alone.cpp";
    WriteFile(unit, "#include <Vantle/" + entry.path().filename().string() + ">\n");
    units.push_back(unit);
  }
  ASSERT_GE(units.size(), 6u);
  ProgramResult compile = Run(Joined(Joined({VANTLE_TEST_CXX, "-fsyntax-only"}, BuildFlags()),
                                     Joined({"-I" + prefix + "/include"}, units)));
  if (compile.status == 127) GTEST_SKIP() << "no " VANTLE_TEST_CXX " to compile with";
  EXPECT_EQ(compile.status, 0) << Describe(compile);
}

TEST_F(InstalledTree, AProjectBuildsAHostWithFindPackage) {
  std::string want = kVersion.substr(0, kVersion.rfind('.')) + ";COMPONENTS;api;host";
  if (kPersistentStore) want += ";persistent_store";
  const std::string out = dir + "/consumer";
  ProgramResult configure =
      Run({"cmake", "-S", build + "/tests/install", "-B", out, "-G", "Ninja",
           "-DCMAKE_PREFIX_PATH=" + prefix, "-DVANTLE_WANT=" + want,
           "-DCMAKE_CXX_COMPILER=" VANTLE_TEST_CXX, "-DCMAKE_CXX_FLAGS=" VANTLE_TEST_CXX_FLAGS
           " -Wall -Wextra -Werror",
           "-DCMAKE_EXE_LINKER_FLAGS=" VANTLE_TEST_LINK_FLAGS});
  if (configure.status == 127) GTEST_SKIP() << "no cmake to configure with";
  ASSERT_EQ(configure.status, 0) << Describe(configure);
  EXPECT_NE(configure.out.find("Vantle's module: " + prefix + "/" + kLibDir + "/libVantle.so\n"),
            std::string::npos)
      << configure.out;
  ProgramResult make = Run({"cmake", "--build", out});
  ASSERT_EQ(make.status, 0) << Describe(make);
  ExpectTheConsumerRuns(out + "/consumer");

  // A component that is not installed is refused by name.
  if (!kPersistentStore) {
    ProgramResult refused =
        Run({"cmake", "-S", build + "/tests/install", "-B", dir + "/refused", "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + prefix, "-DVANTLE_WANT=COMPONENTS;persistent_store",
             "-DCMAKE_CXX_COMPILER=" VANTLE_TEST_CXX, "-DCMAKE_CXX_FLAGS=" VANTLE_TEST_CXX_FLAGS,
             "-DCMAKE_EXE_LINKER_FLAGS=" VANTLE_TEST_LINK_FLAGS});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(Describe(refused).find("persistent_store"), std::string::npos) << Describe(refused);
  }
}

TEST_F(InstalledTree, APlainCompileLineFromPkgConfigBuildsAHost) {
  const std::vector<std::string> pkgConfig = {
      "env", "PKG_CONFIG_PATH=" + prefix + "/" + kLibDir + "/pkgconfig", "pkg-config"};
  ProgramResult flags = Run(Joined(pkgConfig, {"--cflags", "--libs", "vantle-host"}));
  if (flags.status == 127) GTEST_SKIP() << "no pkg-config";
  ASSERT_EQ(flags.status, 0) << Describe(flags);
  ProgramResult module = Run(Joined(pkgConfig, {"--variable=module", "vantle"}));
  ASSERT_EQ(module.status, 0) << Describe(module);
  ProgramResult version = Run(Joined(pkgConfig, {"--modversion", "vantle", "vantle-host"}));
  EXPECT_EQ(version.out, kVersion + "\n" + kVersion + "\n");
  // The module is the installed one, found from the file's own folder.
  const std::string modulePath = Words(module.out).at(0);
  EXPECT_TRUE(fs::exists(modulePath) &&
              fs::equivalent(modulePath, prefix + "/" + kLibDir + "/libVantle.so"))
      << modulePath;

  const std::string program = dir + "/consumer";
  std::vector<std::string> compile = Joined({VANTLE_TEST_CXX}, BuildFlags());
  compile = Joined(compile, {"-DVANTLE_MODULE_PATH=\"" + modulePath + "\"",
                             build + "/tests/install/consumer.cpp", "-o", program});
  compile = Joined(compile, Words(flags.out));
  // The libraries are found at run time where they are: pkg-config names
  // where to link from, not a run path.
  compile = Joined(compile, Joined(Words(VANTLE_TEST_LINK_FLAGS),
                                   {"-Wl,-rpath," + prefix + "/" + kLibDir}));
  ProgramResult made = Run(compile);
  ASSERT_EQ(made.status, 0) << Describe(made);
  ExpectTheConsumerRuns(program);
}

// The installed shell wrapper finds the installed extension, which finds the
// host's libraries and the module beside it: a database made through it is a
// stream of the store, as the installed command lists it.
TEST_F(InstalledTree, TheShellWrapperOpensADatabaseInTheStore) {
  if (!fs::exists(prefix + "/bin/vantle-sqlite")) GTEST_SKIP() << "no SQLite extension in this build";
  if (kSanitized)
    GTEST_SKIP() << "the plain sqlite3 shell cannot load the sanitized extension (vfs_shell_test "
                    "preloads the runtime for it)";
  const std::string store = dir + "/store.db";
  ProgramResult shell =
      Run({"env", "-u", "VANTLE_MODULE", "VANTLE_STORE=" + store, prefix + "/bin/vantle-sqlite",
           "app.db", "CREATE TABLE t(x); INSERT INTO t VALUES (42); SELECT x FROM t;"});
  if (shell.status == 127) GTEST_SKIP() << "no sqlite3 shell";
  EXPECT_EQ(shell.status, 0) << Describe(shell);
  EXPECT_EQ(shell.out, "42\n");
  ProgramResult list = Run({"env", "-u", "VANTLE_MODULE", prefix + "/bin/vantle", "--store", store, "ls"});
  EXPECT_EQ(list.status, 0) << Describe(list);
  EXPECT_EQ(list.out, "app.db\n");
}

// The version file matches what the compatibility rule promises: while the
// major version is 0, the same major.minor and no newer patch; from 1.0, the
// same major. A program of the other word size does not take it.
TEST_F(InstalledTree, TheVersionFileMatchesTheSameMinorVersionWhileMajorIsZero) {
  int major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(kVersion.c_str(), "%d.%d.%d", &major, &minor, &patch), 3) << kVersion;
  auto version = [](int a, int b, int c) {
    return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
  };
  struct Case {
    std::string requested;
    int pointerSize;
    bool compatible;
  };
  const int size = static_cast<int>(sizeof(void*));
  std::vector<Case> cases = {
      {.requested = version(major, minor, patch), .pointerSize = size, .compatible = true},
      {.requested = version(major, minor, 0), .pointerSize = size, .compatible = true},
      {.requested = version(major, minor, patch + 1), .pointerSize = size, .compatible = false},
      {.requested = version(major, minor + 1, 0), .pointerSize = size, .compatible = false},
      {.requested = version(major + 1, 0, 0), .pointerSize = size, .compatible = false},
      {.requested = version(major, minor, patch), .pointerSize = 12 - size, .compatible = false},
  };
  if (minor > 0)
    cases.push_back({.requested = version(major, minor - 1, 0), .pointerSize = size,
                     .compatible = major != 0});
  const std::string script = dir + "/version.cmake";
  WriteFile(script,
            "string(REPLACE \".\" \";\" parts \"${PACKAGE_FIND_VERSION}\")\n"
            "list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)\n"
            "list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)\n"
            "list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)\n"
            "set(PACKAGE_FIND_VERSION_COUNT 3)\n"
            "include(\"" + prefix + "/" + kLibDir + "/cmake/Vantle/VantleConfigVersion.cmake\")\n"
            "if(PACKAGE_VERSION_COMPATIBLE AND NOT PACKAGE_VERSION_UNSUITABLE)\n"
            "  message(\"compatible\")\n"
            "else()\n"
            "  message(\"refused\")\n"
            "endif()\n");
  for (const Case& c : cases) {
    ProgramResult run = Run({"cmake", "-DPACKAGE_FIND_VERSION=" + c.requested,
                             "-DCMAKE_SIZEOF_VOID_P=" + std::to_string(c.pointerSize), "-P",
                             script});
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.err, c.compatible ? "compatible\n" : "refused\n")
        << c.requested << ", " << c.pointerSize << "-byte pointers";
  }
}

// ---- The Debian packages.

struct Package {
  std::string file;
  std::set<std::string> files;  // the regular files, as ./usr/...
};

class DebianPackages : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(build + "/bin/vantle"))
      GTEST_SKIP() << "the packages hold the command, which this build has not made";
    // cpack finds the packages' dependencies with these (Debian's dpkg-dev, file).
    for (const char* tool : {"dpkg-shlibdeps", "file"})
      if (Run({tool, "--version"}).status == 127) GTEST_SKIP() << "no " << tool;
    ProgramResult pack = Run({"cpack", "--config", build + "/CPackConfig.cmake", "-G", "DEB",
                              "-B", dir + "/packages"});
    if (pack.status == 127) GTEST_SKIP() << "no cpack";
    ASSERT_EQ(pack.status, 0) << Describe(pack);
    for (const auto& entry : fs::directory_iterator(dir + "/packages"))
      if (entry.path().extension() == ".deb") debs.push_back(entry.path().filename().string());
    std::sort(debs.begin(), debs.end());
  }

  std::string Field(const std::string& deb, const std::string& name) {
    ProgramResult field = Run({"dpkg-deb", "--field", dir + "/packages/" + deb, name});
    EXPECT_EQ(field.status, 0) << Describe(field);
    return field.out.empty() ? "" : field.out.substr(0, field.out.size() - 1);
  }

  std::set<std::string> Files(const std::string& deb) {
    ProgramResult list = Run({"dpkg-deb", "--contents", dir + "/packages/" + deb});
    EXPECT_EQ(list.status, 0) << Describe(list);
    std::set<std::string> files;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words = Words(line);
      if (!words.empty() && words[0][0] != 'd') files.insert(words.back());
    }
    return files;
  }

  std::vector<std::string> debs;
};

// One package to run the command and one to build against it.
TEST_F(DebianPackages, HoldTheProgramsAndLibrariesAndApartWhatHostsAreBuiltWith) {
  ProgramResult arch = Run({"dpkg", "--print-architecture"});
  if (arch.status == 127) GTEST_SKIP() << "no dpkg";
  const std::string suffix = "_" + kVersion + "_" + Words(arch.out).at(0) + ".deb";
  ASSERT_EQ(debs, (std::vector<std::string>{"vantle-dev" + suffix, "vantle" + suffix}));
  const std::string dev = debs[0], runtime = debs[1];

  EXPECT_EQ(Field(runtime, "Package"), "vantle");
  EXPECT_EQ(Field(dev, "Package"), "vantle-dev");
  for (const std::string& deb : debs) {
    EXPECT_EQ(Field(deb, "Version"), kVersion) << deb;
    EXPECT_FALSE(Field(deb, "Maintainer").empty()) << deb;
    EXPECT_FALSE(Field(deb, "Description").empty()) << deb;
  }

  // The runtime's dependencies are the libraries its programs were linked to.
  std::string depends = Field(runtime, "Depends");
  std::vector<std::string> needed = {"libc6", "libstdc++6", "libsqlite3-0", "libdeflate0"};
  ProgramResult dynamic = Run({"readelf", "-d", build + "/bin/vantle"});
  if (dynamic.out.find("[libfuse3.so.3]") != std::string::npos) needed.push_back("libfuse3-3");
  for (const std::string& package : needed)
    EXPECT_NE((", " + depends + " ").find(", " + package + " "), std::string::npos)
        << package << " not in " << depends;
  EXPECT_EQ(Field(dev, "Depends").rfind("vantle (= " + kVersion + ")", 0), 0u)
      << Field(dev, "Depends");

  const std::string lib = "./usr/" + kLibDir + "/";
  std::set<std::string> ran = Files(runtime), built = Files(dev);
  for (const std::string& file : std::vector<std::string>{
           "./usr/bin/vantle", "./usr/bin/vantle-sqlite", lib + "libVantle.so",
        lib + "libvantle_simulator.so", lib + "libvantle_store.so", lib + "libvantlesqlite.so",
        "./usr/share/man/man1/vantle.1", "./usr/share/bash-completion/completions/vantle"})
    EXPECT_EQ(ran.count(file), 1u) << file << " not in " << runtime;
  for (const std::string& file : std::vector<std::string>{
           "./usr/include/Vantle/Vantle.h", "./usr/include/Vantle/Loader.h",
        "./usr/include/Vantle/PersistentStore.h", lib + "libvantle_loader.a",
        lib + "libvantle_persistent_store.a", lib + "cmake/Vantle/VantleConfig.cmake",
        lib + "pkgconfig/vantle.pc", lib + "pkgconfig/vantle-host.pc"})
    EXPECT_EQ(built.count(file), 1u) << file << " not in " << dev;
  for (const std::string& file : ran) EXPECT_EQ(built.count(file), 0u) << file << " in both";
  for (const std::string& file : ran)
    EXPECT_TRUE(file.find("/include/") == std::string::npos && !file.ends_with(".a") &&
                !file.ends_with(".pc"))
        << file << " is for building, in " << runtime;
}

// Unpacked, the command runs with the module beside it, and no file names
// the machine that built it.
TEST_F(DebianPackages, UnpackedTheCommandFindsItsModule) {
  ASSERT_FALSE(debs.empty());
  const std::string root = dir + "/root";
  for (const std::string& deb : debs) {
    ProgramResult unpack = Run({"dpkg-deb", "--extract", dir + "/packages/" + deb, root});
    ASSERT_EQ(unpack.status, 0) << Describe(unpack);
  }
  EXPECT_EQ(FilesNamingTheBuildMachine(root), std::vector<std::string>{});
  // VANTLE_MODULE would name the build's module: the command looks for its own.
  ProgramResult version = Run({"env", "-u", "VANTLE_MODULE", root + "/usr/bin/vantle", "--version"});
  EXPECT_EQ(version.status, 0) << Describe(version);
  EXPECT_NE(version.out.find("\nmodule " + root + "/usr/" + kLibDir + "/libVantle.so, build "),
            std::string::npos)
      << version.out;
  ProgramResult list = Run({"env", "-u", "VANTLE_MODULE", root + "/usr/bin/vantle", "--memory", "ls"});
  EXPECT_EQ(list.status, 0) << Describe(list);
}

}  // namespace
}  // namespace vantle::test
