// Open and create: StreamOpen, StreamOpenOnUnit and their shared core.
#include "VantleInternal.h"

namespace {

// What both open entries hand to the shared core; the core writes the
// defaults into its own copy.
struct OpenRequest {
  const char* name;
  uint32_t type;
  uint32_t creator;
  uint32_t openMode;
  DbFlavour flavour;
  Status* errP;
};

// What each primary mode fixes about an open.
struct PrimaryMode {
  uint32_t bit;
  uint16_t attachMode;
  bool writable;
  bool destroyExisting;
  bool createMissing;
};

constexpr PrimaryMode kPrimaryModes[] = {
    {fileModeRead, dbModeRead, false, false, false},
    {fileModeReplace, dbModeReadWrite, true, true, true},
    {fileModeModify, dbModeReadWrite, true, false, true},
    {fileModeAtEnd, dbModeReadWrite, true, false, true},
};

Status PrvMapAttachError(Status hostCode) {
  switch (hostCode) {
    case hostErrNoStorage:
      return fileErrNoMemory;
    case hostErrDatabaseOpen:
    case hostErrSecondWriter:
    case hostErrSoleConflict:
      return fileErrBusy;
    case hostErrWriteProtected:
      return fileErrWriteProtected;
    default:
      return fileErrCannotOpen;
  }
}

// One database-facts request asking for the given fields (any may be null).
void PrvInfoRequest(DbInfoRequest* request, uint16_t* attributesP, uint32_t* typeP,
                    uint32_t* creatorP) {
  PrvClearInfoRequest(request);
  request->attributesP = attributesP;
  request->typeP = typeP;
  request->creatorP = creatorP;
}

// The creator of the running application's database, or 0 when there is none
// or it cannot be read.
uint32_t PrvRunningAppCreator() {
  HostDbId appId = 0;
  uint32_t creator = 0;
  if (SysRunningAppDatabase(&appId) != 0 || appId == 0) return 0;
  DbInfoRequest info;
  PrvInfoRequest(&info, nullptr, nullptr, &creator);
  if (DmDatabaseInfo(appId, &info) != 0) return 0;
  return creator;
}

// Settles the default creator; false (with nothing touched) when there is none.
bool PrvSettleCreator(OpenRequest* request) {
  if (request->creator == 0) request->creator = PrvRunningAppCreator();
  return request->creator != 0;
}

// The checks of the name and the open-mode word: the primary mode they name
// and the attach mode, or the refusal.
Status PrvCheckModes(const OpenRequest& request, const PrimaryMode** primaryP,
                     uint16_t* attachModeP) {
  if (request.name == nullptr || request.name[0] == '\0') {
    PRV_REPORT(kMsgNullFileName);
    return fileErrBadArgument;
  }
  if ((request.openMode & fileModeUndefinedMask) != 0) {
    PRV_REPORT(kMsgInvalidOpenModeFlags);
    return fileErrBadArgument;
  }
  int primaryCount = 0;
  for (const PrimaryMode& mode : kPrimaryModes) {
    if ((request.openMode & mode.bit) != 0) {
      ++primaryCount;
      *primaryP = &mode;
    }
  }
  if (primaryCount != 1) {
    PRV_REPORT(kMsgInvalidOpenMode);
    return fileErrBadArgument;
  }
  *attachModeP = (*primaryP)->attachMode;
  if ((request.openMode & fileModeLeaveOpen) != 0) PRV_REPORT(kMsgLeaveOpenIgnored);
  if ((request.openMode & fileModeSole) != 0) *attachModeP |= dbModeSole;
  return 0;
}

// The database found by name: it must be a stream (unless it is to be
// replaced) of the kind asked for; a replace destroys it, once the new file's
// creator is settled. *dbIdP becomes 0 when it was destroyed.
Status PrvCheckExisting(OpenRequest* request, const PrimaryMode& primary, HostDbId* dbIdP) {
  // A database whose facts cannot be read compares as zeros, so it is not
  // taken for a stream.
  uint16_t attributes = 0;
  uint32_t storedType = 0;
  uint32_t storedCreator = 0;
  DbInfoRequest info;
  PrvInfoRequest(&info, &attributes, &storedType, &storedCreator);
  if (DmDatabaseInfo(*dbIdP, &info) != 0) {
    PRV_REPORT(kMsgDatabaseInfoFailed);
    attributes = 0;
    storedType = 0;
    storedCreator = 0;
  }
  if (!primary.destroyExisting && (attributes & dbAttrIsStream) == 0) return fileErrNotAStream;
  if ((request->openMode & fileModeAnyKind) == 0 &&
      ((request->type != 0 && request->type != storedType) ||
       (request->creator != 0 && request->creator != storedCreator)))
    return fileErrKindMismatch;
  if (!primary.destroyExisting) return 0;

  if ((request->openMode & fileModeKeepExisting) != 0) return fileErrCannotReplace;
  // The new file's creator is settled before the old one goes: a replace
  // that cannot create leaves the old file as it was.
  if (!PrvSettleCreator(request)) return fileErrCannotCreate;
  Status destroyed = PrvDestroyDatabase(*dbIdP, request->flavour);
  if (destroyed == hostErrDatabaseOpen) return fileErrBusy;
  if (destroyed != 0) return fileErrCannotReplace;
  *dbIdP = 0;
  return 0;
}

// Makes the stream database (the default type and creator settled first),
// finds it and marks it as a stream.
Status PrvCreateStream(OpenRequest* request, HostDbId* dbIdP) {
  if (request->type == 0)
    request->type =
        (request->openMode & fileModeScratch) != 0 ? kScratchFileType : kDefaultFileType;
  if (!PrvSettleCreator(request)) return fileErrCannotCreate;
  Status made = request->flavour == kUnitZeroDatabases
                    ? DmMakeDatabaseOnUnit(0, request->name, request->creator, request->type, 0)
                    : DmMakeDatabase(request->name, request->creator, request->type, 0);
  if (made != 0) return fileErrCannotCreate;
  HostDbId dbId = PrvLookupDatabase(request->name, request->creator, request->flavour);
  if (dbId == 0) PRV_REPORT(kMsgCreatedDbNotFound);
  uint16_t attributes = 0;
  DbInfoRequest info;
  PrvInfoRequest(&info, &attributes, nullptr, nullptr);
  DmDatabaseInfo(dbId, &info);
  attributes |= dbAttrIsStream;
  DmStoreDatabaseInfo(dbId, &info);
  *dbIdP = dbId;
  return 0;
}

// Attaches the database and fills the descriptor; *dbRefP is the reference
// whenever the attach succeeded.
Status PrvAttachStream(const OpenRequest& request, const PrimaryMode& primary,
                       uint16_t attachMode, HostDbId dbId, bool created,
                       FileDescriptor* descriptor, DmOpenRef* dbRefP) {
  DmOpenRef dbRef = DmAttachDatabase(dbId, attachMode);
  if (dbRef == nullptr) {
    Status hostCode = DmLastError();
    if (hostCode == 0) PRV_REPORT(kMsgUnexpectedErrorCode);
    return PrvMapAttachError(hostCode);
  }
  *dbRefP = dbRef;
  descriptor->signature = kFileSignature;
  descriptor->openMode = request.openMode;
  uint16_t flags = created ? stateCreated : stateCompressed;
  if (primary.writable) flags |= stateWritable;
  if ((request.openMode & fileModeAtEnd) != 0) flags |= stateAppend;
  descriptor->stateFlags = flags;
  descriptor->dbRef = dbRef;

  Status err = PrvInitFileSize(descriptor);
  if (err == 0) descriptor->stateFlags |= stateOpened;
  return err;
}

// The shared core of both open entries.
StreamHandle PrvOpenFile(OpenRequest request) {
  HostDbId dbId = 0;
  DmOpenRef dbRef = nullptr;
  FileDescriptor* descriptor = nullptr;
  bool created = false;
  const PrimaryMode* primary = nullptr;
  uint16_t attachMode = 0;

  Status err = PrvCheckModes(request, &primary, &attachMode);
  if (err == 0) {
    descriptor = static_cast<FileDescriptor*>(MemPtrAllocate(sizeof(FileDescriptor)));
    if (descriptor == nullptr) err = fileErrNoMemory;
  }
  if (err == 0) {
    if ((request.openMode & fileModeLeaveOpen) != 0) MemPtrChangeOwner(descriptor, 0);
    MemFill(descriptor, sizeof(FileDescriptor), 0);
    dbId = PrvLookupDatabase(request.name, request.creator, request.flavour);
    if (dbId != 0) err = PrvCheckExisting(&request, *primary, &dbId);
  }
  if (err == 0 && dbId == 0 && primary->createMissing) {
    err = PrvCreateStream(&request, &dbId);
    created = err == 0;
  }
  if (err == 0 && dbId == 0) err = fileErrNoSuchFile;
  if (err == 0)
    err = PrvAttachStream(request, *primary, attachMode, dbId, created, descriptor, &dbRef);

  if (err == 0) {
    PrvSetLastError(descriptor, &err);
  } else {
    if (descriptor != nullptr) {
      // Clear the signature first, so a stale handle is refused while the
      // chunk's memory has not been reused.
      descriptor->signature = 0;
      MemPtrDispose(descriptor);
      descriptor = nullptr;
    }
    if (dbRef != nullptr) DmCloseDatabase(dbRef);
  }
  if (request.errP != nullptr) *request.errP = err;
  return descriptor;
}

}  // namespace

StreamHandle StreamOpen(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                        Status* errP) {
  return PrvOpenFile(OpenRequest{name, type, creator, openMode, kPlainDatabases, errP});
}

StreamHandle StreamOpenOnUnit(uint16_t unit, const char* name, uint32_t type, uint32_t creator,
                              uint32_t openMode, Status* errP) {
  if (unit != 0) {
    if (errP != nullptr) *errP = fileErrBadArgument;
    return nullptr;
  }
  return PrvOpenFile(OpenRequest{name, type, creator, openMode, kUnitZeroDatabases, errP});
}
