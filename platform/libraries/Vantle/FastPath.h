// The fast path of reads and writes, shared by Read.cpp, Write.cpp and the
// block cache: the checks that tell a call of the common case, the lock and
// unlock that serve it (the general lock's host calls with only the checks
// that can fail between them), and the lock of the copy loops, which tries
// the fast lock first. The checks, the lock and the unlock are inlined where
// they are used: the common case's cost is counted in instructions.
#ifndef VANTLE_FAST_PATH_H
#define VANTLE_FAST_PATH_H

#include "VantleInternal.h"

// ---- Which calls are common -------------------------------------------------------
// The end of the last block the host can index, unsigned: a negative offset
// or count lies past it.
inline constexpr uint64_t kLastBlockEnd = static_cast<uint64_t>(kMaxStreamBytes);

// The common call: a descriptor that passes every check of
// PrvValidateDescriptor, no state bit under `mask` other than `wanted`, and
// `byteCount` bytes (1 to 4096) at the current offset inside one block whose
// index the host takes. The checks of the entry, of the lock and of the
// unlock then pass without a report. `end` receives the offset after the
// bytes.
[[gnu::always_inline]] inline bool PrvCommonCall(const FileDescriptor* stream, uint64_t byteCount,
                                                 uint16_t mask, uint16_t wanted, int64_t* endP) {
  // One test for the flags outside the mask and those asked.
  if (stream->signature != kFileSignature || stream->dbRef == nullptr ||
      (stream->stateFlags & static_cast<uint16_t>(~stateValidMask | mask)) != wanted)
    return false;
  // In 64 bits: a damaged count or size must not wrap. The callers check
  // that the bytes end inside the file, or that the offset lies inside it:
  // the size is not negative then either.
  int64_t pos = stream->curOffset;
  int64_t size = stream->fileSize;
  int64_t end = pos + static_cast<int64_t>(byteCount);
  *endP = end;
  // Unsigned, a negative offset is past the last block; the first and the
  // last byte differ in no bit above the block's.
  return static_cast<uint64_t>(pos) < kLastBlockEnd &&
         size <= static_cast<int64_t>(stream->blockCount) * kBlockDataBytes &&
         static_cast<uint64_t>(pos ^ (end - 1)) < static_cast<uint64_t>(kBlockDataBytes);
}
// Makes the compiler treat `*objectP` as memory that any later call may
// change, so that values kept there are loaded where they are used instead
// of each held in a register, saved and restored, across the service calls
// between their uses.
template <class T>
[[gnu::always_inline]] inline void PrvKeepInMemory(T* objectP) {
  asm volatile("" : : "r"(objectP) : "memory");
}
// The byte count of a read or write, when both counts are at least 1 and it
// is at most a block; otherwise 0. A negative count is at least 2^31 as
// unsigned, so its 64-bit product with the other is 0 or more than a block.
[[gnu::always_inline]] inline uint64_t PrvSmallByteCount(int32_t objectSize, int32_t objectCount) {
  uint64_t bytes = static_cast<uint64_t>(static_cast<uint32_t>(objectSize)) *
                   static_cast<uint32_t>(objectCount);
  return bytes - 1 < static_cast<uint64_t>(kBlockDataBytes) ? bytes : 0;
}
// The common read: a destination, not in destructive-read mode, every byte
// inside the file.
[[gnu::always_inline]] inline bool PrvReadIsCommon(const FileDescriptor* stream, const void* baseP,
                                                   int32_t offset, int32_t objectSize,
                                                   int32_t objectCount, int32_t* byteCountP) {
  uint64_t bytes = PrvSmallByteCount(objectSize, objectCount);
  *byteCountP = static_cast<int32_t>(bytes);
  int64_t end;
  return stream != nullptr && baseP != nullptr && offset >= 0 && bytes != 0 &&
         PrvCommonCall(stream, bytes, stateDestructiveRead, 0, &end) &&
         end <= stream->fileSize;
}
// The common call of several blocks: a descriptor that passes every check of
// PrvValidateDescriptor, no state bit under `mask` other than `wanted`, and a
// byte count of at least 1 whose bytes lie in blocks the host takes. `end`
// receives the offset after the bytes.
[[gnu::always_inline]] inline bool PrvCommonSpan(const FileDescriptor* stream, int32_t objectSize,
                                                 int32_t objectCount, uint16_t mask,
                                                 uint16_t wanted, int32_t* byteCountP,
                                                 int64_t* endP) {
  // A negative count is at least 2^31 as unsigned, past the last block.
  uint64_t bytes = static_cast<uint64_t>(static_cast<uint32_t>(objectSize)) *
                   static_cast<uint32_t>(objectCount);
  *byteCountP = static_cast<int32_t>(bytes);
  if (bytes - 1 >= kLastBlockEnd || stream->signature != kFileSignature ||
      stream->dbRef == nullptr ||
      (stream->stateFlags & static_cast<uint16_t>(~stateValidMask | mask)) != wanted)
    return false;
  int64_t pos = stream->curOffset;
  int64_t size = stream->fileSize;
  *endP = pos + static_cast<int64_t>(bytes);
  return pos >= 0 && pos <= size && static_cast<uint64_t>(*endP) <= kLastBlockEnd &&
         size <= static_cast<int64_t>(stream->blockCount) * kBlockDataBytes;
}
// The common read of any length: a destination, not in destructive-read
// mode, every byte inside the file.
[[gnu::always_inline]] inline bool PrvReadSpanIsCommon(const FileDescriptor* stream,
                                                       const void* baseP, int32_t offset,
                                                       int32_t objectSize, int32_t objectCount,
                                                       int32_t* byteCountP) {
  int64_t end;
  return stream != nullptr && baseP != nullptr && offset >= 0 &&
         PrvCommonSpan(stream, objectSize, objectCount, stateDestructiveRead, 0, byteCountP,
                       &end) &&
         end <= stream->fileSize;
}
// Whether block `index` may be the compacted last record, shorter than full
// size.
inline bool PrvLastMayBeShort(const FileDescriptor* stream, int32_t index) {
  return (stream->stateFlags & stateCompressed) != 0 && index == stream->blockCount - 1;
}
// A small write that fits in the room left in an existing full-size record
// raises that block's data size in the copy loop instead of growing the file.
inline bool PrvFitsInBlock(const FileDescriptor* stream, int32_t byteCount) {
  int32_t blockIndex = PrvBlockOfPos(stream->curOffset);
  int32_t blockOffset = PrvOffsetInBlock(stream->curOffset);
  return byteCount < kBlockDataBytes && blockIndex < stream->blockCount &&
         !PrvLastMayBeShort(stream, blockIndex) && blockOffset + byteCount <= kBlockDataBytes;
}
// The common write: writable, in neither append nor destructive-read mode,
// and either an overwrite or a small write that raises the data size of a
// full-size record (the shortcut of the general write: fewer than 4096 bytes,
// not in a last record that may be compacted).
[[gnu::always_inline]] inline bool PrvWriteIsCommon(const FileDescriptor* stream,
                                                    const void* dataP, int32_t objectSize,
                                                    int32_t objectCount, int32_t* byteCountP) {
  uint64_t bytes = PrvSmallByteCount(objectSize, objectCount);
  *byteCountP = static_cast<int32_t>(bytes);
  int64_t end;
  if (stream == nullptr || dataP == nullptr || bytes == 0 ||
      !PrvCommonCall(stream, bytes, stateWritable | stateAppend | stateDestructiveRead,
                     stateWritable, &end))
    return false;
  if (end <= stream->fileSize) return true;
  if (stream->curOffset > stream->fileSize) return false;
  int32_t index = stream->curOffset >> kBlockShift;
  return bytes < static_cast<uint64_t>(kBlockDataBytes) && index < stream->blockCount &&
         !PrvLastMayBeShort(stream, index);
}
// The common write of any length: writable, in neither append nor
// destructive-read mode, inside the file or growing it through PrvExtendFile
// (the general write's growth, which it makes unless the bytes fit in the
// room of a full-size record: then the general write raises the data size
// itself).
[[gnu::always_inline]] inline bool PrvWriteSpanIsCommon(const FileDescriptor* stream,
                                                        const void* dataP, int32_t objectSize,
                                                        int32_t objectCount, int32_t* byteCountP) {
  int64_t end;
  if (stream == nullptr || dataP == nullptr ||
      !PrvCommonSpan(stream, objectSize, objectCount,
                     stateWritable | stateAppend | stateDestructiveRead, stateWritable, byteCountP,
                     &end))
    return false;
  return end <= stream->fileSize || !PrvFitsInBlock(stream, *byteCountP);
}

