// The store's data file: record bytes in slots of 4 KiB, slot 0 its header.
// Read and written through SQLite's default VFS, so that whatever stands
// beneath SQLite (a test's faults, a power cut) stands beneath these bytes
// too; space is taken ahead (so that a full disk refuses the change that
// needs it, not its save) and given back to the file system directly.
#ifndef VANTLE_HOST_SLOT_FILE_H
#define VANTLE_HOST_SLOT_FILE_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "StoreStatus.h"

namespace vantle::host {

class SlotFile {
 public:
  SlotFile() = default;
  ~SlotFile();
  SlotFile(const SlotFile&) = delete;
  SlotFile& operator=(const SlotFile&) = delete;

  // Opens the data file of the store with this id; `create` makes it when
  // it is missing (a new store, an upgrade).
  StoreStatus open(const std::string& path, const std::string& storeId, bool create);
  const std::string& path() const { return path_; }

  // Reads in slot order are served from a window read ahead, so that a
  // stream read from its start costs a call per 64 KiB, not per record.
  StoreStatus read(uint64_t slot, void* into, uint64_t bytes);
  // Forgets the window: the slots it holds may hold other bytes now (another
  // process may have reused them since this one's view of the store moved).
  void forgetReads() { windowSlots_ = 0; }
  StoreStatus write(uint64_t slot, const void* from, uint64_t bytes);
  // What was written is on the disk.
  StoreStatus sync();
  // Space on the disk for these slots, taken now.
  StoreStatus allocate(uint64_t first, uint64_t count);
  // The file system takes the space of these slots back.
  void punch(uint64_t first, uint64_t count);
  // The file ends after this many slots.
  StoreStatus truncate(uint64_t slots);
  // The file system's free bytes for this user, and its size.
  uint64_t freeBytes() const;
  uint64_t diskBytes() const;

 private:
  StoreStatus failed(int code, const std::string& what) const;
  std::string path_;
  sqlite3_vfs* vfs_ = nullptr;
  sqlite3_file* file_ = nullptr;
  int fd_ = -1;  // for what SQLite's VFS does not do: allocating and punching
  std::unique_ptr<uint8_t[]> window_;
  uint64_t windowFirst_ = 0;
  uint64_t windowSlots_ = 0;
  uint64_t nextRead_ = 0;  // the slot after the last one read
};

}  // namespace vantle::host

#endif
