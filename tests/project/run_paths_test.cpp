// Where the build's programs and libraries look for the libraries they load:
// only in folders given from their own ($ORIGIN), never in an empty entry,
// which the loader takes as the current folder (a library planted there
// would be loaded into the command).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string OutputOf(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  if (!pipe) return output;
  char line[1024];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) output += line;
  return output;
}

bool IsElf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return in && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// The entries of the run path readelf shows, or none.
std::vector<std::string> RunPath(const fs::path& file) {
  std::string dynamic = OutputOf("readelf -d '" + file.string() + "' 2>/dev/null");
  std::vector<std::string> entries;
  for (const char* tag : {"(RUNPATH)", "(RPATH)"}) {
    size_t at = dynamic.find(tag);
    if (at == std::string::npos) continue;
    size_t open = dynamic.find('[', at), close = dynamic.find(']', open);
    std::string value = dynamic.substr(open + 1, close - open - 1);
    for (size_t from = 0;;) {
      size_t colon = value.find(':', from);
      entries.push_back(value.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  return entries;
}

TEST(RunPaths, EveryEntryIsGivenFromTheFilesOwnFolder) {
  const char* build = std::getenv("VANTLE_BUILD_DIR");
  if (build == nullptr || OutputOf("command -v readelf").empty())
    GTEST_SKIP() << "needs VANTLE_BUILD_DIR and readelf";
  size_t looked = 0;
  for (const char* folder : {"bin", "lib", "tests", "bench"}) {
    fs::path dir = fs::path(build) / folder;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || !IsElf(entry.path())) continue;
      looked += 1;
      for (const std::string& path : RunPath(entry.path()))
        EXPECT_EQ(path.rfind("$ORIGIN", 0), 0u)
            << entry.path().filename() << " looks in '" << path << "'";
    }
  }
  EXPECT_GT(looked, 2u) << "no programs found in " << build;
}

}  // namespace
