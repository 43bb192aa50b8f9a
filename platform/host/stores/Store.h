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
#include "StoreBackend.h"
#include "StoreStatus.h"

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
  // The services' marks, which the store neither reads nor sets (a reused
  // record starts without them): who holds the record and how, and its
  // place on their pin list. Carried here, beside what their ways through
  // read anyway, because a table of their own would cost a lookup on every
  // call.
  Token busyBy = 0;        // the open reference that took it busy
  Token lastRef = 0;       // the reference it was last handed out through
  size_t busySlot = 0;     // its place in that reference's busy list
  uint32_t size = 0;
  // Set by the services, and the store's to know as well: its cache never
  // lets the bytes of a pinned or busy record go.
  uint16_t pins = 0;
  bool busy = false;
  bool listed = false;  // on the services' pin list (kept a while after the last unpin)
  bool dirty = false;   // bytes or size changed since the backend last saved it
  bool cached = false;  // in the store's cache of record bytes
  bool cachedToWrite = false;  // there among those that must be written to go
  size_t pinnedSlot = 0;   // its place on the services' pin list, while listed
  // Kept by the store for a backend that saves records: a key that stays
  // with the record while records before it come and go (a destructive read
  // removes them from the front), its place in the database's order, and
  // what changed since the backend last saved it.
  uint64_t key = 0;
  int64_t order = 0;
  bool saved = false;  // the backend holds an entry under `key`
  bool moved = false;  // order changed since then
  uint32_t crc = 0;    // the checksum of the bytes, as last saved or written back
  // Where the backend keeps the bytes: the saved ones (`slot`) and a copy
  // written since, not yet saved (`scratch`, current while `written`).
  // Backends without slots leave them at 0.
  uint64_t slot = 0;
  uint32_t savedSlots = 0;
  uint64_t scratch = 0;
  uint32_t scratchCount = 0;  // slots of the scratch copy
  bool written = false;
  uint64_t savedSum = 0;  // the backend's sum of the entry as saved
  // The slot whose bytes this process found to match `checkedCrc`: read
  // from it again (the record left memory meanwhile), they are not summed
  // again while the record's checksum says the same.
  mutable uint64_t checkedSlot = 0;
  mutable uint32_t checkedCrc = 0;
  // The first bytes of a record whose bytes are out of memory, as the
  // record list gave them (a stream block's header).
  static constexpr uint32_t kHeadBytes = 8;
  uint8_t head[kHeadBytes] = {};
  uint8_t headSize = 0;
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
  // Counted by attach and detach: what an open database reads is held for
  // it, and its last writer's detach saves it.
  uint32_t opens = 0;
  uint32_t writers = 0;
  // A writer is attached and the process may change the database now: with
  // a backend, it holds the database's claim. The services' ways through
  // write only while this is set.
  bool changing = false;
  // Kept by the store for a backend. A database read back from one gets its
  // records only when first attached; until then `records` is empty and the
  // catalogue's figures stand for them.
  bool loaded = true;
  size_t unloadedBytes = 0;
  size_t unloadedCount = 0;
  std::vector<uint8_t> lastHead;  // the first bytes of the last record, as kept
  uint32_t lastSize = 0;          // and its size
  bool kept = false;     // the backend holds a saved state of the database
  bool claimed = false;  // this process holds the right to change it
  bool changed = false;  // records or facts differ from what the backend holds
  bool hidden = false;   // deleted while open: gone for every lookup
  bool reserved = false; // its name taken ahead, to be made by this process
  // Destroyed by this process, and kept until that is saved: by the first
  // save of the database made in its place (`replaces` names it there), or
  // with the deletes the process keeps. Held by its claim meanwhile, and
  // there again as it was should the process end first.
  bool doomed = false;
  HostDbId replaces = 0;
  uint64_t version = 0;  // the saved state this one is of
  uint64_t digest = 0;   // the backend's digest of the saved records
  uint64_t nextKey = 1;  // keys of new records start here
  uint64_t snapshot = 0; // what the backend holds readable while attached
  FileAttributes file;
  std::string damage;    // not empty: its saved state does not check out
  // Saved records removed since the last save: their entries go with it.
  struct Removed {
    uint64_t key;
    uint64_t slot;
    uint32_t slots;
    uint64_t sum;
  };
  std::vector<Removed> removed;
  // Record bytes added (or, below zero, taken away) since the last save.
  int64_t growth = 0;
  // Held by this process: open, made here and not saved yet, or claimed.
  bool held() const { return opens > 0 || !kept || claimed; }
  // Gone for this process's lookups.
  bool gone() const { return hidden || reserved || doomed; }
};

