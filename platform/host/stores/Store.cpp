// In-memory storage of databases and records.
#include "Store.h"

#include <algorithm>
#include <cstring>
#include <exception>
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
Store::~Store() {
  if (backend_ == nullptr) return;
  // What this process destroyed goes; what it made and never saved was
  // never there, and what those would have replaced stays.
  std::vector<Database*> fresh;
  for (auto& [id, database] : databases_)
    if (!database->kept) fresh.push_back(database.get());
  for (Database* database : fresh) {
    backend_->forgetNew(*database);
    if (database->replaces != 0) undoom(database->replaces);
    database->replaces = 0;
  }
  keepDestroys();
}

// ---- Databases.

void Store::name(Database& database) {
  auto [at, added] = names_.try_emplace(database.name, database.id);
  if (added || at->second == database.id) return;
  // The name a damaged row gives is not to be trusted: it takes none from a
  // sound database, and another takes it from a damaged one, which stays
  // known by id (both are listed, the damaged one as damaged).
  if (const Database* holder = find(at->second); holder != nullptr) {
    if (!database.damage.empty() && holder->damage.empty()) return;
    if (!holder->damage.empty()) {
      at->second = database.id;
      return;
    }
  }
  // The name went to another since: the one that held it is known by id only.
  if (Database* before = find(at->second)) {
    if (!before->held()) {
      forget(*before);
      names_.emplace(database.name, database.id);
      return;
    }
  }
  at->second = database.id;
}

void Store::unname(Database& database) {
  auto at = names_.find(database.name);
  if (at != names_.end() && at->second == database.id) names_.erase(at);
}

void Store::forget(Database& database) {
  unname(database);
  unload(database);
  used_ -= database.unloadedBytes;
  databases_.erase(database.id);  // frees `database`
}

void Store::unload(Database& database) {
  if (!database.loaded) return;
  for (size_t index = database.records.size(); index-- > 0;) {
    auto& record = database.records[index];
    if (record->scratch != 0 && backend_ != nullptr) backend_->giveRoom(*record);
    used_ -= record->size;
    forget(*record);
    giveRecord(std::move(record));
  }
  database.records.clear();
  database.loaded = backend_ == nullptr;
  database.unloadedBytes = 0;
  database.unloadedCount = 0;
}

Database& Store::adoptRow(const CatalogueRow& row) {
  Database* database = find(row.id);
  if (database == nullptr) {
    auto made = std::make_unique<Database>();
    made->id = row.id;
    made->loaded = false;
    database = made.get();
    databases_.emplace(row.id, std::move(made));
    nextId_ = std::max(nextId_, row.id + 1);
  }
  if (database->held() && database->kept) return *database;
  if (database->name != row.name) {
    unname(*database);
    database->name = row.name;
  }
  database->type = row.type;
  database->creator = row.creator;
  database->attributes = row.attributes;
  database->file = row.file;
  database->damage = row.damage;
  if (database->version != row.version || !database->kept) unload(*database);
  database->kept = true;
  database->version = row.version;
  database->digest = row.digest;
  if (!database->loaded) {
    used_ = used_ - database->unloadedBytes + row.bytes;
    database->unloadedBytes = row.bytes;
    database->unloadedCount = row.records;
  }
  database->lastHead = row.lastHead;
  database->lastSize = row.lastSize;
  name(*database);
  return *database;
}

Database* Store::adopted(const std::optional<CatalogueRow>& row, StoreStatus* status) {
  *status = StoreStatus::ok();
  if (!row) return nullptr;
  Database& database = adoptRow(*row);
  return database.gone() ? nullptr : &database;
}

Database* Store::lookUp(std::string_view name, StoreStatus* status) {
  *status = StoreStatus::ok();
  Database* known = findByName(name);
  if (known != nullptr && known->held()) return known->gone() ? nullptr : known;
  if (backend_ == nullptr) return known;
  std::optional<CatalogueRow> row;
  *status = ask([&] { return backend_->findByName(name, &row); });
  if (!status->isOk()) return nullptr;
  // Gone since the store last looked: what it knew goes too.
  if (!row && known != nullptr && !known->held()) forget(*known);
  return adopted(row, status);
}

