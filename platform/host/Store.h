// The databases the host holds and the bytes of their records. The services
// reach storage only through this class, so a store of another kind (one that
// keeps databases across runs) can take its place without touching them.
#ifndef VANTLE_HOST_STORE_H
#define VANTLE_HOST_STORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HostTypes.h"

namespace vantle::host {

// What the host hands out as MemHandle and DmOpenRef: serial numbers that are
// never reused and point at nothing, so a stale one is always recognised and
// a module that dereferences one faults at once.
using Token = uintptr_t;

struct Database;

// Room for a few thousand full streams; tools can change it.
inline constexpr size_t kDefaultStorageCapacity = size_t{256} << 20;

// A record chunk. Its bytes move whenever it is resized, so a pointer kept
// past an unpin goes stale where a memory checker sees it.
struct Record {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  Token handle = 0;
  Database* database = nullptr;
  // Kept by the services: who holds the record and how.
  uint16_t pins = 0;
  bool busy = false;
  Token busyBy = 0;        // the open reference that took it busy
  Token lastRef = 0;       // the reference it was last handed out through
  size_t busySlot = 0;     // its place in that reference's busy list
  size_t pinnedSlot = 0;   // its place in the host's pinned list
};

struct Database {
  HostDbId id = 0;
  std::string name;
  uint32_t type = 0;
  uint32_t creator = 0;
  uint16_t attributes = 0;
  // A deque, so that records leave from the front in constant time.
  std::deque<std::unique_ptr<Record>> records;
  // Kept by the services.
  uint32_t opens = 0;
  uint32_t writers = 0;
  bool sole = false;
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The caller has checked that the name is valid and free.
  Database& create(std::string_view name, uint32_t type, uint32_t creator, uint16_t attributes);
  Database* find(HostDbId id);
  const Database* find(HostDbId id) const;
  Database* findByName(std::string_view name);
  const Database* findByName(std::string_view name) const;
  void destroy(Database& database);
  std::vector<HostDbId> ids() const;  // in the order they were made

  // A new zero-filled record at `index` (at most the record count), or null
  // when the storage cannot hold it. `ignoreCapacity` is for tools that set
  // up contents directly.
  Record* insertRecord(Database& database, size_t index, uint32_t size,
                       bool ignoreCapacity = false);
  // New size, keeping the bytes that fit and zero-filling the rest. The bytes
  // always move. False when the storage cannot hold the growth.
  bool resizeRecord(Record& record, uint32_t size, bool ignoreCapacity = false);
  void removeRecord(Database& database, size_t index);

  Record* recordByHandle(Token handle);
  // The record whose bytes start exactly at `address`, pinned or not.
  Record* recordAt(const void* address);
  const Record* recordAt(const void* address) const;

  size_t capacity() const { return capacity_; }
  void setCapacity(size_t bytes) { capacity_ = bytes; }
  size_t used() const { return used_; }

 private:
  bool fits(size_t more) const { return more <= capacity_ && used_ <= capacity_ - more; }
  void forget(Record& record);  // drops the record's handle and address

  std::unordered_map<HostDbId, std::unique_ptr<Database>> databases_;
  std::unordered_map<std::string_view, HostDbId> names_;  // views into Database::name
  std::unordered_map<Token, Record*> handles_;
  std::unordered_map<const void*, Record*> addresses_;
  // The block a module works on is asked for again and again.
  Token cachedHandle_ = 0;
  Record* cachedHandleRecord_ = nullptr;
  mutable const void* cachedAddress_ = nullptr;
  mutable Record* cachedAddressRecord_ = nullptr;

  HostDbId nextId_ = 1;
  Token nextHandle_ = 1;
  size_t capacity_;
  size_t used_ = 0;
};

// Handles and references are told apart by their low bits.
inline constexpr Token kHandleTag = 1;
inline constexpr Token kReferenceTag = 2;
inline constexpr Token makeToken(Token serial, Token tag) { return (serial << 2) | tag; }

}  // namespace vantle::host

#endif
