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

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "Simulator.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

// ---- The VFS.

struct LimitFile {
  sqlite3_file base;
  sqlite3_file* real;
};

struct Limit {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  int64_t bytes = -1;  // the most the open files may hold; -1: no limit
  int64_t refused = 0;  // writes failed for want of space
  std::set<LimitFile*> open;
};

Limit gLimit;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<LimitFile*>(file)->real; }

sqlite3_int64 SizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  return size;
}

// Whether growing `file` to `end` bytes keeps all open files within the limit.
bool Fits(LimitFile* file, sqlite3_int64 end) {
  if (gLimit.bytes < 0) return true;
  sqlite3_int64 total = 0;
  for (LimitFile* other : gLimit.open) total += SizeOf(other->real);
  sqlite3_int64 growth = std::max<sqlite3_int64>(0, end - SizeOf(file->real));
  return total + growth <= gLimit.bytes;
}

int LimitClose(sqlite3_file* file) {
  auto* limited = reinterpret_cast<LimitFile*>(file);
  gLimit.open.erase(limited);
  int rc = limited->real->pMethods->xClose(limited->real);
  sqlite3_free(limited->real);
  return rc;
}
int LimitRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int LimitWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (!Fits(reinterpret_cast<LimitFile*>(file), offset + amount)) {
    ++gLimit.refused;
    return SQLITE_FULL;
  }
  return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int LimitTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int LimitSync(sqlite3_file* file, int flags) {
  return Real(file)->pMethods->xSync(Real(file), flags);
}
int LimitFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int LimitLock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int LimitUnlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int LimitCheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
// Space asked for ahead (SQLITE_FCNTL_SIZE_HINT, chunk sizes) is no write:
// the real file system would refuse it the same way, so it is passed on.
int LimitFileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int LimitSectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int LimitDeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int LimitShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int LimitShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void LimitShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int LimitShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

const sqlite3_io_methods kLimitMethods = {
    2,           LimitClose,    LimitRead,     LimitWrite,
    LimitTruncate, LimitSync,   LimitFileSize, LimitLock,
    LimitUnlock, LimitCheckReservedLock, LimitFileControl, LimitSectorSize,
    LimitDeviceCharacteristics, LimitShmMap, LimitShmLock, LimitShmBarrier,
    LimitShmUnmap, nullptr,     nullptr};

int LimitOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* limited = reinterpret_cast<LimitFile*>(file);
  limited->base.pMethods = nullptr;
  limited->real = static_cast<sqlite3_file*>(sqlite3_malloc(gLimit.real->szOsFile));
  if (limited->real == nullptr) return SQLITE_NOMEM;
  std::memset(limited->real, 0, static_cast<size_t>(gLimit.real->szOsFile));
  int rc = gLimit.real->xOpen(gLimit.real, name, limited->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(limited->real);
    return rc;
  }
  limited->base.pMethods = &kLimitMethods;
  gLimit.open.insert(limited);
  return SQLITE_OK;
}

// Registered in place of the system's VFS while it lives.
class LimitVfs {
 public:
  explicit LimitVfs(int64_t bytes) {
    gLimit.real = sqlite3_vfs_find(nullptr);
    gLimit.vfs = *gLimit.real;
    gLimit.vfs.zName = "vantle-full-disk";
    gLimit.vfs.szOsFile = static_cast<int>(sizeof(LimitFile));
    gLimit.vfs.xOpen = LimitOpen;
    gLimit.vfs.pAppData = nullptr;
    gLimit.bytes = bytes;
    sqlite3_vfs_register(&gLimit.vfs, 1);
  }
  ~LimitVfs() {
    sqlite3_vfs_unregister(&gLimit.vfs);
    sqlite3_vfs_register(gLimit.real, 1);
    gLimit = Limit{};
  }
  LimitVfs(const LimitVfs&) = delete;
  LimitVfs& operator=(const LimitVfs&) = delete;
};

// ---- The sweep.

using State = std::map<std::string, Bytes>;

class FullVfsTest : public ::testing::Test {
 public:
  FullVfsTest() {
    std::string pattern = ::testing::TempDir() + "vantle-fullvfs-XXXXXX";
    dir = mkdtemp(pattern.data());
    path = dir + "/store.db";
    pristine = dir + "/pristine.db";
  }
  ~FullVfsTest() override {
    sim.reset();
    fs::remove_all(dir);
  }
  void Open(size_t cacheLimit = 0) {
    auto backend = std::make_unique<host::PersistentStore>(path);
    store = backend.get();
    sim = std::make_unique<host::Simulator>(std::move(backend));
    sim->setStorageCapacity(SIZE_MAX);
    if (cacheLimit != 0) sim->setRecordCacheLimit(cacheLimit);
    __SetPreloadedDispatchTable(0, sim->table0());
    __SetPreloadedDispatchTable(1, sim->table1());
  }
  void Close() {
    sim.reset();
    store = nullptr;
  }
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
  State Read() {
    State state;
    for (HostDbId id : sim->databases()) {
      Bytes content;
      for (size_t i = 0; i < sim->recordCount(id); ++i) {
        Bytes record = sim->recordBytes(id, i);
        content.insert(content.end(), record.begin(), record.end());
      }
      state[sim->name(id)] = content;
    }
    return state;
  }
  void Restore() {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    fs::copy_file(pristine, path);
  }

  std::string dir, path, pristine;
  std::unique_ptr<host::Simulator> sim;
  host::PersistentStore* store = nullptr;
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
  fs::copy_file(path, pristine);
  Open(change.cacheLimit);
  const State before = Read();
  ASSERT_TRUE(Write(change.name, change.mode, content));
  const State after = Read();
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
      refusedWrites = gLimit.refused;
    }
    Open();
    EXPECT_TRUE(store->check().empty()) << change.what << ", " << spare << " bytes spare";
    EXPECT_TRUE(store->damagedRecords().empty()) << change.what << ", " << spare << " spare";
    State now = Read();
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