// ---- The fast lock and unlock ---------------------------------------------------
// The block check in stages, from the record size on (the block not null):
// the fast lock and unlock make the check's host calls themselves and hand
// over to these at the first step that is not of the common case.
Bool8 PrvCheckBlockFromSize(const FileDescriptor* stream, const DataBlockHeader* blkP,
                            uint32_t recordSize);
Bool8 PrvCheckBlockFromSignature(const FileDescriptor* stream, const DataBlockHeader* blkP,
                                 uint32_t recordSize, uint32_t signature);
Bool8 PrvCheckBlockDataSize(uint32_t dataSize);

// Where the fast lock left the common case: in the flush of another cached
// block, after a peek that did not give the cached handle; after a fetch that
// gave no handle; in the caching, after a peek that did not give the fetched
// `handle`; after a peek of the block already cached that did not give its
// handle; after the pin, after the record size, after the signature or after
// the data size (`value` holds the last two).
enum PrvLockStage : uint8_t {
  kLockFlushMismatch,
  kLockFetchFailed,
  kLockCacheMismatch,
  kLockPeekMismatch,
  kLockPinned,
  kLockSized,
  kLockSigned,
  kLockDataSized
};
struct PrvLockExit {
  PrvLockStage stage;
  DataBlockHeader* blkP;
  MemHandle handle;
  uint32_t recordSize;
  uint32_t value;
};
// The rest of that lock, of the block at the current offset, as
// PrvLockDataBlockSized makes it: the block pinned and its record size, or
// null.
[[gnu::cold]] DataBlockHeader* PrvResumeFastLock(FileDescriptor* stream, Bool8 forWrite,
                                                 const PrvLockExit& exit, uint32_t* recordSizeP);