Database* Store::lookUp(HostDbId id, StoreStatus* status) {
  *status = StoreStatus::ok();
  Database* known = find(id);
  if (known != nullptr && known->held()) return known->gone() ? nullptr : known;
  if (backend_ == nullptr) return known;
  std::optional<CatalogueRow> row;
  *status = ask([&] { return backend_->findById(id, &row); });
  if (!status->isOk()) return nullptr;
  if (!row && known != nullptr) forget(*known);
  return adopted(row, status);
}

StoreStatus Store::listAll() {
  if (backend_ == nullptr) return StoreStatus::ok();
  std::vector<CatalogueRow> rows;
  VANTLE_TRY(ask([&] { return backend_->listAll(&rows); }));
  std::unordered_map<HostDbId, bool> listed;
  listed.reserve(rows.size());
  for (const CatalogueRow& row : rows) {
    adoptRow(row);
    listed.emplace(row.id, true);
  }
  for (HostDbId id : ids()) {
    Database* database = find(id);
    if (database != nullptr && !database->held() && listed.count(id) == 0) forget(*database);
  }
  return StoreStatus::ok();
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

std::vector<HostDbId> Store::ids() const {
  std::vector<HostDbId> ids;
  ids.reserve(databases_.size());
  for (const auto& [id, database] : databases_)
    if (!database->hidden) ids.push_back(id);
  std::sort(ids.begin(), ids.end());  // ids grow with every database made
  return ids;
}

StoreStatus Store::reserve(std::string_view name) {
  if (backend_ == nullptr) return StoreStatus::ok();
  if (Database* known = findByName(name); known != nullptr && known->reserved)
    return StoreStatus::ok();
  Database* made = nullptr;
  VANTLE_TRY(create(name, 0, 0, 0, &made));
  made->reserved = true;
  made->changed = false;
  return StoreStatus::ok();
}

StoreStatus Store::create(std::string_view name, uint32_t type, uint32_t creator,
                          uint16_t attributes, Database** made) {
  *made = nullptr;
  if (Database* known = findByName(name); known != nullptr && known->reserved) {
    // Taken ahead by this process: made now.
    known->reserved = false;
    known->type = type;
    known->creator = creator;
    known->attributes = attributes;
    known->changed = true;
    *made = known;
    return StoreStatus::ok();
  }
  HostDbId id = nextId_;
  // Destroyed here a moment ago: the new database takes its place with its
  // first save.
  HostDbId replacing = 0;
  for (auto& [known, database] : databases_)
    if (database->doomed && database->name == name) replacing = known;
  if (backend_ != nullptr) {
    StoreStatus made = ask([&] { return backend_->create(name, type, creator, attributes, replacing, &id); });
    if (!made.isOk()) {
      // A replace that cannot make the new one leaves the old as it was.
      if (replacing != 0) undoom(replacing);
      return made;
    }
  } else if (findByName(name) != nullptr) {
    return StoreStatus::exists("database '" + std::string(name) + "' exists already");
  }
  // What the store knew under that id or name is stale.
  if (Database* stale = find(id)) forget(*stale);
  if (Database* stale = findByName(name); stale != nullptr && !stale->held()) forget(*stale);
  auto database = std::make_unique<Database>();
  database->id = id;
  database->name = std::string(name);
  database->type = type;
  database->creator = creator;
  database->attributes = attributes;
  database->changed = true;
  // Made here: this process holds it, and changes it without a claim of
  // its own until the first save.
  database->claimed = backend_ != nullptr;
  database->replaces = replacing;
  Database& kept = *database;
  databases_.emplace(id, std::move(database));
  nextId_ = std::max(nextId_, id + 1);
  this->name(kept);
  *made = &kept;
  return StoreStatus::ok();
}

void Store::erase(Database& database) {
  growth_ -= database.growth;
  unname(database);
  unload(database);
  used_ -= database.unloadedBytes;
  databases_.erase(database.id);  // frees `database`
}

StoreStatus Store::destroy(Database& database) {
  if (backend_ != nullptr && database.kept && !database.hidden) {
    // Held, and gone for this process, until the destroy is kept.
    StoreStatus claimed = claim(database);
    if (!claimed.isOk()) return claimed;
    unname(database);
    unload(database);
    database.doomed = true;
    return StoreStatus::ok();
  }
  if (backend_ != nullptr && database.kept) {
    VANTLE_TRY(ask([&] { return backend_->destroy(database); }));
  } else if (backend_ != nullptr) {
    backend_->forgetNew(database);
    if (database.replaces != 0) undoom(database.replaces);
  }
  erase(database);
  return StoreStatus::ok();
}

void Store::undoom(HostDbId id) {
  Database* doomed = find(id);
  if (doomed == nullptr || !doomed->doomed) return;
  doomed->doomed = false;
  name(*doomed);
  backend_->unclaim(*doomed);
  doomed->claimed = false;
}

StoreStatus Store::keepDestroys() {
  if (backend_ == nullptr) return StoreStatus::ok();
  std::vector<Database*> doomed;
  std::unordered_map<HostDbId, bool> replaced;
  for (auto& [id, database] : databases_) {
    if (database->doomed) doomed.push_back(database.get());
    if (database->replaces != 0) replaced[database->replaces] = true;
  }
  for (Database* database : doomed) {
    // One a new database replaces goes with its save.
    if (replaced.count(database->id) != 0) continue;
    StoreStatus destroyed = ask([&] { return backend_->destroy(*database); });
    if (!destroyed.isOk()) return note(destroyed);
    erase(*database);
  }
  return StoreStatus::ok();
}

StoreStatus Store::hide(Database& database) {
  if (database.hidden) return StoreStatus::ok();
  if (backend_ != nullptr && database.kept) VANTLE_TRY(ask([&] { return backend_->hide(database); }));
  unname(database);
  database.hidden = true;
  return StoreStatus::ok();
}

StoreStatus Store::rename(Database& database, std::string_view name, bool replace,
                          const FileAttributes* file) {
  StoreStatus status;
  Database* holder = lookUp(name, &status);
  if (!status.isOk()) return status;
  if (holder == &database && file == nullptr) return StoreStatus::ok();
  if (holder == &database) {
    database.file = *file;
    return infoChanged(database);
  }
  if (holder != nullptr && !replace)
    return StoreStatus::exists("database '" + std::string(name) + "' exists already");
  if (backend_ != nullptr) {
    if (!database.kept) VANTLE_TRY(save(database));
    VANTLE_TRY(ask([&] { return backend_->rename(database, name, holder, file); }));
  }
  if (holder != nullptr && holder->opens > 0) {
    // Still open here: it goes with its last opener, as one deleted.
    unname(*holder);
    holder->hidden = true;
  } else if (holder != nullptr) {
    growth_ -= holder->growth;
    unname(*holder);
    unload(*holder);
    used_ -= holder->unloadedBytes;
    databases_.erase(holder->id);
  }
  unname(database);
  database.name = std::string(name);
  if (file != nullptr) database.file = *file;
  this->name(database);
  return StoreStatus::ok();
}

StoreStatus Store::infoChanged(Database& database) {
  if (backend_ == nullptr) return StoreStatus::ok();
  database.changed = true;
  // Kept at once unless a writer saves it later (one made here saves with
  // its writer, or is never there).
  if (database.writers > 0 || !database.kept) return StoreStatus::ok();
  VANTLE_TRY(claim(database));
  return save(database);
}

// ---- Changes and saves.

void Store::useBackend(std::unique_ptr<StoreBackend> backend) { backend_ = std::move(backend); }

StoreStatus Store::ensureLoaded(Database& database) {
  if (database.loaded) return StoreStatus::ok();
  if (backend_ == nullptr) return StoreStatus::damaged("the records of '" + database.name + "' are gone");
  size_t unloaded = database.unloadedBytes;
  used_ -= unloaded;
  database.unloadedBytes = 0;
  database.unloadedCount = 0;
  database.loaded = true;
  StoreStatus status = ask([&] { return backend_->loadRecords(*this, database); });
  if (status.isOk()) {
    if (!database.damage.empty()) status = StoreStatus::damaged(database.damage);
    else return status;
  }
  unload(database);
  database.unloadedBytes = unloaded;
  used_ += unloaded;
  return status;
}

StoreStatus Store::claim(Database& database) {
  if (database.claimed) {
    database.changing = database.writers > 0;
    return StoreStatus::ok();
  }
  if (backend_ != nullptr) {
    // When nothing here rests on what was read (not open, not changed), the
    // claim takes the latest save, read anew.
    bool fresh = database.opens == 0 && !database.changed && database.kept;
    std::optional<CatalogueRow> latest;
    StoreStatus claimed = ask([&] { return backend_->claim(database, fresh ? &latest : nullptr); });
    if (claimed.isOk() && latest) adoptFresh(database, *latest);
    if (!claimed.isOk()) return note(claimed);
  }
  database.claimed = true;
  database.changing = database.writers > 0;
  return StoreStatus::ok();
}

StoreStatus Store::attach(Database& database, bool writes) {
  if (database.opens == 0 && backend_ != nullptr) {
    // Read as of its latest save, which the store holds readable until the
    // last detach: the row looked at anew (once the hold is taken), and the
    // records read again when another process saved it since.
    VANTLE_TRY(ask([&] { return backend_->holdSnapshot(); }));
    StoreStatus status;
    if (database.kept && !database.claimed) {
      std::optional<CatalogueRow> row;
      status = ask([&] { return backend_->findById(database.id, &row); });
      if (status.isOk() && !row)
        status = StoreStatus::notFound("'" + database.name + "' was deleted by another process");
      if (status.isOk()) adoptRow(*row);
    }
    if (status.isOk() && !database.damage.empty()) status = StoreStatus::damaged(database.damage);
    if (status.isOk() && database.kept) status = ensureLoaded(database);
    if (!status.isOk()) {
      backend_->releaseSnapshot();
      return note(status);
    }
  }
  database.opens += 1;
  if (writes) {
    database.writers += 1;
    // Without a backend no one else changes it.
    if (backend_ == nullptr) database.claimed = true;
    database.changing = database.claimed;
  }
  return StoreStatus::ok();
}

StoreStatus Store::detach(Database& database, bool writes) {
  database.opens -= 1;
  if (writes) database.writers -= 1;
  database.changing = database.writers > 0 && database.claimed;
  StoreStatus status;
  // The records are saved when their last writer lets go.
  if (writes && database.writers == 0) status = save(database);
  if (database.opens == 0 && backend_ != nullptr) {
    backend_->releaseSnapshot();
    if (database.hidden) {
      // Deleted while open: it goes with its last opener.
      StoreStatus destroyed = destroy(database);
      return status.isOk() ? destroyed : status;
    }
  }
  return status;
}

void Store::adoptFresh(Database& database, const CatalogueRow& row) {
  // adoptRow leaves a held database as it is: the claim makes it held.
  database.claimed = false;
  adoptRow(row);
  database.claimed = true;
}

void Store::markSaved(Database& database) {
  for (auto& record : database.records) {
    record->saved = true;
    record->dirty = false;
    record->moved = false;
  }
  database.removed.clear();
  database.changed = false;
  database.kept = true;
  database.claimed = false;
  database.changing = false;
  growth_ -= database.growth;
  database.growth = 0;
}

StoreStatus Store::save(Database& database) {
  Database* one = &database;
  return save(std::span<Database* const>(&one, 1));
}

StoreStatus Store::save(std::span<Database* const> databases, bool durable, bool destroys) {
  if (backend_ == nullptr) {
    for (Database* database : databases) {
      database->changed = false;
      database->kept = true;
    }
    return StoreStatus::ok();
  }
  std::vector<Database*> changed;
  for (Database* database : databases) {
    if (database->hidden || database->doomed) continue;
    if (database->changed || !database->kept) {
      changed.push_back(database);
    } else if (database->claimed) {
      // Nothing to keep: the claim goes back as it was taken.
      backend_->unclaim(*database);
      database->claimed = false;
      database->changing = false;
    }
  }
  std::vector<Database*> gone;
  if (destroys) {
    std::unordered_map<HostDbId, bool> replaced;
    for (auto& [id, database] : databases_)
      if (database->replaces != 0) replaced[database->replaces] = true;
    for (auto& [id, database] : databases_)
      if (database->doomed && replaced.count(id) == 0) gone.push_back(database.get());
  }
  if (changed.empty() && gone.empty()) return StoreStatus::ok();
  if (distrusted())
    return note(StoreStatus::unusable("changes since the last save are not kept: " + distrust_));
  // The catalogue keeps the head of each last record.
  for (Database* database : changed)
    if (!database->records.empty() && !bringIn(*database->records.back()))
      return lastStatus_;
  StoreStatus saved = ask([&] { return backend_->save(changed, gone, durable); });
  if (!saved.isOk()) return note(saved);
  for (Database* database : changed) {
    markSaved(*database);
    // Writers still attached change it again under a new claim.
    database->changing = false;
    // The one it replaced went with the save.
    if (database->replaces != 0) {
      if (Database* replaced = find(database->replaces)) erase(*replaced);
      database->replaces = 0;
    }
  }
  for (Database* database : gone) erase(*database);
  return StoreStatus::ok();
}

StoreStatus Store::saveAll() {
  std::vector<Database*> changed;
  for (auto& [id, database] : databases_)
    if (!database->doomed && (database->claimed || (database->changed && database->opens > 0)))
      changed.push_back(database.get());
  VANTLE_TRY(save(changed));
  return keepDestroys();
}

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
  if (watch_ != nullptr) watch_->recordMade(*made);
  if (backend_ != nullptr) cacheInsert(*made);
  return made;
}

