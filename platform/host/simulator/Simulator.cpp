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

// Gives tests and tools direct hold of a simulator's host state, without going through the service
// tables. A Simulator owns one Host and one seat: construction claims the seat, and destruction
// releases it before the Host goes. Reads look a database up by id, load its records where they
// are needed, and bring a record's bytes in before copying them. Direct changes other than a
// rename start with beginDirectChange and end in a commit. The settings for faults, counting and
// tracing steer the two Host functions that instrumented calls pass through. The pointer here is
// shared by all simulators and owns none of them.
Simulator* gActive = nullptr;

[[noreturn]] void unknownDatabase(HostDbId id) {
  throw std::out_of_range("vantle host: no database " + std::to_string(id));
}

}  // namespace

// ---- Host: the instrumented path.

Host::Host() {
  const char* print = std::getenv("VANTLE_PRINT_REPORTS");
  // Unset, empty and exactly "0" leave printing off; any other value turns it on, even "false".
  // The null test has to come first, since strcmp cannot take a null pointer.
  printReports = print != nullptr && print[0] != '\0' && std::strcmp(print, "0") != 0;
}

void Host::noteCall(uint16_t slot) {
  // Tracing or a fault rule alone also brings calls here, so the switch is asked again before
  // anything is counted.
  if (counting) ++calls[slot];
}

// Every rule for the slot sees every call, even after another rule has fired, so the loop must not
// stop early. With two Once rules for nth 1 and nth 2, the first call fires the first rule and
// raises both counters to 1; the second call then fires the second rule. When several rules fire
// on one call, the one added first decides the result.
std::optional<uint32_t> Host::injectedFault(uint16_t slot) {
  std::optional<uint32_t> fault;
  for (FaultRule& rule : faults) {
    if (rule.slot != slot) continue;
    ++rule.seen;
    // Once matches a single call, FromThenOn that call and all later ones: with nth 3, calls 1 and
    // 2 pass, call 3 fails under both modes, and call 4 fails only under FromThenOn.
    bool fires = rule.mode == FaultMode::Once ? rule.seen == rule.nth : rule.seen >= rule.nth;
    if (fires && !fault) fault = rule.result;
  }
  return fault;
}

// ---- Simulator.

namespace {

Database& databaseOf(Store& store, HostDbId id) {
  Database* database = store.find(id);
  if (database == nullptr) unknownDatabase(id);
  return *database;
}

// Records of a database read back from a persistent store come in when first
// asked for.
Database& loadedDatabaseOf(Store& store, HostDbId id) {
  // An unknown id throws std::out_of_range before any loading is tried, which keeps it apart from
  // a store that cannot be read.
  Database& database = databaseOf(store, id);
  if (!store.ensureLoaded(database))
    throw std::runtime_error("vantle host: cannot read the records of '" + database.name +
                             "' from the store");
  return database;
}

// Direct changes take the store's right to change first, and are kept at
// once: those to a closed database with a save of their own, those to an
// open one with the changes of its opener.
void beginDirectChange(Store& store) {
  if (!store.beginChange())
    throw std::runtime_error("vantle host: the store cannot take a change now");
}

void keepDirectChange(Store& store, Database& database) {
  // The order of the tests matters: a closed database is saved first, and a failed save skips the
  // commit. For an open one the save is passed over and only the commit runs.
  if ((database.opens == 0 && !store.save(database)) || !store.commit())
    throw std::runtime_error("vantle host: the store could not keep the records of '" +
                             database.name + "'");
}

Record& recordOf(Store& store, HostDbId id, size_t index) {
  Database& database = loadedDatabaseOf(store, id);
  // The index can be checked only after loading, because an unloaded database keeps its record
  // count in unloadedCount.
  if (index >= database.records.size())
    throw std::out_of_range("vantle host: no record " + std::to_string(index) + " in '" +
                            database.name + "'");
  return *database.records[index];
}

}  // namespace

// The Host must exist before a seat is claimed, as claimSeat stores its address and reads its
// instrumented flag. If all seats are taken, claimSeat throws and the new Host is freed with no
// seat pointing to it.
Simulator::Simulator() : host_(std::make_unique<Host>()), seat_(claimSeat(*host_)) {
  activate();
}

