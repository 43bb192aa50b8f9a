// The "vantle" SQLite VFS: files as Vantle streams, through the dispatch table.
//
// Written as an application of the device would be: no desktop-OS calls and
// no C++ library, only SQLite's own API, the module's entries and the
// callbacks the host hands in.
#include "VantleVfs.h"

#include "SharedStream.h"

#include <stddef.h>

namespace {

// A stream name and its terminating zero.
enum : uint32_t { kNameBytes = dmMaxNameBytes + 1, kMaxPathname = 512 };
constexpr int32_t kBlockBytes = kBlockDataBytes;
// A lookup with creator 0 finds a stream of any creator.
constexpr uint32_t kAnyCreator = 0;
constexpr int32_t kLargest = kMaxStreamBytes;
// A rollback journal is held in memory up to this size, and goes to its
// stream past it: a large transaction's journal does not fill memory.
constexpr int32_t kMemoryJournalBytes = int32_t{32} << 20;
// What the names of a database's companions end with.
constexpr char kJournalSuffix[] = "-journal";
constexpr char kWalSuffix[] = "-wal";
constexpr char kShmSuffix[] = "-shm";
constexpr char kTemporaryPrefix[] = "sqlite-tmp-";

// What a file is to SQLite, which says what is saved with what.
enum class Kind : uint8_t {
  Database,   // a main database (also an attached one)
  Journal,    // a database's rollback journal
  Wal,        // a database's write-ahead log
  Temporary,  // never saved, gone at its close
  Other,      // anything else (a super-journal): kept at its close
};

struct File;

// The WAL index of a database: memory of this process, in regions SQLite
// asks for, with SQLite's slot locks.
struct Shm {
  void** regions;
  int count;
  int regionBytes;
  int users;                           // files that mapped it
  int shared[SQLITE_SHM_NLOCK];        // shared holders of each slot
  File* exclusive[SQLITE_SHM_NLOCK];   // the exclusive holder of each slot
};

// One open stream, shared by every file of this process that opened its name,
// with the lock state they share.
struct Node {
  char name[kNameBytes];
  // The stream (no handle while a journal is held in memory), its size (the
  // file's, also of a journal in memory), offset and whether it writes.
  vantle::SharedStream file;
  uint32_t mode;  // the open mode the stream is open in
  Kind kind;
  int refs;  // files open on it
  int lock;          // the strongest lock any file holds
  int sharedCount;   // files holding SHARED or more
  // A journal held in memory: `size` bytes of it.
  bool inMemory;
  uint8_t* memory;
  int32_t capacity;
  bool made;       // the stream was made here and no save kept it yet
  bool dirty;      // written, grown or cut since the last save
  bool lingering;  // no file has it open; kept for its database's next save
  Node* database;  // the database of a journal or WAL, while that is open
  // A database's own: its companions' names, and what its next save keeps.
  char journal[kNameBytes];
  char wal[kNameBytes];
  char holdName[kNameBytes];
  bool changed;  // it, its journal or WAL changed (or went) since the last save
  bool synced;   // SQLite synced one of them since the last save
  bool claimed;  // this process holds the store's claim
  bool held;     // this process holds it in WAL mode (the store's hold)
  bool knowsChanges;
  bool mustCheck;  // the store let others write over what it read since
  sqlite3_uint64 readChanges;  // the change counter of the state read
  // Whether its journal and WAL are in storage (-1: not known), as found
  // when the database was at `knownAt`: SQLite asks before every read, and
  // what other processes keep comes only with a save of the database.
  int8_t journalExists;
  int8_t walExists;
  sqlite3_uint64 knownAt;
  Shm* shm;
  Node* next;
};

struct File {
  sqlite3_file base;
  Node* node;
  int lock;
  bool readOnly;  // opened read-only, though it may share a writer's stream
  bool shmMapped;
  uint8_t shmShared;     // WAL index slots held shared, one bit each
  uint8_t shmExclusive;  // and exclusive
};

struct State {
  VantleVfsConfig config;
  VantleVfsStore store;
  bool hasStore;
  VantleEntries call;
  sqlite3_mutex* mutex;
  Node* nodes;
  int files;
  int locks;  // files holding SHARED or more
  bool idle;  // told the store so
  Status lastError;
  uint32_t tempCounter;
  bool registered;
};

State g;

// ---- Small helpers without the C library.
size_t textLength(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

bool sameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

void copyBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void zeroBytes(void* to, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  for (size_t i = 0; i < n; ++i) d[i] = 0;
}

void putHex(char* out, uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, value >>= 4) out[i] = kDigits[value & 0xF];
}

// ---- Names.
// A hashed name: the first bytes of the path, '~', the hash of it all in hex
// and its last bytes, kHashedHead + 1 + 8 + kHashedTail bytes in all.
enum : size_t { kHashedHead = 13, kHashedTail = 9, kMostContinuations = 3 };
static_assert(kHashedHead + 1 + 8 + kHashedTail == dmMaxNameBytes, "a hashed name fills a name");

// A byte inside a UTF-8 character, never its first.
bool isContinuation(char byte) { return (static_cast<uint8_t>(byte) & 0xC0) == 0x80; }

// The path's first `head` bytes, '~', its FNV-1a hash and its bytes from
// `tail` on.
void hashedName(const char* path, size_t n, size_t head, size_t tail, char* out) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<uint8_t>(path[i])) * 16777619u;
  copyBytes(out, path, head);
  out[head] = '~';
  putHex(out + head + 1, hash);
  copyBytes(out + head + 9, path + tail, n - tail);
  out[head + 9 + n - tail] = '\0';
}