void Store::cacheInsert(Record& record) {
  if (record.cached) return;
  // Bytes that are neither saved as they are, written back, nor zeros
  // never written must be written before they go.
  bool fresh = !record.saved && !record.dirty && !record.written;
  bool toWrite = !(fresh || (record.saved && !record.dirty) || record.written);
  int list = toWrite ? 1 : 0;
  record.cached = true;
  record.cachedToWrite = toWrite;
  record.older = newest_[list];
  record.newer = nullptr;
  if (newest_[list] != nullptr) newest_[list]->newer = &record;
  newest_[list] = &record;
  if (oldest_[list] == nullptr) oldest_[list] = &record;
  cachedBytes_ += record.size;
}

void Store::cacheRemove(Record& record) {
  if (!record.cached) return;
  int list = record.cachedToWrite ? 1 : 0;
  (record.older != nullptr ? record.older->newer : oldest_[list]) = record.newer;
  (record.newer != nullptr ? record.newer->older : newest_[list]) = record.older;
  record.older = record.newer = nullptr;
  record.cached = false;
  cachedBytes_ -= record.size;
}

void Store::recache(Record& record) {
  cacheRemove(record);
  cacheInsert(record);
}

void Store::trimCache(const Record* keep) {
  // Pinned and busy records stay; each is looked at once per trim.
  size_t looked = 0;
  for (int list = 0; list < 2; ++list) {
    Record* record = oldest_[list];
    while (cachedBytes_ > cacheLimit_ && record != nullptr) {
      Record* next = record->newer;
      if (++looked > (size_t{1} << 20)) return;
      if (record != keep && record->pins == 0 && !record->busy && backend_->readsBack(*record)) {
        bool fresh = !record->saved && !record->dirty;
        if (fresh || (record->saved && !record->dirty) || record->written) {
          // Never written (its zeros are made again when needed), as saved,
          // or written back already (a record may have been saved since it
          // came in among those to write).
          dropBytes(*record);
        } else if (ask([&] { return backend_->writeBack(*record); }).isOk() && record->written) {
          dropBytes(*record);
        }
      }
      record = next;
    }
  }
}

