// In-memory storage of databases and records.
#include "Store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vantle::host {

// Owns the databases in a map by id and keeps three indexes beside it: names to ids, and handles
// and byte addresses to records. Inserting, resizing and removing a record must update the
// indexes, the used_ total and the one-entry lookup caches together. The indexes hold plain
// pointers and views into the owned objects, so entries have to leave them before the object they
// refer to is freed.
Store::Store() : capacity_(kDefaultStorageCapacity) {}
Store::~Store() = default;

Database& Store::create(std::string_view name, uint32_t type, uint32_t creator,
                        uint16_t attributes) {
  auto database = std::make_unique<Database>();
  database->id = nextId_++;
  database->name = std::string(name);
  database->type = type;
  database->creator = creator;
  database->attributes = attributes;
  Database& made = *database;
  databases_.emplace(made.id, std::move(database));
  // The key is a view, so it is taken from the stored Database, not from the caller's `name`,
  // which may not outlive this call.
  names_.emplace(made.name, made.id);
  return made;
}

Database* Store::find(HostDbId id) {
  auto found = databases_.find(id);
  return found == databases_.end() ? nullptr : found->second.get();
}

const Database* Store::find(HostDbId id) const {
  auto found = databases_.find(id);
  return found == databases_.end() ? nullptr : found->second.get();
}

Database* Store::findByName(std::string_view name) {
  auto found = names_.find(name);
  return found == names_.end() ? nullptr : find(found->second);
}

const Database* Store::findByName(std::string_view name) const {
  auto found = names_.find(name);
  return found == names_.end() ? nullptr : find(found->second);
}

void Store::destroy(Database& database) {
  for (auto& record : database.records) {
    used_ -= record->size;
    forget(*record);
  }
  // The name goes first: its key views a string that the next line frees.
  names_.erase(database.name);
  databases_.erase(database.id);  // frees `database`
}

std::vector<HostDbId> Store::ids() const {
  std::vector<HostDbId> ids;
  ids.reserve(databases_.size());
  for (const auto& [id, database] : databases_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // ids grow with every database made
  return ids;
}

Record* Store::insertRecord(Database& database, size_t index, uint32_t size,
                            bool ignoreCapacity) {
  // With capacity 100 and 90 used, a size of 10 fits and 11 returns null.
  if (!ignoreCapacity && !fits(size)) return nullptr;
  auto record = std::make_unique<Record>();
  try {
    // A size of 0 still yields a distinct non-null address, so empty records can be indexed too.
    record->bytes = std::make_unique<uint8_t[]>(size);  // zero-filled
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  record->size = size;
  // Serial 1 becomes (1 << 2) | 1 = 5 and serial 2 becomes 9, so no handle is 0.
  record->handle = makeToken(nextHandle_++, kHandleTag);
  record->database = &database;
  Record* made = record.get();
  handles_.emplace(made->handle, made);
  addresses_.emplace(made->bytes.get(), made);
  database.records.insert(database.records.begin() + static_cast<std::ptrdiff_t>(index),
                          std::move(record));
  used_ += size;
  return made;
}

bool Store::resizeRecord(Record& record, uint32_t size, bool ignoreCapacity) {
  // Only growth is checked: going from 100 to 150 bytes needs room for 50, and shrinking needs
  // none.
  if (size > record.size && !ignoreCapacity && !fits(size - record.size)) return false;
  std::unique_ptr<uint8_t[]> moved;
  try {
    moved = std::make_unique<uint8_t[]>(size);  // zero-filled
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::memcpy(moved.get(), record.bytes.get(), std::min(size, record.size));
  // The address index is keyed by the old block, so this entry must go before that block is freed
  // below.
  addresses_.erase(record.bytes.get());
  // Only the address cache is dropped; the handle and the Record itself stay the same.
  if (cachedAddressRecord_ == &record) {
    cachedAddress_ = nullptr;
    cachedAddressRecord_ = nullptr;
  }
  used_ = used_ - record.size + size;
  record.bytes = std::move(moved);
  record.size = size;
  addresses_.emplace(record.bytes.get(), &record);
  return true;
}

void Store::removeRecord(Database& database, size_t index) {
  auto at = database.records.begin() + static_cast<std::ptrdiff_t>(index);
  used_ -= (*at)->size;
  // Reads the record's handle and bytes, so it has to run before the erase that frees them.
  forget(**at);
  database.records.erase(at);
}

Record* Store::recordByHandle(Token handle) {
  // The null check matters because an empty cache holds handle 0, which would otherwise match a
  // lookup of 0.
  if (handle == cachedHandle_ && cachedHandleRecord_ != nullptr) return cachedHandleRecord_;
  auto found = handles_.find(handle);
  if (found == handles_.end()) return nullptr;
  cachedHandle_ = handle;
  cachedHandleRecord_ = found->second;
  return found->second;
}

Record* Store::recordAt(const void* address) {
  return const_cast<Record*>(std::as_const(*this).recordAt(address));
}

const Record* Store::recordAt(const void* address) const {
  if (address == cachedAddress_ && cachedAddressRecord_ != nullptr) return cachedAddressRecord_;
  auto found = addresses_.find(address);
  // Misses are not cached, since a later record may be allocated at this address.
  if (found == addresses_.end()) return nullptr;
  cachedAddress_ = address;
  cachedAddressRecord_ = found->second;
  return found->second;
}

void Store::forget(Record& record) {
  handles_.erase(record.handle);
  addresses_.erase(record.bytes.get());
  if (cachedHandleRecord_ == &record) {
    cachedHandle_ = 0;
    cachedHandleRecord_ = nullptr;
  }
  if (cachedAddressRecord_ == &record) {
    cachedAddress_ = nullptr;
    cachedAddressRecord_ = nullptr;
  }
}

}  // namespace vantle::host