// The path without "." parts and repeated or trailing slashes, each ".."
// taken back over the part before it (lexically: "a/../b" is "b" whatever
// "a" is; at the root it stays there, at the start of a relative path it
// stays); "." for a relative path that comes to nothing. False when the
// result and its terminating zero do not fit in `size` bytes.
bool normalPath(const char* path, char* out, size_t size) {
  size_t n = 0;
  const bool absolute = path[0] == '/';
  if (absolute) {
    if (size < 2) return false;
    out[n++] = '/';
  }
  const size_t root = n;  // nothing before this is taken back
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') ++p;
    const char* part = p;
    while (*p != '\0' && *p != '/') ++p;
    size_t length = static_cast<size_t>(p - part);
    if (length == 0 || (length == 1 && part[0] == '.')) continue;
    if (length == 2 && part[0] == '.' && part[1] == '.') {
      size_t last = n;
      while (last > root && out[last - 1] != '/') --last;
      bool lastIsUp = n - last == 2 && out[last] == '.' && out[last + 1] == '.';
      if (n > root && !lastIsUp) {
        n = last > root ? last - 1 : root;  // the part and the slash before it
        continue;
      }
      if (absolute) continue;  // above the root is the root
    }
    size_t need = (n > root ? 1 : 0) + length;
    if (n + need + 1 > size) return false;
    if (n > root) out[n++] = '/';
    copyBytes(out + n, part, length);
    n += length;
  }
  if (n == 0 && path[0] != '\0') {
    if (size < 2) return false;
    out[n++] = '.';
  }
  if (n + 1 > size) return false;
  out[n] = '\0';
  return true;
}