// Told of every record that comes into a database or leaves one, so that
// what the store's user remembers of records (the services' last answer by
// index, their pins) stays true. A record that leaves is told of before the
// store frees or reuses it.
class RecordWatch {
 public:
  virtual void recordMade(Record& record) = 0;
  virtual void recordGone(Record& record) = 0;

 protected:
  ~RecordWatch() = default;
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Databases. With a backend, what the store holds of a database that
  // this process does not hold (open, made and not saved, claimed) is what
  // the backend said last: the lookups ask it anew.
  //
  // The database of that name or id as of every database's latest save (and
  // as this process holds it, where it does); null when there is none, with
  // `status` telling a failure apart from a missing database.
  Database* lookUp(std::string_view name, StoreStatus* status);
  Database* lookUp(HostDbId id, StoreStatus* status);
  // What the store knows now, without asking the backend.
  Database* find(HostDbId id);
  const Database* find(HostDbId id) const;
  Database* findByName(std::string_view name);
  const Database* findByName(std::string_view name) const;
  // Every database, as the backend lists them (all its rows read anew).
  StoreStatus listAll();
  std::vector<HostDbId> ids() const;  // in the order they were made
  // The caller has checked that the name is valid; Exists when it is taken.
  StoreStatus create(std::string_view name, uint32_t type, uint32_t creator, uint16_t attributes,
                     Database** made);
  // Takes a name no database has ahead of making it: the others that ask
  // for it wait until this process made it (or let it go).
  StoreStatus reserve(std::string_view name);
  // Destroys a database that no one in this process has open: at once for
  // this process, for others when the destroy is kept (keepDestroys, or the
  // first save of a database made in its place, which then replaces it in
  // one step).
  StoreStatus destroy(Database& database);
  // Keeps every destroy this process made and did not keep yet.
  StoreStatus keepDestroys();
  // Deleted while open here: out of every lookup and listing at once, and
  // destroyed when its last opener closes (or by the next store that finds
  // its process gone).
  StoreStatus hide(Database& database);
  // The caller has checked that the new name is valid. The database that has
  // the name now, if any, goes with the rename when `replace`, else it fails.
  // With `file`, the database's file attributes become those in the same
  // step.
  StoreStatus rename(Database& database, std::string_view name, bool replace,
                     const FileAttributes* file = nullptr);
  // Name, type, creator, attributes or file attributes changed in place:
  // saved with the database's next save, at once when no writer has it
  // attached.
  StoreStatus infoChanged(Database& database);

