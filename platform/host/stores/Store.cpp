// In-memory storage of databases and records.
#include "Store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace vantle::host {
namespace {

// Under a memory checker, what is removed is really freed, so that a pointer
// kept past a removal still faults where the checker sees it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseMemory = false;
#else
constexpr bool kReuseMemory = true;
#endif

}  // namespace

namespace {

// The bytes are placed by hand in a plain allocation, with its start kept a
// line before them: an aligned allocation costs several times as much, and a
// growing stream makes one per block until removed blocks can be reused. The
// bytes just before a chunk are spare, as an aligned allocation leaves them,
// so that a module writing a few bytes short of one harms nothing.
constexpr size_t kBaseSlotDistance = kRecordDataAlignment;

// Returns null when memory runs out. Otherwise the block ends with the caller's bytes and holds,
// one alignment unit before them, the address operator new gave, which RecordBytesRelease needs to
// free it.
RecordBytes allocateBytes(uint32_t size, bool zeroed) {
  // Room for the slot distance, the most padding the skew can ask for (alignment less one), and
  // the bytes themselves.
  size_t room = kBaseSlotDistance + kRecordDataAlignment - 1 + size_t{size};
  void* base = ::operator new(room, std::nothrow);
  if (base == nullptr) return nullptr;
  // The first address past the slot's distance that lies kRecordHeaderSkew
  // before a line.
  uintptr_t first = reinterpret_cast<uintptr_t>(base) + kBaseSlotDistance;
  // The subtraction wraps below zero on purpose; the mask brings it back into range, which needs
  // an alignment that is a power of two. With an alignment of 64 and a skew of 8, a first address
  // of 4176 gives 40, and 4216 lies 8 before 4224.
  uintptr_t skew = (kRecordDataAlignment - kRecordHeaderSkew - first) & (kRecordDataAlignment - 1);
  uint8_t* bytes = static_cast<uint8_t*>(base) + kBaseSlotDistance + skew;
  // Copied with memcpy because the skew may leave the slot at an address not aligned for a
  // pointer.
  std::memcpy(bytes - kBaseSlotDistance, &base, sizeof base);
  if (zeroed) std::memset(bytes, 0, size);
  return RecordBytes(bytes);
}

}  // namespace

RecordBytes AllocateRecordBytes(uint32_t size) { return allocateBytes(size, true); }

// Works only on bytes placed by allocateBytes, whose slot still holds the start of the allocation;
// the bytes themselves are not an address operator delete would accept.
void RecordBytesRelease::operator()(uint8_t* bytes) const {
  void* base;
  std::memcpy(&base, bytes - kBaseSlotDistance, sizeof base);
  ::operator delete(base);
}

// Doubles the ring, from 16 to 32 and so on, so that mask_ stays a power of two less one. The
// records are moved in list order through the old head_ and mask_, which therefore change only
// afterwards.
void RecordList::grow() {
  constexpr size_t kFirstCapacity = 16;
  size_t capacity = slots_ != nullptr ? 2 * (mask_ + 1) : kFirstCapacity;
  auto slots = std::make_unique<Slot[]>(capacity);
  for (size_t i = 0; i < size_; ++i) slots[i] = std::move((*this)[i]);
  slots_ = std::move(slots);
  mask_ = capacity - 1;
  head_ = 0;
}

// Opens a gap by moving whichever side of the index has fewer records, so adding at either end
// moves none. The index may equal size_, which appends.
void RecordList::insert(size_t index, Slot record) {
  if (size_ == capacity()) grow();
  if (index < size_ / 2) {
    // With 10 records and index 2, the head steps back one slot, wrapping from 0 to mask_, and
    // records 0 and 1 move down, leaving position 2 empty.
    head_ = (head_ - 1) & mask_;
    for (size_t i = 0; i < index; ++i) (*this)[i] = std::move((*this)[i + 1]);
  } else {
    // Runs from the end down, so that no record is overwritten before it has been moved.
    for (size_t i = size_; i > index; --i) (*this)[i] = std::move((*this)[i - 1]);
  }
  (*this)[index] = std::move(record);
  ++size_;
}

