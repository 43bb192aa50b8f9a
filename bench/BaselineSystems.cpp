// What a user would otherwise pick, moving the same bytes the same way:
// memcpy into a preallocated buffer (the limit), C stdio on a file in
// /dev/shm, and SQLite incremental blob I/O on an in-memory database.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchCommon.h"

#ifdef VANTLE_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace vantle::bench {
namespace {

// A buffer of `bytes` holding what a stream written from the source window
// holds, every page touched.
PlacedBytes WrittenBytes(int64_t bytes, size_t pageOffset) {
  // The struct carries both the vector and a pointer into its heap block. Returning it keeps that
  // block in place, so `data` stays good in the caller, whereas a copy would still point into the
  // original's storage.
  PlacedBytes buffer = PlaceBytes(static_cast<size_t>(bytes), pageOffset);
  // The last piece is cut to what is left: a ring of 5120 bytes takes one copy of 5120, the 64 MiB
  // stream 1024 copies of a whole window.
  for (int64_t done = 0; done < bytes; done += kWindowBytes)
    std::memcpy(buffer.data + done, SourceWindow(),
                static_cast<size_t>(std::min<int64_t>(kWindowBytes, bytes - done)));
  return buffer;
}

// A ring that holds `depth` objects of the queue with one slot to spare.
int64_t RingBytes(int32_t depth) { return (int64_t{depth} + 1) * kQueueObjectBytes; }

// ---- memcpy -------------------------------------------------------------------

uint8_t* Memory() {
  // Built at the first call and shared by the sequential and random cases. They call this ahead of
  // their timed loops, so the allocation and first touch of 64 MiB are not measured.
  static PlacedBytes memory = WrittenBytes(kStreamBytes, kMemoryPageOffset);
  return memory.data;
}

// Writes the same pattern that the buffer already holds, so the read cases find the same bytes
// whether they run before or after this one.
void MemcpySeqWrite(benchmark::State& state, int32_t size) {
  uint8_t* memory = Memory();
  const uint8_t* source = SourceWindow();
  for (auto _ : state) {
    // `size` has to divide kWindowBytes, or the last object before a wrap would run past the
    // window. With 4096, the object at 61440 ends exactly at 65536 and the next one starts at
    // offset 0.
    for (int64_t done = 0; done < kStreamBytes; done += size)
      std::memcpy(memory + done, source + done % kWindowBytes, static_cast<size_t>(size));
    // Makes the compiler assume that memory is read here, so it cannot drop copies whose result
    // nothing else uses.
    benchmark::ClobberMemory();
  }
  SetBytes(state, kStreamBytes);
}

void MemcpySeqRead(benchmark::State& state, int32_t size) {
  const uint8_t* memory = Memory();
  uint8_t* destination = DestinationWindow();
  for (auto _ : state) {
    for (int64_t done = 0; done < kStreamBytes; done += size)
      std::memcpy(destination + done % kWindowBytes, memory + done, static_cast<size_t>(size));
    benchmark::ClobberMemory();
  }
  SetBytes(state, kStreamBytes);
}

// One object per iteration, always into the start of the destination window. `size` may be at most
// kRandomReadBytes, since the highest position leaves just that many bytes before the end of the
// stream.
void MemcpyRandRead(benchmark::State& state, int32_t size) {
  const uint8_t* memory = Memory();
  uint8_t* destination = DestinationWindow();
  const std::vector<int32_t>& positions = RandomPositions();
  size_t next = 0;
  for (auto _ : state) {
    // The mask turns the running counter into an index of the 65536 positions, so the list starts
    // over without a branch or a division in the timed loop.
    std::memcpy(destination, memory + positions[next++ & kRandomPositionMask],
                static_cast<size_t>(size));
    benchmark::ClobberMemory();
  }
  SetBytes(state, size);
}

// Each iteration puts one object in and takes one out, so the queue holds `depth` objects between
// iterations.
void MemcpyQueue(benchmark::State& state, int32_t depth) {
  PlacedBytes ring = WrittenBytes(RingBytes(depth), kRingPageOffset);
  const int64_t capacity = RingBytes(depth);
  const uint8_t* source = SourceWindow();
  uint8_t* destination = DestinationWindow();
  // The writer starts `depth` objects ahead of the reader. With depth 4 the ring is 5120 bytes:
  // the first write goes to 4096 and the first read to 0, then the second write wraps to 0, the
  // slot just read. The spare slot is what lets a write come before its read without covering an
  // unread object.
  int64_t written = int64_t{depth} * kQueueObjectBytes;
  int64_t read = 0;
  for (auto _ : state) {
    // Positions grow without bound and are reduced only here. Both the ring and the window are
    // whole multiples of the object size, so no object is split at either wrap.
    std::memcpy(ring.data + written % capacity, source + written % kWindowBytes,
                kQueueObjectBytes);
    std::memcpy(destination + read % kWindowBytes, ring.data + read % capacity,
                kQueueObjectBytes);
    written += kQueueObjectBytes;
    read += kQueueObjectBytes;
    benchmark::ClobberMemory();
  }
  SetBytes(state, kQueueObjectBytes);
}

// ---- stdio on /dev/shm ----------------------------------------------------------

std::string ShmPath(const std::string& tag) {
  // The process id keeps runs alive at the same time apart. Within a run the tag alone tells files
  // apart, so each use needs its own.
  return "/dev/shm/vantle-bench-" + std::to_string(getpid()) + "-" + tag;
}

// Files of the run, removed at exit.
struct ShmFiles {
  std::vector<std::string> paths;
  // Runs when the static in Files() is destroyed, that is at a normal exit. A process ended by a
  // signal leaves its files in /dev/shm.
  ~ShmFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};

ShmFiles& Files() {
  static ShmFiles files;
  return files;
}

// A file holding `bytes` written from the source window, made once.
const std::string* WrittenFile(const std::string& tag, int64_t bytes) {
  // The tag alone decides whether a file is reused; `bytes` is not compared, so one tag must go
  // with one size. The pointer returned points into the vector and holds only until a later call
  // adds another path.
  std::string path = ShmPath(tag);
  for (const std::string& known : Files().paths)
    if (known == path) return &known;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return nullptr;
  bool written = true;
  for (int64_t done = 0; written && done < bytes; done += kWindowBytes) {
    size_t count = static_cast<size_t>(std::min<int64_t>(kWindowBytes, bytes - done));
    written = std::fwrite(SourceWindow(), 1, count, file) == count;
  }
  // The close comes first in the expression so that it happens after a failed write too. It also
  // flushes what stdio still buffers, so its result is part of whether the bytes arrived.
  written = std::fclose(file) == 0 && written;
  Files().paths.push_back(path);
  return written ? &Files().paths.back() : nullptr;
}

// Measures a file growing from empty: writes and the final flush are timed, opening and closing
// are not.
void StdioSeqWrite(benchmark::State& state, int32_t size) {
  std::string path = ShmPath("write");
  const uint8_t* source = SourceWindow();
  for (auto _ : state) {
    state.PauseTiming();
    // Opening with "w" also cuts the previous iteration's file to nothing, so freeing its 64 MiB
    // falls outside the timing.
    std::FILE* file = std::fopen(path.c_str(), "w+b");  // a new, empty file
    if (file == nullptr) {
      state.SkipWithError("cannot create a file in /dev/shm");
      break;
    }
    state.ResumeTiming();
    bool written = true;
    for (int64_t done = 0; written && done < kStreamBytes; done += size)
      written = std::fwrite(source + done % kWindowBytes, static_cast<size_t>(size), 1, file) == 1;
    // Timed, because the last bytes may still sit in stdio's buffer. Standing on the left of the
    // `&&`, it runs after a failed write as well.
    written = std::fflush(file) == 0 && written;
    state.PauseTiming();
    // Closed ahead of the check below, so that leaving the loop on an error does not leave the
    // file open.
    std::fclose(file);
    state.ResumeTiming();
    if (!written) {
      state.SkipWithError("short write");
      break;
    }
  }
  // This path is not in Files(), so the case has to remove it itself.
  std::remove(path.c_str());
  SetBytes(state, kStreamBytes);
}

// The file exists at its full size and stays open; each iteration writes it
// over from the start.
void StdioOverwrite(benchmark::State& state, int32_t size) {
  const std::string* path = WrittenFile("overwrite", kStreamBytes);
  // "r+b" opens for writing without truncating. A "w" mode would empty the file and turn this into
  // the growing case.
  std::FILE* file = path != nullptr ? std::fopen(path->c_str(), "r+b") : nullptr;
  if (file == nullptr) {
    state.SkipWithError("cannot make the file in /dev/shm");
    return;
  }
  const uint8_t* source = SourceWindow();
  for (auto _ : state) {
    // The stream stands at the end after an iteration, so each one has to go back to the start,
    // and that seek is part of the measured time.
    bool written = std::fseek(file, 0, SEEK_SET) == 0;
    for (int64_t done = 0; written && done < kStreamBytes; done += size)
      written = std::fwrite(source + done % kWindowBytes, static_cast<size_t>(size), 1, file) == 1;
    // Without the flush, the tail of one iteration's bytes could be written during the next one.
    written = std::fflush(file) == 0 && written;
    if (!written) {
      state.SkipWithError("short write");
      break;
    }
  }
  std::fclose(file);
  SetBytes(state, kStreamBytes);
}

// On null the error is already set on the state, so callers only have to return. Otherwise the
// caller owns the stream and closes it.
std::FILE* OpenReadFile(benchmark::State& state) {
  const std::string* path = WrittenFile("read", kStreamBytes);
  std::FILE* file = path != nullptr ? std::fopen(path->c_str(), "rb") : nullptr;
  if (file == nullptr) state.SkipWithError("cannot make the file in /dev/shm");
  return file;
}

void StdioSeqRead(benchmark::State& state, int32_t size) {
  std::FILE* file = OpenReadFile(state);
  if (file == nullptr) return;
  uint8_t* destination = DestinationWindow();
  for (auto _ : state) {
    std::fseek(file, 0, SEEK_SET);
    bool read = true;
    // Asking for one item of `size` bytes makes the result 1 or 0, so a partly read object counts
    // as a failure.
    for (int64_t done = 0; read && done < kStreamBytes; done += size)
      read = std::fread(destination + done % kWindowBytes, static_cast<size_t>(size), 1, file) == 1;
    if (!read) {
      state.SkipWithError("short read");
      break;
    }
  }
  std::fclose(file);
  SetBytes(state, kStreamBytes);
}

// Times a seek and a read together. The highest position is 67104768, and 4096 bytes from there
// end exactly at the end of the file, so a larger `size` could come up short.
void StdioRandRead(benchmark::State& state, int32_t size) {
  std::FILE* file = OpenReadFile(state);
  if (file == nullptr) return;
  uint8_t* destination = DestinationWindow();
  const std::vector<int32_t>& positions = RandomPositions();
  size_t next = 0;
  for (auto _ : state) {
    if (std::fseek(file, positions[next++ & kRandomPositionMask], SEEK_SET) != 0 ||
        std::fread(destination, static_cast<size_t>(size), 1, file) != 1) {
      state.SkipWithError("short read");
      break;
    }
  }
  std::fclose(file);
  SetBytes(state, size);
}

// stdio cannot drop the front of a file: the queue is a ring in a file of
// fixed size, each access seeking to its end of the ring.
void StdioQueue(benchmark::State& state, int32_t depth) {
  const int64_t capacity = RingBytes(depth);
  std::string path = ShmPath("queue");
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) {
    state.SkipWithError("cannot create a file in /dev/shm");
    return;
  }
  const uint8_t* source = SourceWindow();
  uint8_t* destination = DestinationWindow();
  bool ok = true;
  // Fills all `depth` + 1 slots, the spare one included, so the file has its full size before
  // timing starts and no write in the loop extends it.
  for (int64_t done = 0; ok && done < capacity; done += kQueueObjectBytes)
    ok = std::fwrite(source + done % kWindowBytes, kQueueObjectBytes, 1, file) == 1;
  int64_t written = int64_t{depth} * kQueueObjectBytes;
  int64_t read = 0;
  for (auto _ : state) {
    // The leading `ok` carries a failure of the fill above into the first iteration, where it is
    // reported. The seek before the read is needed even when positions happen to follow on: C
    // requires a flush or a repositioning between a write and a read on the same stream.
    ok = ok && std::fseek(file, static_cast<long>(written % capacity), SEEK_SET) == 0 &&
         std::fwrite(source + written % kWindowBytes, kQueueObjectBytes, 1, file) == 1 &&
         std::fseek(file, static_cast<long>(read % capacity), SEEK_SET) == 0 &&
         std::fread(destination + read % kWindowBytes, kQueueObjectBytes, 1, file) == 1;
    written += kQueueObjectBytes;
    read += kQueueObjectBytes;
    if (!ok) {
      state.SkipWithError("the queue lost its step");
      break;
    }
  }
  std::fclose(file);
  // Removed here because the path is not in Files(); a later run at another depth starts from an
  // empty file.
  std::remove(path.c_str());
  SetBytes(state, kQueueObjectBytes);
}