// The part of the fast lock below that puts block `index` in the cache in
// place of another block or of none: the flush, the fetch and the caching.
// False, with *exitP set, where it leaves the common case.
[[gnu::noinline]] bool PrvSwitchBlock(FileDescriptor* stream, int32_t index, Bool8 forWrite,
                                      PrvLockExit* exitP);

// The lock of the block at the current offset, `index` (0 to 0xFFFE), in the
// common case: the host calls of PrvLockDataBlockSized without uncompression
// (the reuse of the cache, or the flush of another block and the fetch), with
// the checks between them reduced to the common case's.
// Gives the block pinned, in a record of full size; or null, with *exitP
// saying where it left the common case.
[[gnu::always_inline]] inline DataBlockHeader* PrvLockFast(FileDescriptor* stream, int32_t index,
                                                           Bool8 forWrite, PrvLockExit* exitP) {
  constexpr uint32_t kFull = kBlockRecordBytes;
  if (stream->cachedBlockH != nullptr && index == stream->cachedBlockIndex &&
      (!forWrite || stream->cachedBlockForWrite)) [[likely]] {
    if (DmPeekRecord(stream->dbRef, static_cast<uint16_t>(index)) != stream->cachedBlockH)
        [[unlikely]] {
      *exitP = {kLockPeekMismatch, nullptr, nullptr, 0, 0};
      return nullptr;
    }
  } else if (!PrvSwitchBlock(stream, index, forWrite, exitP)) [[unlikely]] {
    return nullptr;
  }
  auto* blkP = static_cast<DataBlockHeader*>(MemHandlePin(stream->cachedBlockH));
  if (blkP == nullptr) [[unlikely]] {
    *exitP = {kLockPinned, nullptr, nullptr, 0, 0};
    return nullptr;
  }
  uint32_t recordSize = MemPtrChunkSize(blkP);
  if (recordSize != kFull) [[unlikely]] {
    *exitP = {kLockSized, blkP, nullptr, recordSize, 0};
    return nullptr;
  }
  uint32_t signature = FromStoredOrder32(blkP->signature);
  if (signature != kBlockSignature) [[unlikely]] {
    *exitP = {kLockSigned, blkP, nullptr, kFull, signature};
    return nullptr;
  }
  uint32_t dataSize = FromStoredOrder32(blkP->dataSize);
  if (dataSize > static_cast<uint32_t>(kBlockDataBytes)) [[unlikely]] {
    *exitP = {kLockDataSized, blkP, nullptr, kFull, dataSize};
    return nullptr;
  }
  return blkP;
}
// PrvUnlockDataBlock of the block the lock above gave, where the descriptor
// is still sound and the cache still holds the block as locked: the block
// check's host calls and reports, and the unpin.
[[gnu::always_inline]] inline void PrvUnlockCachedFast(const FileDescriptor* stream,
                                                       DataBlockHeader* blkP) {
  uint32_t recordSize = MemPtrChunkSize(blkP);
  if (recordSize != static_cast<uint32_t>(kBlockRecordBytes)) [[unlikely]] {
    PrvCheckBlockFromSize(stream, blkP, recordSize);
  } else {
    uint32_t signature = FromStoredOrder32(blkP->signature);
    if (signature != kBlockSignature) [[unlikely]]
      PrvCheckBlockFromSignature(stream, blkP, recordSize, signature);
    else if (uint32_t dataSize = FromStoredOrder32(blkP->dataSize);
             dataSize > static_cast<uint32_t>(kBlockDataBytes)) [[unlikely]]
      PrvCheckBlockDataSize(dataSize);
  }
  MemPtrUnpin(blkP);
}

