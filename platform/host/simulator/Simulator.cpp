// The simulator's own interface: direct database access for tests and tools,
// settings, the error reporter, fault injection, counting, tracing and
// accounting.
#include "Simulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Host.h"

namespace vantle::host {
namespace {

// The simulator that active() answers; not owned. Each constructor sets it through activate(), and
// a destructor clears it only when it still points at the one going. When the newest simulator
// goes, active() is therefore null even if an older one lives on, until that one is activated
// again.
Simulator* gActive = nullptr;

[[noreturn]] void unknownDatabase(HostDbId id) {
  throw std::out_of_range("vantle host: no database " + std::to_string(id));
}

}  // namespace

// ---- Host: the instrumented path.

Host::Host() {
  // The store is handed this Host's address, so a Host must stay where it was made; Simulator
  // keeps it on the heap behind a unique_ptr.
  store.watchRecords(this);
  const char* print = std::getenv("VANTLE_PRINT_REPORTS");
  // Unset, empty and exactly "0" mean off; any other value, "00" or "no" included, means on.
  // setPrintReports can change the choice later.
  printReports = print != nullptr && print[0] != '\0' && std::strcmp(print, "0") != 0;
}

// The slot must be a valid index of calls: nothing is checked here, unlike in callCount. Counts
// stand still while counting is off, but are not cleared.
void Host::noteCall(uint16_t slot) {
  if (counting) ++calls[slot];
}

// Goes through all the rules even after one has fired, because each rule for the slot keeps a
// count of its own and has to see this call. When several fire on the same call, the one added
// first gives the result.
std::optional<uint32_t> Host::injectedFault(uint16_t slot) {
  std::optional<uint32_t> fault;
  for (FaultRule& rule : faults) {
    if (rule.slot != slot) continue;
    ++rule.seen;
    // seen already includes this call, so it is at least 1. With nth 3, Once fires on the third
    // call alone, and FromThenOn on the third, the fourth and so on. A Once rule that has fired
    // stays in the list, silent, until clearFaults.
    bool fires = rule.mode == FaultMode::Once ? rule.seen == rule.nth : rule.seen >= rule.nth;
    if (fires && !fault) fault = rule.result;
  }
  return fault;
}

// ---- Simulator.

namespace {

// The bridge between the two styles of error here: the store answers a status, and the direct
// access functions turn a bad one into std::runtime_error.
[[noreturn]] void storeFailure(const StoreStatus& status, const std::string& what) {
  throw std::runtime_error("vantle host: " + what + ": " + status.message());
}

// A database just made, kept by the store; or, should the store fail to
// keep it, gone again.
HostDbId keepMade(Store& store, Database& made, const std::string& name) {
  StoreStatus status = store.save(made);
  if (!status.isOk()) {
    // Without this the failed database would go on holding its name. The result of the destroy is
    // dropped, so that the caller hears of the save that failed first.
    store.destroy(made);
    storeFailure(status, "the store could not keep database '" + name + "'");
  }
  return made.id;
}

// Tells two failures apart: a store that could not answer gives std::runtime_error, and a store
// that answered "none" gives std::out_of_range. The status has to be tested before the pointer, or
// a read error would pass for an unknown id.
Database& databaseOf(Store& store, HostDbId id) {
  StoreStatus status;
  Database* database = store.lookUp(id, &status);
  if (!status.isOk()) storeFailure(status, "cannot read database " + std::to_string(id));
  if (database == nullptr) unknownDatabase(id);
  return *database;
}

// Records of a database kept by a persistent store come in when it is
// first read: attached a moment for it.
Database& loadedDatabaseOf(Store& store, HostDbId id) {
  Database& database = databaseOf(store, id);
  // Both conditions are needed to skip the store: a database that is loaded but not held is
  // attached anew.
  if (database.loaded && database.held()) return database;
  StoreStatus attached = store.attach(database, false);
  if (!attached.isOk())
    storeFailure(attached, "cannot read the records of '" + database.name + "'");
  // The flag matches that of the attach above: false for a look, where DirectChange passes true to
  // both for a change.
  store.detach(database, false);
  return database;
}

// A direct change to a database: into what its writer holds when it is
// open (kept with the writer's save), else made and saved at once.
class DirectChange {
 public:
  // Looks the database up, attaches it unless it is open already, then claims the right to change
  // it. The caller may touch records only once all three have worked. Any failure throws, and the
  // attach made here is undone first.
  DirectChange(Store& store, HostDbId id) : store_(store), database_(databaseOf(store, id)) {
    // Remembered for the destructor, which may undo only an attach made here: a database that was
    // open before belongs to its writer, whose save keeps the change.
    open_ = database_.opens > 0;
    if (!open_) {
      StoreStatus attached = store_.attach(database_, true);
      if (!attached.isOk()) storeFailure(attached, "cannot change '" + database_.name + "'");
    }
    StoreStatus claimed = store_.claim(database_);
    if (!claimed.isOk()) {
      // The destructor does not run for an object whose constructor throws, so the attach must be
      // undone by hand.
      if (!open_) store_.detach(database_, true);
      storeFailure(claimed, "cannot change '" + database_.name + "'");
    }
  }
  // Destructors are noexcept unless told otherwise, and a throw from one would then end the
  // process. Here the detach is the step that keeps the change, so its failure has to reach the
  // caller.
  ~DirectChange() noexcept(false) {
    if (open_) return;
    StoreStatus kept = store_.detach(database_, true);
    // While another exception is already unwinding the stack, a second throw would terminate the
    // program. The save's failure is then dropped and the first exception goes on.
    if (!kept.isOk() && std::uncaught_exceptions() == 0)
      storeFailure(kept, "the store could not keep the records of '" + name_ + "'");
  }
  DirectChange(const DirectChange&) = delete;
  DirectChange& operator=(const DirectChange&) = delete;
  Database& database() { return database_; }

