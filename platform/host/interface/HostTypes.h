// Types that cross the boundary between the Vantle module and its host.
// Both sides include this header, so layout changes show on both at once.
#ifndef VANTLE_HOST_TYPES_H
#define VANTLE_HOST_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t Status;   // 0 = success, otherwise an error code
typedef uint8_t Bool8;     // 0 or 1
typedef uint32_t HostDbId; // 0 = no database

typedef struct HostOpenDb* DmOpenRef;  // opaque, owned by the host
typedef struct HostChunk* MemHandle;   // opaque movable chunk

// Asks the host for facts about a database. Only the out-pointers that are
// set are answered; everything else stays zero.
typedef struct DbInfoRequest {
  uint32_t reserved0;
  void* reserved1;
  void* reserved2;
  uint16_t* attributesP;
  void* reserved4;
  uint32_t* typeP;
  uint32_t* creatorP;
  void* reserved7;
  void* reserved8;
  void* reserved9;
  void* reserved10;
  void* reserved11;
  void* reserved12;
  void* reserved13;
} DbInfoRequest;

// A host service table is an array of function addresses indexed by slot.
typedef void (*HostServiceFn)(void);

// The loading convention: the host hands its service tables into a module's
// host-table array of ten slots; table 0 has 223 slots and table 1 982.
enum { kHostTableSlots = 10, kHostTable0Slots = 223, kHostTable1Slots = 982 };

// Longest database name in bytes, without its terminating zero.
enum { dmMaxNameBytes = 31 };

// The record index that asks DmAddRecord to append after the last record.
enum { dmAppendIndex = 0xFFFE };

// Database attribute bits.
enum {
  dbAttrWriteProtected = 0x0002,  // opening for writing is refused
  dbAttrDeleteProtected = 0x0040, // destroying is refused
  dbAttrIsStream = 0x0080,        // the database is a Vantle stream
  dbAttrPlainMade = 0x2000,       // made through the plain (not unit) operation
};

// Attach modes.
enum { dbModeRead = 1, dbModeReadWrite = 3, dbModeWrite = 2, dbModeSole = 8 };

// Search kind of the plain lookup: by name, and by creator when one is given.
enum { dbSearchByName = 2 };

// Host error codes. The first six are the ones the module tells apart.
#define hostErrNoStorage 0x80000201u
#define hostErrWriteProtected 0x80000204u
#define hostErrDatabaseOpen 0x80000205u
#define hostErrSecondWriter 0x80000216u
#define hostErrSoleConflict 0x80000217u
#define hostErrDeleteProtected 0x8000021Bu
#define hostErrBadArgument 0x80000202u
#define hostErrIndexOutOfRange 0x80000203u
#define hostErrNotFound 0x80000207u
#define hostErrRecordBusy 0x8000020Fu
#define hostErrRecordPinned 0x80000210u
#define hostErrRecordNotBusy 0x80000211u
#define hostErrBadName 0x8000021Au
#define hostErrAlreadyExists 0x80000219u
#define hostErrNotWritable 0x80000212u
#define hostErrTooManyRecords 0x80000213u
#define hostErrBadHandle 0x80000214u
#define hostErrNotPinned 0x80000215u
#define hostErrBadUnit 0x80000218u
#define hostErrRecordsHeld 0x8000021Cu
// Given by the host simulator only; the module treats them as any failure.
#define hostErrBadReference 0x8000021Du
#define hostErrNoMemory 0x8000021Eu
#define hostErrPinLimit 0x8000021Fu
// A persistent store could not read or keep a change.
#define hostErrStoreFailed 0x80000220u

#ifdef __cplusplus
}  // extern "C"
#endif

#if defined(__cplusplus) && defined(__i386__)
static_assert(sizeof(DbInfoRequest) == 56, "DbInfoRequest is 56 bytes on i386");
static_assert(__builtin_offsetof(DbInfoRequest, attributesP) == 12, "attributes at 12");
static_assert(__builtin_offsetof(DbInfoRequest, typeP) == 20, "type at 20");
static_assert(__builtin_offsetof(DbInfoRequest, creatorP) == 24, "creator at 24");
#elif defined(__cplusplus) && defined(__x86_64__)
static_assert(sizeof(DbInfoRequest) == 112, "DbInfoRequest is 112 bytes on x86-64");
static_assert(__builtin_offsetof(DbInfoRequest, attributesP) == 24, "attributes at 24");
static_assert(__builtin_offsetof(DbInfoRequest, typeP) == 40, "type at 40");
static_assert(__builtin_offsetof(DbInfoRequest, creatorP) == 48, "creator at 48");
#endif

#endif
