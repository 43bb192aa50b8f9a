/*
 * Moves record bytes through SQLite's VFS while a second, plain descriptor on the same file
 * handles disk space. A successful open must come before any read or write; it either lays down
 * slot 0 or checks that the one found belongs to the expected store. Reads that follow one another
 * are copied out of a window held in memory, and whatever changes the file here empties that
 * window first. Space calls degrade quietly when the plain descriptor is not there, whereas
 * failures of the VFS calls that move or sync record bytes come back as a status.
 */
#include "SlotFile.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "StoreFormat.h"

namespace vantle::host {
namespace {

constexpr char kMagic[8] = {'V', 'a', 'n', 't', 'l', 'e', 'D', 't'};

// Copied byte for byte to the start of slot 0, so the order and sizes of the fields are the file
// format: 8 + 4 + 4 + 48 = 64 bytes, with no padding between them.
struct DataHeader {
  char magic[8];
  uint32_t version;
  uint32_t slotBytes;
  char storeId[48];
};

// The folder whose entry names the file: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives
// ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SlotFile::~SlotFile() {
  // A null method table means that xOpen did not succeed, so there is only memory to give back. It
  // came from calloc, hence free.
  if (file_ != nullptr) {
    if (file_->pMethods != nullptr) file_->pMethods->xClose(file_);
    std::free(file_);
  }
  if (fd_ >= 0) ::close(fd_);
}

StoreStatus SlotFile::failed(int code, const std::string& what) const {
  // Extended codes keep their primary code in the low byte: SQLITE_IOERR_SHORT_READ is 522, and
  // 522 & 0xFF is 10, SQLITE_IOERR.
  int primary = code & 0xFF;
  if (primary == SQLITE_FULL) return StoreStatus::noRoom(what + ": the disk is full");
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_READONLY)
    return StoreStatus::unusable(what + ": " + sqlite3_errstr(code));
  return StoreStatus::ioError(what + ": " + sqlite3_errstr(code));
}

StoreStatus SlotFile::open(const std::string& path, const std::string& storeId, bool create) {
  path_ = path;
  vfs_ = sqlite3_vfs_find(nullptr);
  if (vfs_ == nullptr) return StoreStatus::unusable("SQLite has no file system to use");
  int exists = 0;
  vfs_->xAccess(vfs_, path.c_str(), SQLITE_ACCESS_EXISTS, &exists);
  if (!exists && !create)
    return StoreStatus::damaged("its data file " + path + " is missing");
  // Each VFS puts its own state behind sqlite3_file and gives the full size in szOsFile. Zeroed
  // memory leaves pMethods null until xOpen sets it, which the destructor relies on.
  file_ = static_cast<sqlite3_file*>(std::calloc(1, static_cast<size_t>(vfs_->szOsFile)));
  if (file_ == nullptr) return StoreStatus::noRoom("out of memory");
  // Opened as a journal is: a file of the store, with its owner and modes.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL;
  // The name stays with the file while it is open, as SQLite's file systems
  // ask.
  int rc = vfs_->xOpen(vfs_, path_.c_str(), file_, flags, &flags);
  if (rc != SQLITE_OK) {
    file_->pMethods = nullptr;
    return failed(rc, "cannot open the data file " + path);
  }
  // Failure here does not fail the open: fd_ stays negative, allocate and punch then do nothing,
  // and the disk sizes are reported as UINT64_MAX.
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  sqlite3_int64 size = 0;
  file_->pMethods->xFileSize(file_, &size);
  DataHeader header{};
  // An existing but empty file is treated as new too, even without `create`.
  if (size == 0) {
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = format::kVersion;
    header.slotBytes = format::kSlotBytes;
    std::strncpy(header.storeId, storeId.c_str(), sizeof header.storeId - 1);
    // A whole slot is written, zeros after the header, so that slot 1 begins right where this
    // write ends.
    uint8_t slot[format::kSlotBytes] = {};
    std::memcpy(slot, &header, sizeof header);
    rc = file_->pMethods->xWrite(file_, slot, sizeof slot, 0);
    if (rc == SQLITE_OK) rc = file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) return failed(rc, "cannot make the data file " + path);
    // Its name is kept before any save points into it.
    int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      ::close(folder);
    }
    return StoreStatus::ok();
  }
  rc = file_->pMethods->xRead(file_, &header, sizeof header, 0);
  // On a short read SQLite's file systems fill the rest with zeros, so a truncated header goes on
  // to the checks below and is reported as damage, not as an I/O error.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
    return failed(rc, "cannot read the data file " + path);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 ||
      header.slotBytes != format::kSlotBytes)
    return StoreStatus::damaged("its data file " + path + " is not a Vantle data file");
  if (std::strncmp(header.storeId, storeId.c_str(), sizeof header.storeId) != 0)
    return StoreStatus::damaged("its data file " + path + " belongs to another store");
  return StoreStatus::ok();
}

// SQLite's file systems take a call of at most 128 KiB less a byte (its
// pages are smaller): longer runs go in parts.
constexpr uint64_t kMostPerCall = uint64_t{64} << 10;
// The window read ahead: one call's worth.
constexpr uint64_t kWindowSlots = kMostPerCall / format::kSlotBytes;

