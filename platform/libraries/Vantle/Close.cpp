// Close and delete: StreamClose ends a stream, StreamDelete and
// StreamDeleteOnUnit destroy a stream file by name.
#include "VantleInternal.h"

Status StreamClose(StreamHandle stream) {
  Status err = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &err);
  if (err != 0) return err;

  PrvVerifyFile(descriptor);
  if ((descriptor->stateFlags & stateWritable) != 0) PrvCompressFile(descriptor);
  PrvFlushBlockCache(descriptor);

  // A scratch file's database is found while it is still open; the destroy
  // operation follows how the database was made.
  HostDbId scratchId = 0;
  bool plainDestroy = false;
  if ((descriptor->openMode & fileModeScratch) != 0) {
    if (DmGetOpenInfo(descriptor->dbRef, &scratchId, nullptr, nullptr, nullptr) != 0)
      PRV_REPORT(kMsgGetOpenInfoFailed);
    uint16_t attributes = 0;
    DbInfoRequest info;
    PrvClearInfoRequest(&info);
    info.attributesP = &attributes;
    if (DmDatabaseInfo(scratchId, &info) != 0) PRV_REPORT(kMsgDatabaseInfoFailed);
    plainDestroy = (attributes & dbAttrPlainMade) != 0;
  }

  if (DmCloseDatabase(descriptor->dbRef) != 0) {
    PRV_REPORT(kMsgCloseDatabaseFailed);
    err = fileErrCannotClose;
    PrvSetLastError(descriptor, &err);
    return err;
  }
  if (scratchId != 0)
    PrvDestroyDatabase(scratchId, plainDestroy ? kPlainDatabases : kUnitZeroDatabases);
  // A handle used after the close is then refused while the chunk's memory
  // has not been reused.
  descriptor->signature = 0;
  MemPtrDispose(descriptor);
  return 0;
}

namespace {

// The shared core of both delete entries: the file found by name and destroyed.
Status PrvDeleteFile(const char* name, uint32_t creator, DbFlavour flavour) {
  HostDbId id = PrvLookupDatabase(name, creator, flavour);
  if (id == 0) return fileErrNoSuchFile;
  switch (PrvDestroyDatabase(id, flavour)) {
    case 0:
      return 0;
    case hostErrDatabaseOpen:
    case hostErrDeleteProtected:
      return fileErrBusy;
    default:
      return fileErrIOFailure;
  }
}

}  // namespace

Status StreamDelete(const char* name, uint32_t creator) {
  return PrvDeleteFile(name, creator, kPlainDatabases);
}

Status StreamDeleteOnUnit(uint16_t unit, const char* name) {
  if (unit != 0) return fileErrBadArgument;
  return PrvDeleteFile(name, 0, kUnitZeroDatabases);
}
