// StreamControl: status queries, the status reset, the cache flush, the
// created status, the open database reference and destructive-read mode.
#include "VantleInternal.h"

namespace {

// The rewind and the mode bit, for a writable stream only.
Status PrvEnterDestructiveRead(FileDescriptor* descriptor, StreamHandle stream) {
  PrvValidateDescriptor(descriptor);
  if ((descriptor->stateFlags & stateWritable) == 0)
    return PRV_REFUSE(descriptor, kMsgFileNotWriteable);
  if ((descriptor->stateFlags & stateDestructiveRead) != 0) {
    PRV_REPORT(kMsgAlreadyDestructive);
    return 0;
  }
  // Rewind first: a seek is refused once the mode is entered.
  Status err = StreamSeek(stream, 0, seekFromStart);
  if (err != 0) return err;
  descriptor->stateFlags |= stateDestructiveRead;
  return 0;
}

// The value buffer of a query that stores a value: present and exactly the
// size of that value.
bool PrvValueBufferFits(const void* valueP, const int32_t* valueSizeP, int32_t size) {
  return valueP != nullptr && valueSizeP != nullptr && *valueSizeP == size;
}

}  // namespace

Status StreamControl(uint32_t op, StreamHandle stream, void* valueP, int32_t* valueSizeP) {
  Status answer = 0;
  Status status = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &answer);
  if (answer != 0) return answer;

  switch (op) {
    case fileOpEnterDestructiveRead:
      status = answer = PrvEnterDestructiveRead(descriptor, stream);
      break;
    case fileOpQueryEOF:
      answer = (descriptor->stateFlags & stateEOF) != 0 ? fileErrEndOfFile : 0;
      break;
    case fileOpQueryLastError:
      answer = descriptor->lastError;
      break;
    case fileOpResetStatus:
      descriptor->stateFlags &= static_cast<uint16_t>(~(stateIOError | stateEOF));
      break;
    case fileOpQueryIOError:
      answer = (descriptor->stateFlags & stateIOError) != 0 ? fileErrIOFailure : 0;
      break;
    case fileOpGetCreatedStatus:
      if (PrvValueBufferFits(valueP, valueSizeP, 1)) {
        *static_cast<uint8_t*>(valueP) = (descriptor->stateFlags & stateCreated) != 0 ? 1 : 0;
      } else {
        PRV_REPORT(kMsgBadCreatedStatusArgs);
        status = answer = fileErrBadArgument;
      }
      break;
    case fileOpGetOpenDbRef:
      // The size asked for is that of a DmOpenRef in this build.
      if (PrvValueBufferFits(valueP, valueSizeP, static_cast<int32_t>(sizeof(DmOpenRef)))) {
        MemCopy(valueP, &descriptor->dbRef, sizeof(DmOpenRef));
      } else {
        PRV_REPORT(kMsgBadOpenDbRefArgs);
        status = answer = fileErrBadArgument;
      }
      break;
    case fileOpFlushCache:
      PrvFlushBlockCache(descriptor);
      break;
    default:
      PRV_REPORT(kMsgUnknownFileOp);
      status = answer = fileErrBadArgument;
      break;
  }
  PrvSetLastError(descriptor, &status);
  return answer;
}