// The record stays in its database with its size, and used_ does not change; only the bytes leave
// memory, until bringIn fetches them.
void Store::dropBytes(Record& record) {
  cacheRemove(record);
  giveBytes(std::move(record.bytes), record.size);
}

bool Store::bringIn(Record& record) {
  if (present(record)) return true;
  if (backend_ == nullptr) return false;
  bool fresh = !record.saved && !record.dirty && !record.written;
  // Zeros only for a record that has none kept: the others are read over.
  RecordBytes bytes = takeBytes(record.size, fresh);
  if (bytes == nullptr) {
    note(StoreStatus::noRoom("out of memory reading a record of '" + record.database->name + "'"));
    return false;
  }
  if (!fresh) {
    StoreStatus status = ask([&] { return backend_->loadBytes(record, bytes.get()); });
    if (!status.isOk()) {
      note(status);
      giveBytes(std::move(bytes), record.size);
      return false;
    }
  }
  record.bytes = std::move(bytes);
  cacheInsert(record);
  trimCache(&record);
  return true;
}

StoreStatus Store::thrown() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return StoreStatus::noRoom("out of memory");
  } catch (const std::exception& error) {
    return StoreStatus::ioError(error.what());
  } catch (...) {
    return StoreStatus::ioError("unknown failure");
  }
}

