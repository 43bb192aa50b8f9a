// StreamReadInto: copies whole objects out of a stream into memory or into a
// pinned storage chunk; in destructive-read mode it consumes what it reads.
#include "VantleInternal.h"

namespace {

// The copy loop. Returns the call's error; leaves in *bytesLeftP what it did
// not read.
Status PrvReadBlocks(FileDescriptor* stream, uint8_t* baseP, int32_t offset, Bool8 toStorage,
                     int32_t bytesToRead, int32_t* bytesLeftP) {
  Status err = 0;
  int32_t bytesLeft = bytesToRead;
  const bool destructive = (stream->stateFlags & stateDestructiveRead) != 0;
  while (err == 0 && bytesLeft > 0) {
    PrvBlockAt at;
    err = PrvLockAtOffset(stream, 0, &at);
    if (err != 0) {
      PRV_REPORT(kMsgLockForReadFailed);
      break;
    }
    auto [blkP, blockIndex, blockOffset, recordSize] = at;
    if (destructive && blockIndex != 0) PRV_REPORT(kMsgBadDestructiveReadIndex);

    int32_t dataSize = static_cast<int32_t>(PrvBlockDataSize(blkP));
    int32_t chunk = dataSize - blockOffset;
    if (chunk < 0) PRV_REPORT(kMsgChunkUnderflow);
    if (chunk > kBlockDataBytes) PRV_REPORT(kMsgChunkOverflow);
    if (chunk <= 0 || chunk > kBlockDataBytes) {
      // Only a block short of its data before the end of the file gets here;
      // nothing of it can be copied and the loop would make no progress.
      PrvUnlockDataBlock(stream, blkP, blockIndex, 0);
      err = fileErrDamaged;
      break;
    }
    if (chunk > bytesLeft) chunk = bytesLeft;
    // A record shorter than the data its header claims (a damaged database)
    // would be read past its end.
    if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + chunk) > recordSize) {
      PRV_REPORT(kMsgInvalidBlockRecSize);
      PrvUnlockDataBlock(stream, blkP, blockIndex, 0);
      err = fileErrDamaged;
      break;
    }

    uint32_t done = static_cast<uint32_t>(bytesToRead - bytesLeft);
    const uint8_t* srcP = PrvBlockBytes(blkP) + kBlockHeaderBytes + blockOffset;
    if (toStorage)
      DmWriteRecordBytes(baseP, static_cast<uint32_t>(offset) + done, srcP,
                         static_cast<uint32_t>(chunk));
    else
      MemCopy(baseP + offset + done, srcP, static_cast<uint32_t>(chunk));
    stream->curOffset += chunk;
    bytesLeft -= chunk;
    PrvUnlockDataBlock(stream, blkP, blockIndex, 0);

    if (destructive && blockOffset + chunk == dataSize) {
      PrvFlushBlockCache(stream);
      if (DmRemoveRecord(stream->dbRef, static_cast<uint16_t>(blockIndex)) != 0) {
        PRV_REPORT(kMsgRemoveRecordFailed);
        err = fileErrDamaged;
        break;
      }
      stream->blockCount -= 1;
      stream->fileSize -= dataSize;
      stream->curOffset = 0;
      if (stream->blockCount < 0) PRV_REPORT(kMsgBlockCountUnderflow);
      if (stream->fileSize < 0) PRV_REPORT(kMsgFileSizeUnderflow);
    }
  }
  *bytesLeftP = bytesLeft;
  return err;
}

}  // namespace

// The common read: a sound descriptor outside destructive-read mode, a
// destination, and every byte asked for inside the file and inside the
// cached block. In that case the checks of the entry, of the lock and of the
// unlock pass without a report, so only the host calls are left. *byteCountP
// receives the bytes to read.
bool PrvReadIsCached(const FileDescriptor* stream, const void* baseP, int32_t offset,
                     int32_t objectSize, int32_t objectCount, int32_t* byteCountP) {
  int32_t byteCount;
  if (stream == nullptr || baseP == nullptr || offset < 0 || objectSize <= 0 || objectCount <= 0 ||
      __builtin_mul_overflow(objectSize, objectCount, &byteCount))
    return false;
  *byteCountP = byteCount;
  return PrvDescriptorSound(stream) && (stream->stateFlags & stateDestructiveRead) == 0 &&
         byteCount <= stream->fileSize - stream->curOffset &&
         PrvCachedBlockHolds(stream, byteCount, false);
}

