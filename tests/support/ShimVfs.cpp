// Built where the persistent store is, with SQLite.
#if VANTLE_PERSISTENT_STORE

#include "ShimVfs.h"

#include <cstring>

namespace vantle::test {
namespace {

// SQLite passes back the same pointer that Open filled in, so the cast holds only while the
// sqlite3_file base is at the very start of File.
ShimVfs::File& Shim(sqlite3_file* file) { return *reinterpret_cast<ShimVfs::File*>(file); }
sqlite3_file* Real(sqlite3_file* file) { return Shim(file).real; }

// Reads, writes, truncations, syncs and size queries go to the shim that opened the file, and from
// there to the real file. Locking, control and shared-memory calls skip the shim's methods.
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return Shim(file).shim->read(Shim(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  return Shim(file).shim->write(Shim(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  return Shim(file).shim->truncate(Shim(file), size);
}
int Sync(sqlite3_file* file, int flags) { return Shim(file).shim->sync(Shim(file), flags); }
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Shim(file).shim->fileSize(Shim(file), size);
}
// The real method must be given the real file, since it treats its argument as its own larger
// structure.
int Lock(sqlite3_file* file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
// Space asked for ahead (SQLITE_FCNTL_SIZE_HINT, chunk sizes) is no write:
// it is passed on, and the file system beneath answers it.
int FileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

}  // namespace

// The default VFS is looked up before the shim is registered; afterwards the same lookup would
// find the shim. Copying it keeps the real functions for whatever is not replaced here, such as
// deleting files.
ShimVfs::ShimVfs(const char* name) : real_(sqlite3_vfs_find(nullptr)) {
  vfs_ = *real_;
  vfs_.zName = name;
  // SQLite allocates this many bytes for each file it opens. The real file's structure is larger
  // or smaller as it likes, because Open allocates it separately.
  vfs_.szOsFile = static_cast<int>(sizeof(File));
  vfs_.xOpen = Open;
  vfs_.pAppData = this;
  // The 1 makes the shim the default, so connections that name no VFS go through it.
  sqlite3_vfs_register(&vfs_, 1);
}

// Files opened through the shim point back to it, so connections must be closed before it is
// destroyed. Registering the real VFS again makes it the default once more.
ShimVfs::~ShimVfs() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real_, 1);
}

// Asks the real file directly, without passing through the shim's own fileSize.
sqlite3_int64 ShimVfs::SizeOf(const File& file) {
  sqlite3_int64 size = 0;
  file.real->pMethods->xFileSize(file.real, &size);
  return size;
}

int ShimVfs::read(File& file, void* buffer, int amount, sqlite3_int64 offset) {
  return file.real->pMethods->xRead(file.real, buffer, amount, offset);
}
int ShimVfs::write(File& file, const void* buffer, int amount, sqlite3_int64 offset) {
  return file.real->pMethods->xWrite(file.real, buffer, amount, offset);
}
int ShimVfs::truncate(File& file, sqlite3_int64 size) {
  return file.real->pMethods->xTruncate(file.real, size);
}
int ShimVfs::sync(File& file, int flags) { return file.real->pMethods->xSync(file.real, flags); }
int ShimVfs::fileSize(File& file, sqlite3_int64* size) {
  return file.real->pMethods->xFileSize(file.real, size);
}

int ShimVfs::Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags) {
  // One table serves every file and must outlive them all, hence static. Version 2 includes the
  // shared-memory methods that WAL uses but not the two memory-mapping ones, left null, so SQLite
  // fetches pages through Read.
  static const sqlite3_io_methods kMethods = {
      2,        Close,       Read,        Write,       Truncate,   Sync,
      FileSize, Lock,        Unlock,      CheckReservedLock,       FileControl,
      SectorSize, DeviceCharacteristics,  ShmMap,      ShmLock,    ShmBarrier,
      ShmUnmap, nullptr,     nullptr};
  auto* shim = static_cast<ShimVfs*>(vfs->pAppData);
  File& opened = Shim(file);
  // SQLite calls xClose even after a failed open if the methods are set, so they stay null until
  // the real open has succeeded.
  opened.base.pMethods = nullptr;
  opened.shim = shim;
  opened.real = static_cast<sqlite3_file*>(sqlite3_malloc(shim->real_->szOsFile));
  if (opened.real == nullptr) return SQLITE_NOMEM;
  std::memset(opened.real, 0, static_cast<size_t>(shim->real_->szOsFile));
  // The real open is given its own VFS, not the shim's copy, so it finds its own application data
  // there.
  int rc = shim->real_->xOpen(shim->real_, name, opened.real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(opened.real);
    return rc;
  }
  opened.base.pMethods = &kMethods;
  // The file is listed before the opened hook runs, and Close runs the closing hook before taking
  // it off, so both hooks find it in the set with the real file open.
  shim->files_.insert(&opened);
  shim->opened(opened);
  return SQLITE_OK;
}

int ShimVfs::Close(sqlite3_file* file) {
  File& closed = Shim(file);
  closed.shim->closing(closed);
  closed.shim->files_.erase(&closed);
  int rc = closed.real->pMethods->xClose(closed.real);
  // Only the real file's memory is freed here; the File itself lies in memory that SQLite
  // allocated and releases.
  sqlite3_free(closed.real);
  return rc;
}

}  // namespace vantle::test

#endif
