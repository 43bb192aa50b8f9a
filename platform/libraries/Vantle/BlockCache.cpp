// Data blocks and the one-block cache: every access to a stream's bytes locks
// its block here. The record fetched last stays cached across calls, so a run
// of accesses to one block costs one DmPeekRecord check each.
#include "FastPath.h"

void PrvFlushBlockCache(FileDescriptor* stream) {
  if (stream->cachedBlockH == nullptr) return;
  uint16_t index = static_cast<uint16_t>(stream->cachedBlockIndex);
  if (DmPeekRecord(stream->dbRef, index) != stream->cachedBlockH)
    PRV_REPORT(kMsgCachedBlockMismatch);
  if (stream->cachedBlockForWrite) DmReturnRecord(stream->dbRef, index, 1);
  stream->cachedBlockH = nullptr;
}

void PrvCacheBlock(FileDescriptor* stream, MemHandle handle, int32_t blockIndex, Bool8 forWrite) {
  if (stream->cachedBlockH != nullptr) PRV_REPORT(kMsgCacheNotFlushed);
  if (DmPeekRecord(stream->dbRef, static_cast<uint16_t>(blockIndex)) != handle)
    PRV_REPORT(kMsgBlockHandleMismatch);
  stream->cachedBlockH = handle;
  stream->cachedBlockIndex = blockIndex;
  stream->cachedBlockForWrite = forWrite;
}

Status PrvUncompressFile(FileDescriptor* stream) {
  PrvValidateDescriptor(stream);
  if ((stream->stateFlags & stateWritable) == 0) PRV_REPORT(kMsgCantUncompress);
  if ((stream->stateFlags & stateCompressed) == 0) return 0;
  Status result = 0;
  uint16_t count = DmRecordCount(stream->dbRef);
  if (count != 0 &&
      DmSizeRecord(stream->dbRef, static_cast<uint16_t>(count - 1), kBlockRecordBytes) == nullptr)
    result = fileErrNoMemory;
  if (result == 0) stream->stateFlags &= static_cast<uint16_t>(~stateCompressed);
  return result;
}

// The block check from the record size on, for a block that is not null;
// its stages are what the fast lock and unlock hand over to at the first step
// that is not of the common case.
Bool8 PrvCheckBlockDataSize(uint32_t dataSize) {
  if (dataSize > static_cast<uint32_t>(kBlockDataBytes)) {
    PRV_REPORT(kMsgInvalidBlockDataSize);
    return 0;
  }
  return 1;
}

Bool8 PrvCheckBlockFromSignature(const FileDescriptor* stream, const DataBlockHeader* blkP,
                                 uint32_t recordSize, uint32_t signature) {
  if (signature != kBlockSignature) {
    PRV_REPORT(kMsgBadBlockSignature);
    return 0;
  }
  if (recordSize > static_cast<uint32_t>(kBlockRecordBytes)) PRV_REPORT(kMsgBlockRecTooBig);
  if ((stream->stateFlags & stateCompressed) == 0 &&
      recordSize != static_cast<uint32_t>(kBlockRecordBytes))
    PRV_REPORT(kMsgInvalidBlockRecSize);
  return PrvCheckBlockDataSize(PrvBlockDataSize(blkP));
}

Bool8 PrvCheckBlockFromSize(const FileDescriptor* stream, const DataBlockHeader* blkP,
                            uint32_t recordSize) {
  // A record too short to hold a header (a damaged database) cannot be read
  // as a block at all.
  if (recordSize < static_cast<uint32_t>(kBlockHeaderBytes)) {
    PRV_REPORT(kMsgInvalidBlockRecSize);
    return 0;
  }
  return PrvCheckBlockFromSignature(stream, blkP, recordSize, FromStoredOrder32(blkP->signature));
}

namespace {

// The block check, also handing out the record size it reads, so that callers
// that must stay inside the record need not ask the host again.
Bool8 PrvCheckDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP,
                        uint32_t* recordSizeP) {
  *recordSizeP = 0;
  if (blkP == nullptr) {
    // Nothing to read through: refuse the block.
    PRV_REPORT(kMsgNullBlockPtr);
    return 0;
  }
  uint32_t recordSize = MemPtrChunkSize(blkP);
  *recordSizeP = recordSize;
  return PrvCheckBlockFromSize(stream, blkP, recordSize);
}

// The pin and check of a block just put in the cache: the block pinned, or
// null with the cache flushed.
DataBlockHeader* PrvPinChecked(FileDescriptor* stream, MemHandle handle, uint32_t* recordSizeP) {
  auto* blkP = static_cast<DataBlockHeader*>(MemHandlePin(handle));
  if (PrvCheckDataBlock(stream, blkP, recordSizeP)) return blkP;
  // A host that broke its promise of a pinned address gives nothing to unpin.
  if (blkP != nullptr) MemPtrUnpin(blkP);
  PrvFlushBlockCache(stream);
  return nullptr;
}