class Guard {
 public:
  Guard() { sqlite3_mutex_enter(g.mutex); }
  ~Guard() { sqlite3_mutex_leave(g.mutex); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Keeps the library's code for xGetLastError and gives back the SQLite code.
int failWith(Status code, int sqliteCode) {
  g.lastError = code;
  return sqliteCode;
}

// Library codes of a write or a growth: the largest stream and a full store
// both come back as a block the host would not make.
int writeFailure(Status code, int otherwise) {
  return failWith(code, code == fileErrNoMemory ? SQLITE_FULL : otherwise);
}

// Writes `count` bytes at `at` (a gap before it as zeros), and grows the
// stream with zeros to `size`: SQLite codes, the library's kept.
int writeAt(Node* node, int32_t at, const uint8_t* data, int32_t count, int otherwise) {
  Status err = vantle::sharedWrite(&node->file, at, data, count);
  return err == 0 ? SQLITE_OK : writeFailure(err, otherwise);
}

int growTo(Node* node, int32_t size, int otherwise) {
  if (node->file.size >= size) return SQLITE_OK;
  Status err = vantle::sharedResize(&node->file, size);
  return err == 0 ? SQLITE_OK : writeFailure(err, otherwise);
}

// ---- The node list.
Node* findNode(const char* name) {
  for (Node* n = g.nodes; n != nullptr; n = n->next)
    if (sameText(n->name, name)) return n;
  return nullptr;
}

void unlinkNode(Node* node) {
  for (Node** p = &g.nodes; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      return;
    }
  }
}

// The open database whose journal or WAL has this name, and which of them.
Node* databaseOf(const char* name, Kind* kind) {
  for (Node* n = g.nodes; n != nullptr; n = n->next) {
    if (n->kind != Kind::Database) continue;
    if (sameText(n->journal, name)) {
      *kind = Kind::Journal;
      return n;
    }
    if (sameText(n->wal, name)) {
      *kind = Kind::Wal;
      return n;
    }
  }
  return nullptr;
}

// The database whose save keeps this node, if any.
Node* ownerOf(Node* node) { return node->kind == Kind::Database ? node : node->database; }

// Where a database keeps whether its journal or WAL of that name is in
// storage; null for any other name.
int8_t* existenceOf(const char* name) {
  Kind kind = Kind::Other;
  Node* database = databaseOf(name, &kind);
  if (database == nullptr) return nullptr;
  if (database->knownAt != database->readChanges) {
    database->journalExists = database->walExists = -1;
    database->knownAt = database->readChanges;
  }
  return kind == Kind::Journal ? &database->journalExists : &database->walExists;
}

// This process made or deleted the file: asked of storage again next time.
void forgetExistence(const char* name) {
  if (int8_t* known = existenceOf(name)) *known = -1;
}

void markChanged(Node* node) {
  node->dirty = true;
  if (Node* database = ownerOf(node)) database->changed = true;
}

// The VFS is about to touch storage: what was read is held again.
void touch() {
  if (!g.idle) return;
  g.idle = false;
  g.store.idle(g.store.context, 0);
  for (Node* n = g.nodes; n != nullptr; n = n->next)
    if (n->kind == Kind::Database) n->mustCheck = true;
}

// No lock held and nothing unsaved: the store may let what was read go.
void maybeIdle() {
  if (!g.hasStore || g.idle || g.locks > 0) return;
  for (Node* n = g.nodes; n != nullptr; n = n->next)
    if (n->claimed || n->changed || n->dirty || n->inMemory || n->lingering) return;
  g.idle = true;
  g.store.idle(g.store.context, 1);
}

void freeNode(Node* node) {
  unlinkNode(node);
  for (Node* n = g.nodes; n != nullptr; n = n->next)
    if (n->database == node) n->database = nullptr;
  sqlite3_free(node->memory);
  sqlite3_free(node);
}

// Whether a stream of that name is in storage, whoever made it: 0 and
// `exists`, or the library's code of a close that failed. Anything by that
// name but a missing file is there, stream or not.
Status probe(const char* name, bool* exists) {
  Status err = 0;
  StreamHandle stream = g.call.StreamOpen(name, 0, kAnyCreator, fileModeRead, &err);
  *exists = stream != nullptr || err != fileErrNoSuchFile;
  return stream != nullptr ? g.call.StreamClose(stream) : 0;
}

// Whether a stream of that name is open in this process or in storage.
bool storedOrOpen(const char* name) {
  bool exists = false;
  return findNode(name) != nullptr || (probe(name, &exists) == 0 && exists);
}

// What an open does when the stream is not there: make it, refuse, or
// nothing, as the caller knows it is there.
enum class Missing { Create, Refuse, CannotBe };

// Opens the stream behind a node; 0 or the library's code. Streams are found
// by name whatever their creator, and made with the configured one; `made`
// tells whether this open made it.
Status openStream(Node* node, uint32_t mode, Missing missing, bool* made) {
  uint32_t creator = kAnyCreator;
  *made = false;
  if (missing == Missing::CannotBe) {
    // Known to be there: found by name alone.
  } else if ((mode & fileModeReplace) != 0) {
    creator = g.config.creator;  // made here, or refused
    *made = true;
  } else if ((mode & fileModeRead) == 0) {
    bool exists = false;
    Status err = probe(node->name, &exists);
    if (err != 0) return err;
    if (!exists && missing == Missing::Refuse) return fileErrNoSuchFile;
    if (!exists) {
      creator = g.config.creator;
      *made = true;
    }
  }
  Status err = vantle::sharedOpen(&node->file, &g.call, node->name, creator, mode);
  if (err != 0) return err;
  node->mode = mode;
  return 0;
}

// The counter of the state this process reads of a database, for the next
// lock to compare with the latest save.
void noteChanges(Node* database) {
  database->knowsChanges =
      g.hasStore && g.store.changes(g.store.context, database->name, 0, &database->readChanges) == 0;
}

// Gives the stream up: a temporary one, or one made here that is being
// deleted, unsaved (the store forgets it); any other as the store keeps it.
Status closeStream(Node* node, bool unsaved) {
  if (node->file.handle == nullptr) return 0;
  if (unsaved && g.hasStore) g.store.discard(g.store.context, node->name);
  return vantle::sharedClose(&node->file);
}

// ---- Journals held in memory.
bool reserveMemory(Node* node, int32_t bytes) {
  if (bytes <= node->capacity) return true;
  int32_t capacity = node->capacity > 0 ? node->capacity : kBlockBytes;
  while (capacity < bytes) capacity = capacity > kMemoryJournalBytes / 2 ? kMemoryJournalBytes : capacity * 2;
  auto* memory = static_cast<uint8_t*>(sqlite3_realloc64(node->memory, static_cast<sqlite3_uint64>(capacity)));
  if (memory == nullptr) return false;
  node->memory = memory;
  node->capacity = capacity;
  return true;
}

void dropMemory(Node* node) {
  sqlite3_free(node->memory);
  node->memory = nullptr;
  node->capacity = 0;
  node->inMemory = false;
}

// A journal held in memory goes to its stream, made when it is not there;
// the memory stays the journal where that fails.
int toStream(Node* node, int otherwise) {
  int32_t size = node->file.size;
  bool made = false;
  Status err = openStream(node, fileModeModify, Missing::Create, &made);
  if (err != 0) {
    node->file.size = size;
    return writeFailure(err, otherwise);
  }
  int rc = size > 0 ? writeAt(node, 0, node->memory, size, otherwise) : SQLITE_OK;
  if (rc == SQLITE_OK && node->file.size > size) {
    err = vantle::sharedResize(&node->file, size);
    if (err != 0) rc = failWith(err, otherwise);
  }
  if (rc != SQLITE_OK) {
    closeStream(node, made);
    node->file.size = size;
    return rc;
  }
  node->file.size = size;
  node->made = made;
  dropMemory(node);
  forgetExistence(node->name);
  return SQLITE_OK;
}

int memoryWrite(Node* node, int32_t at, const uint8_t* data, int32_t count) {
  int32_t end = at + count;
  if (end > kMemoryJournalBytes || !reserveMemory(node, end)) {
    int rc = toStream(node, SQLITE_IOERR_WRITE);
    if (rc != SQLITE_OK) return rc;
    return writeAt(node, at, data, count, SQLITE_IOERR_WRITE);
  }
  if (at > node->file.size) zeroBytes(node->memory + node->file.size, static_cast<size_t>(at - node->file.size));
  copyBytes(node->memory + at, data, static_cast<size_t>(count));
  if (end > node->file.size) node->file.size = end;
  return SQLITE_OK;
}

int memoryTruncate(Node* node, int32_t size) {
  if (size > node->file.size) {
    if (size > kMemoryJournalBytes || !reserveMemory(node, size)) {
      int rc = toStream(node, SQLITE_IOERR_TRUNCATE);
      return rc != SQLITE_OK ? rc : growTo(node, size, SQLITE_IOERR_TRUNCATE);
    }
    zeroBytes(node->memory + node->file.size, static_cast<size_t>(size - node->file.size));
  }
  node->file.size = size;
  return SQLITE_OK;
}

// ---- Saves.
void flushStream(Node* node) {
  if (node->file.handle != nullptr && node->file.writable)
    g.call.StreamControl(fileOpFlushCache, node->file.handle, nullptr, nullptr);
}

// Keeps the database, its journal and its WAL as they are now, all or none
// (and the streams this process deleted since), and gives the claim back.
// Journals held in memory go to their streams first; those no file has open
// any more are let go once kept. `otherwise`: the code of a failure.
int saveDatabase(Node* database, int otherwise) {
  bool pending = database->changed || database->claimed || database->dirty;
  for (Node* n = g.nodes; n != nullptr; n = n->next)
    if (n->database == database && (n->inMemory || n->dirty)) pending = true;
  if (!pending) return SQLITE_OK;
  const char* names[3];
  int count = 0;
  names[count++] = database->name;
  for (Node* n = g.nodes; n != nullptr; n = n->next) {
    if (n->database != database) continue;
    if (n->inMemory) {
      int rc = toStream(n, otherwise);
      if (rc != SQLITE_OK) return rc;
    }
    if (n->file.handle != nullptr && count < 3) {
      flushStream(n);
      names[count++] = n->name;
    }
  }
  flushStream(database);
  if (g.hasStore) {
    int rc = g.store.save(g.store.context, names, count, database->synced ? 1 : 0);
    if (rc != 0) return failWith(fileErrIOFailure, rc);
  }
  database->changed = database->synced = database->claimed = false;
  database->dirty = database->made = false;
  for (Node* n = g.nodes; n != nullptr;) {
    Node* next = n->next;
    if (n->database == database) {
      n->dirty = n->made = false;
      if (n->lingering) {
        closeStream(n, false);
        freeNode(n);
      }
    }
    n = next;
  }
  noteChanges(database);
  return SQLITE_OK;
}

// At SHARED with no lock held here: a database another process saved since
// this one read it is opened again, so that its commits are seen.
int refresh(Node* database) {
  bool mustCheck = database->mustCheck;
  database->mustCheck = false;
  if (!g.hasStore || database->file.handle == nullptr || database->claimed || database->changed ||
      database->dirty)
    return SQLITE_OK;
  // What it read may have been written over since: opened anew unless its
  // counter tells that it is as it was read.
  sqlite3_uint64 latest = 0;
  bool known = database->knowsChanges && g.store.changes(g.store.context, database->name, 1, &latest) == 0;
  if (known ? latest == database->readChanges : !mustCheck) return SQLITE_OK;
  Status err = closeStream(database, false);
  bool made = false;
  if (err == 0) err = openStream(database, database->mode & ~(fileModeReplace | fileModeKeepExisting),
                                 Missing::CannotBe, &made);
  if (err != 0) return failWith(err, SQLITE_IOERR_LOCK);
  noteChanges(database);
  return SQLITE_OK;
}

// ---- sqlite3_io_methods.
void shmUnmapFile(File* f);

int closeFile(File* f);

int xClose(sqlite3_file* file) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  if (f->node == nullptr) return SQLITE_OK;
  touch();
  int rc = closeFile(f);
  maybeIdle();
  return rc;
}