  // ---- Changes and saves.
  void useBackend(std::unique_ptr<StoreBackend> backend);
  StoreBackend* backend() const { return backend_.get(); }
  // The right to change the database, taken before its first change (with a
  // backend, its claim; it waits for another process that holds it).
  StoreStatus claim(Database& database);
  // Around each reference: the first attach of a database holds the state
  // it reads (its records as of its latest save) until its last detach. The
  // last detach of a writer saves what changed.
  StoreStatus attach(Database& database, bool writes);
  StoreStatus detach(Database& database, bool writes);
  // Keeps the database's changes now, durably, and gives its claim back.
  StoreStatus save(Database& database);
  // Several at once, all or none; with `destroys`, every destroy this
  // process did not keep yet goes in the same step. Not `durable`: kept
  // past the end of the process, not past a power cut.
  StoreStatus save(std::span<Database* const> databases, bool durable = true,
                   bool destroys = false);
  // Every database this process changed.
  StoreStatus saveAll();
  // Marks a record whose bytes were written.
  void touch(Record& record) {
    record.dirty = true;
    record.written = false;
    record.database->changed = true;
    if (record.cached && !record.cachedToWrite) recache(record);
  }
  // For backends: the facts of a catalogue row into the database of its id
  // (made when the store has none), its records left for loadRecord; a
  // record read back (appended in order).
  Database& adoptRow(const CatalogueRow& row);
  // Null `bytes`: they stay with the backend until needed. Null when there
  // is no memory for it.
  Record* loadRecord(Database& database, uint64_t key, int64_t order, const uint8_t* bytes,
                  uint32_t size, uint32_t crc = 0);
  // The bytes of a record in memory: read from the backend when they are
  // not. False (and nothing changed) when they cannot be read.
  bool bringIn(Record& record);
  bool present(const Record& record) const { return record.bytes != nullptr; }
  void setCacheLimit(size_t bytes) { cacheLimit_ = bytes; }
  size_t cacheLimit() const { return cacheLimit_; }
  size_t cachedBytes() const { return cachedBytes_; }
  // The store's latest failure that the module saw only as a refusal (for
  // the host to tell its callers what went wrong); cleared by each change
  // that succeeds.
  const StoreStatus& lastStatus() const { return lastStatus_; }
  StoreStatus note(StoreStatus status) {
    lastStatus_ = status;
    return status;
  }
  // After the host failed halfway through a change of its own memory (an
  // exception out of a service), what this process holds may not be what
  // its calls said: nothing of it is saved from then on, so that the store
  // keeps its saves whole. Reading goes on.
  void distrust(std::string why);
  bool distrusted() const { return !distrust_.empty(); }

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
  // Null: no one is told.
  void watchRecords(RecordWatch* watch) { watch_ = watch; }
  // The record whose bytes start exactly at `address`, pinned or not. Asked
  // only to word a refusal, so it walks the records instead of keeping an
  // index that every record made and removed would have to update.
  Record* recordAt(const void* address) const;

  size_t capacity() const { return capacity_; }
  void setCapacity(size_t bytes) { capacity_ = bytes; }
  // Record bytes held: with a backend, what it holds saved and what this
  // process added since.
  size_t used() const;

 private:
  bool fits(size_t more) const;
  void grow(Database& database, int64_t bytes);
  // With a backend, and room taken from it for the record's bytes.
  bool makeRoom(Record& record);
  void forget(Record& record);  // drops the record's handle and bytes, and tells the watch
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
  RecordWatch* watch_ = nullptr;

  HostDbId nextId_ = 1;
  std::unique_ptr<StoreBackend> backend_;
  StoreStatus lastStatus_;
  std::string distrust_;
  int64_t growth_ = 0;
  // A backend call, with what it throws (memory it could not get, a
  // defect) turned into a status like its other failures.
  template <class Call>
  static StoreStatus ask(Call&& call) noexcept {
    try {
      return call();
    } catch (...) {
      return thrown();
    }
  }
  static StoreStatus thrown() noexcept;
  // Names of the databases known to have them now; a database held here
  // whose name another took since is known by id only.
  void name(Database& database);
  void unname(Database& database);
  // Drops what the store knew of a database no one here holds.
  void forget(Database& database);
  // A destroyed database whose replacement will not be made: there again.
  void undoom(HostDbId id);
  // Drops a database from memory for good.
  void erase(Database& database);
  // Lets the records of a database go, to be read again when attached.
  void unload(Database& database);
  // Reads the records of a database from the backend.
  StoreStatus ensureLoaded(Database& database);
  // A database just saved: its marks cleared.
  void markSaved(Database& database);
  // A database claimed on a later save than this process read.
  void adoptFresh(Database& database, const CatalogueRow& row);
  // The catalogue's answer for a database not held here.
  Database* adopted(const std::optional<CatalogueRow>& row, StoreStatus* status);
  void cacheInsert(Record& record);
  void cacheRemove(Record& record);
  // Lets the oldest bytes go until the cache is within its limit: those
  // that are kept as they are first, then those that must be written back
  // to go (so that a long read does not write back the record a writer is
  // still changing). Never `keep`, which is about to be used.
  void trimCache(const Record* keep = nullptr);
  void dropBytes(Record& record);
  void recache(Record& record);
  size_t spareLimit() const { return backend_ != nullptr ? cacheLimit_ : capacity_; }
  size_t cacheLimit_ = kDefaultRecordCache;
  size_t cachedBytes_ = 0;
  // The cached records in the order they came in, one list of those kept
  // as they are and one of those to be written back [1].
  Record* oldest_[2] = {nullptr, nullptr};
  Record* newest_[2] = {nullptr, nullptr};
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
