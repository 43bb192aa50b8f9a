// StreamReadInto: copies whole objects out of a stream into memory or into a
// pinned storage chunk; in destructive-read mode it consumes what it reads.
//
// A read goes one of three ways (FastPath.h tells the common calls):
// - the common read of one block, in the entry itself: the fast lock of the
//   block, one copy, the fast unlock;
// - the common read of several blocks, PrvReadSpan: the same for each block;
// - the general read, PrvReadInto, for every other call: the call's checks,
//   then the copy loop, PrvReadBlocks, one chunk a block.
// At the first answer that is not of the common case, a common read hands
// over to PrvReadResumed or PrvReadFromLock, which finish that block's lock
// or chunk and go on with the general copy loop.
#include "FastPath.h"

namespace {

// The arguments of a read, kept in memory while a common read runs: only its
// uncommon ends need most of them. `byteCount` is what the copy loop moves.
struct PrvReadCall {
  FileDescriptor* stream;
  uint8_t* baseP;
  int32_t offset;
  Bool8 toStorage;
  int32_t objectSize;
  int32_t objectCount;
  int32_t byteCount;
  Status* errP;
};

// ---- The copy loop ------------------------------------------------------------------

// One chunk of the copy loop, from the block locked at the current offset
// and its data size as read from its header. Returns the call's error;
// lowers *bytesLeftP by what it read.
Status PrvReadChunk(const PrvReadCall& call, int32_t* bytesLeftP, const PrvBlockAt& at,
                    int32_t dataSize) {
  FileDescriptor* stream = call.stream;
  auto [blkP, blockIndex, blockOffset, recordSize] = at;
  const bool destructive = (stream->stateFlags & stateDestructiveRead) != 0;
  if (destructive && blockIndex != 0) PRV_REPORT(kMsgBadDestructiveReadIndex);
  int32_t chunk = dataSize - blockOffset;
  if (chunk < 0) PRV_REPORT(kMsgChunkUnderflow);
  if (chunk > kBlockDataBytes) PRV_REPORT(kMsgChunkOverflow);
  if (chunk <= 0 || chunk > kBlockDataBytes) {
    // Only a block short of its data before the end of the file gets here;
    // nothing of it can be copied and the loop would make no progress.
    PrvUnlockAt(stream, blkP, blockIndex, 0);
    return fileErrDamaged;
  }
  if (chunk > *bytesLeftP) chunk = *bytesLeftP;
  // A record shorter than the data its header claims (a damaged database)
  // would be read past its end.
  if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + chunk) > recordSize) {
    PRV_REPORT(kMsgInvalidBlockRecSize);
    PrvUnlockAt(stream, blkP, blockIndex, 0);
    return fileErrDamaged;
  }

  uint32_t done = static_cast<uint32_t>(call.byteCount - *bytesLeftP);
  const uint8_t* srcP = PrvBlockBytes(blkP) + kBlockHeaderBytes + blockOffset;
  if (call.toStorage)
    DmWriteRecordBytes(call.baseP, static_cast<uint32_t>(call.offset) + done, srcP,
                       static_cast<uint32_t>(chunk));
  else
    MemCopy(call.baseP + call.offset + done, srcP, static_cast<uint32_t>(chunk));
  stream->curOffset += chunk;
  *bytesLeftP -= chunk;
  PrvUnlockAt(stream, blkP, blockIndex, 0);

  if (destructive && blockOffset + chunk == dataSize) {
    PrvFlushBlockCache(stream);
    if (DmRemoveRecord(stream->dbRef, static_cast<uint16_t>(blockIndex)) != 0) {
      PRV_REPORT(kMsgRemoveRecordFailed);
      return fileErrDamaged;
    }
    stream->blockCount -= 1;
    stream->fileSize -= dataSize;
    stream->curOffset = 0;
    if (stream->blockCount < 0) PRV_REPORT(kMsgBlockCountUnderflow);
    if (stream->fileSize < 0) PRV_REPORT(kMsgFileSizeUnderflow);
    // A block that held less than the descriptor counted leaves more counted
    // than the blocks left can hold.
    PrvKeepWithinBlocks(stream);
  }
  return 0;
}

// The copy loop, while bytes are left in *bytesLeftP: each block locked at
// the current offset, and its chunk. Returns the call's error.
Status PrvReadBlocks(const PrvReadCall& call, int32_t* bytesLeftP) {
  Status err = 0;
  while (err == 0 && *bytesLeftP > 0) {
    PrvBlockAt at;
    Status lockErr = PrvLockAtOffset(call.stream, 0, &at);
    if (lockErr != 0) {
      PRV_REPORT(kMsgLockForReadFailed);
      return lockErr;
    }
    err = PrvReadChunk(call, bytesLeftP, at, static_cast<int32_t>(PrvBlockDataSize(at.blkP)));
  }
  return err;
}

