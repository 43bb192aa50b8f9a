// StreamWrite: copies whole objects into a stream at its current offset (or
// at its end in append mode), growing the file as the data needs.
//
// A write goes one of three ways (FastPath.h tells the common calls):
// - the common write of one block, in the entry itself: an overwrite, or a
//   small write that raises the data size of a full-size record; the fast
//   lock of the block, one copy, the fast unlock;
// - the common write of several blocks, PrvWriteSpan: the growth of the file
//   first when it needs one, then the same for each block;
// - the general write, PrvWrite, for every other call: the call's checks,
//   where the bytes go, the growth, then the copy loop, PrvWriteBlocks, one
//   chunk a block.
// At the first answer that is not of the common case, a common write hands
// over to PrvWriteResumed, PrvWriteGrown or PrvWriteUnsound, which finish
// that block and go on as the general write does.
#include "FastPath.h"

namespace {

// The arguments of a write, kept in memory while a common write runs: only
// its uncommon ends need most of them. `byteCount` is what the copy loop
// moves.
struct PrvWriteCall {
  FileDescriptor* stream;
  const uint8_t* dataP;
  int32_t objectSize;
  int32_t objectCount;
  int32_t byteCount;
  Status* errP;
};

// ---- The copy loop ------------------------------------------------------------------

// A chunk that ended past the block's data size raises it, with one 4-byte
// write of the header's field; answers the growth.
int32_t PrvRaiseDataSize(DataBlockHeader* blkP, int32_t newDataSize) {
  int32_t dataSize = static_cast<int32_t>(PrvBlockDataSize(blkP));
  if (newDataSize <= dataSize) return 0;
  uint32_t stored = ToStoredOrder32(static_cast<uint32_t>(newDataSize));
  DmWriteRecordBytes(blkP, kDataSizeFieldOffset, &stored, kDataSizeFieldBytes);
  return newDataSize - dataSize;
}

// The chunk of the block locked at the current offset. Returns the call's
// error; raises *bytesDoneP by what it wrote.
Status PrvWriteChunk(const PrvWriteCall& call, int32_t* bytesDoneP, const PrvBlockAt& at) {
  FileDescriptor* stream = call.stream;
  auto [blkP, blockIndex, blockOffset, recordSize] = at;
  int32_t chunk = kBlockDataBytes - blockOffset;
  if (chunk < 0) PRV_REPORT(kMsgChunkUnderflow);
  if (chunk > kBlockDataBytes) PRV_REPORT(kMsgChunkOverflow);
  if (chunk > call.byteCount - *bytesDoneP) chunk = call.byteCount - *bytesDoneP;
  // A record shorter than the block's room (a damaged database) cannot
  // take the bytes: the host would refuse the write and they would be lost.
  if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + chunk) > recordSize) {
    PRV_REPORT(kMsgInvalidBlockRecSize);
    PrvUnlockAt(stream, blkP, blockIndex, 1);
    return fileErrDamaged;
  }

  DmWriteRecordBytes(blkP, static_cast<uint32_t>(kBlockHeaderBytes + blockOffset),
                     call.dataP + *bytesDoneP, static_cast<uint32_t>(chunk));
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

// The copy loop, while bytes are left: each block locked at the current
// offset, and its chunk. Returns the call's error; *bytesDoneP counts what
// was copied.
Status PrvWriteBlocks(const PrvWriteCall& call, int32_t* bytesDoneP) {
  Status err = 0;
  while (err == 0 && *bytesDoneP < call.byteCount) {
    PrvBlockAt at;
    Status lockErr = PrvLockAtOffset(call.stream, 1, &at);
    if (lockErr != 0) {
      PRV_REPORT(kMsgLockForWriteFailed);
      return lockErr;
    }
    err = PrvWriteChunk(call, bytesDoneP, at);
  }
  return err;
}

// The end of a write that reached the copy loop, with `bytesDone` of its
// bytes written and the loop's error `err`: its checks, the whole objects
// written, a short write, and the frame's exit. `whole` says that the loop
// was to move every byte asked for; a short write gives `growthErr` when it
// is not 0.
int32_t PrvEndWrite(const PrvWriteCall& call, bool whole, int32_t bytesDone, Status err,
                    Status growthErr) {
  if (bytesDone > call.byteCount) PRV_REPORT(kMsgTooMuchWritten);
  if (bytesDone < call.byteCount) PRV_REPORT(kMsgNotEnoughWritten);
  // Every byte asked for moved is every object: no division.
  int32_t result =
      bytesDone == call.byteCount && whole ? call.objectCount : bytesDone / call.objectSize;
  if (result < call.objectCount && err == 0) {
    err = growthErr != 0 ? growthErr : fileErrNoMemory;
    call.stream->stateFlags |= stateIOError;
  }
  return PrvFinishCall(call.stream, err, call.errP, result);
}

