// Block store upkeep: keeps fileSize and blockCount in step with the records,
// grows and cuts the file, and compacts the last record at close.
#include "FastPath.h"

Status PrvInitFileSize(FileDescriptor* stream) {
  PrvValidateDescriptor(stream);
  int32_t count = DmRecordCount(stream->dbRef);
  int32_t size = 0;
  if (count != 0) {
    DataBlockHeader* blkP = PrvLockDataBlockReadOnly(stream, count - 1);
    if (blkP == nullptr) {
      PRV_REPORT(kMsgLockReadOnlyFailed);
      return fileErrDamaged;
    }
    size = (count - 1) * kBlockDataBytes + static_cast<int32_t>(PrvBlockDataSize(blkP));
    PrvUnlockDataBlock(stream, blkP, count - 1, 0);
  }
  stream->fileSize = size;
  stream->blockCount = count;
  PrvVerifyFile(stream);
  return 0;
}

Status PrvVerifyFile(FileDescriptor* stream) {
  PrvValidateDescriptor(stream);
  int32_t count = DmRecordCount(stream->dbRef);
  int32_t total = 0;
  Status result = 0;
  for (int32_t i = 0; i < count && result == 0; ++i) {
    DataBlockHeader* blkP = PrvLockDataBlockReadOnly(stream, i);
    if (blkP == nullptr) {
      PRV_REPORT(kMsgLockReadOnlyFailed);
      result = fileErrDamaged;
      continue;
    }
    // The lock accepted the block, so its data size is at most 4096.
    int32_t dataSize = static_cast<int32_t>(PrvBlockDataSize(blkP));
    if (dataSize != kBlockDataBytes && i != count - 1) {
      PRV_REPORT(kMsgInvalidBlockDataSize);
      result = fileErrDamaged;
    } else {
      total += dataSize;
    }
    PrvUnlockDataBlock(stream, blkP, i, 0);
  }
  if (result == 0) {
    if (stream->fileSize != total) {
      PRV_REPORT(kMsgBadDescriptorFileSize);
      result = fileErrBadDescriptor;
    }
    if (stream->blockCount != count) {
      PRV_REPORT(kMsgBadDescriptorBlockCount);
      result = fileErrBadDescriptor;
    }
  }
  return result;
}

Status PrvAppendBlock(FileDescriptor* stream, int32_t size) {
  if (size < 0 || size > kBlockDataBytes) PRV_REPORT(kMsgInvalidDataSize);
  PrvValidateDescriptor(stream);
  if ((stream->stateFlags & stateWritable) == 0) PRV_REPORT(kMsgFileNotWriteable);

  uint16_t index = dmAppendIndex;
  MemHandle handle = DmAddRecord(stream->dbRef, &index, kBlockRecordBytes);
  if (handle == nullptr) return fileErrNoMemory;

  auto* blkP = static_cast<DataBlockHeader*>(MemHandlePin(handle));
  DataBlockHeader header = {ToStoredOrder32(kBlockSignature),
                            ToStoredOrder32(static_cast<uint32_t>(size))};
  DmWriteRecordBytes(blkP, 0, &header, sizeof header);
  stream->fileSize += size;
  stream->blockCount += 1;

  PrvFlushBlockCache(stream);
  PrvCacheBlock(stream, handle, index, 1);
  // Each block of a growth passes here: the unlock's checks cost a few
  // comparisons while the descriptor and the cache are sound.
  PrvUnlockAt(stream, blkP, index, 1);
  return 0;
}

Status PrvSetBlockDataSize(FileDescriptor* stream, int32_t blockIndex, int32_t size,
                           int32_t* oldSizeP, Bool8 uncompress) {
  if (size < 0 || size > kBlockDataBytes) PRV_REPORT(kMsgInvalidBlockDataSize);
  DataBlockHeader* blkP = PrvLockDataBlock(stream, blockIndex, 1, uncompress);
  if (blkP == nullptr) return fileErrDamaged;
  if (oldSizeP != nullptr) *oldSizeP = static_cast<int32_t>(PrvBlockDataSize(blkP));
  uint32_t stored = ToStoredOrder32(static_cast<uint32_t>(size));
  DmWriteRecordBytes(blkP, kDataSizeFieldOffset, &stored, kDataSizeFieldBytes);
  PrvUnlockAt(stream, blkP, blockIndex, 1);
  return 0;
}

