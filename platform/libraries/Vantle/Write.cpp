// StreamWrite: copies whole objects into a stream at its current offset (or
// at its end in append mode), growing the file as the data needs.
#include "VantleInternal.h"

namespace {

// A chunk that ended past the block's data size raises it, with one 4-byte
// write of the header's field; answers the growth.
int32_t PrvRaiseDataSize(DataBlockHeader* blkP, int32_t newDataSize) {
  int32_t dataSize = static_cast<int32_t>(PrvBlockDataSize(blkP));
  if (newDataSize <= dataSize) return 0;
  uint32_t stored = ToStoredOrder32(static_cast<uint32_t>(newDataSize));
  DmWriteRecordBytes(blkP, kDataSizeFieldOffset, &stored, kDataSizeFieldBytes);
  return newDataSize - dataSize;
}

// A small write that fits in the room left in an existing full-size record
// raises that block's data size in the copy loop instead of growing the file.
bool PrvFitsInBlock(const FileDescriptor* stream, int32_t byteCount) {
  int32_t blockIndex = PrvBlockOfPos(stream->curOffset);
  int32_t blockOffset = PrvOffsetInBlock(stream->curOffset);
  bool lastMayBeShort = (stream->stateFlags & stateCompressed) != 0 &&
                        blockIndex == stream->blockCount - 1;
  return byteCount < kBlockDataBytes && blockIndex < stream->blockCount && !lastMayBeShort &&
         blockOffset + byteCount <= kBlockDataBytes;
}

// The copy loop. Returns the call's error; *bytesDoneP counts what was copied.
Status PrvWriteBlocks(FileDescriptor* stream, const uint8_t* dataP, int32_t byteCount,
                      int32_t* bytesDoneP) {
  Status err = 0;
  int32_t bytesDone = 0;
  while (err == 0 && bytesDone < byteCount) {
    PrvBlockAt at;
    err = PrvLockAtOffset(stream, 1, &at);
    if (err != 0) {
      PRV_REPORT(kMsgLockForWriteFailed);
      break;
    }
    auto [blkP, blockIndex, blockOffset, recordSize] = at;
    int32_t chunk = kBlockDataBytes - blockOffset;
    if (chunk < 0) PRV_REPORT(kMsgChunkUnderflow);
    if (chunk > kBlockDataBytes) PRV_REPORT(kMsgChunkOverflow);
    if (chunk > byteCount - bytesDone) chunk = byteCount - bytesDone;
    // A record shorter than the block's room (a damaged database) cannot
    // take the bytes: the host would refuse the write and they would be lost.
    if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + chunk) > recordSize) {
      PRV_REPORT(kMsgInvalidBlockRecSize);
      PrvUnlockDataBlock(stream, blkP, blockIndex, 1);
      err = fileErrDamaged;
      break;
    }

    DmWriteRecordBytes(blkP, static_cast<uint32_t>(kBlockHeaderBytes + blockOffset),
                       dataP + bytesDone, static_cast<uint32_t>(chunk));
    int32_t newDataSize = blockOffset + chunk;
    if (newDataSize > kBlockDataBytes) PRV_REPORT(kMsgNewDataSizeTooBig);
    int32_t growth = PrvRaiseDataSize(blkP, newDataSize);
    stream->curOffset += chunk;
    stream->fileSize += growth;
    bytesDone += chunk;
    if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
    PrvUnlockDataBlock(stream, blkP, blockIndex, 1);
  }
  *bytesDoneP = bytesDone;
  return err;
}

}  // namespace

// The common write: a sound, writable descriptor in neither append nor
// destructive-read mode, and bytes that go into the block cached for writing
// without growing the file beyond it (an overwrite, or the small write of
// PrvFitsInBlock). In that case the checks of the entry, of the lock and of
// the unlock pass without a report, and the file need not grow before the
// copy. *byteCountP receives the bytes to write.
bool PrvWriteIsCached(const FileDescriptor* stream, const void* dataP, int32_t objectSize,
                      int32_t objectCount, int32_t* byteCountP) {
  int32_t byteCount;
  if (stream == nullptr || dataP == nullptr || objectSize <= 0 || objectCount <= 0 ||
      __builtin_mul_overflow(objectSize, objectCount, &byteCount))
    return false;
  *byteCountP = byteCount;
  if (!PrvDescriptorSound(stream) ||
      (stream->stateFlags & (stateWritable | stateAppend | stateDestructiveRead)) !=
          stateWritable ||
      !PrvCachedBlockHolds(stream, byteCount, true))
    return false;
  // The end cannot overflow: the bytes lie inside one block of the file.
  int32_t newEnd = stream->curOffset + byteCount;
  if (newEnd <= stream->fileSize) return true;
  int32_t blockIndex = stream->cachedBlockIndex;
  bool lastMayBeShort = (stream->stateFlags & stateCompressed) != 0 &&
                        blockIndex == stream->blockCount - 1;
  return byteCount < kBlockDataBytes && blockIndex < stream->blockCount && !lastMayBeShort;
}

