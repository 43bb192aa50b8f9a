// The databases the host holds and the bytes of their records. The services
// reach storage only through this class, so a store of another kind (one that
// keeps databases across runs) can take its place without touching them.
#ifndef VANTLE_HOST_STORE_H
#define VANTLE_HOST_STORE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
// The low bits of a token tell handles and references apart (kHandleTag).
inline constexpr unsigned kTokenTagBits = 2;

struct Database;
class Store;

// How many of a last record's first bytes a backend keeps in its catalogue:
// a stream's block header, from which its size follows.
inline constexpr uint32_t kHeadBytes = 8;

// With a backend, the bytes of records that are neither pinned nor busy are
// kept in memory up to this much; the rest are read again when needed, and
// changed ones written back into the open change first.
inline constexpr size_t kDefaultRecordCache = size_t{8} << 20;

// Room for a few thousand full streams; tools can change it.
inline constexpr size_t kDefaultStorageCapacity = size_t{256} << 20;

// The bytes of a record chunk. They are placed so that byte 8 of the record,
// where the data of a stream block begins after its 8-byte header, starts a
// 64-byte line: copies between it and aligned buffers then take the fast way
// through memcpy. The chunk itself is 8-byte aligned, as a device's is.
inline constexpr size_t kRecordDataAlignment = 64;
inline constexpr size_t kRecordHeaderSkew = 8;
struct RecordBytesRelease {
  void operator()(uint8_t* bytes) const;
};
using RecordBytes = std::unique_ptr<uint8_t[], RecordBytesRelease>;
// Zero-filled bytes of that placement, or null when there is no memory.
RecordBytes AllocateRecordBytes(uint32_t size);

// A record chunk. Its bytes move whenever it is resized, so a pointer kept
// past an unpin goes stale where a memory checker sees it. With a backend
// the bytes may be out of memory (null) until the record is pinned. What a
// block's way through the services reads and writes comes first.
struct Record {
  RecordBytes bytes;
  Token handle = 0;
  Database* database = nullptr;
  // Kept by the services: who holds the record and how.
  Token busyBy = 0;        // the open reference that took it busy
  Token lastRef = 0;       // the reference it was last handed out through
  size_t busySlot = 0;     // its place in that reference's busy list
  uint32_t size = 0;
  uint16_t pins = 0;
  bool busy = false;
  bool listed = false;  // on the store's pin list (kept a while after the last unpin)
  bool dirty = false;   // bytes or size changed since the backend last saved it
  bool cached = false;  // in the store's cache of record bytes
  size_t pinnedSlot = 0;   // its place in the store's pin list, while listed
  // Kept by the store for a backend that saves records: a key that stays
  // with the record while records before it come and go (a destructive read
  // removes them from the front), its place in the database's order, and
  // what changed since the backend last saved it.
  uint64_t key = 0;
  int64_t order = 0;
  bool saved = false;  // the backend holds a row under `key`
  bool moved = false;  // order changed since then
  uint32_t crc = 0;    // the checksum the backend's record list gave
  // The store's cache of record bytes, oldest first.
  Record* older = nullptr;
  Record* newer = nullptr;
};

// The records of a database in index order: a ring whose capacity is a power
// of two, so that a record is found by an add and a mask, and records leave
// from the front (a destructive read) or the back in constant time. A record
// put in or taken out between others moves the shorter side by one.
class RecordList {
 public:
  using Slot = std::unique_ptr<Record>;

  RecordList() = default;
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // `index` below size().
  Slot& operator[](size_t index) { return slots_[(head_ + index) & mask_]; }
  const Slot& operator[](size_t index) const { return slots_[(head_ + index) & mask_]; }
  Slot& back() { return (*this)[size_ - 1]; }
  const Slot& back() const { return (*this)[size_ - 1]; }

  // `index` at most size().
  void insert(size_t index, Slot record);
  // `index` below size(); the record there, if still held, is freed.
  void erase(size_t index);
  void clear();

  template <class List, class Value>
  class Walk {
   public:
    Walk(List* list, size_t index) : list_(list), index_(index) {}
    Value& operator*() const { return (*list_)[index_]; }
    Value* operator->() const { return &(*list_)[index_]; }
    Walk& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Walk& other) const { return index_ == other.index_; }
    bool operator!=(const Walk& other) const { return index_ != other.index_; }

