// A full disk beneath SQLite, deterministic: a VFS of the test's own passes
// every call to the system's, and a write that would make the files of the
// store hold more than a limit fails with SQLITE_FULL, as a full file system
// fails it. Swept over limits from none to spare up to enough: each change
// either completes or is reported failed by the library's call and leaves
// every stream as of its last completed save; the file checks clean.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "ShimVfs.h"
#include "Simulator.h"
#include "StoreSweep.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

// ---- The VFS.

class LimitVfs : public ShimVfs {
 public:
  // `bytes`: the most the open files may hold.
  explicit LimitVfs(int64_t bytes) : ShimVfs("vantle-full-disk"), bytes_(bytes) {}

  int64_t refused = 0;  // writes failed for want of space

  int write(File& file, const void* buffer, int amount, sqlite3_int64 offset) override {
    if (!Fits(file, offset + amount)) {
      ++refused;
      return SQLITE_FULL;
    }
    return ShimVfs::write(file, buffer, amount, offset);
  }

 private:
  // Whether growing `file` to `end` bytes keeps all open files within the limit.
  bool Fits(const File& file, sqlite3_int64 end) const {
    sqlite3_int64 total = 0;
    for (const File* other : files()) total += SizeOf(*other);
    sqlite3_int64 growth = std::max<sqlite3_int64>(0, end - SizeOf(file));
    return total + growth <= bytes_;
  }

  int64_t bytes_;
};

// ---- The sweep.

class FullVfsTest : public StoreSweepTest {
 public:
  // Writes `content` into stream `name` in `mode`; whether every call succeeded.
  bool Write(const std::string& name, uint32_t mode, const Bytes& content) {
    Status err = 0;
    StreamHandle stream = StreamOpen(name.c_str(), 0, kTestCreator, mode, &err);
    if (stream == nullptr) return false;
    const auto size = static_cast<int32_t>(content.size());
    int32_t put = StreamWrite(stream, content.data(), 1, size, &err);
    bool written = err == 0 && put == size;
    return StreamClose(stream) == 0 && written;
  }
};

struct Change {
  const char* what;
  const char* name;
  uint32_t mode;
  size_t size;
  size_t cacheLimit;  // 0: the default; below the size, records are written back in mid-write
};

class FullVfsSweep : public FullVfsTest, public ::testing::WithParamInterface<Change> {};

TEST_P(FullVfsSweep, AChangeThatDoesNotFitIsReportedAndLeavesTheLastSave) {
  const Change& change = GetParam();
  const Bytes content = Pattern(change.size, 7);
  Open();
  ASSERT_TRUE(Write("a", fileModeReplace, Pattern(200000, 1)));
  ASSERT_TRUE(Write("b", fileModeReplace, Pattern(30000, 2)));
  Close();
  SaveAside();
  Open(change.cacheLimit);
  const StoreState before = Read();
  ASSERT_TRUE(Write(change.name, change.mode, content));
  const StoreState after = Read();
  Close();
  ASSERT_NE(before, after);

  // From no spare byte to enough for the change, in steps: the change fails
  // for want of space, or completes.
  const int64_t base = static_cast<int64_t>(fs::file_size(pristine));
  const int64_t kSteps = 24;
  int64_t step = static_cast<int64_t>(3 * change.size) / kSteps;
  int refusedChanges = 0;
  bool completed = false;
  for (int64_t spare = 0; !completed; spare += step) {
    ASSERT_LT(spare, static_cast<int64_t>(64 * change.size)) << change.what << ": never fits";
    Restore();
    bool succeeded = false;
    int64_t refusedWrites = 0;
    {
      LimitVfs vfs(base + spare);
      Open(change.cacheLimit);
      succeeded = Write(change.name, change.mode, content);
      Close();
      refusedWrites = vfs.refused;
    }
    Open();
    EXPECT_EQ(store->check(), std::vector<std::string>{}) << change.what << ", " << spare << " bytes spare";
    EXPECT_TRUE(store->damagedRecords().empty()) << change.what << ", " << spare << " spare";
    StoreState now = Read();
    Close();
    if (succeeded) {
      EXPECT_TRUE(now == after) << change.what << ", " << spare << " bytes spare";
      completed = true;
    } else {
      EXPECT_GT(refusedWrites, 0) << change.what << ": failed with space to spare";
      EXPECT_TRUE(now == before) << change.what << ", " << spare
                                 << " bytes spare: not the last completed save";
      ++refusedChanges;
    }
  }
  EXPECT_GT(refusedChanges, 1) << change.what;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FullVfsSweep,
    ::testing::Values(Change{"new", "c", fileModeReplace, 150000, 0},
                      Change{"replacing", "a", fileModeReplace, 150000, 0},
                      Change{"append", "b", fileModeAtEnd, 100000, 0},
                      Change{"written_back", "c", fileModeReplace, 4 << 20, 64 << 10}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vantle::test

#else

TEST(FullVfs, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
