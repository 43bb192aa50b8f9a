// StreamWrite: copies whole objects into a stream at its current offset (or
// at its end in append mode), growing the file as the data needs.
#include "FastPath.h"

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

// The chunk of a block locked at the current offset, or the loop's end when
// the lock gave none. Returns the call's error; raises *bytesDoneP by what it
// wrote.
Status PrvWriteLocked(FileDescriptor* stream, const uint8_t* dataP, int32_t byteCount,
                      int32_t* bytesDoneP, Status lockErr, const PrvBlockAt& at) {
  if (lockErr != 0) {
    PRV_REPORT(kMsgLockForWriteFailed);
    return lockErr;
  }
  auto [blkP, blockIndex, blockOffset, recordSize] = at;
  int32_t chunk = kBlockDataBytes - blockOffset;
  if (chunk < 0) PRV_REPORT(kMsgChunkUnderflow);
  if (chunk > kBlockDataBytes) PRV_REPORT(kMsgChunkOverflow);
  if (chunk > byteCount - *bytesDoneP) chunk = byteCount - *bytesDoneP;
  // A record shorter than the block's room (a damaged database) cannot
  // take the bytes: the host would refuse the write and they would be lost.
  if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + chunk) > recordSize) {
    PRV_REPORT(kMsgInvalidBlockRecSize);
    PrvUnlockAt(stream, blkP, blockIndex, 1);
    return fileErrDamaged;
  }

  DmWriteRecordBytes(blkP, static_cast<uint32_t>(kBlockHeaderBytes + blockOffset),
                     dataP + *bytesDoneP, static_cast<uint32_t>(chunk));
  int32_t newDataSize = blockOffset + chunk;
  if (newDataSize > kBlockDataBytes) PRV_REPORT(kMsgNewDataSizeTooBig);
  int32_t growth = PrvRaiseDataSize(blkP, newDataSize);
  stream->curOffset += chunk;
  stream->fileSize += growth;
  *bytesDoneP += chunk;
  if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
  // A header that said less than the descriptor counted grows inside the file.
  if (growth != 0) PrvKeepWithinBlocks(stream);
  PrvUnlockAt(stream, blkP, blockIndex, 1);
  return 0;
}

// The copy loop, while bytes are left. Returns the call's error; *bytesDoneP
// counts what was copied.
Status PrvWriteBlocks(FileDescriptor* stream, const uint8_t* dataP, int32_t byteCount,
                      int32_t* bytesDoneP) {
  Status err = 0;
  while (err == 0 && *bytesDoneP < byteCount) {
    PrvBlockAt at;
    Status lockErr = PrvLockAtOffset(stream, 1, &at);
    err = PrvWriteLocked(stream, dataP, byteCount, bytesDoneP, lockErr, at);
  }
  return err;
}

// The end of a write that reached the copy loop: its checks, the offset kept
// in append plus destructive-read mode, the whole objects written, a short
// write, and the frame's exit. `whole` says that `byteCount` is every byte
// asked for; a short write gives `growthErr` when it is not 0.
int32_t PrvEndWrite(FileDescriptor* stream, int32_t objectSize, int32_t objectCount,
                    int32_t byteCount, bool whole, int32_t bytesDone, Status err,
                    Status growthErr, int32_t savedOffset, Status* errP) {
  if (bytesDone > byteCount) PRV_REPORT(kMsgTooMuchWritten);
  if (bytesDone < byteCount) PRV_REPORT(kMsgNotEnoughWritten);
  if ((stream->stateFlags & (stateAppend | stateDestructiveRead)) ==
      (stateAppend | stateDestructiveRead))
    stream->curOffset = savedOffset;
  // Every byte asked for moved is every object: no division.
  int32_t result = bytesDone == byteCount && whole ? objectCount : bytesDone / objectSize;
  if (result < objectCount && err == 0) {
    err = growthErr != 0 ? growthErr : fileErrNoMemory;
    stream->stateFlags |= stateIOError;
  }
  PrvSetLastError(stream, &err);
  if (errP != nullptr) *errP = err;
  return result;
}

// The general write from the growth of the file on, `byteCount` bytes at the
// current offset (every byte asked for) to end at `newEnd`: the write cut to
// what fits when the growth failed with `extendErr`, the copy loop, and the
// write's end.
int32_t PrvWriteAfterGrowth(FileDescriptor* stream, const uint8_t* dataP, int32_t objectSize,
                            int32_t objectCount, int32_t byteCount, int32_t newEnd,
                            Status extendErr, int32_t savedOffset, Status* errP) {
  const int32_t asked = byteCount;
  // A growth stopped by a damaged block gives its own code; one stopped for
  // want of storage (still compressed: the last record was not grown back)
  // is the short write's fileErrNoMemory.
  Status growthErr = 0;
  if (extendErr != 0) {
    if (stream->fileSize >= newEnd) PRV_REPORT(kMsgExtendFileLied);
    int32_t fits = stream->fileSize - stream->curOffset;
    if (fits < byteCount) byteCount = fits;
    if (extendErr == fileErrDamaged && (stream->stateFlags & stateCompressed) == 0)
      growthErr = fileErrDamaged;
  }
  int32_t bytesDone = 0;
  Status err = PrvWriteBlocks(stream, dataP, byteCount, &bytesDone);
  return PrvEndWrite(stream, objectSize, objectCount, byteCount, byteCount == asked, bytesDone,
                     err, growthErr, savedOffset, errP);
}