namespace {

// The write of that case: the host calls and reports of the general write, in
// the same order, for its one chunk. Built as one routine, the lock and unlock
// of the cached block folded in.
[[gnu::flatten]] int32_t PrvWriteCached(FileDescriptor* stream, const uint8_t* dataP,
                                        int32_t objectCount, int32_t byteCount, Status* errP) {
  Status err = 0;
  int32_t bytesDone = 0;
  int32_t blockOffset = PrvOffsetInSoundPos(stream->curOffset);
  uint32_t recordSize = 0;
  DataBlockHeader* blkP = PrvLockCachedBlock(stream, 1, &recordSize);
  if (blkP == nullptr) [[unlikely]] {
    PRV_REPORT(kMsgLockForWriteFailed);
    err = fileErrDamaged;
  } else if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + byteCount) > recordSize)
      [[unlikely]] {
    PRV_REPORT(kMsgInvalidBlockRecSize);
    PrvUnlockCachedBlock(stream, blkP, false);
    err = fileErrDamaged;
  } else {
    DmWriteRecordBytes(blkP, static_cast<uint32_t>(kBlockHeaderBytes + blockOffset), dataP,
                       static_cast<uint32_t>(byteCount));
    int32_t newDataSize = blockOffset + byteCount;
    int32_t growth = PrvRaiseDataSize(blkP, newDataSize);
    stream->curOffset += byteCount;
    stream->fileSize += growth;
    bytesDone = byteCount;
    if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
    // A header that claims more than the file holds leaves the offset past
    // the end: the unlock checks the descriptor anew.
    PrvUnlockCachedBlock(stream, blkP, true);
  }
  if (bytesDone < byteCount) PRV_REPORT(kMsgNotEnoughWritten);
  // Every byte moved is every object asked for: no division.
  int32_t result = bytesDone == byteCount ? objectCount : 0;
  if (result < objectCount && err == 0) {
    err = fileErrNoMemory;
    stream->stateFlags |= stateIOError;
  }
  PrvRecordError(stream, err);
  if (errP != nullptr) *errP = err;
  return result;
}

}  // namespace

int32_t StreamWrite(StreamHandle stream, const void* dataP, int32_t objectSize,
                    int32_t objectCount, Status* errP) {
  int32_t byteCount;
  if (PrvWriteIsCached(stream, dataP, objectSize, objectCount, &byteCount)) [[likely]]
    return PrvWriteCached(stream, static_cast<const uint8_t*>(dataP), objectCount, byteCount,
                          errP);
  return PrvWrite(stream, dataP, objectSize, objectCount, errP);
}

int32_t PrvWrite(StreamHandle stream, const void* dataP, int32_t objectSize, int32_t objectCount,
                 Status* errP) {
  Status err = 0;
  int32_t result = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &err);
  do {
    if (err != 0) break;
    err = PrvCheckObjectCounts(objectSize, objectCount);
    if (err != 0) break;
    if (dataP == nullptr) PRV_REPORT(kMsgNullDataP);
    if ((descriptor->stateFlags & stateWritable) == 0) {
      err = PRV_REFUSE(descriptor, kMsgWriteWithoutAccess);
      break;
    }
    if ((descriptor->stateFlags & (stateDestructiveRead | stateAppend)) == stateDestructiveRead) {
      err = PRV_REFUSE(descriptor, kMsgWriteInDestructiveRead);
      break;
    }

    // A product past the 32-bit range is refused like a negative one, even
    // where it wraps to zero or a positive value.
    bool overflow = false;
    int32_t byteCount = PrvWrapMul(objectSize, objectCount, &overflow);
    if (overflow || byteCount < 0) {
      PRV_REPORT(kMsgBytesToWriteOverflow);
      err = fileErrBadArgument;
      break;
    }
    if (byteCount == 0) break;
    if (dataP == nullptr) {
      err = fileErrBadArgument;
      break;
    }

    int32_t savedOffset = descriptor->curOffset;
    if ((descriptor->stateFlags & stateAppend) != 0) descriptor->curOffset = descriptor->fileSize;
    int32_t newEnd = PrvWrapAdd(descriptor->curOffset, byteCount, &overflow);
    if (overflow) {
      // The end lies past any possible file: refuse it, nothing written.
      PRV_REPORT(kMsgNewFileSizeUnderflow);
      descriptor->curOffset = savedOffset;
      err = fileErrBadArgument;
      break;
    }
    if (newEnd < 0) PRV_REPORT(kMsgNewFileSizeUnderflow);
    // An end past the largest stream is refused before anything is written.
    if (newEnd > descriptor->fileSize && PrvCheckStreamEnd(newEnd) != 0) {
      descriptor->curOffset = savedOffset;
      descriptor->stateFlags |= stateIOError;
      err = fileErrNoMemory;
      break;
    }

    // A growth stopped by a damaged block gives its own code; one stopped for
    // want of storage (still compressed: the last record was not grown back)
    // is the short write's fileErrNoMemory.
    Status growthErr = 0;
    if (newEnd > descriptor->fileSize && !PrvFitsInBlock(descriptor, byteCount)) {
      Status extendErr = PrvExtendFile(descriptor, newEnd);
      if (extendErr != 0) {
        if (descriptor->fileSize >= newEnd) PRV_REPORT(kMsgExtendFileLied);
        int32_t fits = descriptor->fileSize - descriptor->curOffset;
        if (fits < byteCount) byteCount = fits;
        if (extendErr == fileErrDamaged && (descriptor->stateFlags & stateCompressed) == 0)
          growthErr = fileErrDamaged;
      }
    }

    int32_t bytesDone = 0;
    err = PrvWriteBlocks(descriptor, static_cast<const uint8_t*>(dataP), byteCount, &bytesDone);
    if (bytesDone > byteCount) PRV_REPORT(kMsgTooMuchWritten);
    if (bytesDone < byteCount) PRV_REPORT(kMsgNotEnoughWritten);

    if ((descriptor->stateFlags & (stateAppend | stateDestructiveRead)) ==
        (stateAppend | stateDestructiveRead))
      descriptor->curOffset = savedOffset;

    result = bytesDone / objectSize;
    if (result < objectCount && err == 0) {
      err = growthErr != 0 ? growthErr : fileErrNoMemory;
      descriptor->stateFlags |= stateIOError;
    }
  } while (false);

  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  if (errP != nullptr) *errP = err;
  return result;
}
