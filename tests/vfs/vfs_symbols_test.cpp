// The VFS core is meant to build for the device as it is: it may need
// SQLite's API and nothing else, no C or C++ library and nothing of the
// desktop system.
#include <gtest/gtest.h>

#include <cstdio>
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

TEST(VfsCore, NeedsNothingButSQLite) {
  std::string objects = VANTLE_VFS_OBJECTS;
  std::string undefined;
  size_t checked = 0;
  std::istringstream list(objects);
  std::string object;
  while (std::getline(list, object, ';')) {
    FILE* pipe = popen(("nm -u --format=just-symbols '" + object + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string symbol(line);
      while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.pop_back();
      ++checked;
      if (!allowed(symbol)) undefined += symbol + " ";
    }
    ASSERT_EQ(pclose(pipe), 0) << "nm failed on " << object;
  }
  EXPECT_GT(checked, 0u) << "no symbols read";
  EXPECT_EQ(undefined, "");
}

}  // namespace