// The arguments of a common write, kept in memory while it runs: only its
// uncommon ends need most of them.
struct PrvWriteCall {
  FileDescriptor* stream;
  const uint8_t* dataP;
  int32_t objectSize;
  int32_t objectCount;
  int32_t byteCount;
  Status* errP;
};

// The rest of a common write that began at `savedOffset`, with `bytesDone`
// of its bytes written, whose lock left the common case: the general write
// from the lock's result on.
[[gnu::noinline, gnu::cold]] int32_t PrvWriteResumed(const PrvWriteCall& call,
                                                    int32_t savedOffset, int32_t bytesDone,
                                                    const PrvLockExit& exit) {
  FileDescriptor* stream = call.stream;
  uint32_t recordSize;
  DataBlockHeader* blkP = PrvResumeFastLock(stream, 1, exit, &recordSize);
  int32_t pos = stream->curOffset;
  PrvBlockAt at{blkP, pos >> kBlockShift, pos & (kBlockDataBytes - 1), recordSize};
  Status err = PrvWriteLocked(stream, call.dataP, call.byteCount, &bytesDone,
                              blkP != nullptr ? 0 : fileErrDamaged, at);
  if (err == 0) err = PrvWriteBlocks(stream, call.dataP, call.byteCount, &bytesDone);
  return PrvEndWrite(stream, call.objectSize, call.objectCount, call.byteCount, true, bytesDone,
                     err, 0, savedOffset, call.errP);
}

// The rest of a common write of several blocks whose chunk, now written and
// counted in `bytesDone`, raised the data size of block `blockIndex` by
// `growth`: the general write from there on.
[[gnu::noinline, gnu::cold]] int32_t PrvWriteGrown(const PrvWriteCall& call, int32_t savedOffset,
                                                  int32_t bytesDone, DataBlockHeader* blkP,
                                                  int32_t blockIndex, int32_t growth) {
  FileDescriptor* stream = call.stream;
  stream->fileSize += growth;
  if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
  PrvKeepWithinBlocks(stream);
  PrvUnlockAt(stream, blkP, blockIndex, 1);
  Status err = PrvWriteBlocks(stream, call.dataP, call.byteCount, &bytesDone);
  return PrvEndWrite(stream, call.objectSize, call.objectCount, call.byteCount, true, bytesDone,
                     err, 0, savedOffset, call.errP);
}

// The common write of several blocks: each block takes the straight-line
// lock, copy and unlock of the write of one, and at the first answer that is
// not of the common case the general write goes on from there.
[[gnu::noinline]] int32_t PrvWriteSpan(const PrvWriteCall& call) {
  FileDescriptor* stream = call.stream;
  const int32_t savedOffset = stream->curOffset;
  const int32_t newEnd = savedOffset + call.byteCount;
  if (newEnd > stream->fileSize) {
    // Grown, the file holds every byte of the write as full-size records
    // whose data sizes cover them; anything else is the general write's.
    Status extendErr = PrvExtendFile(stream, newEnd);
    if (extendErr != 0 || !PrvDescriptorSound(stream) || stream->fileSize < newEnd) [[unlikely]]
      return PrvWriteAfterGrowth(stream, call.dataP, call.objectSize, call.objectCount,
                                 call.byteCount, newEnd, extendErr, savedOffset, call.errP);
  }
  int32_t bytesDone = 0;
  do {
    int32_t pos = stream->curOffset;
    PrvLockExit exit;
    DataBlockHeader* blkP = PrvLockFast(stream, pos >> kBlockShift, 1, &exit);
    if (blkP == nullptr) [[unlikely]]
      return PrvWriteResumed(call, savedOffset, bytesDone, exit);
    // A full record holds every byte of the block.
    int32_t blockOffset = pos & (kBlockDataBytes - 1);
    int32_t chunk = kBlockDataBytes - blockOffset;
    if (chunk > call.byteCount - bytesDone) chunk = call.byteCount - bytesDone;
    DmWriteRecordBytes(blkP, static_cast<uint32_t>(kBlockHeaderBytes + blockOffset),
                       call.dataP + bytesDone, static_cast<uint32_t>(chunk));
    int32_t growth = PrvRaiseDataSize(blkP, blockOffset + chunk);
    stream->curOffset = pos + chunk;
    bytesDone += chunk;
    // The bytes lay inside the file: a block whose data size still grew
    // was short of its data.
    if (growth != 0) [[unlikely]]
      return PrvWriteGrown(call, savedOffset, bytesDone, blkP, pos >> kBlockShift, growth);
    PrvUnlockCachedFast(stream, blkP);
  } while (bytesDone < call.byteCount);
  stream->lastError = 0;
  if (call.errP != nullptr) *call.errP = 0;
  return call.objectCount;
}

