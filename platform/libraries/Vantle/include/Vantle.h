// Vantle: byte-stream files over record databases.
//
// The public interface of the module: the eleven API entries (called through
// the dispatch table), the six exports, the open-mode bits, the seek origins,
// the control operations and the error codes.
#ifndef VANTLE_H
#define VANTLE_H

#include <stdint.h>

#include "HostTypes.h"  // beside it when installed

#ifdef __cplusplus
extern "C" {
#endif

// ---- The per-open stream record --------------------------------------------
typedef struct FileDescriptor {
  uint32_t signature;       // 'STRM' while the stream is open
  uint32_t openMode;        // the caller's open-mode word
  DmOpenRef dbRef;          // the open stream database
  uint16_t stateFlags;      // state bits below
  uint32_t lastError;       // code recorded by the latest call
  int32_t fileSize;         // data bytes in the file
  int32_t blockCount;       // data-block records
  int32_t curOffset;        // current byte position
  MemHandle cachedBlockH;   // the one cached record, or null
  int32_t cachedBlockIndex; // its record index
  Bool8 cachedBlockForWrite;// taken busy for writing
} FileDescriptor;

typedef FileDescriptor* StreamHandle;

#define VANTLE_FOURCC(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

enum {
  kFileSignature = VANTLE_FOURCC('S', 'T', 'R', 'M'),
  kDefaultFileType = VANTLE_FOURCC('s', 't', 'r', 'm'),
  kScratchFileType = VANTLE_FOURCC('t', 'e', 'm', 'p'),
};

// ---- State bits of FileDescriptor.stateFlags -------------------------------
enum {
  stateIOError = 0x0001,
  stateEOF = 0x0002,
  stateCompressed = 0x0400,
  stateCreated = 0x0800,
  stateAppend = 0x1000,
  stateDestructiveRead = 0x2000,
  stateWritable = 0x4000,
  stateOpened = 0x8000,
  stateValidMask = 0xFC03,
};

// ---- Open-mode bits ---------------------------------------------------------
#define fileModeRead 0x80000000u
#define fileModeReplace 0x40000000u
#define fileModeModify 0x20000000u
#define fileModeAtEnd 0x10000000u
#define fileModeLeaveOpen 0x08000000u
#define fileModeSole 0x04000000u
#define fileModeAnyKind 0x02000000u
#define fileModeScratch 0x01000000u
#define fileModeKeepExisting 0x00800000u
#define fileModeUndefinedMask 0x007FFFFFu

// ---- Seek origins -----------------------------------------------------------
enum { seekFromStart = 1, seekFromCurrent = 2, seekFromEnd = 3 };

// ---- Control operations -----------------------------------------------------
typedef enum FileOpEnum {
  fileOpEnterDestructiveRead = 1,
  fileOpQueryEOF = 2,
  fileOpQueryLastError = 3,
  fileOpResetStatus = 4,
  fileOpQueryIOError = 5,
  fileOpGetCreatedStatus = 6,
  fileOpGetOpenDbRef = 7,
  fileOpFlushCache = 8,
} FileOpEnum;

// ---- Error codes ------------------------------------------------------------
#define fileErrNoMemory 0x80001601u
#define fileErrBadArgument 0x80001602u
#define fileErrDamaged 0x80001603u
#define fileErrNoSuchFile 0x80001604u
#define fileErrKindMismatch 0x80001605u
#define fileErrCannotReplace 0x80001606u
#define fileErrCannotCreate 0x80001607u
#define fileErrCannotOpen 0x80001608u
#define fileErrBusy 0x80001609u
#define fileErrWriteProtected 0x8000160Au
#define fileErrBadDescriptor 0x8000160Bu
#define fileErrCannotClose 0x8000160Cu
#define fileErrBeyondBounds 0x8000160Du
#define fileErrNotPermitted 0x8000160Eu
#define fileErrIOFailure 0x8000160Fu
#define fileErrEndOfFile 0x80001610u
#define fileErrNotAStream 0x80001611u

// ---- The API entries, in dispatch-table order -------------------------------
// VANTLE_ENTRY(position, result, name, (parameters))
#define VANTLE_ENTRIES(VANTLE_ENTRY)                                                        \
  VANTLE_ENTRY(0, StreamHandle, StreamOpen,                                                 \
               (const char* name, uint32_t type, uint32_t creator, uint32_t openMode,       \
                Status* errP))                                                              \
  VANTLE_ENTRY(1, Status, StreamClose, (StreamHandle stream))                               \
  VANTLE_ENTRY(2, Status, StreamDelete, (const char* name, uint32_t creator))               \
  VANTLE_ENTRY(3, int32_t, StreamReadInto,                                                  \
               (StreamHandle stream, void* baseP, int32_t offset, Bool8 toStorage,          \
                int32_t objectSize, int32_t objectCount, Status* errP))                     \
  VANTLE_ENTRY(4, int32_t, StreamWrite,                                                     \
               (StreamHandle stream, const void* dataP, int32_t objectSize,                 \
                int32_t objectCount, Status* errP))                                         \
  VANTLE_ENTRY(5, Status, StreamSeek, (StreamHandle stream, int32_t offset, uint32_t origin)) \
  VANTLE_ENTRY(6, int32_t, StreamTell, (StreamHandle stream, int32_t* fileSizeP, Status* errP)) \
  VANTLE_ENTRY(7, Status, StreamTruncate, (StreamHandle stream, int32_t newSize))           \
  VANTLE_ENTRY(8, Status, StreamControl,                                                    \
               (uint32_t op, StreamHandle stream, void* valueP, int32_t* valueSizeP))       \
  VANTLE_ENTRY(9, StreamHandle, StreamOpenOnUnit,                                           \
               (uint16_t unit, const char* name, uint32_t type, uint32_t creator,           \
                uint32_t openMode, Status* errP))                                           \
  VANTLE_ENTRY(10, Status, StreamDeleteOnUnit, (uint16_t unit, const char* name))

enum { kVantleEntryCount = 11 };

#define VANTLE_DECLARE_ENTRY(position, result, name, params) result name params;
VANTLE_ENTRIES(VANTLE_DECLARE_ENTRY)
#undef VANTLE_DECLARE_ENTRY

// Function-pointer types of the entries, for hosts that call through the table.
#define VANTLE_ENTRY_TYPE(position, result, name, params) typedef result(*name##Fn) params;
VANTLE_ENTRIES(VANTLE_ENTRY_TYPE)
#undef VANTLE_ENTRY_TYPE

// The entries as one typed table, for hosts that keep them: each member is
// named after its entry and filled from the dispatch table at its place.
#define VANTLE_ENTRY_MEMBER(position, result, name, params) name##Fn name;
typedef struct VantleEntries {
  VANTLE_ENTRIES(VANTLE_ENTRY_MEMBER)
} VantleEntries;
#undef VANTLE_ENTRY_MEMBER

static inline void VantleEntriesFromTable(void* const* table, VantleEntries* entries) {
#define VANTLE_ENTRY_FILL(position, result, name, params) entries->name = (name##Fn)table[position];
  VANTLE_ENTRIES(VANTLE_ENTRY_FILL)
#undef VANTLE_ENTRY_FILL
}

// ---- The six exports --------------------------------------------------------
#define VANTLE_EXPORTS(VANTLE_EXPORT)                                             \
  VANTLE_EXPORT(uint32_t, VantleLibMain, (uint16_t cmd))                          \
  VANTLE_EXPORT(uint32_t, __GetRefNum, (void))                                    \
  VANTLE_EXPORT(uint32_t, __SetRefNum, (uint32_t refNum))                         \
  VANTLE_EXPORT(uint32_t, SysGetRefNum, (void))                                   \
  VANTLE_EXPORT(uint32_t, __SetPreloadedDispatchTable, (uint32_t slot, const void* table)) \
  VANTLE_EXPORT(void**, __ExportDispatchTable, (void** tableP))

#define VANTLE_DECLARE_EXPORT(result, name, params) result name params;
VANTLE_EXPORTS(VANTLE_DECLARE_EXPORT)
#undef VANTLE_DECLARE_EXPORT

#define VANTLE_EXPORT_TYPE(result, name, params) typedef result(*name##Fn) params;
VANTLE_EXPORTS(VANTLE_EXPORT_TYPE)
#undef VANTLE_EXPORT_TYPE

#ifdef __cplusplus
}  // extern "C"
#endif