// ---- The copy loops' lock ----------------------------------------------------------
// The block at the current offset, as the read and write loops lock it: 0
// with the block pinned, or the code that ends the loop (the lock's, or
// fileErrDamaged for a lock that gave no block).
struct PrvBlockAt {
  DataBlockHeader* blkP;
  int32_t index;
  int32_t offset;
  uint32_t recordSize;
};
inline Status PrvLockAtOffset(FileDescriptor* stream, Bool8 forWrite, PrvBlockAt* atP) {
  int32_t pos = stream->curOffset;
  // A sound descriptor and a position inside the file and inside the block
  // range: the checks of the lock by position pass without a report, and the
  // fast lock makes its host calls.
  if (PrvDescriptorSound(stream) && pos < stream->fileSize &&
      (pos >> kBlockShift) <= kMaxBlockIndex) [[likely]] {
    PrvLockExit exit;
    uint32_t recordSize = kBlockRecordBytes;
    DataBlockHeader* blkP = PrvLockFast(stream, pos >> kBlockShift, forWrite, &exit);
    if (blkP == nullptr) [[unlikely]]
      blkP = PrvResumeFastLock(stream, forWrite, exit, &recordSize);
    *atP = PrvBlockAt{blkP, pos >> kBlockShift, pos & (kBlockDataBytes - 1),
                      blkP != nullptr ? recordSize : 0};
    return blkP != nullptr ? 0 : fileErrDamaged;
  }
  *atP = PrvBlockAt{nullptr, 0, 0, 0};
  Status lockErr = PrvLockBlockByPos(stream, stream->curOffset, &atP->blkP, &atP->index,
                                     &atP->offset, forWrite, &atP->recordSize);
  if (lockErr != 0) return lockErr;
  return atP->blkP != nullptr ? 0 : fileErrDamaged;
}

// PrvUnlockDataBlock of a block that PrvLockAtOffset locked: where the
// descriptor is sound and the cache holds the block as locked, its checks
// pass without a report and only the block check and the unpin are left.
inline void PrvUnlockAt(FileDescriptor* stream, DataBlockHeader* blkP, int32_t blockIndex,
                        Bool8 forWrite) {
  if (blkP != nullptr && PrvDescriptorSound(stream) &&
      static_cast<uint32_t>(blockIndex) <= static_cast<uint32_t>(kMaxBlockIndex) &&
      stream->cachedBlockH != nullptr && stream->cachedBlockIndex == blockIndex &&
      (!forWrite || stream->cachedBlockForWrite)) [[likely]]
    PrvUnlockCachedFast(stream, blkP);
  else
    PrvUnlockDataBlock(stream, blkP, blockIndex, forWrite);
}

#endif