// The fetch of a block into an empty cache, without uncompression, and its
// pin and check.
DataBlockHeader* PrvFetchBlock(FileDescriptor* stream, uint16_t index, Bool8 forWrite,
                               uint32_t* recordSizeP) {
  MemHandle handle =
      forWrite ? DmGetRecord(stream->dbRef, index) : DmPeekRecord(stream->dbRef, index);
  if (handle == nullptr) {
    PRV_REPORT(kMsgDataBlockMissing);
    return nullptr;
  }
  PrvCacheBlock(stream, handle, index, forWrite);
  return PrvPinChecked(stream, handle, recordSizeP);
}

// The cached handle is stale (another opener removed or replaced the record):
// it is never pinned. It is dropped, giving back only a record taken for
// writing, and the record is taken afresh as a lock of an empty cache would.
[[gnu::cold]] DataBlockHeader* PrvLockStaleBlock(FileDescriptor* stream, uint16_t index,
                                                Bool8 forWrite, uint32_t* recordSizeP) {
  if (stream->cachedBlockForWrite) DmReturnRecord(stream->dbRef, index, 1);
  stream->cachedBlockH = nullptr;
  return PrvFetchBlock(stream, index, forWrite, recordSizeP);
}

// The block lock, also giving the locked record's size in bytes (0 when the
// lock failed), for callers that must not touch bytes past the record.
DataBlockHeader* PrvLockDataBlockSized(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                       Bool8 uncompress, uint32_t* recordSizeP) {
  *recordSizeP = 0;
  if (blockIndex < 0 || blockIndex > kMaxBlockIndex) PRV_REPORT(kMsgBlockIndexOutOfBounds);
  if (uncompress && !forWrite) PRV_REPORT(kMsgInvalidUncompressArg);
  PrvValidateDescriptor(stream);

  bool mustUncompress = uncompress && forWrite && (stream->stateFlags & stateCompressed) != 0 &&
                        blockIndex == stream->blockCount - 1;
  uint16_t index = static_cast<uint16_t>(blockIndex);
  MemHandle handle = nullptr;

  if (stream->cachedBlockH != nullptr) {
    bool reuse = !mustUncompress && blockIndex == stream->cachedBlockIndex &&
                 (!forWrite || stream->cachedBlockForWrite);
    if (reuse) {
      handle = stream->cachedBlockH;
      if (DmPeekRecord(stream->dbRef, index) != handle) {
        PRV_REPORT(kMsgMismatchedCachedBlock);
        return PrvLockStaleBlock(stream, index, forWrite, recordSizeP);
      }
    } else {
      PrvFlushBlockCache(stream);
    }
  }

  if (handle == nullptr) {
    bool uncompressFailed = false;
    if (forWrite) {
      if (mustUncompress && PrvUncompressFile(stream) != 0)
        uncompressFailed = true;
      else
        handle = DmGetRecord(stream->dbRef, index);
    } else {
      handle = DmPeekRecord(stream->dbRef, index);
    }
    if (handle == nullptr) {
      if (!uncompressFailed) PRV_REPORT(kMsgDataBlockMissing);
      return nullptr;
    }
    PrvCacheBlock(stream, handle, blockIndex, forWrite);
  }
  return PrvPinChecked(stream, handle, recordSizeP);
}

}  // namespace

Bool8 PrvValidateDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP) {
  uint32_t recordSize;
  return PrvCheckDataBlock(stream, blkP, &recordSize);
}

bool PrvSwitchBlock(FileDescriptor* stream, int32_t index, Bool8 forWrite, PrvLockExit* exitP) {
  const auto record = static_cast<uint16_t>(index);
  if (stream->cachedBlockH != nullptr) {
    auto cached = static_cast<uint16_t>(stream->cachedBlockIndex);
    if (DmPeekRecord(stream->dbRef, cached) != stream->cachedBlockH) [[unlikely]] {
      *exitP = {kLockFlushMismatch, nullptr, nullptr, 0, 0};
      return false;
    }
    if (stream->cachedBlockForWrite) DmReturnRecord(stream->dbRef, cached, 1);
    stream->cachedBlockH = nullptr;
  }
  MemHandle handle =
      forWrite ? DmGetRecord(stream->dbRef, record) : DmPeekRecord(stream->dbRef, record);
  if (handle == nullptr) [[unlikely]] {
    *exitP = {kLockFetchFailed, nullptr, nullptr, 0, 0};
    return false;
  }
  if (DmPeekRecord(stream->dbRef, record) != handle) [[unlikely]] {
    *exitP = {kLockCacheMismatch, nullptr, handle, 0, 0};
    return false;
  }
  stream->cachedBlockH = handle;
  stream->cachedBlockIndex = index;
  stream->cachedBlockForWrite = forWrite;
  return true;
}

