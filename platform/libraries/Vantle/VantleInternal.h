// The module's internal routines: the descriptor checks, the block cache and
// block store upkeep. Not exported; tests reach them by linking the static
// build of the module.
#ifndef VANTLE_INTERNAL_H
#define VANTLE_INTERNAL_H

#include "HostStubs.h"
#include "Vantle.h"
#include "VantleLayout.h"
#include "VantleMessages.h"

// One report per failed check; the source path is relative to the project.
#define PRV_REPORT(message) ErrReportAt(__FILE__, __LINE__, message)

// A call refused for want of write access or in destructive-read mode: its
// report, stateIOError, and fileErrNotPermitted.
#define PRV_REFUSE(stream, message) PrvRefuse((stream), __FILE__, __LINE__, (message))
inline Status PrvRefuse(FileDescriptor* stream, const char* file, uint32_t line,
                        const char* message) {
  ErrReportAt(file, line, message);
  stream->stateFlags |= stateIOError;
  return fileErrNotPermitted;
}

// ---- Block geometry -------------------------------------------------------------
inline int32_t PrvBlockOfPos(int32_t pos) { return pos / kBlockDataBytes; }
inline int32_t PrvOffsetInBlock(int32_t pos) { return pos % kBlockDataBytes; }
inline uint32_t PrvBlockDataSize(const DataBlockHeader* blkP) {
  return FromStoredOrder32(blkP->dataSize);
}
inline uint8_t* PrvBlockBytes(DataBlockHeader* blkP) {
  return reinterpret_cast<uint8_t*>(blkP);
}

// Sums and products of the module's signed 32-bit quantities, formed with
// defined wrap-around; the flag says whether the true value fits.
inline int32_t PrvWrapAdd(int32_t a, int32_t b, bool* overflowP) {
  int32_t sum;
  *overflowP = __builtin_add_overflow(a, b, &sum);
  return sum;
}
inline int32_t PrvWrapMul(int32_t a, int32_t b, bool* overflowP) {
  int32_t product;
  *overflowP = __builtin_mul_overflow(a, b, &product);
  return product;
}

// ---- Descriptor and call frame ----------------------------------------------
// The object counts of a read or write: both reported when negative, and then
// refused with fileErrBadArgument.
inline Status PrvCheckObjectCounts(int32_t objectSize, int32_t objectCount) {
  if (objectCount < 0) PRV_REPORT(kMsgInvalidObjectCount);
  if (objectSize < 0) PRV_REPORT(kMsgInvalidObjectSize);
  return objectCount < 0 || objectSize < 0 ? fileErrBadArgument : 0;
}

// A descriptor that passes every check of PrvValidateDescriptor, which then
// reports nothing and returns 0. Not null.
inline bool PrvDescriptorSound(const FileDescriptor* stream) {
  return stream->signature == kFileSignature && stream->dbRef != nullptr &&
         stream->fileSize >= 0 &&
         static_cast<int64_t>(stream->fileSize) <=
             static_cast<int64_t>(kBlockDataBytes) * stream->blockCount &&
         static_cast<uint32_t>(stream->curOffset) <= static_cast<uint32_t>(stream->fileSize) &&
         (stream->stateFlags & ~stateValidMask) == 0;
}
// Every check of the descriptor, each reported when it fails.
Status PrvCheckDescriptorInFull(const FileDescriptor* stream);
// The checks of the descriptor: the sound one passes them without a report
// at the cost of a few comparisons.
inline Status PrvValidateDescriptor(const FileDescriptor* stream) {
  if (stream != nullptr && PrvDescriptorSound(stream)) [[likely]]
    return 0;
  return PrvCheckDescriptorInFull(stream);
}
FileDescriptor* PrvValidateStream(StreamHandle stream, Status* errP);
void PrvSetLastError(FileDescriptor* stream, const Status* errP);

// ---- The fast path of small reads and writes ------------------------------------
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
  constexpr uint64_t kLastBlockEnd = static_cast<uint64_t>(kMaxBlockIndex + 1) << kBlockShift;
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
  constexpr uint64_t kLastBlockEnd = static_cast<uint64_t>(kMaxBlockIndex + 1) << kBlockShift;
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

