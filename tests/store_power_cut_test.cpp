// A power cut beneath SQLite: a VFS of the test's own passes every call to
// the system's, keeps what each write overwrote, and at a chosen write drops
// every write since the file's last sync and fails all later I/O. Swept over
// the writes of a put, a pop and an rm: the store opens again, checks clean,
// and every stream is as of a completed change.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "Simulator.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

// ---- The VFS.

struct CutFile;

// State shared by the file methods and the test. They reach it through one global because SQLite
// calls them with nothing but the file. Counting and cutting run across all open files together.
struct PowerCut {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  int64_t writes = 0;   // counted from the last reset
  int64_t cutAt = -1;   // the write that fails and cuts the power; -1: never
  bool cut = false;
  // CutOpen adds a file here and CutClose takes it out, so a cut reaches just the files that are
  // open at that moment.
  std::set<CutFile*> open;
};

PowerCut gCut;

struct Undo {
  sqlite3_int64 offset;
  std::string old;
};

// One open file as SQLite sees it. `base` must stay the first member: SQLite passes a pointer to
// it, and the methods cast that pointer back to the whole CutFile.
struct CutFile {
  sqlite3_file base;
  sqlite3_file* real;
  sqlite3_int64 syncedSize;
  std::vector<Undo> undo;  // since the last sync, oldest first
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file)->real; }

sqlite3_int64 SizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  real->pMethods->xFileSize(real, &size);
  return size;
}

// Keeps the bytes in [offset, offset + amount) that the file holds now.
void Remember(CutFile* file, sqlite3_int64 offset, sqlite3_int64 amount) {
  sqlite3_int64 size = SizeOf(file->real);
  // Bytes past the end have no old content to keep; the cut truncates back to the synced size
  // instead. This also covers a truncate that grows the file, where the amount would be zero or
  // negative.
  if (offset >= size) return;
  // Keeps just the part that exists: in a file of 100 bytes, a write of 40 at offset 80 saves the
  // 20 bytes from 80 to 99.
  std::string old(static_cast<size_t>(std::min(amount, size - offset)), '\0');
  file->real->pMethods->xRead(file->real, old.data(), static_cast<int>(old.size()), offset);
  file->undo.push_back({offset, std::move(old)});
}

// The power goes: every file loses what was written since its last sync.
void CutThePower() {
  gCut.cut = true;
  for (CutFile* file : gCut.open) {
    // Newest first, so where writes overlapped the oldest saved bytes land last, and those are the
    // synced ones. The real methods are called directly, as the Cut ones already fail by now.
    for (auto undo = file->undo.rbegin(); undo != file->undo.rend(); ++undo)
      file->real->pMethods->xWrite(file->real, undo->old.data(),
                                   static_cast<int>(undo->old.size()), undo->offset);
    // Has to follow the undo writes: they put back what a truncate took away, and this then drops
    // whatever was appended since the sync.
    file->real->pMethods->xTruncate(file->real, file->syncedSize);
    file->undo.clear();
  }
}

int CutClose(sqlite3_file* file) {
  auto* cut = reinterpret_cast<CutFile*>(file);
  // The set holds bare pointers, so the file must leave it before SQLite reuses the memory; a
  // later cut would otherwise write through a dead object.
  gCut.open.erase(cut);
  int rc = cut->real->pMethods->xClose(cut->real);
  sqlite3_free(cut->real);
  // SQLite owns the memory of the file object; its undo list is ours.
  using UndoList = std::vector<Undo>;
  cut->undo.~UndoList();
  return rc;
}
int CutRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (gCut.cut) return SQLITE_IOERR_READ;
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int CutWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  if (gCut.cut) return SQLITE_IOERR_WRITE;
  // With cutAt at -1 this never matches, since the count only rises from zero. The write that
  // matches is itself lost: it returns an error before anything reaches the real file.
  if (++gCut.writes == gCut.cutAt) {
    CutThePower();
    return SQLITE_IOERR_WRITE;
  }
  auto* cut = reinterpret_cast<CutFile*>(file);
  Remember(cut, offset, amount);
  return cut->real->pMethods->xWrite(cut->real, buffer, amount, offset);
}
int CutTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (gCut.cut) return SQLITE_IOERR_TRUNCATE;
  auto* cut = reinterpret_cast<CutFile*>(file);
  // Truncating destroys the tail, so the tail is saved first, like the bytes beneath a write.
  Remember(cut, size, SizeOf(cut->real) - size);
  return cut->real->pMethods->xTruncate(cut->real, size);
}
int CutSync(sqlite3_file* file, int flags) {
  if (gCut.cut) return SQLITE_IOERR_FSYNC;
  auto* cut = reinterpret_cast<CutFile*>(file);
  int rc = cut->real->pMethods->xSync(cut->real, flags);
  // Only a sync that succeeded moves the point a cut returns to; after a failed one the undo list
  // still reaches back to the sync before it.
  if (rc == SQLITE_OK) {
    cut->undo.clear();
    cut->syncedSize = SizeOf(cut->real);
  }
  return rc;
}
int CutFileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (gCut.cut) return SQLITE_IOERR_FSTAT;
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
// Locks, file control and shared memory pass through even after the cut, so a store whose reads
// and writes all fail can still let go of its locks and close.
int CutLock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int CutUnlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CutCheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int CutFileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int CutSectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int CutDeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int CutShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int CutShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void CutShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int CutShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