void Store::distrust(std::string why) {
  if (distrust_.empty()) distrust_ = std::move(why);
}

bool Store::makeRoom(Record& record) {
  if (backend_ == nullptr) return true;
  StoreStatus status = ask([&] { return backend_->makeRoom(record); });
  if (status.isOk()) return true;
  note(status);
  return false;
}

void Store::grow(Database& database, int64_t bytes) {
  database.growth += bytes;
  growth_ += bytes;
}

size_t Store::used() const {
  if (backend_ == nullptr) return used_;
  int64_t total = static_cast<int64_t>(backend_->usedBytes()) + growth_;
  return total > 0 ? static_cast<size_t>(total) : 0;
}

bool Store::fits(size_t more) const {
  size_t now = used();
  return more <= capacity_ && now <= capacity_ - more;
}

Record* Store::insertRecord(Database& database, size_t index, uint32_t size,
                            bool ignoreCapacity) {
  if (!ignoreCapacity && !fits(size)) {
    note(StoreStatus::noRoom("the store's capacity of " + std::to_string(capacity_) +
                             " bytes is reached"));
    return nullptr;
  }
  Record* made = makeRecord(database, index, size);
  if (made == nullptr) return nullptr;
  made->key = database.nextKey++;
  if (!makeRoom(*made)) {
    used_ -= size;
    forget(*made);
    giveRecord(std::move(database.records[index]));
    database.records.erase(index);
    return nullptr;
  }
  placeInOrder(database, index);
  database.changed = true;
  grow(database, size);
  // A long write keeps only the cache's worth of its records in memory.
  if (backend_ != nullptr) trimCache(made);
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

Record* Store::loadRecord(Database& database, uint64_t key, int64_t order, const uint8_t* bytes,
                          uint32_t size, uint32_t crc) {
  Record* made = makeRecord(database, database.records.size(), bytes != nullptr ? size : 0);
  if (made == nullptr) return nullptr;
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
  database.nextKey = std::max(database.nextKey, key + 1);
  if (backend_ != nullptr) trimCache();
  return made;
}

bool Store::resizeRecord(Record& record, uint32_t size, bool ignoreCapacity) {
  if (size > record.size && !ignoreCapacity && !fits(size - record.size)) {
    note(StoreStatus::noRoom("the store's capacity of " + std::to_string(capacity_) +
                             " bytes is reached"));
    return false;
  }
  if (!bringIn(record)) return false;
  RecordBytes moved = takeBytes(size);
  if (moved == nullptr) return false;
  uint32_t before = record.size;
  bool cached = record.cached;
  cacheRemove(record);
  std::memcpy(moved.get(), record.bytes.get(), std::min(size, record.size));
  used_ = used_ - record.size + size;
  RecordBytes old = std::exchange(record.bytes, std::move(moved));
  record.size = size;
  if (!makeRoom(record)) {
    // As it was: the old bytes back, the new ones given up.
    giveBytes(std::exchange(record.bytes, std::move(old)), size);
    record.size = before;
    used_ = used_ - size + before;
    if (cached) cacheInsert(record);
    return false;
  }
  giveBytes(std::move(old), before);
  if (cached) cacheInsert(record);
  grow(*record.database, int64_t{size} - int64_t{before});
  touch(record);
  return true;
}

void Store::removeRecord(Database& database, size_t index) {
  auto& record = database.records[index];
  used_ -= record->size;
  grow(database, -int64_t{record->size});
  if (record->saved)
    database.removed.push_back({record->key, record->slot, record->savedSlots, record->savedSum});
  if (backend_ != nullptr) backend_->giveRoom(*record);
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
  cacheRemove(record);
  releaseHandle(record);
  if (watch_ != nullptr) watch_->recordGone(record);
  giveBytes(std::move(record.bytes), record.size);
}

}  // namespace vantle::host