 private:
  Store& store_;
  Database& database_;
  // A copy, so that the destructor can name the database after the detach without reading
  // database_ again. Members are initialised in the order of declaration, so this one must stay
  // below database_.
  std::string name_ = database_.name;
  bool open_ = false;
};

// Valid indexes run from 0 to one less than the count: with 3 records, index 3 throws. The
// record's bytes need not be in memory yet; a caller that reads them calls bringIn first.
Record& recordOf(Store& store, HostDbId id, size_t index) {
  Database& database = loadedDatabaseOf(store, id);
  if (index >= database.records.size())
    throw std::out_of_range("vantle host: no record " + std::to_string(index) + " in '" +
                            database.name + "'");
  return *database.records[index];
}

// Answers in one of two ways: for a database not loaded, from the figures kept beside it, without
// touching its records; for a loaded one, by adding up the records themselves.
RecordTotals totalsOf(Store& store, Database& database) {
  RecordTotals totals;
  if (!database.loaded) {
    totals.records = database.unloadedCount;
    totals.bytes = database.unloadedBytes;
    totals.lastHead = database.lastHead;
    totals.lastSize = database.lastSize;
    return totals;
  }
  totals.records = database.records.size();
  // Sizes are known without the bytes, so the sum brings no record in. Just the last record, whose
  // head is wanted, has to be read.
  for (const auto& record : database.records) totals.bytes += record->size;
  if (!database.records.empty()) {
    Record& last = *database.records.back();
    if (!store.bringIn(last))
      storeFailure(store.lastStatus(), "cannot read the last record of '" + database.name + "'");
    // A last record shorter than kHeadBytes gives all its bytes, a longer one its first
    // kHeadBytes; lastSize is the full size either way. For an empty database both keep their
    // defaults, so a lastSize of 0 must be read together with the record count.
    totals.lastHead.assign(last.bytes.get(), last.bytes.get() + std::min(last.size, kHeadBytes));
    totals.lastSize = last.size;
  }
  return totals;
}

}  // namespace

// The seat is claimed for *host_, so host_ must be declared before seat_. Should claiming throw,
// the body is not reached and the active simulator stays as it was.
Simulator::Simulator() : host_(std::make_unique<Host>()), seat_(claimSeat(*host_)) {
  activate();
}

// The delegated constructor has finished before the backend is handed over, so an exception from
// useBackend still runs the destructor and the seat is given back.
Simulator::Simulator(std::unique_ptr<StoreBackend> backend) : Simulator() {
  host_->store.useBackend(std::move(backend));
}

StoreBackend* Simulator::storeBackend() const { return host_->store.backend(); }

Simulator::~Simulator() {
  // Runs while the Host is still alive: host_ is destroyed after this body, so the seat's tables
  // are let go before what they act on.
  releaseSeat(seat_);
  if (gActive == this) gActive = nullptr;
}

void Simulator::activate() { gActive = this; }
Simulator* Simulator::active() { return gActive; }

const HostServiceFn* Simulator::table0() const { return seatTable0(seat_); }
const HostServiceFn* Simulator::table1() const { return seatTable1(seat_); }

namespace {

// The length is counted in bytes, not characters. A std::string can carry a zero byte, which would
// cut the name short wherever it is read as a C string, so such names are refused.
void checkName(const std::string& name) {
  if (name.empty() || name.size() > dmMaxNameBytes || name.find('\0') != std::string::npos)
    throw std::invalid_argument("vantle host: bad database name '" + name + "'");
}

}  // namespace

HostDbId Simulator::createDatabase(const std::string& name, uint32_t type, uint32_t creator,
                                   uint16_t attributes) {
  checkName(name);
  StoreStatus status;
  // A null answer means the name is free only if the status is good, which is why the status is
  // tested right after.
  if (host_->store.lookUp(name, &status) != nullptr)
    throw std::invalid_argument("vantle host: database '" + name + "' exists already");
  if (!status.isOk()) storeFailure(status, "cannot make database '" + name + "'");
  Database* made = nullptr;
  status = host_->store.create(name, type, creator, attributes, &made);
  // The look-up above does not reserve the name: another process can make it in between. Both
  // cases give the caller the same std::invalid_argument.
  if (status.kind() == StoreStatus::Kind::Exists)
    throw std::invalid_argument("vantle host: database '" + name + "' exists already");
  if (!status.isOk()) storeFailure(status, "cannot make database '" + name + "'");
  return keepMade(host_->store, *made, name);
}

HostDbId Simulator::ensureDatabase(const std::string& name, uint32_t type, uint32_t creator,
                                   uint16_t attributes) {
  checkName(name);
  // Look up, make if there is none, and look up again if another process was first. Attempts 0 to
  // 2 may go round again; on attempt 3 an Exists is treated as a failure, so there are four rounds
  // at most.
  for (int attempt = 0;; ++attempt) {
    StoreStatus status;
    // A database found is answered as it is: its type, creator and attributes are not compared
    // with those asked for.
    if (Database* found = host_->store.lookUp(name, &status)) return found->id;
    if (!status.isOk()) storeFailure(status, "cannot make database '" + name + "'");
    Database* made = nullptr;
    status = host_->store.create(name, type, creator, attributes, &made);
    // Made by another process a moment ago: it is there now.
    if (status.kind() == StoreStatus::Kind::Exists && attempt < 3) continue;
    if (!status.isOk()) storeFailure(status, "cannot make database '" + name + "'");
    return keepMade(host_->store, *made, name);
  }
}

void Simulator::destroyDatabase(HostDbId id) {
  Database& database = databaseOf(host_->store, id);
  if (database.opens > 0)
    throw std::logic_error("vantle host: database '" + database.name + "' is open");
  // Copied before the destroy, since the message below may be needed when the database object is
  // no longer there to ask.
  std::string name = database.name;
  StoreStatus status = host_->store.destroy(database);
  // The destroy alone is not yet durable, and other processes would still find the database;
  // keepDestroys makes it final.
  if (status.isOk()) status = host_->store.keepDestroys();
  if (!status.isOk()) storeFailure(status, "the store could not destroy '" + name + "'");
}

void Simulator::renameDatabase(HostDbId id, const std::string& name) {
  Database& database = databaseOf(host_->store, id);
  checkName(name);
  // The database's own present name counts as taken too, so renaming it to what it is called
  // already throws.
  if (findDatabase(name))
    throw std::invalid_argument("vantle host: database '" + name + "' exists already");
  // With replace false the store itself refuses a taken name, which covers a name that another
  // process took after the check above.
  StoreStatus status = host_->store.rename(database, name, false);
  if (status.kind() == StoreStatus::Kind::Exists)
    throw std::invalid_argument("vantle host: database '" + name + "' exists already");
  if (!status.isOk()) storeFailure(status, "the store could not rename '" + database.name + "'");
}

// An empty answer means that there is no such database; a store that could not be asked throws
// instead.
std::optional<HostDbId> Simulator::findDatabase(const std::string& name) const {
  StoreStatus status;
  const Database* database = host_->store.lookUp(name, &status);
  if (!status.isOk()) storeFailure(status, "cannot look up '" + name + "'");
  if (database == nullptr) return std::nullopt;
  return database->id;
}

std::vector<HostDbId> Simulator::databases() const {
  // ids() carries no status, so a store that cannot be read has to be noticed here.
  StoreStatus status = host_->store.listAll();
  if (!status.isOk()) storeFailure(status, "cannot list the databases");
  return host_->store.ids();
}

bool Simulator::exists(HostDbId id) const {
  const Database* database = host_->store.find(id);
  // A hidden database can still be found by its id while it is open, but counts as gone. Unlike
  // the getters below, this answers false for an unknown id instead of throwing.
  return database != nullptr && !database->hidden;
}
std::string Simulator::name(HostDbId id) const { return databaseOf(host_->store, id).name; }
uint32_t Simulator::type(HostDbId id) const { return databaseOf(host_->store, id).type; }
uint32_t Simulator::creator(HostDbId id) const { return databaseOf(host_->store, id).creator; }

uint16_t Simulator::attributes(HostDbId id) const {
  return databaseOf(host_->store, id).attributes;
}

void Simulator::setAttributes(HostDbId id, uint16_t attributes) {
  Database& database = databaseOf(host_->store, id);
  // The claim comes before the old value is read and changed, so that no other process changes the
  // database in between.
  StoreStatus claimed = host_->store.claim(database);
  if (!claimed.isOk()) storeFailure(claimed, "cannot change '" + database.name + "'");
  uint16_t before = database.attributes;
  database.attributes = attributes;
  StoreStatus kept = host_->store.infoChanged(database);
  if (!kept.isOk()) {
    // Put back, so that memory does not show attributes the store refused to keep.
    database.attributes = before;
    storeFailure(kept, "the store could not keep the attributes of '" + database.name + "'");
  }
}

size_t Simulator::recordCount(HostDbId id) const {
  return loadedDatabaseOf(host_->store, id).records.size();
}

// Does not go through loadedDatabaseOf, as recordCount does, so a database that is not loaded
// stays that way.
RecordTotals Simulator::recordTotals(HostDbId id) const {
  return totalsOf(host_->store, databaseOf(host_->store, id));
}

std::vector<uint8_t> Simulator::recordBytes(HostDbId id, size_t index) const {
  Record& record = recordOf(host_->store, id, index);
  // A record can be listed with its size while its bytes are not in memory; bytes may be read only
  // after this has succeeded.
  if (!host_->store.bringIn(record))
    storeFailure(host_->store.lastStatus(), "cannot read record " + std::to_string(index) +
                                                " of '" + record.database->name + "'");
  return {record.bytes.get(), record.bytes.get() + record.size};
}

size_t Simulator::recordSize(HostDbId id, size_t index) const {
  return recordOf(host_->store, id, index).size;
}

void Simulator::appendRecord(HostDbId id, std::vector<uint8_t> bytes) {
  DirectChange change(host_->store, id);
  Database& database = change.database();
  // Tested before inserting: with a limit of 3, the third record goes in and the fourth throws.
  if (database.records.size() >= host_->recordLimit)
    throw std::logic_error("vantle host: database '" + database.name + "' is full");
  // An index equal to the count puts the record at the end: with 3 records, the new one gets index
  // 3.
  Record* record = host_->store.insertRecord(database, database.records.size(),
                                             static_cast<uint32_t>(bytes.size()), true);
  if (record == nullptr || !host_->store.bringIn(*record)) throw std::bad_alloc();
  std::copy(bytes.begin(), bytes.end(), record->bytes.get());
  // Comes after the copy, so that the store is told of the record once its bytes are complete.
  // When the function ends, the destructor of change detaches and saves, and may itself throw.
  host_->store.touch(*record);
}

void Simulator::setRecordBytes(HostDbId id, size_t index, std::vector<uint8_t> bytes) {
  DirectChange change(host_->store, id);
  Database& database = change.database();
  if (index >= database.records.size())
    throw std::out_of_range("vantle host: no record " + std::to_string(index) + " in '" +
                            database.name + "'");
  Record& record = *database.records[index];
  // Bytes of the same length are written in place, which is allowed even while the record is
  // pinned. A pinned record of 10 bytes takes another 10, but 11 throws.
  if (bytes.size() != record.size) {
    if (record.pins > 0)
      throw std::logic_error("vantle host: a pinned record cannot change size");
    if (!host_->store.resizeRecord(record, static_cast<uint32_t>(bytes.size()), true))
      throw std::bad_alloc();
  }
  // After the resize, not before, since bytes must point at room for the new size when the copy
  // runs.
  if (!host_->store.bringIn(record))
    storeFailure(host_->store.lastStatus(),
                 "cannot read a record of '" + record.database->name + "'");
  std::copy(bytes.begin(), bytes.end(), record.bytes.get());
  host_->store.touch(record);
}

size_t Simulator::openCount(HostDbId id) const { return databaseOf(host_->store, id).opens; }

uint16_t Simulator::pinCount(HostDbId id, size_t index) const {
  return recordOf(host_->store, id, index).pins;
}

bool Simulator::isBusy(HostDbId id, size_t index) const {
  return recordOf(host_->store, id, index).busy;
}

// ---- The store as a host that serves it sees it.

namespace {

// Never lets a std::exception out: a database whose records cannot be read is described with the
// error text as its damage and with its totals at their defaults, so one bad database does not
// stop a listing.
DatabaseFacts factsOf(Store& store, Database& database) {
  DatabaseFacts facts;
  facts.id = database.id;
  facts.name = database.name;
  facts.type = database.type;
  facts.creator = database.creator;
  facts.attributes = database.attributes;
  facts.changes = database.version;
  facts.file = database.file;
  facts.damage = database.damage;
  // For a database already known to be damaged the totals are not worked out at all, and the first
  // finding is kept.
  if (facts.damage.empty()) {
    try {
      facts.totals = totalsOf(store, database);
    } catch (const std::exception& error) {
      facts.damage = error.what();
    }
  }
  return facts;
}

}  // namespace

StoreStatus Simulator::catalogue(std::vector<DatabaseFacts>* facts) {
  facts->clear();
  VANTLE_TRY(host_->store.listAll());
  // An id that find no longer knows is skipped. The list was cleared at the start, so after a
  // failed listing it is empty and holds no old entries.
  for (HostDbId id : host_->store.ids())
    if (Database* database = host_->store.find(id))
      facts->push_back(factsOf(host_->store, *database));
  return StoreStatus::ok();
}

StoreStatus Simulator::facts(HostDbId id, DatabaseFacts* facts) {
  StoreStatus status;
  Database* database = host_->store.lookUp(id, &status);
  VANTLE_TRY(status);
  // The caller's facts are written only on success; on either failure they keep what they held.
  if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
  *facts = factsOf(host_->store, *database);
  return StoreStatus::ok();
}

StoreStatus Simulator::sync(HostDbId id) {
  Database* database = host_->store.find(id);
  // Nothing known under this id means nothing to keep, so this is a success, where claim and facts
  // answer notFound.
  if (database == nullptr) return StoreStatus::ok();
  return host_->store.save(*database);
}

StoreStatus Simulator::sync(const std::vector<HostDbId>& ids, bool durable) {
  std::vector<Database*> databases;
  for (HostDbId id : ids)
    if (Database* database = host_->store.find(id)) databases.push_back(database);
  // One save for the whole list is what makes it all or none; calling sync for each id would keep
  // them one by one. Ids that are not known are left out.
  return host_->store.save(databases, durable, true);
}

bool Simulator::claimedElsewhere(HostDbId id) const {
  const StoreBackend* backend = host_->store.backend();
  return backend != nullptr && backend->claimedElsewhere(id);
}

StoreStatus Simulator::latestChanges(HostDbId id, uint64_t* changes) {
  StoreBackend* backend = host_->store.backend();
  // Without a backend the counter in memory is the latest there is. With one, the catalogue row is
  // asked for, because the counter in memory may lag behind what another process has saved.
  if (backend == nullptr) {
    const Database* database = host_->store.find(id);
    if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
    *changes = database->version;
    return StoreStatus::ok();
  }
  std::optional<CatalogueRow> row;
  VANTLE_TRY(backend->findById(id, &row));
  if (!row) return StoreStatus::notFound("no database " + std::to_string(id));
  *changes = row->version;
  return StoreStatus::ok();
}

uint64_t Simulator::latestSave() const {
  const StoreBackend* backend = host_->store.backend();
  return backend != nullptr ? backend->latestSave() : 0;
}

// Without a backend there is no snapshot to let go, and both this and resumeReads do nothing.
void Simulator::pauseReads() {
  if (StoreBackend* backend = host_->store.backend()) backend->pauseSnapshot();
}

void Simulator::resumeReads() {
  if (StoreBackend* backend = host_->store.backend()) backend->resumeSnapshot();
}

StoreStatus Simulator::sync() { return host_->store.saveAll(); }
StoreStatus Simulator::syncDeletes() { return host_->store.keepDestroys(); }

StoreStatus Simulator::claim(HostDbId id) {
  StoreStatus status;
  Database* database = host_->store.lookUp(id, &status);
  VANTLE_TRY(status);
  if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
  return host_->store.claim(*database);
}

StoreStatus Simulator::claimName(const std::string& name) {
  // Each try that finds the name changed follows a change another process
  // completed: tried again, up to a bound that no use comes near.
  constexpr int kTries = 100;
  // Attempts run from 0 to 100. Suppose the name belongs to a database that another process holds
  // and renames: the claim waits, succeeds, and finds the new name. The claim goes back, and the
  // next attempt finds the old name free and reserves it.
  for (int attempt = 0;; ++attempt) {
    StoreStatus status;
    Database* database = host_->store.lookUp(name, &status);
    VANTLE_TRY(status);
    // Deleted by another process while this one waited for its claim: the
    // name is free now, and reserved as any free name. Renamed by another
    // meanwhile: the claim goes back, and the name is looked up anew.
    if (database != nullptr) {
      status = host_->store.claim(*database);
      if (status.isOk() && database->name != name && attempt < kTries) {
        // With nothing changed, this save just gives the claim back. Without it, a database that
        // no longer has the name would stay claimed.
        VANTLE_TRY(host_->store.save(*database));
        continue;
      }
      // Success and ordinary errors leave here. Changed means that the database was altered while
      // this process waited, so what was looked up is out of date and the loop starts over.
      if (status.kind() != StoreStatus::Kind::Changed || attempt >= kTries) return status;
      continue;
    }
    status = host_->store.reserve(name);
    // Made and saved by another process since the look-up: it is there now,
    // and claimed as any other.
    if (status.kind() != StoreStatus::Kind::Exists || attempt >= kTries) return status;
  }
}

StoreStatus Simulator::unclaimName(const std::string& name) {
  Database* database = host_->store.findByName(name);
  if (database == nullptr) return StoreStatus::ok();
  // A reserved entry merely holds the name for a database not made yet, so removing it frees the
  // name.
  if (database->reserved) return host_->store.destroy(*database);
  // A save here would keep the changes, where the caller asked for nothing to be changed; so this
  // refuses and leaves the claim in place.
  if (database->changed)
    return StoreStatus::unusable("'" + name + "' was changed since it was claimed: a save keeps it");
  // Nothing to keep: the save gives the claim back.
  return host_->store.save(*database);
}

StoreStatus Simulator::rename(HostDbId id, const std::string& name, bool replace,
                              const FileAttributes* file) {
  // The same rule as checkName, answered as a status because this half of the interface does not
  // throw for a bad name.
  if (name.empty() || name.size() > dmMaxNameBytes || name.find('\0') != std::string::npos)
    return StoreStatus::unusable("bad database name '" + name + "'");
  StoreStatus status;
  Database* database = host_->store.lookUp(id, &status);
  VANTLE_TRY(status);
  if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
  return host_->store.rename(*database, name, replace, file);
}

StoreStatus Simulator::destroyWhenClosed(HostDbId id) {
  StoreStatus status;
  Database* database = host_->store.lookUp(id, &status);
  VANTLE_TRY(status);
  if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
  // With nothing open there is no last close to wait for: the database is destroyed and the
  // destroy kept at once. Otherwise it is hidden, and those who have it open go on using it.
  if (database->opens == 0) {
    VANTLE_TRY(host_->store.destroy(*database));
    return host_->store.keepDestroys();
  }
  return host_->store.hide(*database);
}

StoreStatus Simulator::fileAttributes(HostDbId id, FileAttributes* attributes) {
  StoreStatus status;
  Database* database = host_->store.lookUp(id, &status);
  VANTLE_TRY(status);
  if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
  *attributes = database->file;
  return StoreStatus::ok();
}

StoreStatus Simulator::setFileAttributes(HostDbId id, const FileAttributes& attributes) {
  StoreStatus status;
  Database* database = host_->store.lookUp(id, &status);
  VANTLE_TRY(status);
  if (database == nullptr) return StoreStatus::notFound("no database " + std::to_string(id));
  // Setting what is there already needs no claim, and so does not wait for another process that
  // may hold it.
  if (database->file == attributes) return StoreStatus::ok();
  VANTLE_TRY(host_->store.claim(*database));
  FileAttributes before = database->file;
  database->file = attributes;
  status = host_->store.infoChanged(*database);
  // Undone on failure, as in setAttributes, so that fileAttributes does not answer something the
  // store refused.
  if (!status.isOk()) database->file = before;
  return status;
}

const StoreStatus& Simulator::storeStatus() const { return host_->store.lastStatus(); }
void Simulator::clearStoreStatus() { host_->store.note(StoreStatus::ok()); }

uint64_t Simulator::storageRoom() const {
  size_t capacity = host_->store.capacity();
  size_t used = host_->store.used();
  // The capacity can be set below what is already used, and an unsigned subtraction would then
  // wrap to a huge number: capacity 100 with 120 used gives 0 here.
  uint64_t room = used < capacity ? capacity - used : 0;
  // The tighter bound counts: with 500 left under the capacity and 300 in the backend, the answer
  // is 300.
  if (StoreBackend* backend = host_->store.backend()) room = std::min(room, backend->room());
  return room;
}

void Simulator::setStorageCapacity(size_t bytes) { host_->store.setCapacity(bytes); }
size_t Simulator::storageCapacity() const { return host_->store.capacity(); }
size_t Simulator::storageUsed() const { return host_->store.used(); }
// Read at each append, so lowering it removes no records from a database that already holds more.
void Simulator::setRecordLimit(size_t records) { host_->recordLimit = records; }

void Simulator::setRecordCacheLimit(size_t bytes) { host_->store.setCacheLimit(bytes); }
size_t Simulator::recordCacheBytes() const { return host_->store.cachedBytes(); }
void Simulator::setRunningAppDatabase(HostDbId id) { host_->runningApp = id; }
Status Simulator::lastError() const { return host_->lastError; }

const std::vector<Report>& Simulator::reports() const { return host_->reports; }

// Counts reports whose whole message equals the text; a part of a message does not match.
size_t Simulator::reportCount(std::string_view message) const {
  return static_cast<size_t>(std::count_if(host_->reports.begin(), host_->reports.end(),
                                           [&](const Report& r) { return r.message == message; }));
}

void Simulator::clearReports() { host_->reports.clear(); }
void Simulator::setPrintReports(bool print) { host_->printReports = print; }

void Simulator::failCall(uint16_t slot, uint64_t nth, uint32_t result, FaultMode mode) {
  if (!isServiceSlot(slot))
    throw std::out_of_range("vantle host: slot " + std::to_string(slot) + " is no service");
  // injectedFault compares nth with a count that starts at 1: with 0, a Once rule could never
  // fire, and a FromThenOn rule would act as if nth were 1.
  if (nth == 0) throw std::invalid_argument("vantle host: calls are counted from 1");
  // Rules add up: a second one for the same slot joins the first instead of replacing it.
  host_->faults.push_back(FaultRule{slot, nth, result, mode});
  // Whether calls take the instrumented path depends on faults, counting and tracing together, so
  // each function here that changes one of them ends with this call.
  host_->updateInstrumented();
}

void Simulator::clearFaults() {
  host_->faults.clear();
  host_->updateInstrumented();
}

void Simulator::setCounting(bool on) {
  host_->counting = on;
  host_->updateInstrumented();
}

uint64_t Simulator::callCount(uint16_t slot) const {
  // A slot beyond the table answers 0 instead of reading past the end of calls.
  return slot < kTable1Slots ? host_->calls[slot] : 0;
}

uint64_t Simulator::totalCalls() const {
  uint64_t total = 0;
  for (uint64_t count : host_->calls) total += count;
  return total;
}

void Simulator::resetCounts() { host_->calls.fill(0); }

void Simulator::setTracing(bool on) {
  host_->tracing = on;
  host_->updateInstrumented();
}

// A reference to the live list, not a copy: later traced calls add to it and clearTrace empties
// it, so copy it to compare two moments.
const std::vector<TraceEntry>& Simulator::trace() const { return host_->trace; }
void Simulator::clearTrace() { host_->trace.clear(); }

size_t Simulator::traceCount(uint16_t slot) const {
  return static_cast<size_t>(std::count_if(host_->trace.begin(), host_->trace.end(),
                                           [&](const TraceEntry& e) { return e.slot == slot; }));
}

Outstanding Simulator::outstanding() const {
  // The values are matched to the fields by position, and all are plain sizes, so a changed order
  // in Outstanding would still compile and mix up the counts.
  return Outstanding{host_->pointerChunks.size(), host_->references.size(), host_->busyCount,
                     host_->pins.pinned().size()};
}

std::optional<uint16_t> Simulator::pointerOwner(const void* p) const {
  // Looks for the exact address a chunk is kept under; a pointer into the middle of a chunk finds
  // nothing.
  auto chunk = host_->pointerChunks.find(p);
  if (chunk == host_->pointerChunks.end()) return std::nullopt;
  return chunk->second.owner;
}

const std::vector<std::string>& Simulator::hostFaults() const { return host_->hostFaults; }
void Simulator::clearHostFaults() { host_->hostFaults.clear(); }

}  // namespace vantle::host
