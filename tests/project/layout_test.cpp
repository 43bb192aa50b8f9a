// The rooms of the tree and which may use which: the contract between module
// and host depends on nothing, the module on the contract alone, the stores
// on the host's side of the contract, the simulator on the stores, the loader,
// the shared stream and the SQLite VFS on the contract (the VFS also on the
// shared stream). Every quoted include is looked up by
// name in the tree; one that crosses a wall the wrong way fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Room {
  const char* folder;                  // relative to the source tree
  std::vector<const char*> mayUse;     // rooms whose headers it may include
  std::set<std::string> systemHeaders; // allowed <...> headers; empty = any
};

const char* const kHostInterface = "platform/host/interface";
const char* const kApi = "platform/libraries/Vantle/include";
const char* const kModule = "platform/libraries/Vantle";
const char* const kStores = "platform/host/stores";
const char* const kSimulator = "platform/host/simulator";
const char* const kLoader = "platform/host/loader";
const char* const kVfs = "platform/libraries/VantleVfs";
const char* const kSharedStream = "platform/libraries/VantleSharedStream";

// The freestanding rooms may name only the C headers that need no library.
const std::set<std::string> kFreestanding = {"stdint.h", "stddef.h"};

const std::vector<Room>& Rooms() {
  static const std::vector<Room> rooms = {
      {kHostInterface, {}, kFreestanding},
      {kApi, {kHostInterface}, kFreestanding},
      {kModule, {kApi, kHostInterface}, kFreestanding},
      {kStores, {kHostInterface}, {}},
      {kSimulator, {kStores, kHostInterface}, {}},
      {kLoader, {kApi, kHostInterface}, {}},
      // Applications' libraries: they call the module's entries, as any
      // application would, and know nothing of the host.
      {kSharedStream, {kApi, kHostInterface}, kFreestanding},
      {kVfs, {kApi, kHostInterface, kSharedStream}, {}},
  };
  return rooms;
}

fs::path SourceDir() {
  return fs::path(VANTLE_SOURCE_DIR);
}

bool IsSource(const fs::path& path) {
  std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".def";
}

// Headers of each room by file name (a room's own subfolders are other rooms).
std::map<std::string, std::string> HeaderRooms(const fs::path& source) {
  std::map<std::string, std::string> rooms;
  for (const Room& room : Rooms())
    for (const fs::directory_entry& entry : fs::directory_iterator(source / room.folder))
      if (entry.is_regular_file() && IsSource(entry.path()))
        rooms[entry.path().filename().string()] = room.folder;
  return rooms;
}

// `#include "name"` or `#include <name>`, with any blanks a preprocessor allows.
bool ParseInclude(const std::string& line, char* opener, std::string* name) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return false;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return false;
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return false;
  *opener = line[at];
  size_t end = line.find(*opener == '<' ? '>' : '"', at + 1);
  if (end == std::string::npos) return false;
  *name = line.substr(at + 1, end - at - 1);
  return true;
}

TEST(Layout, EveryIncludeRunsTheAllowedWay) {
  fs::path source = SourceDir();
  if (source.empty() || !fs::is_directory(source / kModule))
    GTEST_SKIP() << "the source tree is not at " << source;
  const std::map<std::string, std::string> headerRoom = HeaderRooms(source);
  size_t checked = 0;
  for (const Room& room : Rooms()) {
    for (const fs::directory_entry& entry : fs::directory_iterator(source / room.folder)) {
      if (!entry.is_regular_file() || !IsSource(entry.path())) continue;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        char opener = 0;
        std::string name;
        if (!ParseInclude(line, &opener, &name)) continue;
        ++checked;
        std::string where = std::string(room.folder) + "/" + entry.path().filename().string() +
                            ":" + std::to_string(number) + " includes " + name;
        if (opener == '<') {
          EXPECT_TRUE(room.systemHeaders.empty() || room.systemHeaders.count(name) != 0)
              << where << ": a system header this room may not use";
          continue;
        }
        EXPECT_EQ(name.find('/'), std::string::npos) << where << ": include by name, not by path";
        auto found = headerRoom.find(fs::path(name).filename().string());
        ASSERT_NE(found, headerRoom.end()) << where << ": not a header of these rooms";
        bool allowed = found->second == room.folder;
        for (const char* other : room.mayUse) allowed = allowed || found->second == other;
        EXPECT_TRUE(allowed) << where << ", which lives in " << found->second;
      }
    }
  }
  EXPECT_GT(checked, 20u);
}

}  // namespace