// The end of a read that reached the copy loop, with `bytesLeft` of its
// bytes not read and the loop's error `err`: its checks, the whole objects
// read, end of file, and the frame's exit. `whole` says that the loop was to
// move every byte asked for.
int32_t PrvEndRead(const PrvReadCall& call, bool whole, int32_t bytesLeft, Status err) {
  if (bytesLeft < 0) PRV_REPORT(kMsgBytesLeftUnderflow);
  if (bytesLeft > 0) PRV_REPORT(kMsgNotAllRead);
  // Every byte asked for moved is every object: no division.
  int32_t result = bytesLeft == 0 && whole ? call.objectCount
                                           : (call.byteCount - bytesLeft) / call.objectSize;
  if (err == 0 && result < call.objectCount) {
    err = fileErrEndOfFile;
    call.stream->stateFlags |= stateEOF;
  }
  return PrvFinishCall(call.stream, err, call.errP, result);
}

// ---- Where a common read leaves the common case ----------------------------------------

// The rest of a common read at the block the lock gave (none: the read ends
// there), with `dataSize` read from its header and `bytesLeft` of the call's
// bytes still to read: that block's chunk, then the general copy loop.
[[gnu::noinline, gnu::cold]] int32_t PrvReadFromLock(const PrvReadCall& call,
                                                    DataBlockHeader* blkP, int32_t dataSize,
                                                    int32_t bytesLeft, uint32_t recordSize) {
  Status err = fileErrDamaged;
  if (blkP == nullptr) {
    PRV_REPORT(kMsgLockForReadFailed);
  } else {
    int32_t pos = call.stream->curOffset;
    PrvBlockAt at{blkP, pos >> kBlockShift, pos & (kBlockDataBytes - 1), recordSize};
    err = PrvReadChunk(call, &bytesLeft, at, dataSize);
  }
  if (err == 0) err = PrvReadBlocks(call, &bytesLeft);
  return PrvEndRead(call, true, bytesLeft, err);
}

// The rest of a common read whose fast lock left the common case: the lock
// finished as the general lock makes it, then as above.
[[gnu::noinline, gnu::cold]] int32_t PrvReadResumed(const PrvReadCall& call, int32_t bytesLeft,
                                                   const PrvLockExit& exit) {
  uint32_t recordSize;
  DataBlockHeader* blkP = PrvResumeFastLock(call.stream, 0, exit, &recordSize);
  int32_t dataSize = blkP != nullptr ? static_cast<int32_t>(PrvBlockDataSize(blkP)) : 0;
  return PrvReadFromLock(call, blkP, dataSize, bytesLeft, recordSize);
}

// ---- The common read of several blocks ---------------------------------------------

// Each block takes the straight-line lock, copy and unlock of the read of
// one, and at the first answer that is not of the common case the general
// read goes on from there.
[[gnu::noinline]] int32_t PrvReadSpan(const PrvReadCall& call) {
  FileDescriptor* stream = call.stream;
  int32_t bytesLeft = call.byteCount;
  do {
    int32_t pos = stream->curOffset;
    PrvLockExit exit;
    DataBlockHeader* blkP = PrvLockFast(stream, pos >> kBlockShift, 0, &exit);
    if (blkP == nullptr) [[unlikely]]
      return PrvReadResumed(call, bytesLeft, exit);
    uint32_t dataSize = PrvBlockDataSize(blkP);
    int32_t blockOffset = pos & (kBlockDataBytes - 1);
    int32_t chunk = kBlockDataBytes - blockOffset;
    if (chunk > bytesLeft) chunk = bytesLeft;
    // The block's data must hold the whole chunk: a full record holds it then.
    if (dataSize > static_cast<uint32_t>(kBlockDataBytes) ||
        static_cast<int32_t>(dataSize) - blockOffset < chunk) [[unlikely]]
      return PrvReadFromLock(call, blkP, static_cast<int32_t>(dataSize), bytesLeft,
                             kBlockRecordBytes);
    const uint8_t* srcP = PrvBlockBytes(blkP) + kBlockHeaderBytes + blockOffset;
    int32_t done = call.byteCount - bytesLeft;
    if (call.toStorage) [[unlikely]]
      DmWriteRecordBytes(call.baseP, static_cast<uint32_t>(call.offset + done), srcP,
                         static_cast<uint32_t>(chunk));
    else
      MemCopy(call.baseP + call.offset + done, srcP, static_cast<uint32_t>(chunk));
    // Still sound: the bytes lie inside the file.
    stream->curOffset = pos + chunk;
    bytesLeft -= chunk;
    PrvUnlockCachedFast(stream, blkP);
  } while (bytesLeft > 0);
  stream->lastError = 0;
  if (call.errP != nullptr) *call.errP = 0;
  return call.objectCount;
}

// ---- The general read -------------------------------------------------------------