namespace {

// The remainder of a read that the cached block could not serve whole.
[[gnu::noinline, gnu::cold]] Status PrvReadRest(FileDescriptor* stream, uint8_t* baseP,
                                               int32_t offset, Bool8 toStorage,
                                               int32_t bytesToRead, int32_t* bytesLeftP) {
  return PrvReadBlocks(stream, baseP, offset, toStorage, bytesToRead, bytesLeftP);
}

// The read of that case: the host calls and reports of the general read, in
// the same order. A block whose data end before the bytes asked for (a
// damaged one) hands the rest to the copy loop. Built as one routine, the
// lock and unlock of the cached block folded in.
[[gnu::flatten]] int32_t PrvReadCached(FileDescriptor* stream, uint8_t* baseP, int32_t offset,
                                       Bool8 toStorage, int32_t objectSize, int32_t objectCount,
                                       int32_t bytesToRead, Status* errP) {
  Status err = 0;
  int32_t bytesLeft = bytesToRead;
  int32_t blockOffset = PrvOffsetInSoundPos(stream->curOffset);
  uint32_t recordSize = 0;
  DataBlockHeader* blkP = PrvLockCachedBlock(stream, 0, &recordSize);
  if (blkP == nullptr) [[unlikely]] {
    PRV_REPORT(kMsgLockForReadFailed);
    err = fileErrDamaged;
  } else {
    int32_t dataSize = static_cast<int32_t>(PrvBlockDataSize(blkP));
    int32_t chunk = dataSize - blockOffset;
    if (chunk < 0) PRV_REPORT(kMsgChunkUnderflow);
    if (chunk > kBlockDataBytes) PRV_REPORT(kMsgChunkOverflow);
    if (chunk <= 0 || chunk > kBlockDataBytes) [[unlikely]] {
      PrvUnlockCachedBlock(stream, blkP, false);
      err = fileErrDamaged;
    } else {
      if (chunk > bytesLeft) chunk = bytesLeft;
      if (static_cast<uint32_t>(kBlockHeaderBytes + blockOffset + chunk) > recordSize)
          [[unlikely]] {
        PRV_REPORT(kMsgInvalidBlockRecSize);
        PrvUnlockCachedBlock(stream, blkP, false);
        err = fileErrDamaged;
      } else {
        const uint8_t* srcP = PrvBlockBytes(blkP) + kBlockHeaderBytes + blockOffset;
        if (toStorage)
          DmWriteRecordBytes(baseP, static_cast<uint32_t>(offset), srcP,
                             static_cast<uint32_t>(chunk));
        else
          MemCopy(baseP + offset, srcP, static_cast<uint32_t>(chunk));
        // Still sound: the bytes lay inside the file.
        stream->curOffset += chunk;
        bytesLeft -= chunk;
        PrvUnlockCachedBlock(stream, blkP, false);
        if (bytesLeft > 0) [[unlikely]]
          err = PrvReadRest(stream, baseP, offset + chunk, toStorage, bytesLeft, &bytesLeft);
      }
    }
  }
  if (bytesLeft < 0) PRV_REPORT(kMsgBytesLeftUnderflow);
  if (bytesLeft > 0) PRV_REPORT(kMsgNotAllRead);
  // Every byte moved is every object asked for: no division.
  int32_t result = bytesLeft == 0 ? objectCount : (bytesToRead - bytesLeft) / objectSize;
  if (err == 0 && result < objectCount) {
    err = fileErrEndOfFile;
    stream->stateFlags |= stateEOF;
  }
  PrvRecordError(stream, err);
  if (errP != nullptr) *errP = err;
  return result;
}

}  // namespace

int32_t StreamReadInto(StreamHandle stream, void* baseP, int32_t offset, Bool8 toStorage,
                       int32_t objectSize, int32_t objectCount, Status* errP) {
  int32_t byteCount;
  if (PrvReadIsCached(stream, baseP, offset, objectSize, objectCount, &byteCount)) [[likely]]
    return PrvReadCached(stream, static_cast<uint8_t*>(baseP), offset, toStorage, objectSize,
                         objectCount, byteCount, errP);
  return PrvReadInto(stream, baseP, offset, toStorage, objectSize, objectCount, errP);
}

int32_t PrvReadInto(StreamHandle stream, void* baseP, int32_t offset, Bool8 toStorage,
                    int32_t objectSize, int32_t objectCount, Status* errP) {
  if (offset < 0) PRV_REPORT(kMsgNegativeOffset);
  Status err = 0;
  int32_t result = 0;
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

    int32_t bytesLeft = 0;
    err = PrvReadBlocks(descriptor, static_cast<uint8_t*>(baseP), offset, toStorage, bytesToRead,
                        &bytesLeft);
    if (bytesLeft < 0) PRV_REPORT(kMsgBytesLeftUnderflow);
    if (bytesLeft > 0) PRV_REPORT(kMsgNotAllRead);

    result = (bytesToRead - bytesLeft) / objectSize;
    if (err == 0 && result < objectCount) {
      err = fileErrEndOfFile;
      descriptor->stateFlags |= stateEOF;
    }
  } while (false);

  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  if (errP != nullptr) *errP = err;
  return result;
}