// ---- Block cache -------------------------------------------------------------
DataBlockHeader* PrvLockDataBlock(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                  Bool8 uncompress);
DataBlockHeader* prvLockDataBlockReadOnly(FileDescriptor* stream, int32_t blockIndex);
void PrvUnlockDataBlock(FileDescriptor* stream, DataBlockHeader* blkP, int32_t blockIndex,
                        Bool8 forWrite);
Bool8 PrvValidateDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP);
Status PrvLockBlockByPos(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
                         int32_t* blockIndexP, int32_t* dataOffsetP, Bool8 forWrite);
// The lock by position, also giving the locked record's size in bytes (0
// when the lock failed), for callers that must not touch bytes past the record.
Status PrvLockBlockByPosSized(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
                              int32_t* blockIndexP, int32_t* dataOffsetP, Bool8 forWrite,
                              uint32_t* recordSizeP);
// The general read and write, which serve every call that is not of the
// common case; tests compare them with the entries. Kept out of the entries,
// so that the common case's code stays short.
[[gnu::noinline]] int32_t PrvReadInto(StreamHandle stream, void* baseP, int32_t offset,
                                      Bool8 toStorage, int32_t objectSize, int32_t objectCount,
                                      Status* errP);
[[gnu::noinline]] int32_t PrvWrite(StreamHandle stream, const void* dataP, int32_t objectSize,
                                   int32_t objectCount, Status* errP);
void PrvFlushBlockCache(FileDescriptor* stream);
void PrvCacheBlock(FileDescriptor* stream, MemHandle handle, int32_t blockIndex, Bool8 forWrite);
Status PrvUncompressFile(FileDescriptor* stream);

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
  Status lockErr = PrvLockBlockByPosSized(stream, stream->curOffset, &atP->blkP, &atP->index,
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

// ---- Block store upkeep -------------------------------------------------------
Status PrvInitFileSize(FileDescriptor* stream);
Status PrvVerifyFile(FileDescriptor* stream);
Status PrvAppendBlock(FileDescriptor* stream, int32_t size);
Status PrvSetBlockDataSize(FileDescriptor* stream, int32_t blockIndex, int32_t size,
                           int32_t* oldSizeP, Bool8 uncompress);
Status PrvGetDataBlockSize(FileDescriptor* stream, int32_t blockIndex, int32_t* sizeP,
                           uint32_t* recSizeP);
// The descriptor's bound on its size, kept wherever a failure or a damaged
// header can leave it past it: no more bytes than its blocks can hold (4096
// each). A size cut to it takes the offset down with it.
void PrvKeepWithinBlocks(FileDescriptor* stream);
// Refuses (with a report) an end past the largest stream, before anything grows.
Status PrvCheckStreamEnd(int32_t end);
Status PrvExtendFile(FileDescriptor* stream, int32_t pos);
Status PrvTruncateFile(FileDescriptor* stream, int32_t newSize);
void PrvCompressFile(FileDescriptor* stream);

// ---- Host database operations by flavour -------------------------------------
// Which database operations a call uses: the plain ones, or those of storage
// unit 0 (the OnUnit entries).
enum DbFlavour : uint8_t { kPlainDatabases = 0, kUnitZeroDatabases = 1 };
inline HostDbId PrvLookupDatabase(const char* name, uint32_t creator, DbFlavour flavour) {
  return flavour == kUnitZeroDatabases ? DmLookupDatabaseOnUnit(0, name)
                                       : DmLookupDatabase(name, creator, dbSearchByName, nullptr);
}
inline Status PrvDestroyDatabase(HostDbId id, DbFlavour flavour) {
  return flavour == kUnitZeroDatabases ? DmDestroyDatabaseOnUnit(0, id) : DmDestroyDatabase(id);
}
inline void PrvClearInfoRequest(DbInfoRequest* request) { MemFill(request, sizeof *request, 0); }

#endif