// Opens and closes a file of `blocks` * 4096 bytes without reading any of it. The block count is
// part of the tag, so each count gets a file of its own.
void StdioOpenClose(benchmark::State& state, int32_t blocks) {
  const std::string* path =
      WrittenFile("blocks-" + std::to_string(blocks), int64_t{blocks} * kBlockBytes);
  if (path == nullptr) {
    state.SkipWithError("cannot make the file in /dev/shm");
    return;
  }
  for (auto _ : state) {
    std::FILE* file = std::fopen(path->c_str(), "rb");
    // The null test comes first, since fclose must not be given a null stream.
    if (file == nullptr || std::fclose(file) != 0) {
      state.SkipWithError("open or close failed");
      break;
    }
  }
  SetPerBlock(state, blocks);
}

// ---- SQLite incremental blob I/O ---------------------------------------------------

#ifdef VANTLE_BENCH_SQLITE

// Rows of the one table: the read blob, the growing and the overwritten
// blob, the queue's ring and the open_close blobs.
enum : sqlite3_int64 {
  kReadRow = 1,
  kWriteRow = 2,
  kQueueRow = 3,
  kOverwriteRow = 4,
  // The block count is added to this, giving rows 101, 200 and 10100 for 1, 100 and 10000 blocks,
  // clear of the fixed rows above.
  kOpenCloseRow = 100
};

