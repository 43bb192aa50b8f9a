// The VFS core and the shared stream beneath it are meant to build for the
// device as they are: together they may need SQLite's API and nothing else,
// no C or C++ library and nothing of the desktop system.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

bool allowed(const std::string& symbol) {
  // The linker's own table for position-independent code.
  if (symbol == "_GLOBAL_OFFSET_TABLE_") return true;
  // Sanitizer builds add their runtime's hooks.
  for (const char* prefix : {"sqlite3_", "__asan_", "__ubsan_", "__sanitizer_"})
    if (symbol.rfind(prefix, 0) == 0) return true;
  return false;
}

// The symbols `nm` lists of an object with these flags.
std::set<std::string> Symbols(const std::string& object, const char* flags) {
  std::set<std::string> symbols;
  FILE* pipe = popen(("nm " + std::string(flags) + " --format=just-symbols '" + object + "'").c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string symbol(line);
    while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.pop_back();
    if (!symbol.empty()) symbols.insert(symbol);
  }
  pclose(pipe);
  return symbols;
}

TEST(VfsCore, NeedsNothingButSQLite) {
  std::string objects = VANTLE_VFS_OBJECTS;
  std::set<std::string> undefined, defined;
  std::istringstream list(objects);
  std::string object;
  while (std::getline(list, object, '|')) {
    for (const std::string& symbol : Symbols(object, "-u")) undefined.insert(symbol);
    for (const std::string& symbol : Symbols(object, "--defined-only")) defined.insert(symbol);
  }
  EXPECT_GT(undefined.size(), 0u) << "no symbols read";
  EXPECT_GT(defined.size(), 0u) << "no symbols read";
  std::string needed;
  for (const std::string& symbol : undefined)
    if (defined.count(symbol) == 0 && !allowed(symbol)) needed += symbol + " ";
  EXPECT_EQ(needed, "");
}

}  // namespace
