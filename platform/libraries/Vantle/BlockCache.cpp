// Data blocks and the one-block cache: every access to a stream's bytes locks
// its block here. The record fetched last stays cached across calls, so a run
// of accesses to one block costs one DmPeekRecord check each.
#include "VantleInternal.h"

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

namespace {

// The block check, also handing out the record size it reads, so that callers
// that must stay inside the record need not ask the host again. Written once,
// folded into the fast lock and unlock and called by the others.
[[gnu::always_inline]] inline Bool8 PrvCheckDataBlockInline(const FileDescriptor* stream,
                                                            const DataBlockHeader* blkP,
                                                            uint32_t* recordSizeP) {
  *recordSizeP = 0;
  if (blkP == nullptr) {
    // Nothing to read through: refuse the block.
    PRV_REPORT(kMsgNullBlockPtr);
    return 0;
  }
  // A record too short to hold a header (a damaged database) cannot be read
  // as a block at all.
  uint32_t recordSize = MemPtrChunkSize(blkP);
  *recordSizeP = recordSize;
  if (recordSize < static_cast<uint32_t>(kBlockHeaderBytes)) {
    PRV_REPORT(kMsgInvalidBlockRecSize);
    return 0;
  }
  if (FromStoredOrder32(blkP->signature) != kBlockSignature) {
    PRV_REPORT(kMsgBadBlockSignature);
    return 0;
  }
  if (recordSize > static_cast<uint32_t>(kBlockRecordBytes)) PRV_REPORT(kMsgBlockRecTooBig);
  if ((stream->stateFlags & stateCompressed) == 0 &&
      recordSize != static_cast<uint32_t>(kBlockRecordBytes))
    PRV_REPORT(kMsgInvalidBlockRecSize);
  if (PrvBlockDataSize(blkP) > static_cast<uint32_t>(kBlockDataBytes)) {
    PRV_REPORT(kMsgInvalidBlockDataSize);
    return 0;
  }
  return 1;
}

Bool8 PrvCheckDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP,
                        uint32_t* recordSizeP) {
  return PrvCheckDataBlockInline(stream, blkP, recordSizeP);
}

}  // namespace

Bool8 PrvValidateDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP) {
  uint32_t recordSize;
  return PrvCheckDataBlock(stream, blkP, &recordSize);
}

// The cached handle is stale (another opener removed or replaced the record):
// it is never pinned. It is dropped, giving back only a record taken for
// writing, and the record is taken afresh as a lock of an empty cache would.
[[gnu::cold]] static DataBlockHeader* PrvLockStaleBlock(FileDescriptor* stream,
                                                       uint16_t index, Bool8 forWrite,
                                                       uint32_t* recordSizeP) {
  if (stream->cachedBlockForWrite) DmReturnRecord(stream->dbRef, index, 1);
  stream->cachedBlockH = nullptr;
  MemHandle handle =
      forWrite ? DmGetRecord(stream->dbRef, index) : DmPeekRecord(stream->dbRef, index);
  if (handle == nullptr) {
    PRV_REPORT(kMsgDataBlockMissing);
    return nullptr;
  }
  PrvCacheBlock(stream, handle, index, forWrite);
  auto* blkP = static_cast<DataBlockHeader*>(MemHandlePin(handle));
  if (PrvCheckDataBlock(stream, blkP, recordSizeP)) return blkP;
  if (blkP != nullptr) MemPtrUnpin(blkP);
  PrvFlushBlockCache(stream);
  return nullptr;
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

  auto* blkP = static_cast<DataBlockHeader*>(MemHandlePin(handle));
  if (PrvCheckDataBlock(stream, blkP, recordSizeP)) return blkP;
  // A host that broke its promise of a pinned address gives nothing to unpin.
  if (blkP != nullptr) MemPtrUnpin(blkP);
  PrvFlushBlockCache(stream);
  return nullptr;
}

// The reuse of the cached block by PrvLockDataBlockSized, for a caller that
// has made sure the descriptor is sound and the cache holds the block asked
// for, as the access needs it.
DataBlockHeader* PrvLockCachedBlock(FileDescriptor* stream, Bool8 forWrite,
                                    uint32_t* recordSizeP) {
  uint16_t index = static_cast<uint16_t>(stream->cachedBlockIndex);
  if (DmPeekRecord(stream->dbRef, index) != stream->cachedBlockH) [[unlikely]] {
    PRV_REPORT(kMsgMismatchedCachedBlock);
    return PrvLockStaleBlock(stream, index, forWrite, recordSizeP);
  }
  auto* blkP = static_cast<DataBlockHeader*>(MemHandlePin(stream->cachedBlockH));
  if (PrvCheckDataBlockInline(stream, blkP, recordSizeP)) [[likely]]
    return blkP;
  if (blkP != nullptr) MemPtrUnpin(blkP);
  PrvFlushBlockCache(stream);
  return nullptr;
}

// PrvUnlockDataBlock of a block that PrvLockCachedBlock locked: the index is
// in range and the cache still holds it.
void PrvUnlockCachedBlock(FileDescriptor* stream, DataBlockHeader* blkP, bool changed) {
  if (changed) PrvRevalidate(stream);
  uint32_t recordSize;
  PrvCheckDataBlockInline(stream, blkP, &recordSize);
  MemPtrUnpin(blkP);
}

DataBlockHeader* PrvLockDataBlock(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                  Bool8 uncompress) {
  uint32_t recordSize;
  return PrvLockDataBlockSized(stream, blockIndex, forWrite, uncompress, &recordSize);
}

DataBlockHeader* prvLockDataBlockReadOnly(FileDescriptor* stream, int32_t blockIndex) {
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
                         int32_t* blockIndexP, int32_t* dataOffsetP, Bool8 forWrite) {
  uint32_t recordSize;
  return PrvLockBlockByPosSized(stream, pos, blkPP, blockIndexP, dataOffsetP, forWrite,
                                &recordSize);
}

Status PrvLockBlockByPosSized(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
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