// The delegated constructor has finished by the time the backend is handed over, so if that step
// throws, the destructor still runs and gives the seat back.
Simulator::Simulator(std::unique_ptr<StoreBackend> backend) : Simulator() {
  host_->store.useBackend(std::move(backend));
}

StoreBackend* Simulator::storeBackend() const { return host_->store.backend(); }

Simulator::~Simulator() {
  // This has to happen while host_ is still alive: it switches the table to the stray entries, so
  // a module still bound to it gets a failure result instead of reaching a destroyed Host.
  releaseSeat(seat_);
  // Another simulator may have been activated since; it stays active.
  if (gActive == this) gActive = nullptr;
}

void Simulator::activate() { gActive = this; }
Simulator* Simulator::active() { return gActive; }

// The tables have static storage, so the pointer outlives the simulator, and a later simulator in
// the same seat answers through it.
const HostServiceFn* Simulator::table0() const { return seatTable0(seat_); }
const HostServiceFn* Simulator::table1() const { return seatTable1(seat_); }

HostDbId Simulator::createDatabase(const std::string& name, uint32_t type, uint32_t creator,
                                   uint16_t attributes) {
  // A std::string can hold a NUL in its middle, where a reader taking the name as a C string would
  // stop, so such names are refused along with empty and overlong ones.
  if (name.empty() || name.size() > dmMaxNameBytes || name.find('\0') != std::string::npos)
    throw std::invalid_argument("vantle host: bad database name '" + name + "'");
  beginDirectChange(host_->store);
  if (host_->store.findByName(name) != nullptr)
    throw std::invalid_argument("vantle host: database '" + name + "' exists already");
  Database* made = host_->store.create(name, type, creator, attributes);
  if (made == nullptr)
    throw std::runtime_error("vantle host: the store could not keep database '" + name + "'");
  keepDirectChange(host_->store, *made);
  return made->id;
}

void Simulator::destroyDatabase(HostDbId id) {
  beginDirectChange(host_->store);
  Database& database = databaseOf(host_->store, id);
  if (database.opens > 0)
    throw std::logic_error("vantle host: database '" + database.name + "' is open");
  // Copied because the message below is needed after destroy, when the database may no longer be
  // there to name itself.
  std::string name = database.name;
  if (!host_->store.destroy(database) || !host_->store.commit())
    throw std::runtime_error("vantle host: the store could not destroy '" + name + "'");
}

void Simulator::renameDatabase(HostDbId id, const std::string& name) {
  Database& database = databaseOf(host_->store, id);
  if (name.empty() || name.size() > 31 || name.find('\0') != std::string::npos)
    throw std::invalid_argument("vantle host: bad database name '" + name + "'");
  // The database being renamed is not left out of this search, so giving it the name it already
  // has is refused too.
  if (host_->store.findByName(name) != nullptr)
    throw std::invalid_argument("vantle host: database '" + name + "' exists already");
  if (!host_->store.rename(database, name))
    throw std::runtime_error("vantle host: the store could not rename '" + database.name + "'");
}

std::optional<HostDbId> Simulator::findDatabase(const std::string& name) const {
  // The store is refreshed before a search by name or a listing; lookups by id, such as exists, go
  // by what the store holds already.
  host_->store.refresh();
  const Database* database = host_->store.findByName(name);
  if (database == nullptr) return std::nullopt;
  return database->id;
}

std::vector<HostDbId> Simulator::databases() const {
  host_->store.refresh();
  return host_->store.ids();
}
bool Simulator::exists(HostDbId id) const { return host_->store.find(id) != nullptr; }
std::string Simulator::name(HostDbId id) const { return databaseOf(host_->store, id).name; }
uint32_t Simulator::type(HostDbId id) const { return databaseOf(host_->store, id).type; }
uint32_t Simulator::creator(HostDbId id) const { return databaseOf(host_->store, id).creator; }

uint16_t Simulator::attributes(HostDbId id) const {
  return databaseOf(host_->store, id).attributes;
}

