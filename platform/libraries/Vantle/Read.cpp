// StreamReadInto: copies whole objects out of a stream into memory or into a
// pinned storage chunk; in destructive-read mode it consumes what it reads.
#include "FastPath.h"

namespace {

// One chunk of the copy loop, from the block locked at the current offset
// and its data size as read from its header. Returns the call's error;
// lowers *bytesLeftP by what it read.
Status PrvReadChunk(FileDescriptor* stream, uint8_t* baseP, int32_t offset, Bool8 toStorage,
                    int32_t bytesToRead, int32_t* bytesLeftP, const PrvBlockAt& at,
                    int32_t dataSize) {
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

  uint32_t done = static_cast<uint32_t>(bytesToRead - *bytesLeftP);
  const uint8_t* srcP = PrvBlockBytes(blkP) + kBlockHeaderBytes + blockOffset;
  if (toStorage)
    DmWriteRecordBytes(baseP, static_cast<uint32_t>(offset) + done, srcP,
                       static_cast<uint32_t>(chunk));
  else
    MemCopy(baseP + offset + done, srcP, static_cast<uint32_t>(chunk));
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

// The chunk of a block locked at the current offset, or the call's end when
// the lock gave none.
Status PrvReadLocked(FileDescriptor* stream, uint8_t* baseP, int32_t offset, Bool8 toStorage,
                     int32_t bytesToRead, int32_t* bytesLeftP, Status lockErr,
                     const PrvBlockAt& at) {
  if (lockErr != 0) {
    PRV_REPORT(kMsgLockForReadFailed);
    return lockErr;
  }
  return PrvReadChunk(stream, baseP, offset, toStorage, bytesToRead, bytesLeftP, at,
                      static_cast<int32_t>(PrvBlockDataSize(at.blkP)));
}

// The copy loop, while bytes are left in *bytesLeftP. Returns the call's
// error.
Status PrvReadBlocks(FileDescriptor* stream, uint8_t* baseP, int32_t offset, Bool8 toStorage,
                     int32_t bytesToRead, int32_t* bytesLeftP) {
  Status err = 0;
  while (err == 0 && *bytesLeftP > 0) {
    PrvBlockAt at;
    Status lockErr = PrvLockAtOffset(stream, 0, &at);
    err = PrvReadLocked(stream, baseP, offset, toStorage, bytesToRead, bytesLeftP, lockErr, at);
  }
  return err;
}

// The end of a read that reached the copy loop: its checks, the whole
// objects read, end of file, and the frame's exit. `whole` says that
// `bytesToRead` is every byte asked for.
int32_t PrvEndRead(FileDescriptor* stream, int32_t objectSize, int32_t objectCount,
                   int32_t bytesToRead, bool whole, int32_t bytesLeft, Status err, Status* errP) {
  if (bytesLeft < 0) PRV_REPORT(kMsgBytesLeftUnderflow);
  if (bytesLeft > 0) PRV_REPORT(kMsgNotAllRead);
  // Every byte asked for moved is every object: no division.
  int32_t result =
      bytesLeft == 0 && whole ? objectCount : (bytesToRead - bytesLeft) / objectSize;
  if (err == 0 && result < objectCount) {
    err = fileErrEndOfFile;
    stream->stateFlags |= stateEOF;
  }
  PrvSetLastError(stream, &err);
  if (errP != nullptr) *errP = err;
  return result;
}

// The arguments of a common read, kept in memory while it runs: only its
// uncommon ends need most of them.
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

// The rest of a common read whose lock, or whose block, was not of the
// common case, with `bytesLeft` of its bytes still to read: the general read
// from the lock's result on, and from the data size read from the header when
// `sized`.
[[gnu::noinline, gnu::cold]] int32_t PrvReadFromLock(const PrvReadCall& call, int32_t bytesLeft,
                                                    DataBlockHeader* blkP, uint32_t recordSize,
                                                    bool sized, int32_t dataSize) {
  FileDescriptor* stream = call.stream;
  int32_t pos = stream->curOffset;
  PrvBlockAt at{blkP, pos >> kBlockShift, pos & (kBlockDataBytes - 1), recordSize};
  Status err;
  if (sized)
    err = PrvReadChunk(stream, call.baseP, call.offset, call.toStorage, call.byteCount,
                       &bytesLeft, at, dataSize);
  else
    err = PrvReadLocked(stream, call.baseP, call.offset, call.toStorage, call.byteCount,
                        &bytesLeft, blkP != nullptr ? 0 : fileErrDamaged, at);
  if (err == 0)
    err = PrvReadBlocks(stream, call.baseP, call.offset, call.toStorage, call.byteCount,
                        &bytesLeft);
  return PrvEndRead(stream, call.objectSize, call.objectCount, call.byteCount, true, bytesLeft,
                    err, call.errP);
}

// The rest of a common read whose lock left the common case.
[[gnu::noinline, gnu::cold]] int32_t PrvReadResumed(const PrvReadCall& call, int32_t bytesLeft,
                                                   const PrvLockExit& exit) {
  uint32_t recordSize;
  DataBlockHeader* blkP = PrvResumeFastLock(call.stream, 0, exit, &recordSize);
  return PrvReadFromLock(call, bytesLeft, blkP, recordSize, false, 0);
}

// The same, for the read of one block, with every byte of the call left: the
// read of one block passes no more than it did before there were others.
[[gnu::noinline, gnu::cold]] int32_t PrvReadOneFromLock(const PrvReadCall& call,
                                                       DataBlockHeader* blkP, int32_t dataSize) {
  return PrvReadFromLock(call, call.byteCount, blkP, kBlockRecordBytes, true, dataSize);
}
[[gnu::noinline, gnu::cold]] int32_t PrvReadOneResumed(const PrvReadCall& call,
                                                      const PrvLockExit& exit) {
  return PrvReadResumed(call, call.byteCount, exit);
}

// The common read of several blocks: each block takes the straight-line
// lock, copy and unlock of the read of one, and at the first answer that is
// not of the common case the general read goes on from there.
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
      return PrvReadFromLock(call, bytesLeft, blkP, kBlockRecordBytes, true,
                             static_cast<int32_t>(dataSize));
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
    return PrvReadOneResumed(call, exit);
  // With a full record, a data size that holds the bytes is all the chunk
  // needs.
  uint32_t dataSize = PrvBlockDataSize(blkP);
  int32_t blockOffset = stream->curOffset & (kBlockDataBytes - 1);
  if (dataSize > static_cast<uint32_t>(kBlockDataBytes) ||
      static_cast<int32_t>(dataSize) - blockOffset < call.byteCount) [[unlikely]]
    return PrvReadOneFromLock(call, blkP, static_cast<int32_t>(dataSize));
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
  do {
    if (err != 0) break;
    err = PrvCheckObjectCounts(objectSize, objectCount);
    if (err != 0) break;
    if (baseP == nullptr) PRV_REPORT(kMsgNullBaseP);

    bool overflow = false;
    int32_t requested = PrvWrapMul(objectCount, objectSize, &overflow);
    // A product past the 32-bit range is treated as the negative one, even
    // where it wraps to zero or a positive value.
    if (overflow && requested >= 0) requested = -1;
    if (requested == 0) break;
    if (baseP == nullptr || offset < 0) {
      err = fileErrBadArgument;
      break;
    }

    int32_t available = descriptor->fileSize - descriptor->curOffset;
    int32_t bytesToRead = requested > available ? available : requested;
    if (bytesToRead < 0) PRV_REPORT(kMsgBytesToReadOverflow);

    int32_t bytesLeft = bytesToRead;
    err = PrvReadBlocks(descriptor, static_cast<uint8_t*>(baseP), offset, toStorage, bytesToRead,
                        &bytesLeft);
    return PrvEndRead(descriptor, objectSize, objectCount, bytesToRead, bytesToRead == requested,
                      bytesLeft, err, errP);
  } while (false);

  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  if (errP != nullptr) *errP = err;
  return 0;
}