// The leading 2 is the interface level: SQLite then uses the shared-memory methods, which its
// write-ahead log needs, but not the two memory-mapping entries, left null, so reads come through
// CutRead.
const sqlite3_io_methods kCutMethods = {
    2,           CutClose,       CutRead,        CutWrite,
    CutTruncate, CutSync,        CutFileSize,    CutLock,
    CutUnlock,   CutCheckReservedLock, CutFileControl, CutSectorSize,
    CutDeviceCharacteristics, CutShmMap, CutShmLock, CutShmBarrier,
    CutShmUnmap, nullptr,        nullptr};

int CutOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* cut = reinterpret_cast<CutFile*>(file);
  // SQLite calls xClose after a failed open only if this pointer is set, so it stays null until
  // the object is complete.
  cut->base.pMethods = nullptr;
  cut->real = static_cast<sqlite3_file*>(sqlite3_malloc(gCut.real->szOsFile));
  if (cut->real == nullptr) return SQLITE_NOMEM;
  std::memset(cut->real, 0, static_cast<size_t>(gCut.real->szOsFile));
  int rc = gCut.real->xOpen(gCut.real, name, cut->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(cut->real);
    return rc;
  }
  // SQLite hands over raw memory, so the vector must be constructed in place; CutClose destroys it
  // by hand.
  new (&cut->undo) std::vector<Undo>();
  // What the file holds when opened counts as already synced.
  cut->syncedSize = SizeOf(cut->real);
  cut->base.pMethods = &kCutMethods;
  gCut.open.insert(cut);
  return SQLITE_OK;
}

// Registered in place of the system's VFS while `active`.
class PowerCutVfs {
 public:
  // Copies the system's VFS and replaces only how files are opened. szOsFile tells SQLite to
  // allocate room for a CutFile, and registering with 1 makes this the default, so a store opened
  // from here on uses it without being told.
  PowerCutVfs() {
    gCut.real = sqlite3_vfs_find(nullptr);
    gCut.vfs = *gCut.real;
    gCut.vfs.zName = "vantle-power-cut";
    gCut.vfs.szOsFile = static_cast<int>(sizeof(CutFile));
    gCut.vfs.xOpen = CutOpen;
    gCut.vfs.pAppData = nullptr;
    sqlite3_vfs_register(&gCut.vfs, 1);
  }
  // The store must be closed before this runs, as its connection still points at gCut.vfs.
  // Resetting gCut also restores the power and sets the write count back to zero for the next
  // round.
  ~PowerCutVfs() {
    sqlite3_vfs_unregister(&gCut.vfs);
    sqlite3_vfs_register(gCut.real, 1);
    gCut = PowerCut{};
  }
};

// ---- The sweep.

using State = std::map<std::string, Bytes>;