StoreStatus SlotFile::read(uint64_t slot, void* into, uint64_t bytes) {
  auto* at = static_cast<uint8_t*>(into);
  // Rounded up to whole slots: with 4096-byte slots, 5000 bytes take 2.
  uint64_t slots = (bytes + format::kSlotBytes - 1) / format::kSlotBytes;
  bool inWindow = slot >= windowFirst_ && slot + slots <= windowFirst_ + windowSlots_;
  // Only a read starting where the last one ended fills the window. After slot 5 alone is read, a
  // read of slot 6 loads slots 6 to 21. A run of 16 slots or more goes straight to the caller's
  // buffer, as the window would save it no call.
  if (!inWindow && slot == nextRead_ && slots < kWindowSlots) {
    // In order: the window is read ahead from here. Past the file's end the
    // read comes up short, and the slots are read alone.
    if (window_ == nullptr)  // not zeroed: every byte read is read into it first
      window_ = std::make_unique_for_overwrite<uint8_t[]>(kWindowSlots * format::kSlotBytes);
    int rc = file_->pMethods->xRead(file_, window_.get(),
                                    static_cast<int>(kWindowSlots * format::kSlotBytes),
                                    static_cast<sqlite3_int64>(slot * format::kSlotBytes));
    if (rc == SQLITE_OK) {
      windowFirst_ = slot;
      windowSlots_ = kWindowSlots;
      inWindow = true;
    } else {
      // The failed read may have overwritten part of the buffer, so its old slots cannot be served
      // any more. The error itself is dropped: the direct read below meets it again if it concerns
      // the bytes asked for.
      windowSlots_ = 0;
    }
  }
  nextRead_ = slot + slots;
  if (inWindow) {
    std::memcpy(at, window_.get() + (slot - windowFirst_) * format::kSlotBytes, bytes);
    return StoreStatus::ok();
  }
  auto offset = static_cast<sqlite3_int64>(slot * format::kSlotBytes);
  // 150000 bytes go as 65536, 65536 and 18928.
  for (uint64_t done = 0; done < bytes;) {
    uint64_t part = std::min(bytes - done, kMostPerCall);
    int rc = file_->pMethods->xRead(file_, at + done, static_cast<int>(part),
                                    offset + static_cast<sqlite3_int64>(done));
    if (rc == SQLITE_IOERR_SHORT_READ)
      return StoreStatus::damaged("the data file is shorter than the store says");
    if (rc != SQLITE_OK) return failed(rc, "cannot read the data file");
    done += part;
  }
  return StoreStatus::ok();
}

StoreStatus SlotFile::write(uint64_t slot, const void* from, uint64_t bytes) {
  // Done before the first byte goes out, so that a write failing halfway leaves no old bytes to be
  // served.
  forgetReads();
  const auto* at = static_cast<const uint8_t*>(from);
  auto offset = static_cast<sqlite3_int64>(slot * format::kSlotBytes);
  for (uint64_t done = 0; done < bytes;) {
    uint64_t part = std::min(bytes - done, kMostPerCall);
    int rc = file_->pMethods->xWrite(file_, at + done, static_cast<int>(part),
                                     offset + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) return failed(rc, "cannot write the data file");
    done += part;
  }
  return StoreStatus::ok();
}

StoreStatus SlotFile::sync() {
  int rc = file_->pMethods->xSync(file_, SQLITE_SYNC_NORMAL);
  return rc == SQLITE_OK ? StoreStatus::ok() : failed(rc, "cannot sync the data file");
}

StoreStatus SlotFile::allocate(uint64_t first, uint64_t count) {
  // fallocate refuses a length of zero, so an empty run is answered here.
  if (fd_ < 0 || count == 0) return StoreStatus::ok();
  off_t at = static_cast<off_t>(first * format::kSlotBytes);
  off_t length = static_cast<off_t>(count * format::kSlotBytes);
  // Mode 0 also lengthens the file when the run ends past its end.
  if (fallocate(fd_, 0, at, length) == 0) return StoreStatus::ok();
  if (errno == ENOSPC || errno == EDQUOT) return StoreStatus::noRoom("the disk is full");
  // A file system that cannot take space ahead fails the write instead.
  return StoreStatus::ok();
}

void SlotFile::punch(uint64_t first, uint64_t count) {
  forgetReads();
  if (fd_ < 0 || count == 0) return;
  // Punched slots read as zeros afterwards and the file keeps its length, so later slots stay at
  // their offsets. The result is ignored: on failure the space merely stays taken.
  fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
            static_cast<off_t>(first * format::kSlotBytes),
            static_cast<off_t>(count * format::kSlotBytes));
}

StoreStatus SlotFile::truncate(uint64_t slots) {
  forgetReads();
  // The count includes the header's slot: 1 leaves the header alone.
  int rc = file_->pMethods->xTruncate(file_, static_cast<sqlite3_int64>(slots * format::kSlotBytes));
  return rc == SQLITE_OK ? StoreStatus::ok() : failed(rc, "cannot cut the data file");
}

uint64_t SlotFile::freeBytes() const {
  struct statvfs info {};
  // An unknown size comes back as the largest number, so a caller comparing it with a need does
  // not take the disk for full.
  if (fd_ < 0 || fstatvfs(fd_, &info) != 0) return UINT64_MAX;
  // f_bavail leaves out the blocks reserved for the superuser, and is counted in units of
  // f_frsize.
  return uint64_t{info.f_bavail} * info.f_frsize;
}

uint64_t SlotFile::diskBytes() const {
  struct statvfs info {};
  if (fd_ < 0 || fstatvfs(fd_, &info) != 0) return UINT64_MAX;
  return uint64_t{info.f_blocks} * info.f_frsize;
}

}  // namespace vantle::host