// The descriptor's layout per build, so that neither can drift unseen.
#if defined(__cplusplus) && (defined(__i386__) || defined(__x86_64__))
#define VANTLE_FIELD_AT(field, i386, x86_64)                           \
  static_assert(__builtin_offsetof(FileDescriptor, field) ==           \
                    (sizeof(void*) == 4 ? (i386) : (x86_64)),          \
                #field " moved");
static_assert(sizeof(FileDescriptor) == (sizeof(void*) == 4 ? 44 : 56),
              "FileDescriptor is 44 bytes on i386, 56 on x86-64");
VANTLE_FIELD_AT(signature, 0, 0)
VANTLE_FIELD_AT(openMode, 4, 4)
VANTLE_FIELD_AT(dbRef, 8, 8)
VANTLE_FIELD_AT(stateFlags, 12, 16)
VANTLE_FIELD_AT(lastError, 16, 20)
VANTLE_FIELD_AT(fileSize, 20, 24)
VANTLE_FIELD_AT(blockCount, 24, 28)
VANTLE_FIELD_AT(curOffset, 28, 32)
VANTLE_FIELD_AT(cachedBlockH, 32, 40)
VANTLE_FIELD_AT(cachedBlockIndex, 36, 48)
VANTLE_FIELD_AT(cachedBlockForWrite, 40, 52)
#undef VANTLE_FIELD_AT
#endif

#endif