// Members are public because the operations are plain functions outside the class that call Put
// and Pop on it.
class PowerCutTest : public ::testing::Test {
 public:
  PowerCutTest() {
    std::string pattern = ::testing::TempDir() + "vantle-cut-XXXXXX";
    dir = mkdtemp(pattern.data());
    path = dir + "/store.db";
    pristine = dir + "/pristine.db";
  }
  ~PowerCutTest() override {
    // Closes the database before its folder is deleted.
    sim.reset();
    fs::remove_all(dir);
  }
  // Each call makes a new Simulator, so the dispatch tables must be set again for the library's
  // calls to reach it. The simulator owns the backend; `store` only borrows it, and Close clears
  // it.
  void Open() {
    auto backend = std::make_unique<host::PersistentStore>(path);
    store = backend.get();
    sim = std::make_unique<host::Simulator>(std::move(backend));
    __SetPreloadedDispatchTable(0, sim->table0());
    __SetPreloadedDispatchTable(1, sim->table1());
  }
  void Close() {
    sim.reset();
    store = nullptr;
  }
  // Errors are dropped on purpose: in the sweep the power may go at any step, and only what the
  // reopened store holds is judged.
  void Put(const std::string& name, const Bytes& content) {
    Status err = 0;
    StreamHandle stream = StreamOpen(name.c_str(), 0, kTestCreator, fileModeReplace, &err);
    if (stream == nullptr) return;
    StreamWrite(stream, content.data(), 1, static_cast<int32_t>(content.size()), &err);
    StreamClose(stream);
  }
  void Pop(const std::string& name, int32_t count) {
    Status err = 0;
    StreamHandle stream = StreamOpen(name.c_str(), 0, 0, fileModeAtEnd, &err);
    if (stream == nullptr) return;
    StreamControl(fileOpEnterDestructiveRead, stream, nullptr, nullptr);
    Bytes sink(static_cast<size_t>(count));
    StreamReadInto(stream, sink.data(), 0, 0, 1, count, &err);
    StreamClose(stream);
  }
  // Joins each database's records under its name, so two states compare by names and bytes, not by
  // ids or by where records divide.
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
    // A log left from the round before would be replayed over the fresh copy, and copy_file
    // refuses a target that exists. Removing a file that is not there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    fs::copy_file(pristine, path);
  }

  std::string dir, path, pristine;
  std::unique_ptr<host::Simulator> sim;
  host::PersistentStore* store = nullptr;
};

// `what` becomes part of the test's name, so it must be letters, digits or underscores. `run` is a
// plain function pointer, so its lambda can capture nothing and gets the fixture as an argument.
struct Operation {
  const char* what;
  void (*run)(PowerCutTest&);
};

class PowerCutSweep : public PowerCutTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(PowerCutSweep, TheStoreComesBackAsOfACompletedChange) {
  const Operation& operation = GetParam();
  Open();
  Put("a", Pattern(200000, 1));
  Put("b", Pattern(30000, 2));
  Close();
  // Copied only once the store is closed, when SQLite has folded its log into the one file that is
  // copied.
  fs::copy_file(path, pristine);
  Open();
  State before = Read();
  operation.run(*this);
  Close();
  Open();
  State after = Read();
  Close();
  // Were the two states equal, the sweep could not tell a lost change from a completed one.
  ASSERT_NE(before, after) << operation.what;

  // How many writes the operation makes, then a cut at each of a spread of
  // them.
  int64_t total = 0;
  {
    Restore();
    PowerCutVfs vfs;
    Open();
    // Reset after Open, so that the writes of opening are left out; the sweep does the same, which
    // keeps its write numbers in line with these.
    gCut.writes = 0;
    operation.run(*this);
    Close();
    // Read after Close, whose own writes count too, and before `vfs` goes out of scope and resets
    // the counter.
    total = gCut.writes;
  }
  ASSERT_GT(total, 0);
  const int64_t kPoints = 24;
  // A total of 100 gives a step of 4 and cuts at 1, 5, up to 97, 25 in all; a total of 10 gives a
  // step of 1 and a cut at every write.
  int64_t step = std::max<int64_t>(1, total / kPoints);
  int cutsBefore = 0, cutsAfter = 0;
  for (int64_t at = 1; at <= total; at += step) {
    Restore();
    {
      PowerCutVfs vfs;
      Open();
      gCut.writes = 0;
      gCut.cutAt = at;
      operation.run(*this);
      Close();  // with the power gone, nothing reaches the files
    }
    fs::remove(path + "-shm");  // shared memory does not outlive a power cut
    // The cutting VFS is gone by now, so this recovery runs on the system's own.
    Open();
    EXPECT_TRUE(store->check().empty()) << operation.what << " cut at write " << at;
    EXPECT_TRUE(store->damagedRecords().empty()) << operation.what << " cut at write " << at;
    State now = Read();
    if (now == before) {
      ++cutsBefore;
    } else {
      EXPECT_TRUE(now == after) << operation.what << " cut at write " << at
                                << ": a state no completed change made";
      ++cutsAfter;
    }
    Close();
  }
  // Cuts before the change's sync leave the state before it; those after it
  // (while the log is folded into the file) the state it made.
  EXPECT_GT(cutsBefore, 0) << operation.what;
  EXPECT_GT(cutsAfter, 0) << operation.what;
}

// Each operation touches only "a"; "b" is there to show that a cut leaves a bystander whole.
INSTANTIATE_TEST_SUITE_P(
    Operations, PowerCutSweep,
    ::testing::Values(
        Operation{"put", [](PowerCutTest& t) { t.Put("a", Pattern(300000, 3)); }},
        Operation{"pop", [](PowerCutTest& t) { t.Pop("a", 40960); }},
        Operation{"rm", [](PowerCutTest&) { StreamDelete("a", 0); }}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vantle::test

#else

TEST(PowerCut, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