int closeFile(File* f) {
  Node* node = f->node;
  shmUnmapFile(f);
  f->node = nullptr;
  --g.files;
  bool wrote = f->lock > SQLITE_LOCK_SHARED;
  if (f->lock >= SQLITE_LOCK_SHARED) {
    --g.locks;
    --node->sharedCount;
    if (f->lock > SQLITE_LOCK_SHARED) node->lock = SQLITE_LOCK_SHARED;
    if (node->sharedCount == 0) node->lock = SQLITE_LOCK_NONE;
  }
  int rc = SQLITE_OK;
  --node->refs;
  // A write lock given up by the close ends the transaction, as an unlock.
  if (node->kind == Kind::Database && (wrote || node->refs == 0))
    rc = saveDatabase(node, SQLITE_IOERR_CLOSE);
  if (node->refs > 0) return rc;
  if ((node->kind == Kind::Journal || node->kind == Kind::Wal) && node->database != nullptr &&
      (node->dirty || node->inMemory)) {
    // Kept with its database's next save, or gone at its delete.
    node->lingering = true;
    return rc;
  }
  if (node->kind == Kind::Database && node->held) {
    g.store.release(g.store.context, node->holdName);
    node->held = false;
  }
  if (node->inMemory) {
    // A journal whose database has closed: kept as a stream.
    int kept = toStream(node, SQLITE_IOERR_CLOSE);
    if (rc == SQLITE_OK) rc = kept;
  }
  Status err = closeStream(node, node->kind == Kind::Temporary);
  if (node->shm != nullptr) {
    for (int i = 0; i < node->shm->count; ++i) sqlite3_free(node->shm->regions[i]);
    sqlite3_free(node->shm->regions);
    sqlite3_free(node->shm);
  }
  freeNode(node);
  if (err != 0 && rc == SQLITE_OK) rc = failWith(err, SQLITE_IOERR_CLOSE);
  return rc;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  Guard guard;
  Node* node = reinterpret_cast<File*>(file)->node;
  int32_t got = 0;
  if (node->inMemory) {
    if (offset < node->file.size) {
      int64_t rest = node->file.size - offset;
      got = rest < amount ? static_cast<int32_t>(rest) : amount;
      copyBytes(buffer, node->memory + offset, static_cast<size_t>(got));
    }
  } else {
    if (node->file.handle == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_READ);
    if (offset < node->file.size) {
      Status err = vantle::sharedRead(&node->file, static_cast<int32_t>(offset), buffer, amount, &got);
      if (err != 0) return failWith(err, SQLITE_IOERR_READ);
    }
  }
  if (got < amount) {
    // SQLite requires the rest of a short read to be zeros.
    zeroBytes(static_cast<uint8_t*>(buffer) + got, static_cast<size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (!node->inMemory && node->file.handle == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_WRITE);
  if (f->readOnly || !node->file.writable) return failWith(fileErrNotPermitted, SQLITE_READONLY);
  if (offset < 0 || offset + amount > kLargest) return failWith(fileErrBeyondBounds, SQLITE_FULL);
  auto at = static_cast<int32_t>(offset);
  markChanged(node);
  if (node->inMemory) return memoryWrite(node, at, static_cast<const uint8_t*>(data), amount);
  return writeAt(node, at, static_cast<const uint8_t*>(data), amount, SQLITE_IOERR_WRITE);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (!node->inMemory && node->file.handle == nullptr)
    return failWith(fileErrBadDescriptor, SQLITE_IOERR_TRUNCATE);
  if (f->readOnly || !node->file.writable) return failWith(fileErrNotPermitted, SQLITE_READONLY);
  if (size < 0) return failWith(fileErrBadArgument, SQLITE_IOERR_TRUNCATE);
  if (size > kLargest) return failWith(fileErrBeyondBounds, SQLITE_FULL);
  auto to = static_cast<int32_t>(size);
  if (to == node->file.size) return SQLITE_OK;
  markChanged(node);
  if (node->inMemory) return memoryTruncate(node, to);
  if (to > node->file.size) return growTo(node, to, SQLITE_IOERR_TRUNCATE);
  Status err = vantle::sharedResize(&node->file, to);
  return err == 0 ? SQLITE_OK : failWith(err, SQLITE_IOERR_TRUNCATE);
}

// What a sync asks is done by the save that ends the transaction: it makes
// that save durable.
int xSync(sqlite3_file* file, int) {
  Guard guard;
  Node* node = reinterpret_cast<File*>(file)->node;
  if (!node->inMemory && node->file.handle == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_FSYNC);
  if (Node* database = ownerOf(node)) database->synced = true;
  return SQLITE_OK;
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  Guard guard;
  *size = reinterpret_cast<File*>(file)->node->file.size;
  return SQLITE_OK;
}

// Locks between the files of this process that share a node, as SQLite's own
// VFSes take them between processes; across processes, the store's claim at
// RESERVED or above.
int xLock(sqlite3_file* file, int level) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (f->lock >= level) return SQLITE_OK;
  // Another file holds a pending or stronger lock, or writes.
  if (f->lock != node->lock && (node->lock >= SQLITE_LOCK_PENDING || level > SQLITE_LOCK_SHARED))
    return SQLITE_BUSY;
  touch();
  if (level == SQLITE_LOCK_SHARED) {
    if (node->kind == Kind::Database && node->sharedCount == 0) {
      int rc = refresh(node);
      if (rc != SQLITE_OK) return rc;
    }
    ++g.locks;
    ++node->sharedCount;
    if (node->lock == SQLITE_LOCK_NONE) node->lock = SQLITE_LOCK_SHARED;
    f->lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  if (node->kind == Kind::Database && g.hasStore && !node->claimed && !f->readOnly) {
    int busy = 0;
    int rc = g.store.claim(g.store.context, node->name, &busy);
    if (rc != 0) return failWith(fileErrIOFailure, SQLITE_IOERR_LOCK);
    if (busy != 0) return SQLITE_BUSY;
    node->claimed = true;
  }
  if (level == SQLITE_LOCK_EXCLUSIVE && node->sharedCount > 1) {
    // Readers remain: hold PENDING so that no new one comes in.
    f->lock = SQLITE_LOCK_PENDING;
    node->lock = SQLITE_LOCK_PENDING;
    return SQLITE_BUSY;
  }
  f->lock = level;
  node->lock = level;
  return SQLITE_OK;
}

int xUnlock(sqlite3_file* file, int level) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (f->lock <= level) return SQLITE_OK;
  bool wrote = f->lock > SQLITE_LOCK_SHARED;
  if (f->lock > SQLITE_LOCK_SHARED) node->lock = SQLITE_LOCK_SHARED;
  if (level == SQLITE_LOCK_NONE) {
    --g.locks;
    if (--node->sharedCount == 0) node->lock = SQLITE_LOCK_NONE;
  }
  f->lock = level;
  // The end of a transaction: what it left is kept.
  int rc = wrote && node->kind == Kind::Database ? saveDatabase(node, SQLITE_IOERR_UNLOCK) : SQLITE_OK;
  if (level == SQLITE_LOCK_NONE) maybeIdle();
  return rc;
}

int xCheckReservedLock(sqlite3_file* file, int* reserved) {
  Guard guard;
  Node* node = reinterpret_cast<File*>(file)->node;
  *reserved = node->lock > SQLITE_LOCK_SHARED;
  if (*reserved == 0 && node->kind == Kind::Database && g.hasStore)
    *reserved = g.store.claimedElsewhere(g.store.context, node->name) != 0;
  return SQLITE_OK;
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  auto* f = reinterpret_cast<File*>(file);
  if (op == SQLITE_FCNTL_VFSNAME) {
    *static_cast<char**>(arg) = sqlite3_mprintf("%s", VANTLE_VFS_NAME);
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_LOCKSTATE) {
    *static_cast<int*>(arg) = f->lock;
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_COMMIT_PHASETWO) {
    // The commit is complete (its journal deleted, cut or cleared, its WAL
    // frames written), the write lock not yet let go: kept now, so that a
    // commit is kept also where the lock stays (locking_mode=EXCLUSIVE).
    Guard guard;
    if (f->node->kind != Kind::Database) return SQLITE_OK;
    return saveDatabase(f->node, SQLITE_IOERR_FSYNC);
  }
  return SQLITE_NOTFOUND;
}

// One block of the stream: writes of whole blocks touch one record each.
int xSectorSize(sqlite3_file*) { return kBlockBytes; }

int xDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

// ---- The WAL index, in memory of the process.
int xShmMap(sqlite3_file* file, int region, int bytes, int extend, void volatile** out) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  *out = nullptr;
  if (node->shm == nullptr) {
    node->shm = static_cast<Shm*>(sqlite3_malloc(sizeof(Shm)));
    if (node->shm == nullptr) return failWith(fileErrNoMemory, SQLITE_NOMEM);
    zeroBytes(node->shm, sizeof(Shm));
    node->shm->regionBytes = bytes;
  }
  Shm* shm = node->shm;
  if (bytes != shm->regionBytes) return failWith(fileErrBadArgument, SQLITE_IOERR_SHMSIZE);
  if (!f->shmMapped) {
    f->shmMapped = true;
    ++shm->users;
  }
  if (region >= shm->count) {
    if (extend == 0) return SQLITE_OK;
    auto** regions = static_cast<void**>(
        sqlite3_realloc64(shm->regions, sizeof(void*) * static_cast<sqlite3_uint64>(region + 1)));
    if (regions == nullptr) return failWith(fileErrNoMemory, SQLITE_IOERR_SHMMAP);
    shm->regions = regions;
    while (shm->count <= region) {
      void* memory = sqlite3_malloc(bytes);
      if (memory == nullptr) return failWith(fileErrNoMemory, SQLITE_IOERR_SHMMAP);
      zeroBytes(memory, static_cast<size_t>(bytes));
      shm->regions[shm->count++] = memory;
    }
  }
  *out = shm->regions[region];
  return SQLITE_OK;
}

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Shm* shm = f->node->shm;
  if (shm == nullptr || offset < 0 || n < 1 || offset + n > SQLITE_SHM_NLOCK)
    return failWith(fileErrBadArgument, SQLITE_IOERR_SHMLOCK);
  const auto mask = static_cast<uint8_t>(((1u << n) - 1u) << offset);
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    for (int i = offset; i < offset + n; ++i) {
      if ((flags & SQLITE_SHM_SHARED) != 0 && (f->shmShared & (1u << i)) != 0) --shm->shared[i];
      if ((flags & SQLITE_SHM_EXCLUSIVE) != 0 && shm->exclusive[i] == f) shm->exclusive[i] = nullptr;
    }
    if ((flags & SQLITE_SHM_SHARED) != 0) f->shmShared &= static_cast<uint8_t>(~mask);
    if ((flags & SQLITE_SHM_EXCLUSIVE) != 0) f->shmExclusive &= static_cast<uint8_t>(~mask);
    return SQLITE_OK;
  }
  // All the slots or none.
  for (int i = offset; i < offset + n; ++i) {
    if (shm->exclusive[i] != nullptr && shm->exclusive[i] != f) return SQLITE_BUSY;
    int others = shm->shared[i] - ((f->shmShared & (1u << i)) != 0 ? 1 : 0);
    if ((flags & SQLITE_SHM_EXCLUSIVE) != 0 && others > 0) return SQLITE_BUSY;
  }
  for (int i = offset; i < offset + n; ++i) {
    if ((flags & SQLITE_SHM_SHARED) != 0 && (f->shmShared & (1u << i)) == 0) ++shm->shared[i];
    if ((flags & SQLITE_SHM_EXCLUSIVE) != 0) shm->exclusive[i] = f;
  }
  if ((flags & SQLITE_SHM_SHARED) != 0) f->shmShared |= mask;
  if ((flags & SQLITE_SHM_EXCLUSIVE) != 0) f->shmExclusive |= mask;
  return SQLITE_OK;
}