Status PrvGetDataBlockSize(FileDescriptor* stream, int32_t blockIndex, int32_t* sizeP,
                           uint32_t* recSizeP) {
  if (sizeP == nullptr || recSizeP == nullptr) PRV_REPORT(kMsgNullSizeP);
  DataBlockHeader* blkP = PrvLockDataBlockReadOnly(stream, blockIndex);
  if (blkP == nullptr) return fileErrDamaged;
  if (sizeP != nullptr) *sizeP = static_cast<int32_t>(PrvBlockDataSize(blkP));
  if (recSizeP != nullptr) *recSizeP = MemPtrChunkSize(blkP);
  PrvUnlockDataBlock(stream, blkP, blockIndex, 0);
  return 0;
}

void PrvKeepWithinBlocks(FileDescriptor* stream) {
  int64_t room = stream->blockCount > 0 ? int64_t{kBlockDataBytes} * stream->blockCount : 0;
  if (stream->fileSize <= room) return;
  stream->fileSize = static_cast<int32_t>(room);
  if (stream->curOffset > stream->fileSize) stream->curOffset = stream->fileSize;
}

Status PrvCheckStreamEnd(int32_t end) {
  if (end <= kMaxStreamBytes) return 0;
  PRV_REPORT(kMsgStreamTooLarge);
  return fileErrNoMemory;
}

Status PrvExtendFile(FileDescriptor* stream, int32_t pos) {
  if (pos < 0) PRV_REPORT(kMsgInvalidFilePos);
  PrvValidateDescriptor(stream);
  if ((stream->stateFlags & stateWritable) == 0) PRV_REPORT(kMsgFileNotWriteable);
  if (pos < stream->fileSize) return 0;

  int32_t lastBlock = PrvBlockOfPos(pos);
  int32_t lastOffset = PrvOffsetInBlock(pos);
  if (lastBlock == stream->blockCount - 1 && pos == stream->fileSize) return 0;

  // Past the largest stream the block indexes would wrap: refuse before
  // anything grows.
  Status err = PrvCheckStreamEnd(pos);
  if (err != 0) return err;

  int32_t existingBlocks = stream->blockCount;
  // A pos at the largest stream's end needs no block past the last index.
  for (int32_t i = existingBlocks > 0 ? existingBlocks - 1 : 0;
       i <= lastBlock && i <= kMaxBlockIndex && err == 0; ++i) {
    int32_t wanted = i == lastBlock ? lastOffset : kBlockDataBytes;
    if (i < existingBlocks) {
      int32_t oldSize = 0;
      err = PrvSetBlockDataSize(stream, i, wanted, &oldSize, 1);
      if (err == 0) {
        if (wanted < oldSize) PRV_REPORT(kMsgUnexpectedNewDataSize);
        // The blocks before it are full: the file ends where this block's
        // data now does, even where its header said other than the
        // descriptor counted.
        stream->fileSize = i * kBlockDataBytes + wanted;
      }
    } else {
      err = PrvAppendBlock(stream, wanted);
      // The trailing empty block holds no byte: without it the file already
      // reaches pos, and a later growth adds it.
      if (err != 0 && i == lastBlock && wanted == 0) err = 0;
    }
  }
  return err;
}

namespace {

// The new last block's data size could not be cut, so its records still hold
// what its header gives: the descriptor says that (never more than the file
// held before), lest later calls write or read past the bytes it counts. A
// header that cannot be read leaves the size as cut, within the blocks.
void PrvKeepStoredSize(FileDescriptor* stream, int32_t lastBlock, int32_t oldSize) {
  DataBlockHeader* blkP = PrvLockDataBlockReadOnly(stream, lastBlock);
  if (blkP == nullptr) {
    PrvKeepWithinBlocks(stream);
    return;
  }
  int32_t size = lastBlock * kBlockDataBytes + static_cast<int32_t>(PrvBlockDataSize(blkP));
  PrvUnlockDataBlock(stream, blkP, lastBlock, 0);
  stream->fileSize = size < oldSize ? size : oldSize;
  if (stream->curOffset > stream->fileSize) stream->curOffset = stream->fileSize;
}

}  // namespace