// An in-memory database belongs to its connection, and a second open of ":memory:" would give
// another, empty one, so every case shares this handle. It is made at the first call; if opening
// fails, null is kept for the rest of the process.
sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* made = nullptr;
    if (sqlite3_open(":memory:", &made) != SQLITE_OK) return static_cast<sqlite3*>(nullptr);
    // The fastest settings a user could pick: no journal, no syncing.
    sqlite3_exec(made,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                 "CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB);",
                 nullptr, nullptr, nullptr);
    return made;
  }();
  return db;
}

// A zero-filled blob of `bytes` in row `row`, replacing what was there.
bool MakeBlob(sqlite3_int64 row, int64_t bytes) {
  // The size is settled here because blob writes can only change bytes in place. Replacing a row
  // makes any blob handle open on it expire, so callers open theirs afterwards.
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(Database(), "INSERT OR REPLACE INTO blobs VALUES(?, zeroblob(?))", -1,
                         &statement, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_int64(statement, 1, row);
  sqlite3_bind_int64(statement, 2, bytes);
  bool made = sqlite3_step(statement) == SQLITE_DONE;
  // Frees the statement whether or not the step succeeded.
  sqlite3_finalize(statement);
  return made;
}

// Returns a handle the caller must close, or null on failure. Writing through it needs `write` to
// be true.
sqlite3_blob* OpenBlob(sqlite3_int64 row, bool write) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(Database(), "main", "blobs", "data", row, write ? 1 : 0, &blob) !=
      SQLITE_OK)
    return nullptr;
  return blob;
}