// The rest of a common write that left the descriptor unsound (a header that
// claimed more or less than the file holds): the general write's checks
// from the copied chunk on.
[[gnu::noinline, gnu::cold]] int32_t PrvWriteUnsound(const PrvWriteCall& call,
                                                    DataBlockHeader* blkP, int32_t savedOffset) {
  FileDescriptor* stream = call.stream;
  if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
  PrvKeepWithinBlocks(stream);
  PrvUnlockDataBlock(stream, blkP, savedOffset >> kBlockShift, 1);
  return PrvEndWrite(stream, call.objectSize, call.objectCount, call.byteCount, true,
                     call.byteCount, 0, 0, savedOffset, call.errP);
}

// A write that is not of one block: the common write of several blocks, or
// the general write. Kept out of the entry, so that the write of one block
// stays short.
[[gnu::noinline]] int32_t PrvWriteUncommon(StreamHandle stream, const void* dataP,
                                           int32_t objectSize, int32_t objectCount,
                                           Status* errP) {
  int32_t byteCount;
  if (PrvWriteSpanIsCommon(stream, dataP, objectSize, objectCount, &byteCount))
    return PrvWriteSpan(PrvWriteCall{stream, static_cast<const uint8_t*>(dataP), objectSize,
                                     objectCount, byteCount, errP});
  return PrvWrite(stream, dataP, objectSize, objectCount, errP);
}

}  // namespace

// The common write locks its one block (from the cache, or taken in place of
// the block cached) and puts its bytes in it in one chunk, making the general
// write's host calls with only the checks that can fail in between; at the
// first that does, the general write goes on.
int32_t StreamWrite(StreamHandle stream, const void* dataP, int32_t objectSize,
                    int32_t objectCount, Status* errP) {
  int32_t byteCount;
  if (!PrvWriteIsCommon(stream, dataP, objectSize, objectCount, &byteCount)) [[unlikely]]
    return PrvWriteUncommon(stream, dataP, objectSize, objectCount, errP);
  PrvWriteCall call{stream,      static_cast<const uint8_t*>(dataP), objectSize, objectCount,
                    byteCount, errP};
  PrvKeepInMemory(&call);
  PrvLockExit exit;
  DataBlockHeader* blkP = PrvLockFast(stream, stream->curOffset >> kBlockShift, 1, &exit);
  if (blkP == nullptr) [[unlikely]]
    return PrvWriteResumed(call, stream->curOffset, 0, exit);
  // A full record holds every byte of the block.
  int32_t savedOffset = stream->curOffset;
  int32_t blockOffset = savedOffset & (kBlockDataBytes - 1);
  DmWriteRecordBytes(blkP, static_cast<uint32_t>(kBlockHeaderBytes + blockOffset), call.dataP,
                     static_cast<uint32_t>(call.byteCount));
  int32_t growth = PrvRaiseDataSize(blkP, blockOffset + call.byteCount);
  int32_t newOffset = savedOffset + call.byteCount;
  int32_t newSize = stream->fileSize + growth;
  stream->curOffset = newOffset;
  stream->fileSize = newSize;
  // Sound still when nothing grew and the bytes lay inside the file, or
  // when the file now ends where they do (inside a block it has).
  if (growth != 0 ? newSize != newOffset : newOffset > newSize) [[unlikely]]
    return PrvWriteUnsound(call, blkP, savedOffset);
  PrvUnlockCachedFast(stream, blkP);
  stream->lastError = 0;
  if (call.errP != nullptr) *call.errP = 0;
  return call.objectCount;
}

int32_t PrvWrite(StreamHandle stream, const void* dataP, int32_t objectSize, int32_t objectCount,
                 Status* errP) {
  Status err = 0;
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

    Status extendErr = 0;
    if (newEnd > descriptor->fileSize && !PrvFitsInBlock(descriptor, byteCount))
      extendErr = PrvExtendFile(descriptor, newEnd);
    return PrvWriteAfterGrowth(descriptor, static_cast<const uint8_t*>(dataP), objectSize,
                               objectCount, byteCount, newEnd, extendErr, savedOffset, errP);
  } while (false);

  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  if (errP != nullptr) *errP = err;
  return 0;
}