Status PrvTruncateFile(FileDescriptor* stream, int32_t newSize) {
  if (newSize < 0) {
    PRV_REPORT(kMsgInvalidFileSizePassed);
    return fileErrBadArgument;
  }
  PrvValidateDescriptor(stream);
  if ((stream->stateFlags & stateWritable) == 0) PRV_REPORT(kMsgFileNotWriteable);
  if (newSize > stream->fileSize) {
    PRV_REPORT(kMsgTruncationTooBig);
    return fileErrBadArgument;
  }
  if (newSize == stream->fileSize) return 0;

  PrvFlushBlockCache(stream);
  int32_t oldSize = stream->fileSize;
  int32_t lastBlock = PrvBlockOfPos(newSize);
  int32_t lastOffset = PrvOffsetInBlock(newSize);
  int32_t keep = newSize == 0 ? 0 : lastBlock + 1;
  for (int32_t i = stream->blockCount - 1; i >= keep; --i) {
    if (DmRemoveRecord(stream->dbRef, static_cast<uint16_t>(i)) != 0) {
      // The records removed are gone: the size and the offset come down to
      // what the blocks left can hold.
      PRV_REPORT(kMsgRemoveRecordFailed);
      stream->stateFlags |= stateIOError;
      PrvKeepWithinBlocks(stream);
      return fileErrDamaged;
    }
    stream->blockCount -= 1;
  }
  stream->fileSize = newSize;
  if (stream->curOffset > stream->fileSize) stream->curOffset = stream->fileSize;

  Status result = 0;
  if (stream->blockCount > 0) {
    if (lastBlock != stream->blockCount - 1) PRV_REPORT(kMsgInvalidBlockIndex);
    result = PrvSetBlockDataSize(stream, lastBlock, lastOffset, nullptr, 0);
    if (result != 0) PrvKeepStoredSize(stream, lastBlock, oldSize);
  }
  PrvVerifyFile(stream);
  return result;
}

void PrvCompressFile(FileDescriptor* stream) {
  PrvValidateDescriptor(stream);
  if ((stream->stateFlags & stateWritable) == 0) PRV_REPORT(kMsgCantCompress);
  if ((stream->stateFlags & stateCompressed) != 0 || stream->blockCount <= 0) return;

  int32_t lastBlock = stream->blockCount - 1;
  int32_t dataSize = 0;
  uint32_t recordSize = 0;
  if (PrvGetDataBlockSize(stream, lastBlock, &dataSize, &recordSize) != 0) {
    // Without the two sizes there is nothing safe to shrink to.
    PRV_REPORT(kMsgGetDataBlockSizeFailed);
    return;
  }
  if (dataSize > kBlockDataBytes) PRV_REPORT(kMsgInvalidBlockDataSize);
  uint32_t newRecordSize = static_cast<uint32_t>(dataSize) + kBlockHeaderBytes;
  if (newRecordSize > recordSize) PRV_REPORT(kMsgInvalidRecordSize);
  if (newRecordSize >= recordSize) return;

  PrvFlushBlockCache(stream);
  uint16_t index = static_cast<uint16_t>(lastBlock);
  MemHandle handle = DmGetRecord(stream->dbRef, index);
  if (handle == nullptr) {
    // No record was taken: nothing to resize and nothing to give back.
    PRV_REPORT(kMsgGetRecordFailed);
    return;
  }
  if (MemHandleResize(handle, newRecordSize) != 0) PRV_REPORT(kMsgHandleResizeFailed);
  DmReturnRecord(stream->dbRef, index, 0);
  stream->stateFlags |= stateCompressed;
}