DataBlockHeader* PrvResumeFastLock(FileDescriptor* stream, Bool8 forWrite,
                                   const PrvLockExit& exit, uint32_t* recordSizeP) {
  auto [stage, blkP, handle, recordSize, value] = exit;
  *recordSizeP = recordSize;
  Bool8 valid = 0;
  auto index = static_cast<uint16_t>(stream->curOffset >> kBlockShift);
  switch (stage) {
    case kLockFlushMismatch:
      // The rest of the flush, then the fetch.
      PRV_REPORT(kMsgCachedBlockMismatch);
      if (stream->cachedBlockForWrite)
        DmReturnRecord(stream->dbRef, static_cast<uint16_t>(stream->cachedBlockIndex), 1);
      stream->cachedBlockH = nullptr;
      return PrvFetchBlock(stream, index, forWrite, recordSizeP);
    case kLockFetchFailed:
      PRV_REPORT(kMsgDataBlockMissing);
      return nullptr;
    case kLockCacheMismatch:
      // The rest of the caching, then the pin.
      PRV_REPORT(kMsgBlockHandleMismatch);
      stream->cachedBlockH = handle;
      stream->cachedBlockIndex = index;
      stream->cachedBlockForWrite = forWrite;
      return PrvPinChecked(stream, handle, recordSizeP);
    case kLockPeekMismatch:
      PRV_REPORT(kMsgMismatchedCachedBlock);
      return PrvLockStaleBlock(stream, static_cast<uint16_t>(stream->cachedBlockIndex), forWrite,
                               recordSizeP);
    case kLockPinned:
      valid = PrvCheckDataBlock(stream, blkP, recordSizeP);
      break;
    case kLockSized:
      valid = PrvCheckBlockFromSize(stream, blkP, recordSize);
      break;
    case kLockSigned:
      valid = PrvCheckBlockFromSignature(stream, blkP, recordSize, value);
      break;
    case kLockDataSized:
      valid = PrvCheckBlockDataSize(value);
      break;
  }
  if (valid) return blkP;
  *recordSizeP = 0;
  if (blkP != nullptr) MemPtrUnpin(blkP);
  PrvFlushBlockCache(stream);
  return nullptr;
}

DataBlockHeader* PrvLockDataBlock(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                  Bool8 uncompress) {
  uint32_t recordSize;
  return PrvLockDataBlockSized(stream, blockIndex, forWrite, uncompress, &recordSize);
}

DataBlockHeader* PrvLockDataBlockReadOnly(FileDescriptor* stream, int32_t blockIndex) {
  return PrvLockDataBlock(stream, blockIndex, 0, 0);
}

void PrvUnlockDataBlock(FileDescriptor* stream, DataBlockHeader* blkP, int32_t blockIndex,
                        Bool8 forWrite) {
  if (blockIndex < 0 || blockIndex > kMaxBlockIndex) PRV_REPORT(kMsgBlockIndexOutOfBounds);
  PrvValidateDescriptor(stream);
  PrvValidateDataBlock(stream, blkP);
  if (stream->cachedBlockH == nullptr || stream->cachedBlockIndex != blockIndex ||
      (forWrite && !stream->cachedBlockForWrite))
    PRV_REPORT(kMsgCacheSchemeBug);
  if (blkP != nullptr) MemPtrUnpin(blkP);
}

Status PrvLockBlockByPos(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
                         int32_t* blockIndexP, int32_t* dataOffsetP, Bool8 forWrite,
                         uint32_t* recordSizeP) {
  *recordSizeP = 0;
  if (pos < 0) PRV_REPORT(kMsgInvalidFilePos);
  if (blkPP == nullptr) PRV_REPORT(kMsgNullBlkPP);
  if (blockIndexP == nullptr) PRV_REPORT(kMsgNullBlockIndexP);
  if (dataOffsetP == nullptr) PRV_REPORT(kMsgNullDataOffsetP);
  if (blkPP != nullptr) *blkPP = nullptr;
  PrvValidateDescriptor(stream);
  // Without all three out-pointers the lock could not be handed back, and a
  // negative position would give a negative data offset: refuse both.
  if (blkPP == nullptr || blockIndexP == nullptr || dataOffsetP == nullptr)
    return fileErrBadArgument;
  if (pos < 0) return fileErrBeyondBounds;

  if (pos > stream->fileSize) {
    PRV_REPORT(kMsgFilePosOutOfBounds);
    return fileErrBeyondBounds;
  }
  int32_t blockIndex = PrvBlockOfPos(pos);
  int32_t dataOffset = PrvOffsetInBlock(pos);
  if (blockIndex >= stream->blockCount) PRV_REPORT(kMsgBlockIndexOutOfBounds);

  DataBlockHeader* blkP = PrvLockDataBlockSized(stream, blockIndex, forWrite, 0, recordSizeP);
  if (blkP == nullptr) return fileErrDamaged;
  *blkPP = blkP;
  *blockIndexP = blockIndex;
  *dataOffsetP = dataOffset;
  return 0;
}
