// StreamSeek and StreamTruncate: move a stream's position or cut it down.
#include "VantleInternal.h"

namespace {

// The seek's work on a descriptor that validated: the new position, or the
// refusal, with stateIOError set except for a bad origin.
Status PrvSeek(FileDescriptor* descriptor, int32_t offset, uint32_t origin) {
  if ((descriptor->stateFlags & stateDestructiveRead) != 0)
    return PRV_REFUSE(descriptor, kMsgSeekInDestructiveRead);
  int32_t base = 0;
  switch (origin) {
    case seekFromStart:
      base = 0;
      break;
    case seekFromCurrent:
      base = descriptor->curOffset;
      break;
    case seekFromEnd:
      base = descriptor->fileSize;
      break;
    default:
      PRV_REPORT(kMsgInvalidOrigin);
      return fileErrBadArgument;
  }

  // Both terms are file positions or displacements; a sum past the 32-bit
  // range lies outside any file and counts as below 0.
  bool overflow = false;
  int32_t position = PrvWrapAdd(base, offset, &overflow);
  if (overflow || position < 0) {
    PRV_REPORT(kMsgPositionUnderflow);
    descriptor->stateFlags |= stateIOError;
    return fileErrBeyondBounds;
  }
  if (position > descriptor->fileSize) {
    if ((descriptor->stateFlags & stateWritable) == 0) {
      PRV_REPORT(kMsgPositionOverflow);
      descriptor->stateFlags |= stateIOError;
      return fileErrBeyondBounds;
    }
    Status err = PrvExtendFile(descriptor, position);
    if (err != 0) {
      descriptor->stateFlags |= stateIOError;
      return err;
    }
  }
  descriptor->curOffset = position;
  descriptor->stateFlags &= static_cast<uint16_t>(~stateEOF);
  return 0;
}

}  // namespace

Status StreamSeek(StreamHandle stream, int32_t offset, uint32_t origin) {
  Status err = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &err);
  if (err == 0) err = PrvSeek(descriptor, offset, origin);
  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  return err;
}

Status StreamTruncate(StreamHandle stream, int32_t newSize) {
  Status err = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &err);
  if (err == 0) {
    // Write access is tested first, so a stream failing both tests gets that report.
    if ((descriptor->stateFlags & stateWritable) == 0) {
      err = PRV_REFUSE(descriptor, kMsgTruncateWithoutAccess);
    } else if ((descriptor->stateFlags & stateDestructiveRead) != 0) {
      err = PRV_REFUSE(descriptor, kMsgTruncateInDestructiveRead);
    } else {
      err = PrvTruncateFile(descriptor, newSize);
    }
  }
  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  return err;
}