// Closes the gap from the shorter side, the reverse of insert. removeRecord has already moved the
// record out, and then the reset finds an empty slot.
void RecordList::erase(size_t index) {
  (*this)[index].reset();
  if (index < size_ / 2) {
    for (size_t i = index; i > 0; --i) (*this)[i] = std::move((*this)[i - 1]);
    // The slot left behind the head was emptied by the last move, so nothing stays alive outside
    // the list.
    head_ = (head_ + 1) & mask_;
  } else {
    for (size_t i = index; i + 1 < size_; ++i) (*this)[i] = std::move((*this)[i + 1]);
  }
  --size_;
}

// The slots are kept, so a list filled again needs no new ring until it outgrows the old one.
void RecordList::clear() {
  for (size_t i = 0; i < size_; ++i) (*this)[i].reset();
  head_ = 0;
  size_ = 0;
}

Store::Store() : capacity_(kDefaultStorageCapacity) {
  constexpr size_t kFirstHandleSlots = 64;
  vacant_.handle = 0;                           // names slot 0
  vacant_.database = &noDatabase_;
  reserved_.handle = makeToken(1, kHandleTag);  // names slot 1
  reserved_.database = &noDatabase_;
  handleSlots_.assign(kFirstHandleSlots, &vacant_);
  handleSlots_[0] = &reserved_;
  handleUses_.assign(kFirstHandleSlots, 0);
  handleMask_ = kFirstHandleSlots - 1;
}
Store::~Store() = default;

// The backend is asked before the database enters the maps, so a refusal leaves nothing to undo;
// only the id is used up.
Database* Store::create(std::string_view name, uint32_t type, uint32_t creator,
                        uint16_t attributes) {
  auto database = std::make_unique<Database>();
  database->id = nextId_++;
  database->name = std::string(name);
  database->type = type;
  database->creator = creator;
  database->attributes = attributes;
  if (backend_ != nullptr && !backend_->created(*database)) return nullptr;
  Database& made = *database;
  databases_.emplace(made.id, std::move(database));
  names_.emplace(made.name, made.id);
  return &made;
}

