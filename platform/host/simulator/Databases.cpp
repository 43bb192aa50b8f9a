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
  // The name is checked against what other processes completed.
  if (!store.beginChange()) return fail(hostErrStoreFailed);
  // Names alone must be unique: a database of the same name is in the way even with another type
  // or creator.
  if (store.findByName(name) != nullptr) return fail(hostErrAlreadyExists);
  if (store.create(name, type, creator, attributes) == nullptr) return fail(hostErrStoreFailed);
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
  const Database* database = store.find(id);
  // The id is judged before the request, so an unknown id with a null request answers
  // hostErrNotFound.
  if (database == nullptr) return fail(hostErrNotFound);
  if (request == nullptr) return fail(hostErrBadArgument);
  answerInfo(*database, request);
  return 0;
}

Status Host::DmStoreDatabaseInfo(HostDbId id, const DbInfoRequest* request) {
  if (!store.beginChange()) return fail(hostErrStoreFailed);
  Database* database = store.find(id);
  if (database == nullptr) return fail(hostErrNotFound);
  if (request == nullptr) return fail(hostErrBadArgument);
  // The old values are kept because the database is edited in place before the store is told. If
  // infoChanged fails, all three go back, so memory does not show a change the store refused.
  uint16_t attributes = database->attributes;
  uint32_t type = database->type;
  uint32_t creator = database->creator;
  if (request->attributesP != nullptr) database->attributes = *request->attributesP;
  if (request->typeP != nullptr) database->type = *request->typeP;
  if (request->creatorP != nullptr) database->creator = *request->creatorP;
  if (!store.infoChanged(*database)) {
    database->attributes = attributes;
    database->type = type;
    database->creator = creator;
    return fail(hostErrStoreFailed);
  }
  return 0;
}

Status Host::destroyDatabase(HostDbId id) {
  if (!store.beginChange()) return fail(hostErrStoreFailed);
  Database* database = store.find(id);
  if (database == nullptr) return fail(hostErrNotFound);
  // Open references hold a plain pointer to the database, so destroying it under them would leave
  // them dangling. This test comes before the protection one: an open, protected database answers
  // hostErrDatabaseOpen.
  if (database->opens > 0) return fail(hostErrDatabaseOpen);
  if ((database->attributes & dbAttrDeleteProtected) != 0) return fail(hostErrDeleteProtected);
  if (!store.destroy(*database)) return fail(hostErrStoreFailed);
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
  store.refresh();
  const Database* database = store.findByName(name);
  // A creator of 0 matches any. With a database made by creator 7, a search with 0 or 7 finds it,
  // while 8 answers zero with hostErrNotFound, just as a missing name does.
  if (database == nullptr || (creator != 0 && database->creator != creator))
    return failZero(hostErrNotFound);
  if (infoP != nullptr) answerInfo(*database, infoP);
  return database->id;
}

HostDbId Host::DmLookupDatabaseOnUnit(uint16_t unit, const char* name) {
  if (unit != 0) return failZero(hostErrBadUnit);
  if (!validName(name)) return failZero(hostErrBadName);
  store.refresh();
  const Database* database = store.findByName(name);
  if (database == nullptr) return failZero(hostErrNotFound);
  return database->id;
}

// Failures set this and successes do not clear it, so it is worth reading only after a service has
// answered with a failure.
Status Host::DmLastError() { return lastError; }

DmOpenRef Host::DmAttachDatabase(HostDbId id, uint16_t mode) {
  // A writer takes the store's right to change first, and every reference
  // holds the store's state, so that the database is looked at as it stands
  // then and its records are read from that state.
  if (validMode(mode) && (mode & dbModeWrite) != 0 && !store.beginChange())
    return failNull(hostErrStoreFailed);
  if (!store.attach()) return failNull(hostErrStoreFailed);
  DmOpenRef ref = attachDatabase(id, mode);
  // Each successful open keeps one attachment to the store until DmCloseDatabase detaches it. A
  // refused open has no reference to close later, so it must give its attachment back here.
  if (ref == nullptr) store.detach();
  return ref;
}

