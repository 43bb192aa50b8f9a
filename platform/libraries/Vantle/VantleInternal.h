// The module's internal routines: the descriptor checks, the block cache and
// block store upkeep (the fast path of reads and writes is in FastPath.h).
// Not exported; tests reach them by linking the static build of the module.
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
// The call frame's exit for a call that counts: the code recorded in the
// descriptor (when the handle validated) and handed out through errP, then
// the count returned.
inline int32_t PrvFinishCall(FileDescriptor* descriptor, Status err, Status* errP,
                             int32_t result) {
  if (descriptor != nullptr) PrvSetLastError(descriptor, &err);
  if (errP != nullptr) *errP = err;
  return result;
}

// ---- Block cache -------------------------------------------------------------
DataBlockHeader* PrvLockDataBlock(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                  Bool8 uncompress);
DataBlockHeader* PrvLockDataBlockReadOnly(FileDescriptor* stream, int32_t blockIndex);
void PrvUnlockDataBlock(FileDescriptor* stream, DataBlockHeader* blkP, int32_t blockIndex,
                        Bool8 forWrite);
Bool8 PrvValidateDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP);
// The lock of the block that holds `pos`, also giving the locked record's
// size in bytes (0 when the lock failed), for callers that must not touch
// bytes past the record.
Status PrvLockBlockByPos(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
                         int32_t* blockIndexP, int32_t* dataOffsetP, Bool8 forWrite,
                         uint32_t* recordSizeP);
void PrvFlushBlockCache(FileDescriptor* stream);
void PrvCacheBlock(FileDescriptor* stream, MemHandle handle, int32_t blockIndex, Bool8 forWrite);
Status PrvUncompressFile(FileDescriptor* stream);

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

// ---- The general read and write ----------------------------------------------
// They serve every call that is not of the common case; tests compare them
// with the entries. Kept out of the entries, so that the common case's code
// stays short.
[[gnu::noinline]] int32_t PrvReadInto(StreamHandle stream, void* baseP, int32_t offset,
                                      Bool8 toStorage, int32_t objectSize, int32_t objectCount,
                                      Status* errP);
[[gnu::noinline]] int32_t PrvWrite(StreamHandle stream, const void* dataP, int32_t objectSize,
                                   int32_t objectCount, Status* errP);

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
