// Database services: making, finding, describing and destroying databases,
// and the open references through which records are reached.
#include <cstring>

#include "Host.h"

namespace vantle::host {
namespace {

// Reads at most one byte past the longest valid name, so an unterminated
// name is refused rather than overrun.
bool validName(const char* name) {
  // A null, empty or unterminated name is refused, and one of exactly dmMaxNameBytes bytes still
  // passes. strnlen stops at one byte more than that, which is enough to tell too long from just
  // fitting.
  return name != nullptr && name[0] != '\0' && strnlen(name, dmMaxNameBytes + 1) <= dmMaxNameBytes;
}

// The sole bit is taken off before the range check, so it may accompany whichever access is asked
// for without pushing the mode out of range.
bool validMode(uint16_t mode) {
  uint16_t access = mode & ~dbModeSole;
  return access >= dbModeRead && access <= dbModeReadWrite;
}

}  // namespace

// The slow way of reference(): a hit becomes the reference used last, so the next call with it
// skips the map. A miss leaves that shortcut as it was and records only the fault text; the caller
// sets lastError. The pointer stays good while other references come and go, since an
// unordered_map does not move its elements, and ends when DmCloseDatabase erases the entry.
OpenReference* Host::lookUpReference(DmOpenRef ref, const char* service) {
  auto found = references.find(tokenOf(ref));
  if (found == references.end()) {
    hostFault(std::string(service) + ": not an open reference");
    return nullptr;
  }
  lastReferenceToken = found->first;
  lastReference = &found->second;
  return &found->second;
}

Status Host::claimFor(Database& database) {
  StoreStatus claimed = store.claim(database);
  return claimed.isOk() ? 0 : storeFailed(claimed);
}

Database* Host::database(HostDbId id, Status* err) {
  *err = 0;
  StoreStatus status;
  const Database* known = store.find(id);
  std::string name = known != nullptr ? known->name : std::string();
  Database* found = store.lookUp(id, &status);
  if (!status.isOk()) {
    *err = storeFailed(status);
    return nullptr;
  }
  if (found == nullptr) {
    // One this process found a moment ago and another deleted since: said
    // as the store's, so that a caller can tell it from one never there.
    if (known != nullptr)
      store.note(StoreStatus::notFound("'" + name + "' was deleted by another process"));
    *err = fail(hostErrNotFound);
  }
  return found;
}

// Null fields inside the request mean the caller does not want that value. The request itself must
// not be null: callers check it first.
void Host::answerInfo(const Database& database, DbInfoRequest* request) const {
  if (request->attributesP != nullptr) *request->attributesP = database.attributes;
  if (request->typeP != nullptr) *request->typeP = database.type;
  if (request->creatorP != nullptr) *request->creatorP = database.creator;
}

Status Host::makeDatabase(const char* name, uint32_t creator, uint32_t type, Bool8 flag,
                          uint16_t attributes) {
  if (!validName(name)) return fail(hostErrBadName);
  if (flag > 1) return fail(hostErrBadArgument);
  // The name is checked against what every process saved, and one being
  // made elsewhere is waited for.
  StoreStatus status;
  if (store.lookUp(name, &status) != nullptr) return fail(hostErrAlreadyExists);
  if (!status.isOk()) return storeFailed(status);
  Database* made = nullptr;
  status = store.create(name, type, creator, attributes, &made);
  if (status.kind() == StoreStatus::Kind::Exists) return fail(hostErrAlreadyExists);
  if (!status.isOk()) return storeFailed(status);
  return 0;
}

Status Host::DmMakeDatabase(const char* name, uint32_t creator, uint32_t type, Bool8 flag) {
  // Apart from the unit check, this differs from the unit variant only in the attributes a new
  // database starts with: dbAttrPlainMade here, 0 there.
  return makeDatabase(name, creator, type, flag, dbAttrPlainMade);
}

Status Host::DmMakeDatabaseOnUnit(uint16_t unit, const char* name, uint32_t creator,
                                  uint32_t type, Bool8 flag) {
  if (unit != 0) return fail(hostErrBadUnit);
  return makeDatabase(name, creator, type, flag, 0);
}

Status Host::DmDatabaseInfo(HostDbId id, DbInfoRequest* request) {
  // Answered from what the lookup before it read.
  const Database* found = store.find(id);
  Status err = 0;
  if (found == nullptr || found->hidden) found = database(id, &err);
  if (found == nullptr) return err != 0 ? err : fail(hostErrNotFound);
  if (request == nullptr) return fail(hostErrBadArgument);
  answerInfo(*found, request);
  return 0;
}

Status Host::DmStoreDatabaseInfo(HostDbId id, const DbInfoRequest* request) {
  Status err = 0;
  Database* found = database(id, &err);
  if (found == nullptr) return err;
  if (request == nullptr) return fail(hostErrBadArgument);
  if (Status refused = mayChange(*found)) return refused;
  uint16_t attributes = found->attributes;
  uint32_t type = found->type;
  uint32_t creator = found->creator;
  if (request->attributesP != nullptr) found->attributes = *request->attributesP;
  if (request->typeP != nullptr) found->type = *request->typeP;
  if (request->creatorP != nullptr) found->creator = *request->creatorP;
  StoreStatus kept = store.infoChanged(*found);
  if (!kept.isOk()) {
    found->attributes = attributes;
    found->type = type;
    found->creator = creator;
    return storeFailed(kept);
  }
  return 0;
}

Status Host::destroyDatabase(HostDbId id) {
  Status err = 0;
  Database* found = database(id, &err);
  if (found == nullptr) return err;
  if (found->opens > 0) return fail(hostErrDatabaseOpen);
  if ((found->attributes & dbAttrDeleteProtected) != 0) return fail(hostErrDeleteProtected);
  StoreStatus destroyed = store.destroy(*found);
  if (!destroyed.isOk()) return storeFailed(destroyed);
  return 0;
}

Status Host::DmDestroyDatabase(HostDbId id) { return destroyDatabase(id); }

Status Host::DmDestroyDatabaseOnUnit(uint16_t unit, HostDbId id) {
  if (unit != 0) return fail(hostErrBadUnit);
  return destroyDatabase(id);
}

HostDbId Host::DmLookupDatabase(const char* name, uint32_t creator, uint32_t searchKind,
                                DbInfoRequest* infoP) {
  if (searchKind != dbSearchByName) return failZero(hostErrBadArgument);
  if (!validName(name)) return failZero(hostErrBadName);
  StoreStatus status;
  const Database* found = store.lookUp(name, &status);
  if (!status.isOk()) {
    storeFailed(status);
    return 0;
  }
  if (found == nullptr || (creator != 0 && found->creator != creator))
    return failZero(hostErrNotFound);
  if (infoP != nullptr) answerInfo(*found, infoP);
  return found->id;
}

HostDbId Host::DmLookupDatabaseOnUnit(uint16_t unit, const char* name) {
  if (unit != 0) return failZero(hostErrBadUnit);
  if (!validName(name)) return failZero(hostErrBadName);
  StoreStatus status;
  const Database* found = store.lookUp(name, &status);
  if (!status.isOk()) {
    storeFailed(status);
    return 0;
  }
  if (found == nullptr) return failZero(hostErrNotFound);
  return found->id;
}

// Failures set this and successes do not clear it, so it is worth reading only after a service has
// answered with a failure.
Status Host::DmLastError() { return lastError; }

DmOpenRef Host::DmAttachDatabase(HostDbId id, uint16_t mode) {
  Status err = 0;
  Database* found = database(id, &err);
  if (found == nullptr) return nullptr;
  if (!validMode(mode)) return failNull(hostErrBadArgument);
  bool writes = (mode & dbModeWrite) != 0;
  bool sole = (mode & dbModeSole) != 0;
  if (writes && (found->attributes & dbAttrWriteProtected) != 0)
    return failNull(hostErrWriteProtected);
  if (soleOpens.count(found->id) != 0 || (sole && found->opens > 0))
    return failNull(hostErrSoleConflict);
  if (writes && found->writers > 0) return failNull(hostErrSecondWriter);
  // Its records as of its latest save, held while it stays attached.
  StoreStatus attached = store.attach(*found, writes);
  if (!attached.isOk()) return storeFailedNull(attached);

  Token token = makeToken(nextReference++, kReferenceTag);
  references.emplace(token, OpenReference{token, found, mode, {}});
  if (sole) soleOpens.insert(found->id);
  return asOpenRef(token);
}

Status Host::DmCloseDatabase(DmOpenRef ref) {
  OpenReference* open = reference(ref, "DmCloseDatabase");
  if (open == nullptr) return fail(hostErrBadReference);
  Database& database = *open->database;

  // The last writer's close saves the records. Should the save fail (no
  // room, the store in trouble), the reference stays open as it was, so
  // that the caller may close it again once the cause has passed and lose
  // nothing.
  if (open->writes() && database.writers == 1) {
    StoreStatus saved = store.save(database);
    if (!saved.isOk()) return storeFailed(saved);
  }

  size_t busyHeld = open->busy.size();
  for (Record* record : open->busy) {
    record->busy = false;
    record->busyBy = 0;
  }
  busyCount -= busyHeld;

  // Pins are not tied to a reference: blame the one that handed the record
  // out, and the last one to close for whatever is left.
  bool last = database.opens == 1;
  size_t pinnedHeld = 0;
  if (pins.any()) {
    for (Record* record : pins.pinned()) {
      if (record->database == &database && (last || record->lastRef == open->token)) {
        pins.unpinAll(*record);
        ++pinnedHeld;
      }
    }
  }

  bool writes = open->writes();
  if (last) pins.letHintGo(database);
  if ((open->mode & dbModeSole) != 0) soleOpens.erase(database.id);
  if (lastReference == open) {
    lastReferenceToken = 0;
    lastReference = nullptr;
  }
  if (lastIndexAnswer.reference == open->token) lastIndexAnswer.index = IndexAnswer::kNoIndex;
  std::string name = database.name;
  references.erase(open->token);

  // The records are saved when their last writer lets go.
  StoreStatus kept = store.detach(database, writes);
  if (busyHeld == 0 && pinnedHeld == 0) return kept.isOk() ? 0 : storeFailed(kept);
  return misuse(hostErrRecordsHeld, "DmCloseDatabase: closed '" + name + "' with " +
                                        std::to_string(busyHeld) + " busy and " +
                                        std::to_string(pinnedHeld) + " pinned records");
}

Status Host::DmGetOpenInfo(DmOpenRef ref, HostDbId* idP, void*, void*, void*) {
  OpenReference* open = reference(ref, "DmGetOpenInfo");
  if (open == nullptr) return fail(hostErrBadReference);
  // A null idP is allowed, which leaves the call as a plain test of the reference.
  if (idP != nullptr) *idP = open->database->id;
  return 0;
}

}  // namespace vantle::host