// The mutex orders memory as a barrier does.
void xShmBarrier(sqlite3_file*) {
  Guard guard;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Lets the file's locks and its mapping go; the memory goes with the last
// file that mapped it (with the node, should one map it again).
void shmUnmapFile(File* f) {
  Shm* shm = f->node != nullptr ? f->node->shm : nullptr;
  if (shm == nullptr || !f->shmMapped) return;
  for (int i = 0; i < SQLITE_SHM_NLOCK; ++i) {
    if ((f->shmShared & (1u << i)) != 0) --shm->shared[i];
    if (shm->exclusive[i] == f) shm->exclusive[i] = nullptr;
  }
  f->shmShared = f->shmExclusive = 0;
  f->shmMapped = false;
  if (--shm->users > 0) return;
  for (int i = 0; i < shm->count; ++i) sqlite3_free(shm->regions[i]);
  sqlite3_free(shm->regions);
  sqlite3_free(shm);
  f->node->shm = nullptr;
}

int xShmUnmap(sqlite3_file* file, int) {
  Guard guard;
  shmUnmapFile(reinterpret_cast<File*>(file));
  return SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    2,           xClose,       xRead,      xWrite,     xTruncate,
    xSync,       xFileSize,    xLock,      xUnlock,    xCheckReservedLock,
    xFileControl, xSectorSize, xDeviceCharacteristics,
    xShmMap,     xShmLock,     xShmBarrier, xShmUnmap, nullptr,
    nullptr};

// ---- sqlite3_vfs.
uint32_t openModeFor(int flags) {
  uint32_t mode;
  if ((flags & SQLITE_OPEN_READONLY) != 0)
    mode = fileModeRead;
  else if ((flags & SQLITE_OPEN_EXCLUSIVE) != 0 && (flags & SQLITE_OPEN_CREATE) != 0)
    mode = fileModeReplace | fileModeKeepExisting;  // made here, or refused
  else
    mode = fileModeModify;
  // A scratch stream goes at its close; with a store the VFS lets it go
  // itself, unsaved.
  if ((flags & SQLITE_OPEN_DELETEONCLOSE) != 0 && !g.hasStore) mode |= fileModeScratch;
  return mode;
}

Kind kindFor(int flags, const char* path) {
  if (path == nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0) return Kind::Temporary;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return Kind::Database;
  if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) return Kind::Journal;
  if ((flags & SQLITE_OPEN_WAL) != 0) return Kind::Wal;
  return Kind::Other;
}

