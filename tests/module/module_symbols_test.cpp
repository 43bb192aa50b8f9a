// The module takes nothing from the desktop system and shows nothing but its
// six exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Programs.h"

namespace {

struct Symbol {
  std::string type;
  std::string name;
};

// What a command printed on its standard output.
std::string OutputOf(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_NE(pipe, nullptr) << command;
  std::string output;
  if (!pipe) return output;
  char line[512];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) output += line;
  return output;
}

std::vector<Symbol> DynamicSymbols(const std::string& module, const char* which) {
  std::istringstream lines(OutputOf("nm -D " + std::string(which) + " '" + module + "'"));
  std::vector<Symbol> symbols;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() >= 2) symbols.push_back({words[words.size() - 2], words.back()});
  }
  return symbols;
}

class ModuleSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VANTLE_FREESTANDING
    GTEST_SKIP() << "module linked against a runtime in this build";
#endif
    const char* path = std::getenv("VANTLE_MODULE");
    if (path == nullptr) GTEST_SKIP() << "VANTLE_MODULE not set";
    module_ = path;
  }
  std::string module_;
};

TEST_F(ModuleSymbols, ExportsExactlyTheSixNames) {
  std::set<std::string> defined;
  for (const Symbol& s : DynamicSymbols(module_, "--defined-only")) {
    EXPECT_EQ(s.type, "T") << s.name;
    defined.insert(s.name);
  }
  EXPECT_EQ(defined, (std::set<std::string>{"VantleLibMain", "__GetRefNum", "__SetRefNum",
                                            "SysGetRefNum", "__SetPreloadedDispatchTable",
                                            "__ExportDispatchTable"}));
}

// Nor does it ask the loader for a library, or say where to look for one.
TEST_F(ModuleSymbols, NamesNoLibraryAndNoRunPath) {
  std::string dynamic = OutputOf("readelf -d '" + module_ + "'");
  EXPECT_NE(dynamic.find("(SONAME)"), std::string::npos) << dynamic;
  for (const char* tag : {"(NEEDED)", "(RUNPATH)", "(RPATH)"})
    EXPECT_EQ(dynamic.find(tag), std::string::npos) << tag << " in\n" << dynamic;
}

TEST_F(ModuleSymbols, NeedsNothingButWeakToolchainSymbols) {
  for (const Symbol& s : DynamicSymbols(module_, "--undefined-only"))
    EXPECT_TRUE(s.type == "w" || s.type == "v") << "undefined: " << s.type << " " << s.name;
}

}  // namespace

namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ModuleFile, CarriesNoPathOfTheBuildMachine) {
  const char* path = std::getenv("VANTLE_MODULE");
  const char* buildDir = std::getenv("VANTLE_BUILD_DIR");
  if (path == nullptr || buildDir == nullptr) GTEST_SKIP() << "VANTLE_MODULE/VANTLE_BUILD_DIR not set";
  std::string bytes = FileBytes(path);
  EXPECT_EQ(bytes.find(buildDir), std::string::npos) << "build directory found in the module";
  // Reports name their source relative to the project.
  EXPECT_NE(bytes.find("platform/libraries/Vantle/Open.cpp"), std::string::npos);
}

// The host's libraries and the programs that load them find each other by
// paths relative to their own folders, not by where they were built.
TEST(HostFiles, CarryNoPathOfTheBuildMachine) {
  const char* buildDir = std::getenv("VANTLE_BUILD_DIR");
  if (buildDir == nullptr) GTEST_SKIP() << "VANTLE_BUILD_DIR not set";
  const std::string build = buildDir;
  std::vector<std::string> files = {"bin/vantle"};
  for (const std::string& library : vantle::test::HostLibraries()) files.push_back("lib/" + library);
  for (const std::string& file : files) {
    std::ifstream probe(build + "/" + file);
    if (!probe) continue;  // the command is built only with the persistent store
    EXPECT_EQ(FileBytes(build + "/" + file).find(build), std::string::npos) << file;
  }
}

}  // namespace
