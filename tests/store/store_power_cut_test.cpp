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

struct Undo {
  sqlite3_int64 offset;
  std::string old;
};

class PowerCutVfs : public ShimVfs {
 public:
  PowerCutVfs() : ShimVfs("vantle-power-cut") {}

  int64_t writes = 0;  // counted from the last reset
  int64_t cutAt = -1;  // the write that fails and cuts the power; -1: never

  void opened(File& file) override { files_[&file].syncedSize = SizeOf(file); }
  void closing(File& file) override { files_.erase(&file); }
  int read(File& file, void* buffer, int amount, sqlite3_int64 offset) override {
    if (cut_) return SQLITE_IOERR_READ;
    return ShimVfs::read(file, buffer, amount, offset);
  }
  int write(File& file, const void* buffer, int amount, sqlite3_int64 offset) override {
    if (cut_) return SQLITE_IOERR_WRITE;
    if (++writes == cutAt) {
      CutThePower();
      return SQLITE_IOERR_WRITE;
    }
    Remember(file, offset, amount);
    return ShimVfs::write(file, buffer, amount, offset);
  }
  int truncate(File& file, sqlite3_int64 size) override {
    if (cut_) return SQLITE_IOERR_TRUNCATE;
    Remember(file, size, SizeOf(file) - size);
    return ShimVfs::truncate(file, size);
  }
  int sync(File& file, int flags) override {
    if (cut_) return SQLITE_IOERR_FSYNC;
    int rc = ShimVfs::sync(file, flags);
    if (rc == SQLITE_OK) {
      files_[&file].undo.clear();
      files_[&file].syncedSize = SizeOf(file);
    }
    return rc;
  }
  int fileSize(File& file, sqlite3_int64* size) override {
    if (cut_) return SQLITE_IOERR_FSTAT;
    return ShimVfs::fileSize(file, size);
  }

 private:
  struct Kept {
    sqlite3_int64 syncedSize = 0;
    std::vector<Undo> undo;  // since the last sync, oldest first
  };

  // Keeps the bytes in [offset, offset + amount) that the file holds now.
  void Remember(File& file, sqlite3_int64 offset, sqlite3_int64 amount) {
    sqlite3_int64 size = SizeOf(file);
    if (offset >= size) return;
    std::string old(static_cast<size_t>(std::min(amount, size - offset)), '\0');
    ShimVfs::read(file, old.data(), static_cast<int>(old.size()), offset);
    files_[&file].undo.push_back({offset, std::move(old)});
  }

  // The power goes: every file loses what was written since its last sync.
  void CutThePower() {
    cut_ = true;
    for (auto& [file, kept] : files_) {
      for (auto undo = kept.undo.rbegin(); undo != kept.undo.rend(); ++undo)
        ShimVfs::write(*file, undo->old.data(), static_cast<int>(undo->old.size()),
                       undo->offset);
      ShimVfs::truncate(*file, kept.syncedSize);
      kept.undo.clear();
    }
  }

  bool cut_ = false;
  std::map<File*, Kept> files_;
};

// ---- The sweep.

class PowerCutTest : public StoreSweepTest {
 public:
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
};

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
  SaveAside();
  Open();
  StoreState before = Read();
  operation.run(*this);
  Close();
  Open();
  StoreState after = Read();
  Close();
  ASSERT_NE(before, after) << operation.what;

  // How many writes the operation makes, then a cut at each of a spread of
  // them.
  int64_t total = 0;
  {
    Restore();
    PowerCutVfs vfs;
    Open();
    vfs.writes = 0;
    operation.run(*this);
    Close();
    total = vfs.writes;
  }
  ASSERT_GT(total, 0);
  const int64_t kPoints = 24;
  int64_t step = std::max<int64_t>(1, total / kPoints);
  int cutsBefore = 0, cutsAfter = 0;
  for (int64_t at = 1; at <= total; at += step) {
    Restore();
    {
      PowerCutVfs vfs;
      Open();
      vfs.writes = 0;
      vfs.cutAt = at;
      operation.run(*this);
      Close();  // with the power gone, nothing reaches the files
    }
    // Shared memory and live processes do not outlive a power cut.
    fs::remove(path + "-shm");
    fs::remove(path + "-lock");
    Open();
    EXPECT_TRUE(store->check().empty()) << operation.what << " cut at write " << at;
    EXPECT_TRUE(store->damagedRecords().empty()) << operation.what << " cut at write " << at;
    StoreState now = Read();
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