// The stream name of a path with a suffix: "" when the two do not fit in a
// path.
void companionName(const char* path, const char* suffix, char out[kNameBytes]) {
  char joined[kMaxPathname + 8];
  size_t n = textLength(path), m = textLength(suffix);
  out[0] = '\0';
  if (n + m + 1 > sizeof joined) return;
  copyBytes(joined, path, n);
  copyBytes(joined + n, suffix, m + 1);
  VantleVfsStreamName(joined, out);
}

// A new node of that name, not yet in the list.
Node* newNode(const char* name, Kind kind) {
  auto* node = static_cast<Node*>(sqlite3_malloc(sizeof(Node)));
  if (node == nullptr) return nullptr;
  zeroBytes(node, sizeof(Node));
  copyBytes(node->name, name, kNameBytes);
  node->kind = kind;
  return node;
}

int xOpen(sqlite3_vfs*, const char* path, sqlite3_file* file, int flags, int* outFlags) {
  Guard guard;
  touch();
  auto* f = reinterpret_cast<File*>(file);
  zeroBytes(f, sizeof(File));
  char name[kNameBytes];
  if (path == nullptr) {
    // A temporary file: a name no other file has.
    uint32_t salt = 0;
    sqlite3_randomness(sizeof salt, &salt);
    constexpr size_t kPrefix = sizeof kTemporaryPrefix - 1;
    copyBytes(name, kTemporaryPrefix, kPrefix);
    putHex(name + kPrefix, ++g.tempCounter);
    putHex(name + kPrefix + 8, salt);
    name[kPrefix + 16] = '\0';
  } else {
    VantleVfsStreamName(path, name);
  }
  uint32_t mode = openModeFor(flags);
  Kind kind = kindFor(flags, path);
  Node* node = findNode(name);
  if (node != nullptr) {
    if ((mode & fileModeKeepExisting) != 0) return failWith(fileErrCannotReplace, SQLITE_CANTOPEN);
    if (!node->inMemory && !node->file.writable && (mode & fileModeRead) == 0) {
      // A writer joins readers: the one stream is opened again for writing.
      Status err = closeStream(node, false);
      bool made = false;
      if (err == 0) err = openStream(node, fileModeModify, Missing::CannotBe, &made);
      if (err != 0) return failWith(err, SQLITE_CANTOPEN);
    }
    node->lingering = false;
  } else {
    Kind companion = Kind::Other;
    Node* database = kind == Kind::Journal || kind == Kind::Wal ? databaseOf(name, &companion) : nullptr;
    if (database != nullptr && kind == Kind::Wal && g.hasStore && !database->held) {
      // WAL mode keeps other processes out of the database for as long as
      // it is open here.
      int busy = 0;
      if (g.store.hold(g.store.context, database->holdName, &busy) != 0)
        return failWith(fileErrIOFailure, SQLITE_CANTOPEN);
      if (busy != 0) return SQLITE_BUSY;
      database->held = true;
    }
    node = newNode(name, kind);
    if (node == nullptr) return failWith(fileErrNoMemory, SQLITE_NOMEM);
    node->database = database;
    forgetExistence(name);
    bool exists = true;
    if (kind == Kind::Journal && database != nullptr && (mode & fileModeModify) != 0 &&
        (flags & SQLITE_OPEN_CREATE) != 0) {
      Status err = probe(name, &exists);
      if (err != 0) {
        sqlite3_free(node);
        return failWith(err, SQLITE_CANTOPEN);
      }
    }
    if (!exists) {
      // A new journal: held in memory until a save finds it (most are
      // deleted by their commit first).
      node->inMemory = true;
      node->file.writable = true;
      node->mode = fileModeModify;
    } else {
      bool made = false;
      Status err = openStream(node, mode, (flags & SQLITE_OPEN_CREATE) != 0 ? Missing::Create : Missing::Refuse,
                              &made);
      if (err != 0) {
        sqlite3_free(node);
        return failWith(err, SQLITE_CANTOPEN);
      }
      node->made = made;
    }
    node->journalExists = node->walExists = -1;
    if (kind == Kind::Database && path != nullptr) {
      companionName(path, kJournalSuffix, node->journal);
      companionName(path, kWalSuffix, node->wal);
      companionName(path, kShmSuffix, node->holdName);
    }
    node->next = g.nodes;
    g.nodes = node;
    if (kind == Kind::Database) {
      if (node->made && g.hasStore) {
        // Kept at once, empty: a database others can open.
        const char* names[] = {node->name};
        int rc = g.store.save(g.store.context, names, 1, 0);
        if (rc == 0) node->made = false;
      }
      noteChanges(node);
    }
  }
  ++node->refs;
  ++g.files;
  f->node = node;
  f->readOnly = (mode & fileModeRead) != 0;
  f->base.pMethods = &kMethods;
  if (outFlags != nullptr) *outFlags = flags;
  maybeIdle();
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* path, int) {
  Guard guard;
  touch();
  char name[kNameBytes];
  VantleVfsStreamName(path, name);
  forgetExistence(name);
  Kind kind = Kind::Other;
  Node* database = databaseOf(name, &kind);
  if (Node* node = findNode(name)) {
    if (node->refs > 0) return failWith(fileErrBusy, SQLITE_IOERR_DELETE);
    // A journal no file has open, kept for the next save: in memory it
    // simply goes; one made since the last save goes unsaved, with a store
    // that forgets it.
    bool inStorage = node->file.handle != nullptr && !(node->made && g.hasStore);
    Status err = closeStream(node, node->made);
    freeNode(node);
    if (err != 0) return failWith(err, SQLITE_IOERR_DELETE);
    if (!inStorage) return SQLITE_OK;
  }
  Status err = g.call.StreamDelete(name, kAnyCreator);
  if (err == fileErrNoSuchFile) return failWith(err, SQLITE_IOERR_DELETE_NOENT);
  if (err != 0) return failWith(err, SQLITE_IOERR_DELETE);
  // The delete is kept with the database's next save.
  if (database != nullptr) database->changed = true;
  return SQLITE_OK;
}

