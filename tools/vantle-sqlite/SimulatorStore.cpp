/*
 * Puts a host simulator's store behind the C callbacks the VFS calls. Callbacks recover the object
 * from their context pointer and forward to its methods, which turn the store's statuses into
 * SQLite codes. Work on an existing database looks its stream name up afresh, so no ids are kept
 * between calls. Losing a claim to another process is not an error here: the call returns
 * SQLITE_OK with *busy set. Two things are remembered between calls, the number of holds on a name
 * and the last change counter read for a stream.
 */
#include "SimulatorStore.h"

#include <exception>
#include <optional>
#include <vector>

namespace vantle::vfs {
namespace {

using Kind = host::StoreStatus::Kind;

SimulatorStore& storeOf(void* context) { return *static_cast<SimulatorStore*>(context); }

// What SQLite is told of a store's failure.
int sqliteCode(const host::StoreStatus& status) {
  if (status.isOk()) return SQLITE_OK;
  // InUse and Changed would come out as SQLITE_IOERR too, so claim() and hold() test isBusy()
  // before they translate a status.
  return status.kind() == Kind::NoRoom ? SQLITE_FULL : SQLITE_IOERR;
}

// Another process has it, or changed it since this one read it.
bool isBusy(const host::StoreStatus& status) {
  return status.kind() == Kind::InUse || status.kind() == Kind::Changed;
}

// The database of a stream name; nothing when there is none or the store
// cannot say.
std::optional<HostDbId> idOf(host::Simulator& sim, const char* name) {
  try {
    return sim.findDatabase(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

SimulatorStore::SimulatorStore(host::Simulator& sim) : sim_(sim) {
  callbacks_.version = VANTLE_VFS_STORE_VERSION;
  // The callbacks carry this object's address, so it must stay alive as long as a copy of them is
  // in use.
  callbacks_.context = this;
  callbacks_.save = [](void* c, const char* const* names, int count, int durable) {
    return storeOf(c).save(names, count, durable != 0);
  };
  callbacks_.claim = [](void* c, const char* name, int* busy) { return storeOf(c).claim(name, busy); };
  callbacks_.claimedElsewhere = [](void* c, const char* name) {
    return storeOf(c).claimedElsewhere(name) ? 1 : 0;
  };
  callbacks_.changes = [](void* c, const char* name, int latest, sqlite3_uint64* counter) {
    return storeOf(c).changes(name, latest != 0, counter);
  };
  callbacks_.discard = [](void* c, const char* name) { return storeOf(c).discard(name); };
  callbacks_.hold = [](void* c, const char* name, int* busy) { return storeOf(c).hold(name, busy); };
  callbacks_.release = [](void* c, const char* name) { storeOf(c).release(name); };
  callbacks_.idle = [](void* c, int idle) { storeOf(c).idle(idle != 0); };
}

int SimulatorStore::save(const char* const* names, int count, bool durable) {
  std::vector<HostDbId> ids;
  for (int i = 0; i < count; ++i)
    if (std::optional<HostDbId> id = idOf(sim_, names[i])) ids.push_back(*id);
  return sqliteCode(sim_.sync(ids, durable));
}

int SimulatorStore::claim(const char* name, int* busy) {
  *busy = 0;
  std::optional<HostDbId> id = idOf(sim_, name);
  if (!id) return SQLITE_IOERR;
  host::StoreStatus claimed = sim_.claim(*id);
  // A claim lost to another process has to reach SQLite as busy, which it can retry, and not as an
  // I/O error.
  if (isBusy(claimed)) {
    *busy = 1;
    return SQLITE_OK;
  }
  return sqliteCode(claimed);
}

bool SimulatorStore::claimedElsewhere(const char* name) {
  std::optional<HostDbId> id = idOf(sim_, name);
  return id && sim_.claimedElsewhere(*id);
}

int SimulatorStore::changes(const char* name, bool latest, sqlite3_uint64* counter) {
  std::optional<HostDbId> id = idOf(sim_, name);
  if (!id) return SQLITE_NOTFOUND;
  uint64_t value = 0;
  host::StoreStatus status;
  if (latest) {
    // Most reads begin with nothing saved since the last: the store's
    // latest save tells so without a question to its catalogue.
    uint64_t save = sim_.latestSave();
    auto known = latest_.find(std::string_view(name));
    // With save 12 and counter 5 remembered, a call that still sees save 12 answers 5; at save 13
    // it asks again. The save number is read before the counter, so a save landing between them
    // only leaves an entry that is soon asked again. Zero is never used as a key.
    if (save != 0 && known != latest_.end() && known->second.save == save) {
      *counter = known->second.changes;
      return SQLITE_OK;
    }
    status = sim_.latestChanges(*id, &value);
    if (status.isOk() && save != 0) latest_[name] = {save, value};
  } else {
    host::DatabaseFacts facts;
    status = sim_.facts(*id, &facts);
    value = facts.changes;
  }
  if (!status.isOk()) return sqliteCode(status);
  *counter = value;
  return SQLITE_OK;
}

int SimulatorStore::discard(const char* name) {
  std::optional<HostDbId> id = idOf(sim_, name);
  // With no database there is nothing to discard, which counts as success, where claim() reports
  // an error.
  if (!id) return SQLITE_OK;
  return sqliteCode(sim_.destroyWhenClosed(*id));
}

int SimulatorStore::hold(const char* name, int* busy) {
  *busy = 0;
  auto held = holds_.find(name);
  if (held != holds_.end()) {
    ++held->second;
    return SQLITE_OK;
  }
  // Claimed by name, without looking for a database first. A busy or failed claim records no hold.
  host::StoreStatus claimed = sim_.claimName(name);
  if (isBusy(claimed)) {
    *busy = 1;
    return SQLITE_OK;
  }
  if (!claimed.isOk()) return sqliteCode(claimed);
  holds_.emplace(name, 1);
  return SQLITE_OK;
}

void SimulatorStore::release(const char* name) {
  auto held = holds_.find(name);
  // After two holds the first release only lowers the count to 1; the second reaches 0 and gives
  // the name back. A release without a hold does nothing.
  if (held == holds_.end() || --held->second > 0) return;
  holds_.erase(held);
  sim_.unclaimName(name);
}

void SimulatorStore::idle(bool idle) {
  if (idle)
    sim_.pauseReads();
  else
    sim_.resumeReads();
}

}  // namespace vantle::vfs
