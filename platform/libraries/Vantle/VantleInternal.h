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

Status PrvValidateDescriptor(const FileDescriptor* stream);
FileDescriptor* PrvValidateStream(StreamHandle stream, Status* errP);
void PrvSetLastError(FileDescriptor* stream, const Status* errP);

// ---- The fast path of small reads and writes ------------------------------------
// A descriptor that passes every check of PrvValidateDescriptor, which then
// reports nothing and returns 0: the fast path skips those checks while this
// holds and runs them in full where it may not. Not null.
inline bool PrvDescriptorSound(const FileDescriptor* stream) {
  return stream->signature == kFileSignature && stream->dbRef != nullptr &&
         stream->fileSize >= 0 &&
         static_cast<int64_t>(stream->fileSize) <=
             static_cast<int64_t>(kBlockDataBytes) * stream->blockCount &&
         static_cast<uint32_t>(stream->curOffset) <= static_cast<uint32_t>(stream->fileSize) &&
         (stream->stateFlags & ~stateValidMask) == 0;
}
// PrvValidateDescriptor where its result is not used.
inline void PrvRevalidate(const FileDescriptor* stream) {
  if (!PrvDescriptorSound(stream)) [[unlikely]]
    PrvValidateDescriptor(stream);
}
// PrvSetLastError for a descriptor that is not null.
inline void PrvRecordError(FileDescriptor* stream, Status err) {
  if (PrvDescriptorSound(stream)) [[likely]]
    stream->lastError = err;
  else
    PrvSetLastError(stream, &err);
}
// Positions as block and offset, for positions known not to be negative:
// shifts and masks, no division.
inline int32_t PrvBlockOfSoundPos(int32_t pos) { return pos >> kBlockShift; }
inline int32_t PrvOffsetInSoundPos(int32_t pos) { return pos & (kBlockDataBytes - 1); }
// Whether a call on a sound descriptor at its current offset finds its
// `byteCount` bytes (1 to 4096) in the cached block, taken for writing when
// `forWrite`: the lock of that block then reuses the cache.
inline bool PrvCachedBlockHolds(const FileDescriptor* stream, int32_t byteCount, bool forWrite) {
  int32_t pos = stream->curOffset;
  return stream->cachedBlockH != nullptr && (!forWrite || stream->cachedBlockForWrite) &&
         stream->cachedBlockIndex == PrvBlockOfSoundPos(pos) &&
         stream->cachedBlockIndex <= kMaxBlockIndex &&
         byteCount <= kBlockDataBytes - PrvOffsetInSoundPos(pos);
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
// The entries' fast path: whether a read or write is of that case (with its
// byte count), and the general read and write that serve every other call,
// which tests compare with the fast path.
bool PrvReadIsCached(const FileDescriptor* stream, const void* baseP, int32_t offset,
                     int32_t objectSize, int32_t objectCount, int32_t* byteCountP);
bool PrvWriteIsCached(const FileDescriptor* stream, const void* dataP, int32_t objectSize,
                      int32_t objectCount, int32_t* byteCountP);
int32_t PrvReadInto(StreamHandle stream, void* baseP, int32_t offset, Bool8 toStorage,
                    int32_t objectSize, int32_t objectCount, Status* errP);
int32_t PrvWrite(StreamHandle stream, const void* dataP, int32_t objectSize, int32_t objectCount,
                 Status* errP);
// The lock and unlock of the cached block in the case PrvCachedBlockHolds
// tells: the same host calls and reports as PrvLockBlockByPosSized and
// PrvUnlockDataBlock there, without their checks that cannot fail.
// `changed` says that the call changed the descriptor since its check in a
// way that may have broken it (a write's growth), so that it is checked anew.
DataBlockHeader* PrvLockCachedBlock(FileDescriptor* stream, Bool8 forWrite,
                                    uint32_t* recordSizeP);
void PrvUnlockCachedBlock(FileDescriptor* stream, DataBlockHeader* blkP, bool changed);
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
  *atP = PrvBlockAt{nullptr, 0, 0, 0};
  Status lockErr = PrvLockBlockByPosSized(stream, stream->curOffset, &atP->blkP, &atP->index,
                                          &atP->offset, forWrite, &atP->recordSize);
  if (lockErr != 0) return lockErr;
  return atP->blkP != nullptr ? 0 : fileErrDamaged;
}

// ---- Block store upkeep -------------------------------------------------------
Status PrvInitFileSize(FileDescriptor* stream);
Status PrvVerifyFile(FileDescriptor* stream);
Status PrvAppendBlock(FileDescriptor* stream, int32_t size);
Status PrvSetBlockDataSize(FileDescriptor* stream, int32_t blockIndex, int32_t size,
                           int32_t* oldSizeP, Bool8 uncompress);
Status PrvGetDataBlockSize(FileDescriptor* stream, int32_t blockIndex, int32_t* sizeP,
                           uint32_t* recSizeP);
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