// Enters a database the backend already keeps, without its records. Their total size counts
// towards used_ at once through unloadedBytes, and ensureLoaded later swaps that sum for the sizes
// of the single records.
Database& Store::adopt(HostDbId id, std::string_view name, uint32_t type, uint32_t creator,
                       uint16_t attributes, size_t recordBytes) {
  auto database = std::make_unique<Database>();
  database->id = id;
  database->name = std::string(name);
  database->type = type;
  database->creator = creator;
  database->attributes = attributes;
  database->loaded = false;
  database->kept = true;
  database->unloadedBytes = recordBytes;
  used_ += recordBytes;
  // Keeps new ids above adopted ones: adopting id 7 makes the next id at least 8.
  nextId_ = std::max(nextId_, id + 1);
  Database& made = *database;
  databases_.emplace(made.id, std::move(database));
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

// A refusal by the backend leaves the database whole. After success the reference and every
// pointer to its records are dead.
bool Store::destroy(Database& database) {
  if (backend_ != nullptr && !backend_->destroyed(database)) return false;
  // Zero once the records are loaded; otherwise the list is empty and this is the whole of the
  // database's share.
  used_ -= database.unloadedBytes;
  // From the last record back, so that the spare bytes are taken again in
  // ascending order, as a stream is written and read.
  for (size_t index = database.records.size(); index-- > 0;) {
    auto& record = database.records[index];
    used_ -= record->size;
    forget(*record);
    giveRecord(std::move(record));
  }
  // The name goes first, since it is read from the database that the next line frees.
  names_.erase(database.name);
  databases_.erase(database.id);  // frees `database`
  return true;
}

bool Store::infoChanged(Database& database) {
  return backend_ == nullptr || backend_->infoChanged(database);
}

// The backend reads the new name from the database itself, so the name is set before the call and
// put back if it refuses. The name map follows in both cases.
bool Store::rename(Database& database, std::string_view name) {
  std::string before = database.name;
  names_.erase(database.name);
  database.name = std::string(name);
  if (!infoChanged(database)) {
    database.name = std::move(before);
    names_.emplace(database.name, database.id);
    return false;
  }
  names_.emplace(database.name, database.id);
  return true;
}

void Store::useBackend(std::unique_ptr<StoreBackend> backend) {
  backend_ = std::move(backend);
  if (backend_ != nullptr) backend_->populate(*this);
}

// Fetches the records on first need. A failure puts the database and used_ back as they were, so a
// later call can try again.
bool Store::ensureLoaded(Database& database) {
  if (database.loaded) return true;
  if (backend_ == nullptr) return false;
  size_t unloaded = database.unloadedBytes;
  // Each loaded record adds its own size to used_, so the lump sum must go first or the bytes
  // would count twice.
  used_ -= unloaded;
  database.unloadedBytes = 0;
  database.loaded = true;
  if (backend_->loadRecords(*this, database)) return true;
  // Takes off whatever part was loaded before the failure; with 300 bytes unloaded and one record
  // of 100 in, used_ drops by 100 and then regains 300.
  for (auto& record : database.records) {
    used_ -= record->size;
    forget(*record);
  }
  database.records.clear();
  database.loaded = false;
  database.unloadedBytes = unloaded;
  used_ += unloaded;
  return false;
}

// Does nothing for a database that is unchanged and already kept by the backend. One that is new
// but empty still goes through, because kept is not yet set.
bool Store::save(Database& database) {
  if (backend_ == nullptr || (!database.changed && database.kept)) return true;
  // The catalogue keeps the head of the last record.
  if (!database.records.empty() && !bringIn(*database.records.back())) return false;
  if (!backend_->saveRecords(database)) return false;
  // Only after a successful save are the marks and removed keys cleared; after a failed one they
  // still tell the next save what is to be written.
  for (auto& record : database.records) {
    record->saved = true;
    record->dirty = false;
    record->moved = false;
  }
  database.removedKeys.clear();
  database.reusedKeys = 0;
  database.changed = false;
  database.kept = true;
  return true;
}

bool Store::anyWriters() const {
  for (const auto& [id, database] : databases_)
    if (database->writers > 0) return true;
  return false;
}

// While any database has a writer the change stays open and this reports success without
// completing it. The backend is told to keep reading as long as someone is attached.
bool Store::commit() {
  if (backend_ == nullptr || anyWriters()) return true;
  return backend_->commit(attached_ > 0);
}

// Completes the change in the middle of writing: what open writers have so far is saved and
// committed, and a new change begins for them. A failed save returns before the commit.
bool Store::sync() {
  if (backend_ == nullptr) return true;
  for (auto& [id, database] : databases_)
    if (database->writers > 0 && !save(*database)) return false;
  if (!backend_->commit(attached_ > 0)) return false;
  return !anyWriters() || backend_->beginChange(*this);
}

// Only the first attachment begins a read at the backend; if that fails the count stays at zero.
bool Store::attach() {
  if (backend_ != nullptr && attached_ == 0 && !backend_->beginRead(*this)) return false;
  ++attached_;
  return true;
}

bool Store::detach() {
  // Lowered before the commit, so that the last one to leave commits without asking to keep
  // reading. The test stops an extra call from wrapping the count.
  if (attached_ > 0) --attached_;
  bool kept = commit();
  if (backend_ != nullptr && attached_ == 0) backend_->endRead();
  return kept;
}

// Drops everything held in memory without telling the backend, so nothing is deleted there. All
// Database and Record pointers are dead afterwards; nextId_ is kept, so ids are not handed out
// again.
void Store::forgetAll() {
  for (HostDbId id : ids()) {
    Database& database = *find(id);
    used_ -= database.unloadedBytes;
    for (auto& record : database.records) {
      used_ -= record->size;
      forget(*record);
    }
  }
  names_.clear();
  databases_.clear();
}

std::vector<HostDbId> Store::ids() const {
  std::vector<HostDbId> ids;
  ids.reserve(databases_.size());
  for (const auto& [id, database] : databases_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // ids grow with every database made
  return ids;
}

// Takes bytes, then a handle, and on a failure gives back what it already has, so null means the
// database is untouched. It sets neither key nor order; insertRecord and loadRecord do that.
Record* Store::makeRecord(Database& database, size_t index, uint32_t size) {
  auto record = takeRecord();
  record->bytes = takeBytes(size);
  if (record->bytes == nullptr) {
    giveRecord(std::move(record));
    return nullptr;
  }
  if (!takeHandle(*record)) {
    giveBytes(std::move(record->bytes), size);
    giveRecord(std::move(record));
    return nullptr;
  }
  record->size = size;
  record->database = &database;
  Record* made = record.get();
  database.records.insert(index, std::move(record));
  used_ += size;
  // The remembered index may be wrong now that later records have shifted.
  lastIndexAnswer_.index = IndexAnswer::kNoIndex;
  // Without a backend there is nowhere to fetch dropped bytes from, so such records stay out of
  // the cache list.
  if (backend_ != nullptr) cacheInsert(*made);
  return made;
}

// Links the record in as the newest. cachedBytes_ counts its size at this moment, so the size must
// not change until cacheRemove has taken the same number off.
void Store::cacheInsert(Record& record) {
  if (record.cached) return;
  record.cached = true;
  record.older = newest_;
  record.newer = nullptr;
  if (newest_ != nullptr) newest_->newer = &record;
  newest_ = &record;
  if (oldest_ == nullptr) oldest_ = &record;
  cachedBytes_ += record.size;
}

void Store::cacheRemove(Record& record) {
  if (!record.cached) return;
  (record.older != nullptr ? record.older->newer : oldest_) = record.newer;
  (record.newer != nullptr ? record.newer->older : newest_) = record.older;
  record.older = record.newer = nullptr;
  record.cached = false;
  cachedBytes_ -= record.size;
}

// Goes from the oldest record to the newest until the cache fits its limit. It may end above the
// limit when records are pinned, busy or cannot be written back. It needs a backend, which its
// callers make sure of.
void Store::trimCache() {
  // Pinned and busy records stay; each is looked at once per trim.
  size_t looked = 0;
  Record* record = oldest_;
  while (cachedBytes_ > cacheLimit_ && record != nullptr) {
    // Read now, because dropping the bytes unlinks the record and clears its links.
    Record* next = record->newer;
    if (++looked > (size_t{1} << 20)) break;
    if (record->pins == 0 && !record->busy && !record->saved && !record->dirty) {
      // Never written: its zeros are made again when needed.
      dropBytes(*record);
    } else if (record->pins == 0 && !record->busy) {
      // Changed bytes leave memory only once the backend has them; if the write fails the record
      // stays dirty and keeps its bytes.
      if ((record->dirty || !record->saved) && backend_->writeBack(*record)) {
        record->saved = true;
        record->dirty = false;
        record->moved = false;
      }
      if (!record->dirty && record->saved) dropBytes(*record);
    }
    record = next;
  }
}

// The record stays in its database with its size, and used_ does not change; only the bytes leave
// memory, until bringIn fetches them.
void Store::dropBytes(Record& record) {
  cacheRemove(record);
  giveBytes(std::move(record.bytes), record.size);
}

// Makes the bytes present, from the backend or as zeros for a record never written. On failure the
// record stays without bytes.
bool Store::bringIn(Record& record) {
  if (present(record)) return true;
  if (backend_ == nullptr) return false;
  bool fresh = !record.saved && !record.dirty;
  // Zeros only for a record that has none kept: the others are read over.
  RecordBytes bytes = takeBytes(record.size, fresh);
  if (bytes == nullptr || (!fresh && !backend_->loadBytes(record, bytes.get()))) {
    giveBytes(std::move(bytes), record.size);
    return false;
  }
  record.bytes = std::move(bytes);
  cacheInsert(record);
  // The record is now the newest, so the trim reaches it last.
  trimCache();
  return true;
}

Record* Store::insertRecord(Database& database, size_t index, uint32_t size,
                            bool ignoreCapacity) {
  if (!ignoreCapacity && !fits(size)) return nullptr;
  Record* made = makeRecord(database, index, size);
  if (made == nullptr) return nullptr;
  // The key is set here and the order next, after the record is in the list, because placeInOrder
  // reads its neighbours.
  made->key = nextKey_++;
  placeInOrder(database, index);
  database.changed = true;
  // A long write keeps only the cache's worth of its records in memory.
  if (backend_ != nullptr) trimCache();
  return made;
}

// Records are nearly always added at the end, which takes the next order
// value; one put between two neighbours takes the value halfway, and when
// there is no room there every record of the database is renumbered.
void Store::placeInOrder(Database& database, size_t index) {
  auto& records = database.records;
  Record& record = *records[index];
  bool hasBefore = index > 0;
  bool hasAfter = index + 1 < records.size();
  if (!hasBefore && !hasAfter) {
    record.order = 0;
  } else if (!hasAfter) {
    record.order = records[index - 1]->order + 1;
  } else if (!hasBefore) {
    // Orders may go below zero: a record put before one of order 0 gets -1.
    record.order = records[index + 1]->order - 1;
  } else {
    int64_t low = records[index - 1]->order;
    int64_t high = records[index + 1]->order;
    if (high - low > 1) {
      // Between 4 and 9 this gives 6. Between 4 and 5 there is no value left, and the other branch
      // renumbers from 0.
      record.order = low + (high - low) / 2;
    } else {
      for (size_t i = 0; i < records.size(); ++i) {
        // Only records whose value really changes are marked as moved; those already at their own
        // index are not.
        if (records[i]->order != static_cast<int64_t>(i)) records[i]->moved = true;
        records[i]->order = static_cast<int64_t>(i);
      }
    }
  }
}

void Store::loadRecord(Database& database, uint64_t key, int64_t order, const uint8_t* bytes,
                       uint32_t size, uint32_t crc) {
  // Appends, so the backend must hand over the records in their order. Without bytes the record is
  // made with size 0 and gets its true size below.
  Record* made = makeRecord(database, database.records.size(), bytes != nullptr ? size : 0);
  if (made == nullptr) throw std::bad_alloc();
  if (bytes == nullptr) {
    // Only the size is known; the bytes come with the first pin.
    cacheRemove(*made);
    made->bytes.reset();
    used_ += size;
    made->size = size;
  } else if (size > 0) {
    std::memcpy(made->bytes.get(), bytes, size);
  }
  made->crc = crc;
  made->saved = true;
  made->key = key;
  made->order = order;
  reserveKeys(key);
  if (backend_ != nullptr) trimCache();
}

// Only the growth is checked against the capacity: from 100 to 160 bytes, 60 must fit. The bytes
// move to a new block even for an equal size, so addresses into the old one no longer hold.
bool Store::resizeRecord(Record& record, uint32_t size, bool ignoreCapacity) {
  if (size > record.size && !ignoreCapacity && !fits(size - record.size)) return false;
  if (!bringIn(record)) return false;
  bool cached = record.cached;
  cacheRemove(record);
  RecordBytes moved = takeBytes(size);
  if (moved == nullptr) return false;
  std::memcpy(moved.get(), record.bytes.get(), std::min(size, record.size));
  used_ = used_ - record.size + size;
  // The old block goes back under its old size, which is why record.size is changed only on the
  // next line.
  giveBytes(std::exchange(record.bytes, std::move(moved)), record.size);
  record.size = size;
  if (cached) cacheInsert(record);
  touch(record);
  return true;
}

// Removes the record from memory; the backend learns of it at the next save.
void Store::removeRecord(Database& database, size_t index) {
  auto& record = database.records[index];
  used_ -= record->size;
  // Only a record the backend has a row for leaves a key to delete; one never written just
  // vanishes.
  if (record->saved) database.removedKeys.push_back(record->key);
  database.changed = true;
  forget(*record);
  giveRecord(std::move(record));
  database.records.erase(index);
}

// Freed slots are used before new ones. Returns false when no slot number is left that fits the
// handle's slot bits.
bool Store::takeHandle(Record& record) {
  size_t slot;
  if (!freeHandleSlots_.empty()) {
    slot = freeHandleSlots_.back();
    freeHandleSlots_.pop_back();
  } else {
    if (handleSlotsUsed_ > kHandleSlotMask) return false;
    if (handleSlotsUsed_ == handleSlots_.size()) {
      handleSlots_.resize(handleSlots_.size() * 2, &vacant_);
      handleUses_.resize(handleSlots_.size(), 0);
      handleMask_ = handleSlots_.size() - 1;
    }
    slot = handleSlotsUsed_++;
  }
  // The use count goes into the bits above the slot, so the second record in slot 5 gets another
  // handle than the first and a stale handle does not match it.
  Token uses = handleUses_[slot]++;
  record.handle = makeToken((uses << kHandleSlotBits) | slot, kHandleTag);
  handleSlots_[slot] = &record;
  return true;
}

void Store::releaseHandle(Record& record) {
  size_t slot = handleSlot(record.handle);
  // A record without a handle, or one whose slot belongs to another record, is left alone, so
  // releasing twice does no harm.
  if (slot == 0 || slot >= handleSlotsUsed_ || handleSlots_[slot] != &record) return;
  handleSlots_[slot] = &vacant_;
  // A slot that has used up its counts is not offered again, since its handles would start to
  // repeat.
  if (handleUses_[slot] < kHandleUses) freeHandleSlots_.push_back(static_cast<uint32_t>(slot));
  record.handle = 0;
}

void Store::list(Record& record) {
  record.listed = true;
  record.pinnedSlot = pinList_.size();
  pinList_.push_back(&record);
}

// Moves the last entry into the gap, which takes the same time for any length but changes the
// order of the list. It also works when the record is itself the last.
void Store::unlist(Record& record) {
  Record* moved = pinList_.back();
  pinList_[record.pinnedSlot] = moved;
  moved->pinnedSlot = record.pinnedSlot;
  pinList_.pop_back();
  record.listed = false;
}

// Tries the hinted record first, then the list. Records whose pins fell to zero stay listed until
// a walk like this one meets them and takes them out.
Record* Store::findPinnedAt(const void* address) {
  if (pinHint_->pins != 0 && pinHint_->bytes.get() == address) return pinHint_;
  for (size_t i = 0; i < pinList_.size();) {
    Record* record = pinList_[i];
    if (record->pins == 0) {
      unlist(*record);  // moves the last entry to i
      continue;
    }
    if (record->bytes.get() == address) {
      takeHint(*record);
      return record;
    }
    ++i;
  }
  return nullptr;
}

// The range is half open: for a record of 100 bytes at 1000, a range beginning at 1099 overlaps
// and one beginning at 1100 does not.
const Record* Store::findPinnedOverlapping(uintptr_t begin, uintptr_t end) {
  const Record* hint = pinHint_;
  uintptr_t hintFirst = reinterpret_cast<uintptr_t>(hint->bytes.get());
  if (hint->pins != 0 && begin < hintFirst + hint->size && hintFirst < end) return hint;
  for (size_t i = 0; i < pinList_.size();) {
    Record* record = pinList_[i];
    if (record->pins == 0) {
      unlist(*record);
      continue;
    }
    uintptr_t first = reinterpret_cast<uintptr_t>(record->bytes.get());
    if (begin < first + record->size && first < end) return record;
    ++i;
  }
  return nullptr;
}

std::vector<Record*> Store::pinnedRecords() {
  std::vector<Record*> pinned;
  // The hinted record may or may not be in the list as well, so it is added here and passed over
  // below.
  if (pinHint_->pins != 0) pinned.push_back(pinHint_);
  for (size_t i = 0; i < pinList_.size();) {
    Record* record = pinList_[i];
    if (record->pins == 0) {
      unlist(*record);
      continue;
    }
    if (record != pinHint_) pinned.push_back(record);
    ++i;
  }
  return pinned;
}

// Looks through every record in memory, pinned or not. The null test matters: a record whose bytes
// are not in memory holds null and would match.
Record* Store::recordAt(const void* address) const {
  if (address == nullptr) return nullptr;
  for (const auto& [id, database] : databases_)
    for (const auto& record : database->records)
      if (record->bytes.get() == address) return record.get();
  return nullptr;
}

std::vector<RecordBytes>* Store::findSpare(uint32_t size, bool make) {
  std::vector<RecordBytes>* spare = nullptr;
  if (make) {
    spare = &spare_[size];
  } else {
    auto found = spare_.find(size);
    if (found == spare_.end()) return nullptr;
    spare = &found->second;
  }
  // Remembers the last size looked up. A size with no entry returns earlier and leaves the memory
  // as it was.
  lastSpareSize_ = size;
  lastSpare_ = spare;
  return spare;
}

// Reuses a spare block of exactly this size, the one given back last, before allocating. Spare
// blocks hold old contents, so an unzeroed one must be filled by the caller.
RecordBytes Store::takeBytes(uint32_t size, bool zeroed) {
  std::vector<RecordBytes>* spare = spareOfSize(size, false);
  if (spare != nullptr && !spare->empty()) {
    RecordBytes bytes = std::move(spare->back());
    spare->pop_back();
    spareBytes_ -= size;
    if (zeroed) std::memset(bytes.get(), 0, size);
    return bytes;
  }
  return allocateBytes(size, zeroed);
}

void Store::giveBytes(RecordBytes bytes, uint32_t size) {
  // Returning here frees the block, as the parameter owns it. The size must be the one it was
  // allocated with, or a later taker would get a block too small.
  if (!kReuseMemory || bytes == nullptr || spareBytes_ + size > spareLimit()) return;
  spareOfSize(size, true)->push_back(std::move(bytes));
  spareBytes_ += size;
}

std::unique_ptr<Record> Store::takeRecord() {
  if (spareRecords_.empty()) return std::make_unique<Record>();
  std::unique_ptr<Record> record = std::move(spareRecords_.back());
  spareRecords_.pop_back();
  *record = Record{};
  return record;
}

// Expects a record that forget has already cleared or that never got into a database; past the
// limit it is simply freed.
void Store::giveRecord(std::unique_ptr<Record> record) {
  if (kReuseMemory && spareRecords_.size() < kMaxSpareRecords)
    spareRecords_.push_back(std::move(record));
}

void Store::forget(Record& record) {
  // Uses the size that was counted, so it must run while the record is still whole. used_ is not
  // touched here; callers that drop the record adjust it themselves.
  cacheRemove(record);
  releaseHandle(record);
  lastIndexAnswer_.index = IndexAnswer::kNoIndex;
  unpinAll(record);
  if (record.listed) unlist(record);
  if (pinHint_ == &record) pinHint_ = &vacant_;
  giveBytes(std::move(record.bytes), record.size);
}

}  // namespace vantle::host