// The write from the growth of the file on, every byte of the call at the
// current offset to end at `newEnd`: the write cut to what fits when the
// growth failed with `extendErr`, the copy loop, the offset given back to
// `savedOffset` in append plus destructive-read mode, and the write's end.
int32_t PrvWriteAfterGrowth(const PrvWriteCall& call, int32_t newEnd, Status extendErr,
                            int32_t savedOffset) {
  FileDescriptor* stream = call.stream;
  PrvWriteCall fits = call;
  // A growth stopped by a damaged block gives its own code; one stopped for
  // want of storage (still compressed: the last record was not grown back)
  // is the short write's fileErrNoMemory.
  Status growthErr = 0;
  if (extendErr != 0) {
    if (stream->fileSize >= newEnd) PRV_REPORT(kMsgExtendFileLied);
    int32_t room = stream->fileSize - stream->curOffset;
    if (room < fits.byteCount) fits.byteCount = room;
    if (extendErr == fileErrDamaged && (stream->stateFlags & stateCompressed) == 0)
      growthErr = fileErrDamaged;
  }
  int32_t bytesDone = 0;
  Status err = PrvWriteBlocks(fits, &bytesDone);
  // The queue's reader keeps its offset across the writer's calls.
  if ((stream->stateFlags & (stateAppend | stateDestructiveRead)) ==
      (stateAppend | stateDestructiveRead))
    stream->curOffset = savedOffset;
  return PrvEndWrite(fits, fits.byteCount == call.byteCount, bytesDone, err, growthErr);
}

// ---- Where a common write leaves the common case ---------------------------------------

// The rest of a common write with `bytesDone` of its bytes written, whose
// fast lock left the common case: the lock finished as the general lock
// makes it, that block's chunk (none: the write ends there), then the
// general copy loop.
[[gnu::noinline, gnu::cold]] int32_t PrvWriteResumed(const PrvWriteCall& call, int32_t bytesDone,
                                                    const PrvLockExit& exit) {
  FileDescriptor* stream = call.stream;
  uint32_t recordSize;
  DataBlockHeader* blkP = PrvResumeFastLock(stream, 1, exit, &recordSize);
  Status err = fileErrDamaged;
  if (blkP == nullptr) {
    PRV_REPORT(kMsgLockForWriteFailed);
  } else {
    int32_t pos = stream->curOffset;
    PrvBlockAt at{blkP, pos >> kBlockShift, pos & (kBlockDataBytes - 1), recordSize};
    err = PrvWriteChunk(call, &bytesDone, at);
  }
  if (err == 0) err = PrvWriteBlocks(call, &bytesDone);
  return PrvEndWrite(call, true, bytesDone, err, 0);
}

// The rest of a common write of several blocks whose chunk, now written and
// counted in `bytesDone`, raised the data size of block `blockIndex` by
// `growth`: the general copy loop from there on.
[[gnu::noinline, gnu::cold]] int32_t PrvWriteGrown(const PrvWriteCall& call, int32_t bytesDone,
                                                  DataBlockHeader* blkP, int32_t blockIndex,
                                                  int32_t growth) {
  FileDescriptor* stream = call.stream;
  stream->fileSize += growth;
  if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
  PrvKeepWithinBlocks(stream);
  PrvUnlockAt(stream, blkP, blockIndex, 1);
  Status err = PrvWriteBlocks(call, &bytesDone);
  return PrvEndWrite(call, true, bytesDone, err, 0);
}

// The rest of a common write of one block that left the descriptor unsound
// (a header that claimed more or less than the file holds): the general
// write's checks from the copied chunk on.
[[gnu::noinline, gnu::cold]] int32_t PrvWriteUnsound(const PrvWriteCall& call,
                                                    DataBlockHeader* blkP, int32_t savedOffset) {
  FileDescriptor* stream = call.stream;
  if (stream->curOffset > stream->fileSize) PRV_REPORT(kMsgCurOffsetOverflow);
  PrvKeepWithinBlocks(stream);
  PrvUnlockDataBlock(stream, blkP, savedOffset >> kBlockShift, 1);
  return PrvEndWrite(call, true, call.byteCount, 0, 0);
}

// ---- The common write of several blocks --------------------------------------------