   private:
    List* list_;
    size_t index_;
  };
  using iterator = Walk<RecordList, Slot>;
  using const_iterator = Walk<const RecordList, const Slot>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  size_t capacity() const { return slots_ != nullptr ? mask_ + 1 : 0; }
  void grow();

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

struct Database {
  HostDbId id = 0;
  std::string name;
  uint32_t type = 0;
  uint32_t creator = 0;
  uint16_t attributes = 0;
  RecordList records;
  // Kept by the services.
  uint32_t opens = 0;
  uint32_t writers = 0;
  bool sole = false;
  // Kept by the store for a backend. A database read back from one gets its
  // records only when first used; until then `records` is empty and
  // `unloadedBytes` counts what they take.
  bool loaded = true;
  size_t unloadedBytes = 0;
  size_t unloadedCount = 0;
  std::vector<uint8_t> lastHead;  // the first bytes of the last record, as kept
  uint32_t lastSize = 0;          // and its size
  bool kept = false;                  // the backend holds the database itself
  bool changed = false;               // records differ from what the backend holds
  std::vector<uint64_t> removedKeys;  // saved records removed since
  size_t reusedKeys = 0;              // how many of them new records took again
};

// Where a store keeps its databases between runs, shared with other
// processes. Changes are gathered in one open change (a transaction) that
// begins at the first change and completes when the last writing reference
// closes or the store is let go with none open; a process killed before
// leaves the backend as it was. Each call answers whether the backend kept
// it; a store without a backend keeps everything in memory only.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  // Hands the databases the backend holds to the store (Store::adopt), their
  // records left to loadRecords.
  virtual void populate(Store& store) = 0;
  // Takes the right to change, waiting for another writer to finish, and
  // brings the store up to what others completed first. False when the
  // backend is in use for longer than it waits, or failed.
  virtual bool beginChange(Store& store) = 0;
  // Holds one consistent state of the backend while databases are attached.
  virtual bool beginRead(Store& store) = 0;
  // Nothing is attached any more: lets that state go.
  virtual void endRead() = 0;
  // Catches up with what other processes completed; only while nothing is
  // attached and no change is open.
  virtual void refresh(Store& store) = 0;
  // Within the open change. A new database is written with its first save.
  virtual bool created(const Database& database) = 0;
  virtual bool destroyed(const Database& database) = 0;
  virtual bool infoChanged(const Database& database) = 0;
  // Reads the record list back in order through Store::loadRecord, with or
  // without the bytes.
  virtual bool loadRecords(Store& store, Database& database) = 0;
  // Reads the bytes of a record of that list (record.size of them), checked
  // against its checksum.
  virtual bool loadBytes(const Record& record, uint8_t* into) = 0;
  // Writes a changed record into the open change, so that its bytes can
  // leave memory before the save.
  virtual bool writeBack(const Record& record) = 0;
  // Writes what changed in the records since they were loaded or last saved
  // (and the database itself when it is new) into the open change. The store
  // clears the change marks once it succeeded.
  virtual bool saveRecords(const Database& database) = 0;
  // Completes the open change, if any; `keepReading` when databases are
  // still attached.
  virtual bool commit(bool keepReading) = 0;
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The caller has checked that the name is valid and free. Null when the
  // backend could not keep the new database.
  Database* create(std::string_view name, uint32_t type, uint32_t creator, uint16_t attributes);
  Database* find(HostDbId id);
  const Database* find(HostDbId id) const;
  Database* findByName(std::string_view name);
  const Database* findByName(std::string_view name) const;
  // False (and nothing changed) when the backend could not keep it.
  bool destroy(Database& database);
  std::vector<HostDbId> ids() const;  // in the order they were made
  // Name, type, creator or attributes were changed in place: hands them to
  // the backend at once.
  bool infoChanged(Database& database);
  // The caller has checked that the new name is valid and free. False (and
  // nothing changed) when the backend could not keep it.
  bool rename(Database& database, std::string_view name);

  // ---- Persistence. A backend is handed its databases once, at the start.
  void useBackend(std::unique_ptr<StoreBackend> backend);
  StoreBackend* backend() const { return backend_.get(); }
  // Brings the records of a database read back from the backend into memory;
  // false when the backend cannot read them.
  bool ensureLoaded(Database& database);
  // Marks a record whose bytes were written.
  void touch(Record& record) {
    record.dirty = true;
    record.database->changed = true;
  }
  // Before a change that needs no attached writer (making, destroying or
  // describing a database, a direct change): false when the backend cannot
  // take one now.
  bool beginChange() { return backend_ == nullptr || backend_->beginChange(*this); }
  // Around each attached reference: the first holds the backend's state, the
  // last lets it go. detach completes the open change once no database is
  // open for writing; false when that failed.
  bool attach();
  bool detach();
  // Catches up with other processes while nothing is attached.
  void refresh() {
    if (backend_ != nullptr && attached_ == 0) backend_->refresh(*this);
  }
  // Writes the changed records of a database (or the new database) into the
  // open change, when the store has a backend. False when the backend failed;
  // the marks stay.
  bool save(Database& database);
  // Completes the open change unless a database is open for writing.
  bool commit();
  // Completes the open change now, with what the databases open for writing
  // hold so far; they go on in a new change. For a host that must make what
  // was written durable at a moment of its choosing (a file system's fsync).
  bool sync();
  // For backends catching up: forgets every database (none is attached).
  void forgetAll();
  // For backends: a database they hold, its records not loaded yet, and a
  // record read back (appended in order).
  Database& adopt(HostDbId id, std::string_view name, uint32_t type, uint32_t creator,
                  uint16_t attributes, size_t recordBytes);
  bool anyWriters() const;
  // Null `bytes`: they stay with the backend until needed.
  void loadRecord(Database& database, uint64_t key, int64_t order, const uint8_t* bytes,
                  uint32_t size, uint32_t crc = 0);
  // The bytes of a record in memory: read from the backend when they are
  // not. False (and nothing changed) when they cannot be read.
  bool bringIn(Record& record);
  bool present(const Record& record) const { return record.bytes != nullptr; }
  void setCacheLimit(size_t bytes) { cacheLimit_ = bytes; }
  size_t cacheLimit() const { return cacheLimit_; }
  size_t cachedBytes() const { return cachedBytes_; }
  // Keys of new records start above this one.
  void reserveKeys(uint64_t highestUsed) { nextKey_ = std::max(nextKey_, highestUsed + 1); }

  // A new zero-filled record at `index` (at most the record count), or null
  // when the storage cannot hold it. `ignoreCapacity` is for tools that set
  // up contents directly.
  Record* insertRecord(Database& database, size_t index, uint32_t size,
                       bool ignoreCapacity = false);
  // New size, keeping the bytes that fit and zero-filling the rest. The bytes
  // always move. False when the storage cannot hold the growth.
  bool resizeRecord(Record& record, uint32_t size, bool ignoreCapacity = false);
  void removeRecord(Database& database, size_t index);

  // A handle names the slot that holds its record and the slot's use: it is
  // found without a search, and one gone stale (its slot taken since by
  // another record) is still told apart. The slots are a power of two, and a
  // handle's slot is taken modulo their number: one naming a slot beyond
  // them names one whose record has another handle. Free slots hold
  // `vacant_`, and slot 0, which is never taken, `reserved_`: each has a
  // handle naming another slot, so no handle asked for matches them.
  Record* recordByHandle(Token handle) {
    Record* record = handleSlots_[(handle >> kTokenTagBits) & handleMask_];
    return record->handle == handle ? record : nullptr;
  }
  // A host's last answer to "the record at this index through this
  // reference", kept here because the store forgets it whenever records are
  // added to or leave any database. No answer is held while `index` is
  // kNoIndex, which no 16-bit index equals; the host forgets it when the
  // reference closes.
  struct IndexAnswer {
    static constexpr uint32_t kNoIndex = 0x10000;
    Token reference = 0;
    uint32_t index = kNoIndex;
    Record* record = nullptr;
  };
  IndexAnswer& lastIndexAnswer() { return lastIndexAnswer_; }

  // ---- Pins: a count on each record, their sum, the record pinned last
  // (the hint) and a list for the checks that must look at every pinned
  // record. Every pinned record but the hint is listed: the hint only when
  // another took its place while it was pinned. A record stays listed after
  // its last unpin until the list is next walked.
  void pin(Record& record) {
    if (&record != pinHint_) [[unlikely]] takeHint(record);
    pinHinted(record);
  }
  // Pins the hint itself: the way through of a module that pins one block
  // over and over.
  void pinHinted(Record& record) {
    ++record.pins;
    ++pinsHeld_;
  }
  void unpin(Record& record) {
    --record.pins;
    --pinsHeld_;
  }
  void unpinAll(Record& record) {
    pinsHeld_ -= record.pins;
    record.pins = 0;
  }
  // Never null: with no record to hint at, `vacant_`, which has no bytes.
  // The host lets the hint go when the last reference to its database
  // closes (letHintGo), so that the hint's database is always open.
  Record* pinHint() const { return pinHint_; }
  void letHintGo(const Database& database) {
    if (pinHint_->database == &database && pinHint_->pins == 0) pinHint_ = &vacant_;
  }
  bool anyPinned() const { return pinsHeld_ != 0; }
  // The pinned record whose bytes start exactly at `address`, or null. The
  // record pinned last is nearly always the one asked for.
  Record* pinnedAt(const void* address) {
    if (Record* hint = pinnedHintAt(address)) [[likely]] return hint;
    return pinsHeld_ != 0 ? findPinnedAt(address) : nullptr;
  }
  // The same, answered only when it is that record; null tells nothing. So
  // that a service's way through calls nothing.
  Record* pinnedHintAt(const void* address) const {
    Record* hint = pinHint_;
    return hint->bytes.get() == address && hint->pins != 0 ? hint : nullptr;
  }
  // A pinned record any of whose bytes lie in [p, p + count), or null.
  const Record* pinnedOverlapping(const void* p, uint32_t count) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = begin + count;
    if (end < begin) end = UINTPTR_MAX;
    return pinsHeld_ != 0 ? findPinnedOverlapping(begin, end) : nullptr;
  }
  // True when no pinned record holds any of the bytes [p, p + count), for a
  // count above 0, and that is known without a walk; false tells nothing.
  // On every copy, mostly with the hint pinned once: every pin is the
  // hint's (with none, the hint is asked about as if pinned), and its bytes
  // [first, first + size) and [p, p + count) are apart, that is p - first,
  // taken modulo 2^64, lies outside (-count, size). In 64 bits, so that
  // neither sum wraps where a pointer is 32 bits wide.
  bool surelyClearOfPins(const void* p, uint32_t count) const {
    const Record* hint = pinHint_;
    if (hint->pins != pinsHeld_) return false;
    uint64_t reach = uint64_t{count} - 1;
    uint64_t offset = uint64_t{reinterpret_cast<uintptr_t>(p)} -
                      uint64_t{reinterpret_cast<uintptr_t>(hint->bytes.get())};
    return offset + reach >= uint64_t{hint->size} + reach;
  }
  // Every pinned record, in no order.
  std::vector<Record*> pinnedRecords();

  // The record whose bytes start exactly at `address`, pinned or not. Asked
  // only to word a refusal, so it walks the records instead of keeping an
  // index that every record made and removed would have to update.
  Record* recordAt(const void* address) const;

  size_t capacity() const { return capacity_; }
  void setCapacity(size_t bytes) { capacity_ = bytes; }
  size_t used() const { return used_; }

 private:
  bool fits(size_t more) const { return more <= capacity_ && used_ <= capacity_ - more; }
  void forget(Record& record);  // drops the record's handle, pins and bytes
  Record* makeRecord(Database& database, size_t index, uint32_t size);
  void placeInOrder(Database& database, size_t index);
  // Handles: the slot's index above the tag bits, and above it how often
  // the slot was taken before, so that a handle is never handed out twice.
  // Where a token is 32 bits wide, a slot whose uses have run out is no
  // longer taken.
  static constexpr unsigned kHandleSlotBits = sizeof(Token) >= 8 ? 32 : 20;
  static constexpr Token kHandleSlotMask = (Token{1} << kHandleSlotBits) - 1;
  static constexpr Token kHandleUses = Token{1}
                                       << (sizeof(Token) * 8 - kTokenTagBits - kHandleSlotBits);
  static size_t handleSlot(Token handle) { return (handle >> kTokenTagBits) & kHandleSlotMask; }
  bool takeHandle(Record& record);  // false when no slot is left
  void releaseHandle(Record& record);
  // The hint moves to `record`; a hint still pinned goes on the list.
  void takeHint(Record& record) {
    Record* hint = pinHint_;
    if (hint->pins != 0 && !hint->listed) [[unlikely]] list(*hint);
    pinHint_ = &record;
  }
  void list(Record& record);
  void unlist(Record& record);
  Record* findPinnedAt(const void* address);
  const Record* findPinnedOverlapping(uintptr_t begin, uintptr_t end);
  // Record bytes are taken from and given back to this pool, by size, so a
  // stream that is written, removed and written again reuses the same memory
  // instead of faulting fresh pages in. Bounded by the storage capacity.
  RecordBytes takeBytes(uint32_t size, bool zeroed = true);
  void giveBytes(RecordBytes bytes, uint32_t size);

  std::unordered_map<HostDbId, std::unique_ptr<Database>> databases_;
  std::unordered_map<std::string_view, HostDbId> names_;  // views into Database::name
  std::unordered_map<uint32_t, std::vector<RecordBytes>> spare_;
  // The pool of a size, that of the size asked for last found without the
  // map (nearly every record of a stream has the same size; the map's values
  // stay where they are). Null, with `make` false, when the size has none.
  std::vector<RecordBytes>* spareOfSize(uint32_t size, bool make) {
    if (size == lastSpareSize_ && lastSpare_ != nullptr) [[likely]] return lastSpare_;
    return findSpare(size, make);
  }
  std::vector<RecordBytes>* findSpare(uint32_t size, bool make);
  uint32_t lastSpareSize_ = 0;
  std::vector<RecordBytes>* lastSpare_ = nullptr;
  size_t spareBytes_ = 0;
  // Likewise the records themselves, so that adding a block allocates
  // nothing once a stream of its size has been.
  std::unique_ptr<Record> takeRecord();
  void giveRecord(std::unique_ptr<Record> record);
  static constexpr size_t kMaxSpareRecords = size_t{1} << 17;
  std::vector<std::unique_ptr<Record>> spareRecords_;

  Database noDatabase_;
  Record vacant_;
  Record reserved_;
  std::vector<Record*> handleSlots_;  // a power of two of them
  Token handleMask_ = 0;
  size_t handleSlotsUsed_ = 1;          // slot 0 is never taken
  std::vector<Token> handleUses_;      // per slot: how often it was taken
  std::vector<uint32_t> freeHandleSlots_;
  IndexAnswer lastIndexAnswer_;
  std::vector<Record*> pinList_;
  size_t pinsHeld_ = 0;
  Record* pinHint_ = &vacant_;

  HostDbId nextId_ = 1;
  uint64_t nextKey_ = 1;
  std::unique_ptr<StoreBackend> backend_;
  size_t attached_ = 0;
  void cacheInsert(Record& record);
  void cacheRemove(Record& record);
  // Lets the oldest bytes go until the cache is within its limit.
  void trimCache();
  void dropBytes(Record& record);
  size_t spareLimit() const { return backend_ != nullptr ? cacheLimit_ : capacity_; }
  size_t cacheLimit_ = kDefaultRecordCache;
  size_t cachedBytes_ = 0;
  Record* oldest_ = nullptr;
  Record* newest_ = nullptr;
  size_t capacity_;
  size_t used_ = 0;
};

// Handles and references are told apart by their low bits.
inline constexpr Token kHandleTag = 1;
inline constexpr Token kReferenceTag = 2;
inline constexpr Token makeToken(Token serial, Token tag) {
  return (serial << kTokenTagBits) | tag;
}

}  // namespace vantle::host

#endif
