// StreamSeek and StreamTruncate: move a stream's position or cut it down.
#include "VantleInternal.h"

// Both calls validate the stream first and hand their result to PrvSetLastError whenever they have
// a descriptor. A seek turns origin and offset into one absolute position and stores it only once
// the checks and any growth of the file have succeeded. A truncation tests the state flags and
// leaves the cutting to PrvTruncateFile.
Status StreamSeek(StreamHandle stream, int32_t offset, uint32_t origin) {
  Status err = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &err);
  do {
    if (err != 0) break;
    if ((descriptor->stateFlags & stateDestructiveRead) != 0) {
      err = PRV_REFUSE(descriptor, kMsgSeekInDestructiveRead);
      break;
    }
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
        err = fileErrBadArgument;
        break;
    }
    // The default case's break leaves only the switch; without this test a bad origin would go on
    // with base 0.
    if (err != 0) break;

    // Both terms are file positions or displacements; a sum past the 32-bit
    // range lies outside any file and counts as below 0.
    bool overflow = false;
    int32_t position = PrvWrapAdd(base, offset, &overflow);
    if (overflow || position < 0) {
      PRV_REPORT(kMsgPositionUnderflow);
      descriptor->stateFlags |= stateIOError;
      err = fileErrBeyondBounds;
      break;
    }
    // The end itself is a valid position: with a fileSize of 100, seeking to 100 needs no growth,
    // while 101 extends a writable stream and fails on others.
    if (position > descriptor->fileSize) {
      if ((descriptor->stateFlags & stateWritable) != 0) {
        err = PrvExtendFile(descriptor, position);
        if (err != 0) {
          descriptor->stateFlags |= stateIOError;
          break;
        }
      } else {
        PRV_REPORT(kMsgPositionOverflow);
        descriptor->stateFlags |= stateIOError;
        err = fileErrBeyondBounds;
        break;
      }
    }
    descriptor->curOffset = position;
    // A read that came up short set this flag, which no longer holds after a move.
    descriptor->stateFlags &= static_cast<uint16_t>(~stateEOF);
  } while (false);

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