// Every check comes before the first count is changed, so a refusal leaves the database as it was.
// The caller must already have attached the store.
DmOpenRef Host::attachDatabase(HostDbId id, uint16_t mode) {
  Database* database = store.find(id);
  if (database == nullptr) return failNull(hostErrNotFound);
  if (!validMode(mode)) return failNull(hostErrBadArgument);
  bool writes = (mode & dbModeWrite) != 0;
  bool sole = (mode & dbModeSole) != 0;
  if (writes && (database->attributes & dbAttrWriteProtected) != 0)
    return failNull(hostErrWriteProtected);
  // Sole access works both ways: once held, it refuses every further open, and it is itself
  // refused while even one reader is there.
  if (database->sole || (sole && database->opens > 0)) return failNull(hostErrSoleConflict);
  // One writer may share the database with readers. With two readers and a writer, opens is 3 and
  // writers is 1: another reader gets in, a second writer does not.
  if (writes && database->writers > 0) return failNull(hostErrSecondWriter);
  if (!store.ensureLoaded(*database)) return failNull(hostErrStoreFailed);

  // The counter moves on with each open instead of taking up the number of a closed reference
  // again.
  Token token = makeToken(nextReference++, kReferenceTag);
  references.emplace(token, OpenReference{token, database, mode, {}});
  database->opens += 1;
  if (writes) database->writers += 1;
  if (sole) database->sole = true;
  return asOpenRef(token);
}

Status Host::DmCloseDatabase(DmOpenRef ref) {
  OpenReference* open = reference(ref, "DmCloseDatabase");
  if (open == nullptr) return fail(hostErrBadReference);
  Database& database = *open->database;

  // The flags are cleared directly, not through releaseBusy, which would shrink the list while it
  // is being walked. busyCount then drops by the whole number at once.
  size_t busyHeld = open->busy.size();
  for (Record* record : open->busy) {
    record->busy = false;
    record->busyBy = 0;
  }
  busyCount -= busyHeld;

  // Pins are not tied to a reference: blame the one that handed the record
  // out, and the last one to close for whatever is left.
  bool last = database.opens == 1;
  // This counts records, not pins: a record pinned three times adds one, as unpinAll drops all its
  // pins together.
  size_t pinnedHeld = 0;
  if (store.anyPinned()) {
    for (Record* record : store.pinnedRecords()) {
      if (record->database == &database && (last || record->lastRef == open->token)) {
        store.unpinAll(*record);
        ++pinnedHeld;
      }
    }
  }

  // Taken now because the reference is gone after the erase below, while saving still depends on
  // it.
  bool writes = open->writes();
  database.opens -= 1;
  // MemHandlePin's short way trusts that the hinted record's database is open and does not check
  // opens itself, so the hint must go with the last reference.
  if (database.opens == 0) store.letHintGo(database);
  if (writes) database.writers -= 1;
  if ((open->mode & dbModeSole) != 0) database.sole = false;
  // The erase below frees this reference; left in place, the shortcut would hand out a dangling
  // pointer.
  if (lastReference == open) {
    lastReferenceToken = 0;
    lastReference = nullptr;
  }
  Store::IndexAnswer& peeked = store.lastIndexAnswer();
  // DmPeekRecord compares only token and index with the last answer, so without this a peek
  // through the closed reference would still succeed.
  if (peeked.reference == open->token) peeked.index = Store::IndexAnswer::kNoIndex;
  references.erase(open->token);

  // The records are saved when their writer lets go, or the last reader; the
  // change completes once no writer is left.
  bool kept = writes || last ? store.save(database) : true;
  // detach stands first so that it runs even when the save failed.
  kept = store.detach() && kept;
  // The reference is closed by now whatever is answered: a failure here does not mean the caller
  // should close it again.
  if (busyHeld == 0 && pinnedHeld == 0) return kept ? 0 : fail(hostErrStoreFailed);
  return misuse(hostErrRecordsHeld, "DmCloseDatabase: closed '" + database.name + "' with " +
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
