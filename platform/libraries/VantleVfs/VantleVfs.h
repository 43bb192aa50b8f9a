// SQLite on Vantle streams: an sqlite3_vfs named "vantle" whose files are
// stream databases, reached only through the module's dispatch table.
//
// The core calls nothing of the desktop operating system: the clock, random
// bytes and sleeping come in through the callbacks of VantleVfsConfig, and
// what a store shared with other processes must do (saves, claims, holds)
// through those of VantleVfsStore, so that the same source serves an
// application on the device and a host on the desktop.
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
// What is kept. With a store (VantleVfsConfig::store), a database's stream,
// its rollback journal and its WAL are saved together, all or none, at the
// end of each transaction: at a commit (SQLite's commit's second phase) and
// whenever SQLite lets its write lock go (xUnlock from RESERVED or above),
// and at the last close. A save is durable (on the disk before it returns)
// when SQLite synced any of those files since the last save, whatever the
// `synchronous` level; without a sync (synchronous=OFF) it outlives the
// process but not a power cut. Nothing in between is saved, so a process
// that is killed loses exactly what no commit completed. A rollback journal
// lives in the process's memory until a save finds it still there (or it
// grows past 32 MiB): a journal that SQLite deletes at its commit, as in
// journal_mode=DELETE, never reaches the store. Temporary files are never
// saved and go, unsaved, at their close.
//
// Locking. Every connection of this process that opens one database shares
// one open stream and one lock state, so several connections to a database in
// one process take SQLite's shared, reserved, pending and exclusive locks
// against each other as on any other system. Across processes the store's
// claim is the write lock: taken without waiting at RESERVED (or EXCLUSIVE),
// SQLITE_BUSY while another process holds it or saved the database since
// this process read it (SQLite's busy handler then waits and tries again),
// given back by the save. Readers of other processes are not locked out: each
// reads the database as of a save, and at SHARED a database that another
// process saved since it was read is opened again, so that the reader sees
// the other's commits (SQLite's change counter then renews its cache).
//
// WAL. The WAL index is memory of the process, shared by its connections of
// the database; SQLite's eight slot locks are kept there. A database in WAL
// mode is held for this process while its WAL is open (the store's hold on
// the name "DATABASE-shm"): another process gets SQLITE_BUSY until the last
// connection closes. After a kill the WAL as last saved is recovered by the
// next opener.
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

// The version of VantleVfsStore that this header describes.
#define VANTLE_VFS_STORE_VERSION 1

// What a store shared with other processes does for the VFS, each by stream
// name. Every callback is required; each returns 0 on success.
typedef struct VantleVfsStore {
  int version;  // VANTLE_VFS_STORE_VERSION
  // Handed to every callback.
  void* context;
  // Keeps what this process changed in the `count` streams now, all or none,
  // together with every stream this process deleted (StreamDelete) since its
  // last save, and gives their claims back. `durable`: on the disk when it
  // returns; else it outlives the process but not a power cut. A name that is
  // no stream (any more) is passed over.
  int (*save)(void* context, const char* const* names, int count, int durable);
  // Takes the claim of a stream (the right to change it) without waiting:
  // *busy = 1 (and 0 returned) when another live process holds it, or saved
  // the stream since this process read it.
  int (*claim)(void* context, const char* name, int* busy);
  // Non-zero while another live process holds the stream's claim.
  int (*claimedElsewhere)(void* context, const char* name);
  // The stream's change counter (one more at each save): of its latest save,
  // asked anew of the store, when `latest` is non-zero; else of the state
  // this process reads.
  int (*changes)(void* context, const char* name, int latest, sqlite3_uint64* counter);
  // The stream, which this process made and never saved, goes at its close
  // (the StreamClose that follows) without being saved.
  int (*discard)(void* context, const char* name);
  // Takes a hold on a name without waiting, which no other process can take
  // until release() or the end of this process: *busy = 1 (and 0 returned)
  // while another holds it. The names held are no stream's.
  int (*hold)(void* context, const char* name, int* busy);
  void (*release)(void* context, const char* name);
  // idle != 0: no file holds a lock and nothing unsaved is left, so others'
  // saves may write over what the open streams read (a process that sits
  // idle holds none of their space). idle = 0 comes before the VFS touches
  // storage again; it then compares each database's change counter before
  // its next read and opens anew one another process saved meanwhile.
  void (*idle)(void* context, int idle);
} VantleVfsStore;

typedef struct VantleVfsConfig {
  // What __ExportDispatchTable handed out, from a module already bound.
  void* const* dispatch;
  // Creator of the streams made; 0 takes the running application's. Streams
  // are found by name, whatever their creator.
  uint32_t creator;
  // Handed to the three callbacks below.
  void* context;
  // Required: the time as milliseconds since the Julian epoch (SQLite's
  // xCurrentTimeInt64); 0 on success.
  int (*currentTime)(void* context, sqlite3_int64* milliseconds);
  // Required: fills `bytes` with n random bytes.
  void (*randomness)(void* context, int n, char* bytes);
  // Required: sleeps for at least the given microseconds; returns them.
  int (*sleep)(void* context, int microseconds);
  // The store shared with other processes, copied at registration; null for
  // a store that only this process uses and that keeps nothing past it (the
  // in-memory simulator): then nothing is saved or claimed.
  const VantleVfsStore* store;
} VantleVfsConfig;

// Registers the VFS (as SQLite's default when makeDefault is non-zero) over
// the configuration, which is copied. SQLITE_MISUSE when it is registered
// already, a required callback is missing or the store's callbacks are of
// another version.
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
