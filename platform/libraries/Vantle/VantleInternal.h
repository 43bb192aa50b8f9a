// The module's internal routines: the descriptor checks, the block cache and
// block store upkeep. Not exported; tests reach them by linking the static
// build of the module.
#ifndef VANTLE_INTERNAL_H
#define VANTLE_INTERNAL_H

#include "HostStubs.h"
#include "Vantle.h"
#include "VantleMessages.h"

// One report per failed check; the source path is relative to the project.
#define PRV_REPORT(message) ErrReportAt(__FILE__, __LINE__, message)

// ---- Stored layout of a data block ------------------------------------------
struct DataBlockHeader {
  uint32_t signature;  // 'DBLK', stored order
  uint32_t dataSize;   // valid data bytes, stored order
};

enum : int32_t {
  kBlockDataBytes = 4096,
  kBlockHeaderBytes = 8,
  kBlockRecordBytes = kBlockHeaderBytes + kBlockDataBytes,
  kMaxBlockIndex = 0xFFFE,
  // The last byte position the stored layout can hold: 65,535 full blocks.
  kMaxStreamBytes = (kMaxBlockIndex + 1) * kBlockDataBytes,
  kDataSizeFieldOffset = 4,
  kDataSizeFieldBytes = 4,
};
inline constexpr uint32_t kBlockSignature = VANTLE_FOURCC('D', 'B', 'L', 'K');
inline constexpr uint16_t kAppendRecordIndex = 0xFFFE;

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

// ---- Block cache -------------------------------------------------------------
DataBlockHeader* PrvLockDataBlock(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                  Bool8 uncompress);
DataBlockHeader* prvLockDataBlockReadOnly(FileDescriptor* stream, int32_t blockIndex);
void PrvUnlockDataBlock(FileDescriptor* stream, DataBlockHeader* blkP, int32_t blockIndex,
                        Bool8 forWrite);
Bool8 PrvValidateDataBlock(const FileDescriptor* stream, const DataBlockHeader* blkP);
Status PrvLockBlockByPos(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
                         int32_t* blockIndexP, int32_t* dataOffsetP, Bool8 forWrite);
// The same locks, also giving the locked record's size in bytes (0 when the
// lock failed), for callers that must not touch bytes past the record.
DataBlockHeader* PrvLockDataBlockSized(FileDescriptor* stream, int32_t blockIndex, Bool8 forWrite,
                                       Bool8 uncompress, uint32_t* recordSizeP);
Status PrvLockBlockByPosSized(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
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

// ---- Open, delete, control -----------------------------------------------------
struct OpenRequest {
  const char* name;
  uint32_t type;
  uint32_t creator;
  uint32_t openMode;
  DbFlavour flavour;
  Status* errP;
};
StreamHandle PrvOpenFile(OpenRequest request);
Status PrvDeleteFile(const char* name, uint32_t creator, DbFlavour flavour);
Status PrvEnterDestructiveRead(FileDescriptor* descriptor, StreamHandle stream);

#endif