// Row `row` holding `bytes` written from the source window, made once.
bool WrittenBlob(sqlite3_int64 row, int64_t bytes) {
  // Holds only the rows written in full, so after a failure the next call makes the row again. A
  // row is known by its number alone: `bytes` is not compared, so one row must go with one size.
  static std::vector<sqlite3_int64> made;
  for (sqlite3_int64 known : made)
    if (known == row) return true;
  if (!MakeBlob(row, bytes)) return false;
  sqlite3_blob* blob = OpenBlob(row, true);
  bool written = blob != nullptr;
  for (int64_t done = 0; written && done < bytes; done += kWindowBytes) {
    int count = static_cast<int>(std::min<int64_t>(kWindowBytes, bytes - done));
    written = sqlite3_blob_write(blob, SourceWindow(), count, static_cast<int>(done)) == SQLITE_OK;
  }
  // Closing a null blob does nothing, so this also serves the path where the open failed.
  sqlite3_blob_close(blob);
  if (written) made.push_back(row);
  return written;
}

// Deleting a row that does not exist also ends in SQLITE_DONE, so the first iteration of the
// growing case, with nothing to remove yet, goes through.
bool DeleteRow(sqlite3_int64 row) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(Database(), "DELETE FROM blobs WHERE id = ?", -1, &statement, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_bind_int64(statement, 1, row);
  bool deleted = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_finalize(statement);
  return deleted;
}