int xAccess(sqlite3_vfs*, const char* path, int, int* result) {
  Guard guard;
  touch();
  char name[kNameBytes];
  VantleVfsStreamName(path, name);
  *result = 0;
  if (findNode(name) != nullptr) {
    *result = 1;
    return SQLITE_OK;
  }
  int8_t* known = existenceOf(name);
  if (known != nullptr && *known >= 0) {
    *result = *known;
    return SQLITE_OK;
  }
  bool exists = false;
  Status err = probe(name, &exists);
  if (err != 0) return failWith(err, SQLITE_IOERR_ACCESS);
  *result = exists;
  if (known != nullptr) *known = exists ? 1 : 0;
  return SQLITE_OK;
}

// A path is put in its plain form, so that every spelling of it names one
// database (and one journal beside it); VantleVfsStreamName maps it where a
// stream is reached, so a journal's name derives from the path and not from
// the mapping.
int xFullPathname(sqlite3_vfs*, const char* path, int size, char* out) {
  if (size <= 0 || !normalPath(path, out, static_cast<size_t>(size))) return SQLITE_CANTOPEN;
  return SQLITE_OK;
}

// Extensions are loaded through another VFS; this one has no loader.
void* xDlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void xDlError(sqlite3_vfs*, int size, char* out) {
  sqlite3_snprintf(size, out, "the %s VFS loads no extensions", VANTLE_VFS_NAME);
}
void (*xDlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void xDlClose(sqlite3_vfs*, void*) {}

int xRandomness(sqlite3_vfs*, int n, char* out) {
  g.config.randomness(g.config.context, n, out);
  return n;
}

int xSleep(sqlite3_vfs*, int microseconds) { return g.config.sleep(g.config.context, microseconds); }

int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  return g.config.currentTime(g.config.context, now) == 0 ? SQLITE_OK : SQLITE_ERROR;
}

