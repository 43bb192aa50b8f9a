// Open and create: StreamOpen, StreamOpenOnUnit and their shared core.
#include "VantleInternal.h"

namespace {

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

// The creator of the running application's database, or 0 when there is none
// or it cannot be read.
uint32_t PrvRunningAppCreator() {
  HostDbId appId = 0;
  uint32_t creator = 0;
  if (SysRunningAppDatabase(&appId) != 0 || appId == 0) return 0;
  DbInfoRequest info;
  PrvClearInfoRequest(&info);
  info.creatorP = &creator;
  if (DmDatabaseInfo(appId, &info) != 0) return 0;
  return creator;
}

}  // namespace

StreamHandle PrvOpenFile(OpenRequest request) {
  Status err = 0;
  HostDbId dbId = 0;
  DmOpenRef dbRef = nullptr;
  FileDescriptor* descriptor = nullptr;
  bool created = false;
  const PrimaryMode* primary = nullptr;
  uint16_t attachMode = 0;

  do {
    if (request.name == nullptr || request.name[0] == '\0') {
      PRV_REPORT(kMsgNullFileName);
      err = fileErrBadArgument;
      break;
    }
    if ((request.openMode & fileModeUndefinedMask) != 0) {
      PRV_REPORT(kMsgInvalidOpenModeFlags);
      err = fileErrBadArgument;
      break;
    }
    int primaryCount = 0;
    for (const PrimaryMode& mode : kPrimaryModes) {
      if ((request.openMode & mode.bit) != 0) {
        ++primaryCount;
        primary = &mode;
      }
    }
    if (primaryCount != 1) {
      PRV_REPORT(kMsgInvalidOpenMode);
      err = fileErrBadArgument;
      break;
    }
    attachMode = primary->attachMode;
    bool leaveOpen = (request.openMode & fileModeLeaveOpen) != 0;
    if (leaveOpen) PRV_REPORT(kMsgLeaveOpenIgnored);
    if ((request.openMode & fileModeSole) != 0) attachMode |= dbModeSole;

    descriptor = static_cast<FileDescriptor*>(MemPtrAllocate(sizeof(FileDescriptor)));
    if (descriptor == nullptr) {
      err = fileErrNoMemory;
      break;
    }
    if (leaveOpen) MemPtrChangeOwner(descriptor, 0);
    MemFill(descriptor, sizeof(FileDescriptor), 0);

    dbId = PrvLookupDatabase(request.name, request.creator, request.onUnit);
    if (dbId != 0) {
      // A database whose facts cannot be read compares as zeros, so it is
      // not taken for a stream.
      uint16_t attributes = 0;
      uint32_t storedType = 0;
      uint32_t storedCreator = 0;
      DbInfoRequest info;
      PrvClearInfoRequest(&info);
      info.attributesP = &attributes;
      info.typeP = &storedType;
      info.creatorP = &storedCreator;
      if (DmDatabaseInfo(dbId, &info) != 0) {
        PRV_REPORT(kMsgDatabaseInfoFailed);
        attributes = 0;
        storedType = 0;
        storedCreator = 0;
      }
      if (!primary->destroyExisting && (attributes & dbAttrIsStream) == 0) {
        err = fileErrNotAStream;
        break;
      }
      if ((request.openMode & fileModeAnyKind) == 0 &&
          ((request.type != 0 && request.type != storedType) ||
           (request.creator != 0 && request.creator != storedCreator))) {
        err = fileErrKindMismatch;
        break;
      }
      if (primary->destroyExisting) {
        if ((request.openMode & fileModeKeepExisting) != 0) {
          err = fileErrCannotReplace;
          break;
        }
        // The new file's creator is settled before the old one goes: a
        // replace that cannot create leaves the old file as it was.
        if (request.creator == 0) request.creator = PrvRunningAppCreator();
        if (request.creator == 0) {
          err = fileErrCannotCreate;
          break;
        }
        Status destroyed = PrvDestroyDatabase(dbId, request.onUnit);
        if (destroyed == hostErrDatabaseOpen) {
          err = fileErrBusy;
          break;
        }
        if (destroyed != 0) {
          err = fileErrCannotReplace;
          break;
        }
        dbId = 0;
      }
    }

    if (dbId == 0 && primary->createMissing) {
      if (request.type == 0)
        request.type =
            (request.openMode & fileModeScratch) != 0 ? kScratchFileType : kDefaultFileType;
      if (request.creator == 0) request.creator = PrvRunningAppCreator();
      if (request.creator == 0) {
        err = fileErrCannotCreate;
        break;
      }
      Status made = request.onUnit == 1
                        ? DmMakeDatabaseOnUnit(0, request.name, request.creator, request.type, 0)
                        : DmMakeDatabase(request.name, request.creator, request.type, 0);
      if (made != 0) {
        err = fileErrCannotCreate;
        break;
      }
      dbId = PrvLookupDatabase(request.name, request.creator, request.onUnit);
      if (dbId == 0) PRV_REPORT(kMsgCreatedDbNotFound);
      uint16_t attributes = 0;
      DbInfoRequest info;
      PrvClearInfoRequest(&info);
      info.attributesP = &attributes;
      DmDatabaseInfo(dbId, &info);
      attributes |= dbAttrIsStream;
      DmStoreDatabaseInfo(dbId, &info);
      created = true;
    }

    if (dbId == 0) {
      err = fileErrNoSuchFile;
      break;
    }

    dbRef = DmAttachDatabase(dbId, attachMode);
    if (dbRef == nullptr) {
      Status hostCode = DmLastError();
      if (hostCode == 0) PRV_REPORT(kMsgUnexpectedErrorCode);
      err = PrvMapAttachError(hostCode);
      break;
    }

    descriptor->signature = kFileSignature;
    descriptor->openMode = request.openMode;
    uint16_t flags = created ? stateCreated : stateCompressed;
    if (primary->writable) flags |= stateWritable;
    if ((request.openMode & fileModeAtEnd) != 0) flags |= stateAppend;
    descriptor->stateFlags = flags;
    descriptor->dbRef = dbRef;

    err = PrvInitFileSize(descriptor);
    if (err == 0) descriptor->stateFlags |= stateOpened;
  } while (false);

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

StreamHandle StreamOpen(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                        Status* errP) {
  return PrvOpenFile(OpenRequest{name, type, creator, openMode, 0, errP});
}

StreamHandle StreamOpenOnUnit(uint16_t unit, const char* name, uint32_t type, uint32_t creator,
                              uint32_t openMode, Status* errP) {
  if (unit != 0) {
    if (errP != nullptr) *errP = fileErrBadArgument;
    return nullptr;
  }
  return PrvOpenFile(OpenRequest{name, type, creator, openMode, 1, errP});
}