// Blob I/O cannot grow a blob, so a growing file is made as SQLite must make
// one: the zero-filled blob at its full size, then the bytes written into it,
// both timed, as Vantle and stdio make their storage inside the timed loop.
// Removing the row and closing the blob are not timed.
void SqliteSeqWrite(benchmark::State& state, int32_t size) {
  const uint8_t* source = SourceWindow();
  for (auto _ : state) {
    state.PauseTiming();
    // MakeBlob would replace the old row by itself, but then discarding the previous 64 MiB would
    // be timed.
    bool removed = DeleteRow(kWriteRow);
    state.ResumeTiming();
    // Any step that fails leaves `blob` null, which skips the write loop and ends in the error
    // below.
    sqlite3_blob* blob = removed && MakeBlob(kWriteRow, kStreamBytes) ? OpenBlob(kWriteRow, true)
                                                                     : nullptr;
    bool written = blob != nullptr;
    for (int64_t done = 0; written && done < kStreamBytes; done += size)
      written = sqlite3_blob_write(blob, source + done % kWindowBytes, size,
                                   static_cast<int>(done)) == SQLITE_OK;
    state.PauseTiming();
    sqlite3_blob_close(blob);
    state.ResumeTiming();
    if (!written) {
      state.SkipWithError("short write");
      break;
    }
  }
  // Takes the last iteration's 64 MiB row out of the database that the other cases share.
  DeleteRow(kWriteRow);
  SetBytes(state, kStreamBytes);
}

// The blob exists at its full size and stays open; each iteration writes it
// over from the start.
void SqliteOverwrite(benchmark::State& state, int32_t size) {
  // The handle is opened once, outside the timing. Each write names its own offset, so no step
  // back to the start is needed between iterations, unlike stdio.
  sqlite3_blob* blob = WrittenBlob(kOverwriteRow, kStreamBytes) ? OpenBlob(kOverwriteRow, true)
                                                                : nullptr;
  if (blob == nullptr) {
    state.SkipWithError("cannot make the blob");
    return;
  }
  const uint8_t* source = SourceWindow();
  for (auto _ : state) {
    bool written = true;
    for (int64_t done = 0; written && done < kStreamBytes; done += size)
      written = sqlite3_blob_write(blob, source + done % kWindowBytes, size,
                                   static_cast<int>(done)) == SQLITE_OK;
    if (!written) {
      state.SkipWithError("short write");
      break;
    }
  }
  sqlite3_blob_close(blob);
  SetBytes(state, kStreamBytes);
}

// Opens the read blob read-only. On null the error is already set and callers just return;
// otherwise they close the handle.
sqlite3_blob* OpenReadBlob(benchmark::State& state) {
  sqlite3_blob* blob = WrittenBlob(kReadRow, kStreamBytes) ? OpenBlob(kReadRow, false) : nullptr;
  if (blob == nullptr) state.SkipWithError("cannot make the blob");
  return blob;
}

void SqliteSeqRead(benchmark::State& state, int32_t size) {
  sqlite3_blob* blob = OpenReadBlob(state);
  if (blob == nullptr) return;
  uint8_t* destination = DestinationWindow();
  for (auto _ : state) {
    bool read = true;
    // SQLite takes offsets as int, and the stream's 67108864 bytes fit in one.
    for (int64_t done = 0; read && done < kStreamBytes; done += size)
      read = sqlite3_blob_read(blob, destination + done % kWindowBytes, size,
                               static_cast<int>(done)) == SQLITE_OK;
    if (!read) {
      state.SkipWithError("short read");
      break;
    }
  }
  sqlite3_blob_close(blob);
  SetBytes(state, kStreamBytes);
}