// The checks of a read before its copy loop: 0 with the byte count asked
// for (0 when there is nothing to read), or the refusal.
Status PrvCheckRead(const void* baseP, int32_t offset, int32_t objectSize, int32_t objectCount,
                    int32_t* requestedP) {
  Status err = PrvCheckObjectCounts(objectSize, objectCount);
  if (err != 0) return err;
  if (baseP == nullptr) PRV_REPORT(kMsgNullBaseP);
  bool overflow = false;
  int32_t requested = PrvWrapMul(objectCount, objectSize, &overflow);
  // A product past the 32-bit range is treated as the negative one, even
  // where it wraps to zero or a positive value.
  if (overflow && requested >= 0) requested = -1;
  *requestedP = requested;
  if (requested != 0 && (baseP == nullptr || offset < 0)) return fileErrBadArgument;
  return 0;
}

// A read that is not of one block: the common read of several blocks, or
// the general read. Kept out of the entry, so that the read of one block
// stays short.
[[gnu::noinline]] int32_t PrvReadUncommon(StreamHandle stream, void* baseP, int32_t offset,
                                          Bool8 toStorage, int32_t objectSize,
                                          int32_t objectCount, Status* errP) {
  int32_t byteCount;
  if (PrvReadSpanIsCommon(stream, baseP, offset, objectSize, objectCount, &byteCount))
    return PrvReadSpan(PrvReadCall{stream, static_cast<uint8_t*>(baseP), offset, toStorage,
                                   objectSize, objectCount, byteCount, errP});
  return PrvReadInto(stream, baseP, offset, toStorage, objectSize, objectCount, errP);
}

}  // namespace

// The common read locks its one block (from the cache, or fetched in place
// of the block cached) and takes its bytes from it in one chunk, making the
// general read's host calls with only the checks that can fail in between;
// at the first that does, the general read goes on.
int32_t StreamReadInto(StreamHandle stream, void* baseP, int32_t offset, Bool8 toStorage,
                       int32_t objectSize, int32_t objectCount, Status* errP) {
  int32_t byteCount;
  if (!PrvReadIsCommon(stream, baseP, offset, objectSize, objectCount, &byteCount)) [[unlikely]]
    return PrvReadUncommon(stream, baseP, offset, toStorage, objectSize, objectCount, errP);
  PrvReadCall call{stream,      static_cast<uint8_t*>(baseP), offset,    toStorage,
                         objectSize, objectCount,                  byteCount, errP};
  PrvKeepInMemory(&call);
  PrvLockExit exit;
  DataBlockHeader* blkP = PrvLockFast(stream, stream->curOffset >> kBlockShift, 0, &exit);
  if (blkP == nullptr) [[unlikely]]
    return PrvReadResumed(call, call.byteCount, exit);
  // With a full record, a data size that holds the bytes is all the chunk
  // needs.
  uint32_t dataSize = PrvBlockDataSize(blkP);
  int32_t blockOffset = stream->curOffset & (kBlockDataBytes - 1);
  if (dataSize > static_cast<uint32_t>(kBlockDataBytes) ||
      static_cast<int32_t>(dataSize) - blockOffset < call.byteCount) [[unlikely]]
    return PrvReadFromLock(call, blkP, static_cast<int32_t>(dataSize), call.byteCount,
                           kBlockRecordBytes);
  const uint8_t* srcP = PrvBlockBytes(blkP) + kBlockHeaderBytes + blockOffset;
  if (call.toStorage) [[unlikely]]
    DmWriteRecordBytes(call.baseP, static_cast<uint32_t>(call.offset), srcP,
                       static_cast<uint32_t>(call.byteCount));
  else
    MemCopy(call.baseP + call.offset, srcP, static_cast<uint32_t>(call.byteCount));
  // Still sound: the bytes lay inside the file.
  stream->curOffset += call.byteCount;
  PrvUnlockCachedFast(stream, blkP);
  stream->lastError = 0;
  if (call.errP != nullptr) *call.errP = 0;
  return call.objectCount;
}

int32_t PrvReadInto(StreamHandle stream, void* baseP, int32_t offset, Bool8 toStorage,
                    int32_t objectSize, int32_t objectCount, Status* errP) {
  if (offset < 0) PRV_REPORT(kMsgNegativeOffset);
  Status err = 0;
  FileDescriptor* descriptor = PrvValidateStream(stream, &err);
  int32_t requested = 0;
  if (err == 0) err = PrvCheckRead(baseP, offset, objectSize, objectCount, &requested);
  if (err != 0 || requested == 0) return PrvFinishCall(descriptor, err, errP, 0);

  int32_t available = descriptor->fileSize - descriptor->curOffset;
  int32_t bytesToRead = requested > available ? available : requested;
  if (bytesToRead < 0) PRV_REPORT(kMsgBytesToReadOverflow);
  const PrvReadCall call{descriptor, static_cast<uint8_t*>(baseP), offset,      toStorage,
                         objectSize, objectCount,                  bytesToRead, errP};
  int32_t bytesLeft = bytesToRead;
  err = PrvReadBlocks(call, &bytesLeft);
  return PrvEndRead(call, bytesToRead == requested, bytesLeft, err);
}