int xCurrentTime(sqlite3_vfs* vfs, double* now) {
  sqlite3_int64 ms = 0;
  int rc = xCurrentTimeInt64(vfs, &ms);
  *now = static_cast<double>(ms) / 86400000.0;
  return rc;
}

int xGetLastError(sqlite3_vfs*, int size, char* out) {
  Status code = g.lastError;
  if (size > 0) sqlite3_snprintf(size, out, "Vantle library code 0x%08x", code);
  return static_cast<int>(code);
}

sqlite3_vfs gVfs = {
    2,          sizeof(File),  kMaxPathname, nullptr,     VANTLE_VFS_NAME,
    nullptr,    xOpen,         xDelete,      xAccess,     xFullPathname,
    xDlOpen,    xDlError,      xDlSym,       xDlClose,    xRandomness,
    xSleep,     xCurrentTime,  xGetLastError, xCurrentTimeInt64,
    nullptr,    nullptr,       nullptr};

}  // namespace

extern "C" {

void VantleVfsStreamName(const char* path, char out[32]) {
  size_t n = textLength(path);
  if (n < kNameBytes) {
    copyBytes(out, path, n + 1);
    return;
  }
  size_t head = kHashedHead, tail = n - kHashedTail;
  // Cut where a character begins: back over the head's last character and
  // on past the tail's first, when the cut would split one.
  while (head > kHashedHead - kMostContinuations && isContinuation(path[head])) --head;
  while (tail < n - kHashedTail + kMostContinuations && isContinuation(path[tail])) ++tail;
  hashedName(path, n, head, tail, out);
  if (head == kHashedHead && tail == n - kHashedTail) return;
  // The former rule cut at the same places whatever the bytes: a stream it
  // named is still found by its path while none of the new name exists.
  if (!g.registered) return;
  char former[kNameBytes];
  hashedName(path, n, kHashedHead, n - kHashedTail, former);
  Guard guard;
  touch();
  if (storedOrOpen(out) || !storedOrOpen(former)) return;
  copyBytes(out, former, kNameBytes);
}

int VantleVfsRegister(const VantleVfsConfig* config, int makeDefault) {
  if (config == nullptr || config->dispatch == nullptr || config->currentTime == nullptr ||
      config->randomness == nullptr || config->sleep == nullptr)
    return SQLITE_MISUSE;
  const VantleVfsStore* store = config->store;
  if (store != nullptr &&
      (store->version != VANTLE_VFS_STORE_VERSION || store->save == nullptr || store->claim == nullptr ||
       store->claimedElsewhere == nullptr || store->changes == nullptr || store->discard == nullptr ||
       store->hold == nullptr || store->release == nullptr || store->idle == nullptr))
    return SQLITE_MISUSE;
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return rc;
  if (g.registered) return SQLITE_MISUSE;
  sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
  if (mutex == nullptr) return SQLITE_NOMEM;
  VantleEntriesFromTable(config->dispatch, &g.call);
  g.config = *config;
  g.hasStore = store != nullptr;
  if (store != nullptr) g.store = *store;
  g.config.store = nullptr;
  g.mutex = mutex;
  g.nodes = nullptr;
  g.files = 0;
  g.locks = 0;
  g.idle = false;
  g.lastError = 0;
  rc = sqlite3_vfs_register(&gVfs, makeDefault);
  if (rc != SQLITE_OK) {
    sqlite3_mutex_free(mutex);
    g.mutex = nullptr;
    return rc;
  }
  g.registered = true;
  return SQLITE_OK;
}

int VantleVfsUnregister(void) {
  if (!g.registered) return SQLITE_MISUSE;
  {
    Guard guard;
    if (g.files != 0) return SQLITE_BUSY;
  }
  int rc = sqlite3_vfs_unregister(&gVfs);
  if (rc != SQLITE_OK) return rc;
  sqlite3_mutex_free(g.mutex);
  g.mutex = nullptr;
  g.registered = false;
  return SQLITE_OK;
}

Status VantleVfsLastError(void) {
  if (!g.registered) return 0;
  Guard guard;
  return g.lastError;
}

}  // extern "C"
