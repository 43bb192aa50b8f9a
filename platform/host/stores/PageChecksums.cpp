/*
 * Puts itself between SQLite and the file system beneath. checkedVfsName registers one VFS, whose
 * xOpen wraps each file in a CheckedFile, and from then on SQLite's calls reach the real file
 * through kMethods. Whole pages of a main database with the store's kind of header get extra work:
 * xWrite adds a sum and the page number to a copy, and xRead works both out again and compares. A
 * mismatch fails the read and leaves the page's number in gDamagedPage, which all files share.
 * Other traffic, the log's included, passes through unchanged.
 */
#include "PageChecksums.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "StoreFormat.h"

namespace vantle::host {
namespace {

constexpr uint32_t kPage = format::kPageBytes;
constexpr uint32_t kSumAt = kPage - format::kPageSumBytes;

// Page numbers start at 1, which leaves 0 free for no damage. Files open on several threads may
// store here, and the latest failure wins.
std::atomic<uint32_t> gDamagedPage{0};
sqlite3_vfs gVfs;

// The file system beneath: SQLite's default when the call is made (a test
// may put its own there).
sqlite3_vfs* base() {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  // If this VFS has become SQLite's default, handing it back would make each call below call
  // itself without end.
  return vfs != &gVfs ? vfs : sqlite3_vfs_find("unix");
}

// SQLite allocates szOsFile bytes for this and knows only the sqlite3_file at its start. That
// member must stay first, or cast would give a wrong address.
struct CheckedFile {
  sqlite3_file base;
  sqlite3_file* real;  // the file beneath, allocated for its file system
  bool mainDb;
  bool checked;  // pages have the store's size and reserve
};

CheckedFile* cast(sqlite3_file* file) { return reinterpret_cast<CheckedFile*>(file); }

// The lowest byte goes first whatever the machine's own order, so a store file reads the same
// anywhere: 0x01020304 is stored as 04 03 02 01.
void putLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t getLe32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The CRC of the page number starts the CRC of the page's bytes, so a sound page that lands at
// another page's place fails too. The reserved bytes from kSumAt on are left out, as the sum
// itself is stored there.
uint32_t pageSum(const uint8_t* page, uint32_t pageNumber) {
  uint8_t number[4];
  putLe32(number, pageNumber);
  return format::crc32(page, kSumAt, format::crc32(number, sizeof number));
}

// A database header (the first bytes of page 1) of the store's kind.
bool storeHeader(const uint8_t* header) {
  // SQLite keeps the page size in two bytes, high byte first. 65536 does not fit in them and is
  // written as 1. Byte 20 holds the size of each page's reserve.
  uint32_t pageSize = (uint32_t{header[16]} << 8) | header[17];
  if (pageSize == 1) pageSize = 65536;
  return std::memcmp(header, "SQLite format 3", 16) == 0 && pageSize == kPage &&
         header[20] == format::kPageSumBytes;
}

// Frees the real file's memory even when closing it fails, and still returns that failure.
int xClose(sqlite3_file* file) {
  CheckedFile* f = cast(file);
  int rc = SQLITE_OK;
  if (f->real != nullptr) {
    if (f->real->pMethods != nullptr) rc = f->real->pMethods->xClose(f->real);
    sqlite3_free(f->real);
    f->real = nullptr;
  }
  return rc;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  CheckedFile* f = cast(file);
  int rc = f->real->pMethods->xRead(f->real, buffer, amount, offset);
  if (rc != SQLITE_OK || !f->mainDb) return rc;
  // Page 1 decides anew whether pages are checked, as the file may have been empty when xOpen
  // looked at it.
  if (offset == 0 && amount >= 100) f->checked = storeHeader(static_cast<uint8_t*>(buffer));
  // A sum covers a whole page, so a shorter read, such as that of the header alone, cannot be
  // checked.
  if (!f->checked || amount != static_cast<int>(kPage) || offset % kPage != 0) return rc;
  const auto* page = static_cast<const uint8_t*>(buffer);
  // Offset 0 is page 1, and offset 2 * kPage is page 3.
  auto number = static_cast<uint32_t>(offset / kPage + 1);
  // The stored number lies outside the summed bytes and is therefore compared by itself.
  if (getLe32(page + kSumAt) != pageSum(page, number) || getLe32(page + kSumAt + 4) != number) {
    gDamagedPage.store(number);
    // This code differs from those of other I/O errors, which lets PersistentStore::readMeta
    // report damage instead of a failed open.
    return SQLITE_IOERR_DATA;
  }
  return rc;
}

int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  CheckedFile* f = cast(file);
  // Looks at the header about to be written, so that the first page of a new store already gets
  // its sum.
  if (f->mainDb && offset == 0 && amount >= 100)
    f->checked = storeHeader(static_cast<const uint8_t*>(buffer));
  if (!f->mainDb || !f->checked || amount != static_cast<int>(kPage) || offset % kPage != 0)
    return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
  // The buffer is SQLite's own and const, so the sum goes into a copy. SQLite leaves the reserved
  // bytes alone, and its cached page need not have them.
  uint8_t page[kPage];
  std::memcpy(page, buffer, kPage);
  auto number = static_cast<uint32_t>(offset / kPage + 1);
  putLe32(page + kSumAt, pageSum(page, number));
  putLe32(page + kSumAt + 4, number);
  return f->real->pMethods->xWrite(f->real, page, amount, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return cast(file)->real->pMethods->xTruncate(cast(file)->real, size);
}
int xSync(sqlite3_file* file, int flags) {
  return cast(file)->real->pMethods->xSync(cast(file)->real, flags);
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return cast(file)->real->pMethods->xFileSize(cast(file)->real, size);
}
int xLock(sqlite3_file* file, int level) {
  return cast(file)->real->pMethods->xLock(cast(file)->real, level);
}
int xUnlock(sqlite3_file* file, int level) {
  return cast(file)->real->pMethods->xUnlock(cast(file)->real, level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
  return cast(file)->real->pMethods->xCheckReservedLock(cast(file)->real, out);
}
// Requests such as the SQLITE_FCNTL_PERSIST_WAL of PersistentStore::openFile take effect in the
// file beneath, so they have to be passed on.
int xFileControl(sqlite3_file* file, int op, void* arg) {
  return cast(file)->real->pMethods->xFileControl(cast(file)->real, op, arg);
}
int xSectorSize(sqlite3_file* file) {
  return cast(file)->real->pMethods->xSectorSize(cast(file)->real);
}
int xDeviceCharacteristics(sqlite3_file* file) {
  return cast(file)->real->pMethods->xDeviceCharacteristics(cast(file)->real);
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return cast(file)->real->pMethods->xShmMap(cast(file)->real, region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return cast(file)->real->pMethods->xShmLock(cast(file)->real, offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) { cast(file)->real->pMethods->xShmBarrier(cast(file)->real); }
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
  return cast(file)->real->pMethods->xShmUnmap(cast(file)->real, deleteFlag);
}

// Version 2: shared memory for the log, no memory-mapped reads, which would
// pass the checks by.
const sqlite3_io_methods kMethods = {
    2,         xClose,     xRead,        xWrite,      xTruncate,   xSync,
    xFileSize, xLock,      xUnlock,      xCheckReservedLock,       xFileControl,
    xSectorSize, xDeviceCharacteristics, xShmMap,     xShmLock,    xShmBarrier,
    xShmUnmap, nullptr,    nullptr};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  CheckedFile* f = cast(file);
  // While pMethods is null SQLite does not call xClose, so the failing returns below free what
  // they allocated themselves. The method table is set last.
  std::memset(f, 0, sizeof *f);
  sqlite3_vfs* beneath = base();
  f->real = static_cast<sqlite3_file*>(sqlite3_malloc(beneath->szOsFile));
  if (f->real == nullptr) return SQLITE_NOMEM;
  std::memset(f->real, 0, static_cast<size_t>(beneath->szOsFile));
  f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  int rc = beneath->xOpen(beneath, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(f->real);
    f->real = nullptr;
    return rc;
  }
  if (f->mainDb) {
    uint8_t header[100];
    // A new or empty file gives a short read here. That is no error: checked stays false until a
    // header is read or written.
    if (f->real->pMethods->xRead(f->real, header, sizeof header, 0) == SQLITE_OK)
      f->checked = storeHeader(header);
  }
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The calls by name get base() as their VFS argument, not this one, because the VFS beneath may
// keep data of its own there.
int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return base()->xDelete(base(), name, syncDir);
}
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base()->xAccess(base(), name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base()->xFullPathname(base(), name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }
void xDlError(sqlite3_vfs*, int size, char* out) { base()->xDlError(base(), size, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* name))(void) {
  return base()->xDlSym(base(), handle, name);
}
void xDlClose(sqlite3_vfs*, void* handle) { base()->xDlClose(base(), handle); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return base()->xRandomness(base(), n, out); }
int xSleep(sqlite3_vfs*, int microseconds) { return base()->xSleep(base(), microseconds); }
int xCurrentTime(sqlite3_vfs*, double* now) { return base()->xCurrentTime(base(), now); }
int xGetLastError(sqlite3_vfs*, int size, char* out) {
  return base()->xGetLastError(base(), size, out);
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  return base()->xCurrentTimeInt64(base(), now);
}

}  // namespace

const char* checkedVfsName() {
  static std::once_flag once;
  static bool registered = false;
  // Runs once in the process, with other threads waiting for it. A failure is kept as well: later
  // calls return null without another try.
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) return;
    sqlite3_vfs* beneath = sqlite3_vfs_find(nullptr);
    // xCurrentTimeInt64, which is forwarded below, exists only from version 2 of the VFS
    // structure.
    if (beneath == nullptr || beneath->iVersion < 2) return;
    gVfs = sqlite3_vfs{};
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(sizeof(CheckedFile));
    gVfs.mxPathname = beneath->mxPathname;
    gVfs.zName = "vantle-checked";
    gVfs.xOpen = xOpen;
    gVfs.xDelete = xDelete;
    gVfs.xAccess = xAccess;
    gVfs.xFullPathname = xFullPathname;
    gVfs.xDlOpen = xDlOpen;
    gVfs.xDlError = xDlError;
    gVfs.xDlSym = xDlSym;
    gVfs.xDlClose = xDlClose;
    gVfs.xRandomness = xRandomness;
    gVfs.xSleep = xSleep;
    gVfs.xCurrentTime = xCurrentTime;
    gVfs.xGetLastError = xGetLastError;
    gVfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    // The 0 keeps the default VFS as it is, so only connections that ask for this name are
    // checked.
    registered = sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK;
  });
  return registered ? gVfs.zName : nullptr;
}

uint32_t lastDamagedPage() { return gDamagedPage.load(); }

}  // namespace vantle::host