void Simulator::setAttributes(HostDbId id, uint16_t attributes) {
  beginDirectChange(host_->store);
  Database& database = databaseOf(host_->store, id);
  // The new value must be in the database before infoChanged is told of it, so the old one is kept
  // here to be put back if the store refuses.
  uint16_t before = database.attributes;
  database.attributes = attributes;
  if (!host_->store.infoChanged(database) || !host_->store.commit()) {
    database.attributes = before;
    throw std::runtime_error("vantle host: the store could not keep the attributes of '" +
                             database.name + "'");
  }
}

size_t Simulator::recordCount(HostDbId id) const {
  // Asking for the count loads the records; recordTotals gives it without doing so.
  return loadedDatabaseOf(host_->store, id).records.size();
}

RecordTotals Simulator::recordTotals(HostDbId id) const {
  Database& database = databaseOf(host_->store, id);
  RecordTotals totals;
  // An unloaded database answers from the totals it carries, so a catalogue can be listed without
  // loading records.
  if (!database.loaded) {
    totals.records = database.unloadedCount;
    totals.bytes = database.unloadedBytes;
    totals.lastHead = database.lastHead;
    totals.lastSize = database.lastSize;
    return totals;
  }
  totals.records = database.records.size();
  // Sizes are known without the contents, so only the last record has to be brought in below. An
  // empty database keeps the zero totals and the empty head.
  for (const auto& record : database.records) totals.bytes += record->size;
  if (!database.records.empty()) {
    Record& last = *database.records.back();
    if (!host_->store.bringIn(last))
      throw std::runtime_error("vantle host: cannot read the last record of '" + database.name +
                               "' from the store");
    totals.lastHead.assign(last.bytes.get(), last.bytes.get() + std::min(last.size, kHeadBytes));
    totals.lastSize = last.size;
  }
  return totals;
}

std::vector<uint8_t> Simulator::recordBytes(HostDbId id, size_t index) const {
  Record& record = recordOf(host_->store, id, index);
  // A loaded database can still have records whose bytes are not in memory, so bringIn must
  // succeed before the bytes are read. The caller gets a copy, which later changes to the record
  // do not affect.
  if (!host_->store.bringIn(record))
    throw std::runtime_error("vantle host: cannot read record " + std::to_string(index) +
                             " of '" + record.database->name + "' from the store");
  return {record.bytes.get(), record.bytes.get() + record.size};
}

size_t Simulator::recordSize(HostDbId id, size_t index) const {
  return recordOf(host_->store, id, index).size;
}

void Simulator::appendRecord(HostDbId id, std::vector<uint8_t> bytes) {
  beginDirectChange(host_->store);
  Database& database = loadedDatabaseOf(host_->store, id);
  // The limit is checked only when a record is added: with a limit of 3, a fourth is refused,
  // while lowering it below the present count removes nothing.
  if (database.records.size() >= host_->recordLimit)
    throw std::logic_error("vantle host: database '" + database.name + "' is full");
  Record* record = host_->store.insertRecord(database, database.records.size(),
                                             static_cast<uint32_t>(bytes.size()), true);
  if (record == nullptr || !host_->store.bringIn(*record)) throw std::bad_alloc();
  // The bytes go in before touch and keepDirectChange, so that what is kept is the new content and
  // not the fresh record's.
  std::copy(bytes.begin(), bytes.end(), record->bytes.get());
  host_->store.touch(*record);
  keepDirectChange(host_->store, database);
}

void Simulator::setRecordBytes(HostDbId id, size_t index, std::vector<uint8_t> bytes) {
  beginDirectChange(host_->store);
  Record& record = recordOf(host_->store, id, index);
  // A pin bars only a change of size. Four bytes replaced by four others are written in place even
  // while the record is pinned; five would be refused.
  if (bytes.size() != record.size) {
    if (record.pins > 0)
      throw std::logic_error("vantle host: a pinned record cannot change size");
    if (!host_->store.resizeRecord(record, static_cast<uint32_t>(bytes.size()), true))
      throw std::bad_alloc();
  }
  if (!host_->store.bringIn(record))
    throw std::runtime_error("vantle host: cannot read a record of '" + record.database->name +
                             "' from the store");
  std::copy(bytes.begin(), bytes.end(), record.bytes.get());
  host_->store.touch(record);
  keepDirectChange(host_->store, *record.database);
}