void SqliteRandRead(benchmark::State& state, int32_t size) {
  sqlite3_blob* blob = OpenReadBlob(state);
  if (blob == nullptr) return;
  uint8_t* destination = DestinationWindow();
  const std::vector<int32_t>& positions = RandomPositions();
  size_t next = 0;
  for (auto _ : state) {
    // A range past the end of the blob is an error rather than a partial read. The positions rule
    // that out for sizes up to kRandomReadBytes.
    if (sqlite3_blob_read(blob, destination, size, positions[next++ & kRandomPositionMask]) !=
        SQLITE_OK) {
      state.SkipWithError("short read");
      break;
    }
  }
  sqlite3_blob_close(blob);
  SetBytes(state, size);
}

// Like stdio's, the queue is a ring, here in a blob of fixed size.
void SqliteQueue(benchmark::State& state, int32_t depth) {
  const int64_t capacity = RingBytes(depth);
  // Made anew for each run, since the depth sets the size; a ring left by an earlier run is
  // replaced.
  sqlite3_blob* blob = MakeBlob(kQueueRow, capacity) ? OpenBlob(kQueueRow, true) : nullptr;
  if (blob == nullptr) {
    state.SkipWithError("cannot make the blob");
    return;
  }
  const uint8_t* source = SourceWindow();
  uint8_t* destination = DestinationWindow();
  // The same head start as in the other rings. The blob begins as zeros, so the first `depth`
  // reads return zeros: at depth 4, the object written first, in slot 4, is read by the fifth
  // iteration. The bytes read are not compared with anything.
  int64_t written = int64_t{depth} * kQueueObjectBytes;
  int64_t read = 0;
  for (auto _ : state) {
    bool ok = sqlite3_blob_write(blob, source + written % kWindowBytes, kQueueObjectBytes,
                                 static_cast<int>(written % capacity)) == SQLITE_OK &&
              sqlite3_blob_read(blob, destination + read % kWindowBytes, kQueueObjectBytes,
                                static_cast<int>(read % capacity)) == SQLITE_OK;
    written += kQueueObjectBytes;
    read += kQueueObjectBytes;
    if (!ok) {
      state.SkipWithError("the queue lost its step");
      break;
    }
  }
  sqlite3_blob_close(blob);
  SetBytes(state, kQueueObjectBytes);
}

// The row is written before the loop and stays in the database, so repeated runs of one block
// count reuse it. Only opening and closing the handle are timed.
void SqliteOpenClose(benchmark::State& state, int32_t blocks) {
  sqlite3_int64 row = kOpenCloseRow + blocks;
  if (!WrittenBlob(row, int64_t{blocks} * kBlockBytes)) {
    state.SkipWithError("cannot make the blob");
    return;
  }
  for (auto _ : state) {
    sqlite3_blob* blob = OpenBlob(row, false);
    if (blob == nullptr || sqlite3_blob_close(blob) != SQLITE_OK) {
      state.SkipWithError("open or close failed");
      break;
    }
  }
  SetPerBlock(state, blocks);
}

#endif

}  // namespace

System MemcpySystem() {
  // Into a preallocated buffer a growing write and an overwrite are the same.
  return {"memcpy", MemcpySeqWrite, MemcpySeqRead, MemcpyRandRead, MemcpyQueue, nullptr,
          MemcpySeqWrite};
}

System StdioSystem() {
  // The growing write comes first and the overwrite last, after open_close, as System lays them
  // out.
  return {"stdio",    StdioSeqWrite,  StdioSeqRead,  StdioRandRead,
          StdioQueue, StdioOpenClose, StdioOverwrite};
}

#ifdef VANTLE_BENCH_SQLITE
// The first call also opens the database and creates its table.
bool SqliteAvailable() { return Database() != nullptr; }
System SqliteSystem() {
  return {"sqlite",    SqliteSeqWrite,  SqliteSeqRead,  SqliteRandRead,
          SqliteQueue, SqliteOpenClose, SqliteOverwrite};
}
#else
bool SqliteAvailable() { return false; }
// Without SQLite the name remains but every case is null, the mark of a case that cannot be
// served.
System SqliteSystem() { return {"sqlite", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}; }
#endif

}  // namespace vantle::bench