// Each block takes the straight-line lock, copy and unlock of the write of
// one, and at the first answer that is not of the common case the general
// write goes on from there.
[[gnu::noinline]] int32_t PrvWriteSpan(const PrvWriteCall& call) {
  FileDescriptor* stream = call.stream;
  const int32_t savedOffset = stream->curOffset;
  const int32_t newEnd = savedOffset + call.byteCount;
  if (newEnd > stream->fileSize) {
    // Grown, the file holds every byte of the write as full-size records
    // whose data sizes cover them; anything else is the general write's.
    Status extendErr = PrvExtendFile(stream, newEnd);
    // The growth moved no offset: it is still where the write began.
    if (extendErr != 0 || !PrvDescriptorSound(stream) || stream->fileSize < newEnd) [[unlikely]]
      return PrvWriteAfterGrowth(call, newEnd, extendErr, stream->curOffset);
  }
  int32_t bytesDone = 0;
  do {
    int32_t pos = stream->curOffset;
    PrvLockExit exit;
    DataBlockHeader* blkP = PrvLockFast(stream, pos >> kBlockShift, 1, &exit);
    if (blkP == nullptr) [[unlikely]]
      return PrvWriteResumed(call, bytesDone, exit);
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
      return PrvWriteGrown(call, bytesDone, blkP, pos >> kBlockShift, growth);
    PrvUnlockCachedFast(stream, blkP);
  } while (bytesDone < call.byteCount);
  stream->lastError = 0;
  if (call.errP != nullptr) *call.errP = 0;
  return call.objectCount;
}

// ---- The general write ------------------------------------------------------------

// The checks of a write before anything moves: 0 with the byte count (0 when
// there is nothing to write), or the refusal.
Status PrvCheckWrite(FileDescriptor* descriptor, const void* dataP, int32_t objectSize,
                     int32_t objectCount, int32_t* byteCountP) {
  Status err = PrvCheckObjectCounts(objectSize, objectCount);
  if (err != 0) return err;
  if (dataP == nullptr) PRV_REPORT(kMsgNullDataP);
  if ((descriptor->stateFlags & stateWritable) == 0)
    return PRV_REFUSE(descriptor, kMsgWriteWithoutAccess);
  if ((descriptor->stateFlags & (stateDestructiveRead | stateAppend)) == stateDestructiveRead)
    return PRV_REFUSE(descriptor, kMsgWriteInDestructiveRead);
  // A product past the 32-bit range is refused like a negative one, even
  // where it wraps to zero or a positive value.
  bool overflow = false;
  int32_t byteCount = PrvWrapMul(objectSize, objectCount, &overflow);
  if (overflow || byteCount < 0) {
    PRV_REPORT(kMsgBytesToWriteOverflow);
    return fileErrBadArgument;
  }
  *byteCountP = byteCount;
  if (byteCount != 0 && dataP == nullptr) return fileErrBadArgument;
  return 0;
}

// Where the bytes go: at the end of the file in append mode. 0 with the end
// they reach, or the refusal of an end past any file or past the largest
// stream, with the offset as it was.
Status PrvPlaceWrite(FileDescriptor* descriptor, int32_t byteCount, int32_t* newEndP) {
  const int32_t savedOffset = descriptor->curOffset;
  if ((descriptor->stateFlags & stateAppend) != 0) descriptor->curOffset = descriptor->fileSize;
  bool overflow = false;
  int32_t newEnd = PrvWrapAdd(descriptor->curOffset, byteCount, &overflow);
  if (overflow) {
    // The end lies past any possible file: refuse it, nothing written.
    PRV_REPORT(kMsgNewFileSizeUnderflow);
    descriptor->curOffset = savedOffset;
    return fileErrBadArgument;
  }
  if (newEnd < 0) PRV_REPORT(kMsgNewFileSizeUnderflow);
  // An end past the largest stream is refused before anything is written.
  if (newEnd > descriptor->fileSize && PrvCheckStreamEnd(newEnd) != 0) {
    descriptor->curOffset = savedOffset;
    descriptor->stateFlags |= stateIOError;
    return fileErrNoMemory;
  }
  *newEndP = newEnd;
  return 0;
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
    return PrvWriteResumed(call, 0, exit);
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
  int32_t byteCount = 0;
  if (err == 0) err = PrvCheckWrite(descriptor, dataP, objectSize, objectCount, &byteCount);
  if (err != 0 || byteCount == 0) return PrvFinishCall(descriptor, err, errP, 0);

  const int32_t savedOffset = descriptor->curOffset;
  int32_t newEnd = 0;
  err = PrvPlaceWrite(descriptor, byteCount, &newEnd);
  if (err != 0) return PrvFinishCall(descriptor, err, errP, 0);
  Status extendErr = 0;
  if (newEnd > descriptor->fileSize && !PrvFitsInBlock(descriptor, byteCount))
    extendErr = PrvExtendFile(descriptor, newEnd);
  return PrvWriteAfterGrowth(PrvWriteCall{descriptor, static_cast<const uint8_t*>(dataP),
                                          objectSize, objectCount, byteCount, errP},
                             newEnd, extendErr, savedOffset);
}