size_t Simulator::openCount(HostDbId id) const { return databaseOf(host_->store, id).opens; }

uint16_t Simulator::pinCount(HostDbId id, size_t index) const {
  return recordOf(host_->store, id, index).pins;
}

bool Simulator::isBusy(HostDbId id, size_t index) const {
  return recordOf(host_->store, id, index).busy;
}

void Simulator::setStorageCapacity(size_t bytes) { host_->store.setCapacity(bytes); }
size_t Simulator::storageCapacity() const { return host_->store.capacity(); }
size_t Simulator::storageUsed() const { return host_->store.used(); }
void Simulator::setRecordLimit(size_t records) { host_->recordLimit = records; }
bool Simulator::sync() { return host_->store.sync(); }

void Simulator::setRecordCacheLimit(size_t bytes) { host_->store.setCacheLimit(bytes); }
size_t Simulator::recordCacheBytes() const { return host_->store.cachedBytes(); }
void Simulator::setRunningAppDatabase(HostDbId id) { host_->runningApp = id; }
Status Simulator::lastError() const { return host_->lastError; }

const std::vector<Report>& Simulator::reports() const { return host_->reports; }

size_t Simulator::reportCount(std::string_view message) const {
  // The whole message must match, not a part of it.
  return static_cast<size_t>(std::count_if(host_->reports.begin(), host_->reports.end(),
                                           [&](const Report& r) { return r.message == message; }));
}

void Simulator::clearReports() { host_->reports.clear(); }
void Simulator::setPrintReports(bool print) { host_->printReports = print; }

void Simulator::failCall(uint16_t slot, uint64_t nth, uint32_t result, FaultMode mode) {
  if (!isServiceSlot(slot))
    throw std::out_of_range("vantle host: slot " + std::to_string(slot) + " is no service");
  // A rule's counter is raised before it is compared, so the first call is number 1 and a Once
  // rule for call 0 could never match.
  if (nth == 0) throw std::invalid_argument("vantle host: calls are counted from 1");
  // Rules add up: a second one for the same slot joins the first instead of replacing it, and
  // counts from the moment it is added.
  host_->faults.push_back(FaultRule{slot, nth, result, mode});
  // Needed after each change to the faults, the counting or the tracing: the plain table entries
  // go straight to the service and look at none of them.
  host_->updateInstrumented();
}

void Simulator::clearFaults() {
  host_->faults.clear();
  host_->updateInstrumented();
}

void Simulator::setCounting(bool on) {
  // Switching counting off keeps the counts so far; resetCounts is what clears them.
  host_->counting = on;
  host_->updateInstrumented();
}

uint64_t Simulator::callCount(uint16_t slot) const {
  // A slot past the end of table 1 counts as never called instead of reading outside the array.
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

const std::vector<TraceEntry>& Simulator::trace() const { return host_->trace; }
void Simulator::clearTrace() { host_->trace.clear(); }

size_t Simulator::traceCount(uint16_t slot) const {
  // This counts what the trace holds now, so calls made while tracing was off or before clearTrace
  // are missing, whatever callCount says.
  return static_cast<size_t>(std::count_if(host_->trace.begin(), host_->trace.end(),
                                           [&](const TraceEntry& e) { return e.slot == slot; }));
}

Outstanding Simulator::outstanding() const {
  return Outstanding{host_->pointerChunks.size(), host_->references.size(), host_->busyCount,
                     host_->store.pinnedRecords().size()};
}

std::optional<uint16_t> Simulator::pointerOwner(const void* p) const {
  // The search is for the chunk's own address; a pointer into the middle of a chunk finds nothing.
  auto chunk = host_->pointerChunks.find(p);
  if (chunk == host_->pointerChunks.end()) return std::nullopt;
  return chunk->second.owner;
}

const std::vector<std::string>& Simulator::hostFaults() const { return host_->hostFaults; }
void Simulator::clearHostFaults() { host_->hostFaults.clear(); }

}  // namespace vantle::host
