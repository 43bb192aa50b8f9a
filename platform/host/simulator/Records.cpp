// Record services: taking, adding, peeking, returning, removing, resizing and
// writing records, and the busy and pinned states they go through.
#include <cstring>

#include "Host.h"

namespace vantle::host {
namespace {

std::string recordName(const Record& record) {
  return "record of '" + record.database->name + "'";
}

}  // namespace

// The ways through of taking and returning a record are in Host.h: these
// are the full paths, which tell every refusal apart.
MemHandle Host::getRecord(DmOpenRef ref, uint16_t index) {
  OpenReference* open = reference(ref, "DmGetRecord");
  if (open == nullptr) return failNull(hostErrBadReference);
  if (!open->writes()) return failNull(hostErrNotWritable);
  Record* record = recordAtIndex(*open, index);
  if (record == nullptr) return failNull(hostErrIndexOutOfRange);
  if (record->busy) return failNull(hostErrRecordBusy);
  // Taken to be written: the first change needs the right to make it.
  if (mayChange(*open->database) != 0) return nullptr;
  return grantBusy(*record, *open);
}

// Nothing is checked here: the caller must have made sure that the reference writes and the record
// is not busy.
MemHandle Host::grantBusy(Record& record, OpenReference& ref) {
  takeBusy(record, ref);
  // DmCloseDatabase uses this to decide which reference answers for pins left behind.
  record.lastRef = ref.token;
  return asHandle(record.handle);
}

MemHandle Host::DmAddRecord(DmOpenRef ref, uint16_t* indexP, uint32_t size) {
  OpenReference* open = reference(ref, "DmAddRecord");
  if (open == nullptr) return failNull(hostErrBadReference);
  if (!open->writes()) return failNull(hostErrNotWritable);
  if (indexP == nullptr || size == 0) return failNull(hostErrBadArgument);
  Database& database = *open->database;
  size_t count = database.records.size();
  if (count >= recordLimit) return failNull(hostErrTooManyRecords);
  if (mayChange(database) != 0) return nullptr;
  size_t index = *indexP == dmAppendIndex || *indexP >= count ? count : *indexP;
  Record* record = store.insertRecord(database, index, size);
  if (record == nullptr) return failNull(hostErrNoStorage);
  takeBusy(*record, *open);
  record->lastRef = open->token;
  *indexP = static_cast<uint16_t>(index);
  return asHandle(record->handle);
}

uint16_t Host::DmRecordCount(DmOpenRef ref) {
  OpenReference* open = reference(ref, "DmRecordCount");
  // Zero is also the count of an empty database; a bad reference differs by setting lastError and
  // recording a fault.
  if (open == nullptr) return static_cast<uint16_t>(failZero(hostErrBadReference));
  return static_cast<uint16_t>(open->database->records.size());
}

// Peeking needs neither write access nor a free record: a reader may peek at a record that a
// writer holds busy.
MemHandle Host::peekRecord(DmOpenRef ref, uint16_t index) {
  OpenReference* open = reference(ref, "DmPeekRecord");
  if (open == nullptr) return failNull(hostErrBadReference);
  if (index >= open->database->records.size()) return failNull(hostErrIndexOutOfRange);
  return answerPeek(*open, index);
}

Status Host::returnRecord(DmOpenRef ref, uint16_t index, Bool8 dirty) {
  OpenReference* open = reference(ref, "DmReturnRecord");
  if (open == nullptr) return fail(hostErrBadReference);
  Record* record = recordAtIndex(*open, index);
  if (record == nullptr)
    return misuse(hostErrIndexOutOfRange,
                  "DmReturnRecord: no record " + std::to_string(index) + " to return");
  if (!record->busy)
    return misuse(hostErrRecordNotBusy,
                  "DmReturnRecord: record " + std::to_string(index) + " is not busy");
  if (record->busyBy != open->token)
    return misuse(hostErrRecordNotBusy, "DmReturnRecord: record " + std::to_string(index) +
                                            " was taken through another reference");
  // Returned changed: the change needs the right to make it; without it the
  // record still goes back.
  Status refused = dirty != 0 && open->writes() ? mayChange(*open->database) : 0;
  releaseBusy(*record, *open);
  if (refused != 0) return refused;
  if (dirty) store.touch(*record);
  return 0;
}

Status Host::DmRemoveRecord(DmOpenRef ref, uint16_t index) {
  OpenReference* open = reference(ref, "DmRemoveRecord");
  if (open == nullptr) return fail(hostErrBadReference);
  if (!open->writes()) return fail(hostErrNotWritable);
  Record* record = recordAtIndex(*open, index);
  if (record == nullptr) return fail(hostErrIndexOutOfRange);
  if (record->busy) return fail(hostErrRecordBusy);
  if (record->pins > 0) return fail(hostErrRecordPinned);
  if (Status refused = mayChange(*open->database)) return refused;
  store.removeRecord(*open->database, index);
  return 0;
}

MemHandle Host::DmSizeRecord(DmOpenRef ref, uint16_t index, uint32_t newSize) {
  OpenReference* open = reference(ref, "DmSizeRecord");
  if (open == nullptr) return failNull(hostErrBadReference);
  if (!open->writes()) return failNull(hostErrNotWritable);
  Record* record = recordAtIndex(*open, index);
  if (record == nullptr) return failNull(hostErrIndexOutOfRange);
  if (newSize == 0) return failNull(hostErrBadArgument);
  if (record->pins > 0) return failNull(hostErrRecordPinned);
  if (mayChange(*open->database) != 0) return nullptr;
  if (!store.resizeRecord(*record, newSize)) return failNull(hostErrNoStorage);
  record->lastRef = open->token;
  return asHandle(record->handle);
}

// The way through of small writes is in Host.h; larger ones, and those to a
// record other than the one pinned last, come here.
Status Host::writeChecked(void* recordP, uint32_t offset, const void* srcP, uint32_t count) {
  Record* record = pins.pinnedAt(recordP);
  if (record != nullptr && offset <= record->size && count <= record->size - offset &&
      (count == 0 || srcP != nullptr) && record->database->changing) [[likely]] {
    if (count > 0) {
      std::memmove(record->bytes.get() + offset, srcP, count);
      store.touch(*record);
    }
    return 0;
  }
  return refuseWrite(recordP, offset, srcP, count);
}

// Every refusal is told apart here.
Status Host::refuseWrite(void* recordP, uint32_t offset, const void* srcP, uint32_t count) {
  Record* record = pins.pinnedAt(recordP);
  if (record == nullptr) {
    if (store.recordAt(recordP) != nullptr)
      return misuse(hostErrNotPinned, "DmWriteRecordBytes: the record is not pinned");
    return misuse(hostErrBadArgument,
                  "DmWriteRecordBytes: not the pinned start of a record chunk");
  }
  if (offset > record->size || count > record->size - offset)
    return misuse(hostErrBadArgument, "DmWriteRecordBytes: bytes " + std::to_string(offset) +
                                          "+" + std::to_string(count) + " outside a " +
                                          std::to_string(record->size) + "-byte " +
                                          recordName(*record));
  if (count > 0 && srcP == nullptr)
    return misuse(hostErrBadArgument, "DmWriteRecordBytes: null source");
  // Open for writing, and not changed since its last save: the write takes
  // the right to change it first.
  if (record->database->writers != 0) {
    if (Status refused = mayChange(*record->database)) return refused;
    if (count > 0) {
      std::memmove(record->bytes.get() + offset, srcP, count);
      store.touch(*record);
    }
    return 0;
  }
  return misuse(hostErrNotWritable,
                "DmWriteRecordBytes: " + recordName(*record) + " not open for writing");
}

}  // namespace vantle::host
