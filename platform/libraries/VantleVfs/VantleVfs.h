// SQLite on Vantle streams: an sqlite3_vfs named "vantle" whose files are
// stream databases, reached only through the module's dispatch table.
//
// The core calls nothing of the desktop operating system: the clock, random
// bytes and sleeping come in through the callbacks of VantleVfsConfig, so the
// same source serves an application on the device and a host on the desktop.
//
// Names. SQLite's full pathname of a path is its plain form: no "." parts,
// no repeated or trailing slashes, each ".." taken back lexically over the
// part before it, so "app.db", "./app.db" and "x/../app.db" are one database.
// A stream name is at most 31 bytes. A path of that length or less is the
// stream's name as it stands; a longer one becomes its first 13 bytes, '~',
// eight hex digits of the FNV-1a hash of the whole path and its last 9 bytes
// (31 bytes in all), so that the same path always finds the same stream and a
// journal keeps its "-journal" ending. Where a cut would split a UTF-8
// character the head ends before it and the tail begins after it, and the
// name is that much shorter, so that names stay valid UTF-8; a stream named
// by the former rule, which cut there all the same, is found as long as none
// of the new name exists. Temporary files get names of their own,
// "sqlite-tmp-" and sixteen hex digits.
//
// Locking. Every connection of this process that opens one database shares
// one open stream and one lock state, so several connections to a database in
// one process take SQLite's shared, reserved, pending and exclusive locks
// against each other as on any other system. Nothing is locked across
// processes: a store belongs to one process at a time (the desktop's
// persistent store is held exclusively), so none is needed.
//
// WAL mode needs shared memory, which this VFS does not offer; rollback
// journals (DELETE, TRUNCATE, PERSIST, MEMORY, OFF) work.
#ifndef VANTLE_VFS_H
#define VANTLE_VFS_H

#include <sqlite3.h>
#include <stdint.h>

#include "Vantle.h"
#include "VantleLayout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VANTLE_VFS_NAME "vantle"

// Creator of the SQLite files that the desktop's tools make.
#define VANTLE_VFS_CREATOR VANTLE_FOURCC('s', 'q', 'l', 't')


typedef struct VantleVfsConfig {
  // What __ExportDispatchTable handed out, from a module already bound.
  void* const* dispatch;
  // Creator of the streams made; 0 takes the running application's. Streams
  // are found by name, whatever their creator.
  uint32_t creator;
  // Non-zero: a sync closes the stream and opens it again, for hosts that keep
  // a database's records only when it is closed (the desktop's persistent
  // store).
  int reopenOnSync;
  // Handed to every callback.
  void* context;
  // Required: the time as milliseconds since the Julian epoch (SQLite's
  // xCurrentTimeInt64); 0 on success.
  int (*currentTime)(void* context, sqlite3_int64* milliseconds);
  // Required: fills `bytes` with n random bytes.
  void (*randomness)(void* context, int n, char* bytes);
  // Required: sleeps for at least the given microseconds; returns them.
  int (*sleep)(void* context, int microseconds);
  // Optional: called by a sync after the library's cache is given back (and
  // the stream reopened, where asked), with the stream's name; 0 on success.
  int (*sync)(void* context, const char* streamName);
} VantleVfsConfig;

// Registers the VFS (as SQLite's default when makeDefault is non-zero) over
// the configuration, which is copied. SQLITE_MISUSE when it is registered
// already or a required callback is missing.
int VantleVfsRegister(const VantleVfsConfig* config, int makeDefault);
// Unregisters it; SQLITE_BUSY while any of its files is open.
int VantleVfsUnregister(void);

// The stream name a path maps to (see Names above); `out` holds 32 bytes.
// While the VFS is registered, a path whose cut falls inside a character is
// looked up in storage for a stream of the former rule's name.
void VantleVfsStreamName(const char* path, char out[32]);

// The library's code of the latest failed call of the VFS, 0 while none
// failed. SQLite's xGetLastError answers the same.
Status VantleVfsLastError(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
