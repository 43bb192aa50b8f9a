// The "vantle" SQLite VFS: files as Vantle streams, through the dispatch table.
//
// Written as an application of the device would be: no desktop-OS calls and
// no C++ library, only SQLite's own API and the module's entries.
#include "VantleVfs.h"

#include <stddef.h>

namespace {

// A stream name and its terminating zero.
enum : uint32_t { kNameBytes = dmMaxNameBytes + 1, kMaxPathname = 512 };
constexpr int32_t kBlockBytes = kBlockDataBytes;
// A lookup with creator 0 finds a stream of any creator.
constexpr uint32_t kAnyCreator = 0;
constexpr int32_t kLargest = kMaxStreamBytes;

// One open stream, shared by every file of this process that opened its name,
// with the lock state they share.
struct Node {
  char name[kNameBytes];
  StreamHandle stream;
  uint32_t mode;     // the open mode the stream is open in
  int writable;
  int refs;          // files open on it
  int32_t size;      // the stream's size, kept in step with the library's
  int32_t position;  // the stream's current offset, or -1 when not known
  int lock;          // the strongest lock any file holds
  int sharedCount;   // files holding SHARED or more
  Node* next;
};

struct File {
  sqlite3_file base;
  Node* node;
  int lock;
  bool readOnly;  // opened read-only, though it may share a writer's stream
};

struct State {
  VantleVfsConfig config;
  VantleEntries call;
  sqlite3_mutex* mutex;
  Node* nodes;
  int files;
  Status lastError;
  uint32_t tempCounter;
  bool registered;
};

State g;
const uint8_t kZeros[kBlockBytes] = {};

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

// Moves the stream to `at`, sparing the call where it stands there already
// (journals are read and written in sequence).
Status seekTo(Node* node, int32_t at) {
  if (node->position == at) return 0;
  Status err = g.call.StreamSeek(node->stream, at, seekFromStart);
  node->position = err == 0 ? at : -1;
  return err;
}

// The stream's own size, for after a call that failed part way.
void refreshSize(Node* node) {
  int32_t size = 0;
  Status err = 0;
  g.call.StreamTell(node->stream, &size, &err);
  if (err == 0) node->size = size;
}

// Clears the stream's failure bits so that a later query tells of later calls.
void resetStatus(Node* node) {
  g.call.StreamControl(fileOpResetStatus, node->stream, nullptr, nullptr);
}

// Writes `count` bytes at `at`, no further than one past the end.
//
// A growth that ends on a block boundary makes the library add an empty
// block record past the data; where no record can be added (a full store, the
// largest stream) it reports the growth as failed although the data fit. A
// write that would end there leaves its last byte to a second write, which
// lands in the block just filled and adds no record.
int writeAt(Node* node, int32_t at, const uint8_t* data, int32_t count, int otherwise) {
  Status err = seekTo(node, at);
  if (err != 0) return failWith(err, otherwise);
  int32_t end = at + count;
  int32_t first = end > node->size && end % kBlockBytes == 0 && count > 1 ? count - 1 : count;
  for (int32_t done = 0, part = first; done < count; done += part, part = count - done) {
    int32_t wrote = g.call.StreamWrite(node->stream, data + done, 1, part, &err);
    if (wrote > 0 && at + done + wrote > node->size) node->size = at + done + wrote;
    node->position = err == 0 ? at + done + wrote : -1;
    if (err != 0 || wrote != part) {
      refreshSize(node);
      resetStatus(node);
      return writeFailure(err != 0 ? err : fileErrNoMemory, otherwise);
    }
  }
  return SQLITE_OK;
}

// Grows the stream with zeros to `size`.
int growTo(Node* node, int32_t size, int otherwise) {
  while (node->size < size) {
    int32_t room = kBlockBytes - node->size % kBlockBytes;
    int32_t chunk = size - node->size < room ? size - node->size : room;
    int rc = writeAt(node, node->size, kZeros, chunk, otherwise);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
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
// by name whatever their creator, and made with the configured one.
Status openStream(Node* node, uint32_t mode, Missing missing) {
  uint32_t creator = kAnyCreator;
  if (missing == Missing::CannotBe) {
    // Known to be there: found by name alone.
  } else if ((mode & fileModeReplace) != 0) {
    creator = g.config.creator;  // made here, or refused
  } else if ((mode & fileModeRead) == 0) {
    bool exists = false;
    Status err = probe(node->name, &exists);
    if (err != 0) return err;
    if (!exists && missing == Missing::Refuse) return fileErrNoSuchFile;
    if (!exists) creator = g.config.creator;
  }
  Status err = 0;
  StreamHandle stream = g.call.StreamOpen(node->name, 0, creator, mode, &err);
  if (stream == nullptr) return err != 0 ? err : fileErrCannotOpen;
  int32_t size = 0;
  g.call.StreamTell(stream, &size, &err);
  if (err != 0) {
    g.call.StreamClose(stream);
    return err;
  }
  node->stream = stream;
  node->position = 0;
  node->mode = mode;
  node->writable = (mode & fileModeRead) == 0;
  node->size = size;
  return 0;
}

// ---- sqlite3_io_methods.
int xClose(sqlite3_file* file) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (node == nullptr) return SQLITE_OK;
  f->node = nullptr;
  --g.files;
  if (f->lock >= SQLITE_LOCK_SHARED) {
    --node->sharedCount;
    if (f->lock > SQLITE_LOCK_SHARED) node->lock = SQLITE_LOCK_SHARED;
    if (node->sharedCount == 0) node->lock = SQLITE_LOCK_NONE;
  }
  if (--node->refs > 0) return SQLITE_OK;
  unlinkNode(node);
  Status err = node->stream != nullptr ? g.call.StreamClose(node->stream) : 0;
  sqlite3_free(node);
  return err != 0 ? failWith(err, SQLITE_IOERR_CLOSE) : SQLITE_OK;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  Guard guard;
  Node* node = reinterpret_cast<File*>(file)->node;
  if (node->stream == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_READ);
  int32_t got = 0;
  if (offset < node->size) {
    Status err = seekTo(node, static_cast<int32_t>(offset));
    if (err != 0) return failWith(err, SQLITE_IOERR_READ);
    got = g.call.StreamReadInto(node->stream, buffer, 0, 0, 1, amount, &err);
    if (got < 0) got = 0;
    node->position = err == 0 || err == fileErrEndOfFile ? static_cast<int32_t>(offset) + got : -1;
    if (err != 0 && err != fileErrEndOfFile) return failWith(err, SQLITE_IOERR_READ);
  }
  if (got < amount) {
    // SQLite requires the rest of a short read to be zeros.
    zeroBytes(static_cast<uint8_t*>(buffer) + got, static_cast<size_t>(amount - got));
    resetStatus(node);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (node->stream == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_WRITE);
  if (f->readOnly || !node->writable) return failWith(fileErrNotPermitted, SQLITE_READONLY);
  if (offset < 0 || offset + amount > kLargest) return failWith(fileErrBeyondBounds, SQLITE_FULL);
  auto at = static_cast<int32_t>(offset);
  if (at > node->size) {
    // The library leaves grown bytes undefined; a gap must read as zeros.
    int rc = growTo(node, at, SQLITE_IOERR_WRITE);
    if (rc != SQLITE_OK) return rc;
  }
  return writeAt(node, at, static_cast<const uint8_t*>(data), amount, SQLITE_IOERR_WRITE);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (node->stream == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_TRUNCATE);
  if (f->readOnly || !node->writable) return failWith(fileErrNotPermitted, SQLITE_READONLY);
  if (size < 0) return failWith(fileErrBadArgument, SQLITE_IOERR_TRUNCATE);
  if (size > kLargest) return failWith(fileErrBeyondBounds, SQLITE_FULL);
  auto to = static_cast<int32_t>(size);
  if (to > node->size) return growTo(node, to, SQLITE_IOERR_TRUNCATE);
  if (to == node->size) return SQLITE_OK;
  Status err = g.call.StreamTruncate(node->stream, to);
  node->position = -1;  // a cut may move the offset
  if (err != 0) {
    refreshSize(node);
    resetStatus(node);
    return failWith(err, SQLITE_IOERR_TRUNCATE);
  }
  node->size = to;
  return SQLITE_OK;
}

int xSync(sqlite3_file* file, int) {
  Guard guard;
  Node* node = reinterpret_cast<File*>(file)->node;
  if (node->stream == nullptr) return failWith(fileErrBadDescriptor, SQLITE_IOERR_FSYNC);
  Status err = g.call.StreamControl(fileOpFlushCache, node->stream, nullptr, nullptr);
  if (err != 0) return failWith(err, SQLITE_IOERR_FSYNC);
  // A scratch stream is destroyed when it is closed, and has nothing to keep.
  if (g.config.reopenOnSync && node->writable && (node->mode & fileModeScratch) == 0) {
    err = g.call.StreamClose(node->stream);
    if (err != 0) return failWith(err, SQLITE_IOERR_FSYNC);
    node->stream = nullptr;
    // The stream exists now: reopen it unchanged, never as a scratch file.
    err = openStream(node, (node->mode & ~(fileModeReplace | fileModeKeepExisting)) | fileModeModify,
                     Missing::CannotBe);
    if (err != 0) return failWith(err, SQLITE_IOERR_FSYNC);
  }
  if (g.config.sync != nullptr && g.config.sync(g.config.context, node->name) != 0)
    return failWith(0, SQLITE_IOERR_FSYNC);
  return SQLITE_OK;
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  Guard guard;
  *size = reinterpret_cast<File*>(file)->node->size;
  return SQLITE_OK;
}

// Locks between the files of this process that share a node, as SQLite's own
// VFSes take them between processes.
int xLock(sqlite3_file* file, int level) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  Node* node = f->node;
  if (f->lock >= level) return SQLITE_OK;
  // Another file holds a pending or stronger lock, or writes.
  if (f->lock != node->lock && (node->lock >= SQLITE_LOCK_PENDING || level > SQLITE_LOCK_SHARED))
    return SQLITE_BUSY;
  if (level == SQLITE_LOCK_SHARED) {
    ++node->sharedCount;
    if (node->lock == SQLITE_LOCK_NONE) node->lock = SQLITE_LOCK_SHARED;
    f->lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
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
  if (f->lock > SQLITE_LOCK_SHARED) node->lock = SQLITE_LOCK_SHARED;
  if (level == SQLITE_LOCK_NONE) {
    if (--node->sharedCount == 0) node->lock = SQLITE_LOCK_NONE;
  }
  f->lock = level;
  return SQLITE_OK;
}

int xCheckReservedLock(sqlite3_file* file, int* reserved) {
  Guard guard;
  *reserved = reinterpret_cast<File*>(file)->node->lock > SQLITE_LOCK_SHARED;
  return SQLITE_OK;
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  if (op == SQLITE_FCNTL_VFSNAME) {
    *static_cast<char**>(arg) = sqlite3_mprintf("%s", VANTLE_VFS_NAME);
    return SQLITE_OK;
  }
  if (op == SQLITE_FCNTL_LOCKSTATE) {
    *static_cast<int*>(arg) = reinterpret_cast<File*>(file)->lock;
    return SQLITE_OK;
  }
  return SQLITE_NOTFOUND;
}

// One block of the stream: writes of whole blocks touch one record each.
int xSectorSize(sqlite3_file*) { return kBlockBytes; }

int xDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

const sqlite3_io_methods kMethods = {
    1,           xClose,       xRead,      xWrite,     xTruncate,
    xSync,       xFileSize,    xLock,      xUnlock,    xCheckReservedLock,
    xFileControl, xSectorSize, xDeviceCharacteristics,
    nullptr,     nullptr,      nullptr,    nullptr,    nullptr,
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
  if ((flags & SQLITE_OPEN_DELETEONCLOSE) != 0) mode |= fileModeScratch;
  return mode;
}

int xOpen(sqlite3_vfs*, const char* path, sqlite3_file* file, int flags, int* outFlags) {
  Guard guard;
  auto* f = reinterpret_cast<File*>(file);
  f->base.pMethods = nullptr;
  f->node = nullptr;
  f->lock = SQLITE_LOCK_NONE;
  f->readOnly = false;
  char name[kNameBytes];
  if (path == nullptr) {
    // A temporary file: a name no other file has.
    uint32_t salt = 0;
    sqlite3_randomness(sizeof salt, &salt);
    copyBytes(name, "sqlite-tmp-", 11);
    putHex(name + 11, ++g.tempCounter);
    putHex(name + 19, salt);
    name[27] = '\0';
  } else {
    VantleVfsStreamName(path, name);
  }
  uint32_t mode = openModeFor(flags);
  Node* node = findNode(name);
  if (node != nullptr) {
    if ((mode & fileModeKeepExisting) != 0) return failWith(fileErrCannotReplace, SQLITE_CANTOPEN);
    if (!node->writable && (mode & fileModeRead) == 0) {
      // A writer joins readers: the one stream is opened again for writing.
      Status err = g.call.StreamClose(node->stream);
      node->stream = nullptr;
      if (err == 0) err = openStream(node, fileModeModify, Missing::CannotBe);
      if (err != 0) return failWith(err, SQLITE_CANTOPEN);
    }
  } else {
    node = static_cast<Node*>(sqlite3_malloc(sizeof(Node)));
    if (node == nullptr) return failWith(fileErrNoMemory, SQLITE_NOMEM);
    zeroBytes(node, sizeof(Node));
    copyBytes(node->name, name, kNameBytes);
    Status err =
        openStream(node, mode, (flags & SQLITE_OPEN_CREATE) != 0 ? Missing::Create : Missing::Refuse);
    if (err != 0) {
      sqlite3_free(node);
      return failWith(err, SQLITE_CANTOPEN);
    }
    node->next = g.nodes;
    g.nodes = node;
  }
  ++node->refs;
  ++g.files;
  f->node = node;
  f->readOnly = (mode & fileModeRead) != 0;
  f->base.pMethods = &kMethods;
  if (outFlags != nullptr) *outFlags = flags;
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs*, const char* path, int) {
  Guard guard;
  char name[kNameBytes];
  VantleVfsStreamName(path, name);
  if (findNode(name) != nullptr) return failWith(fileErrBusy, SQLITE_IOERR_DELETE);
  Status err = g.call.StreamDelete(name, kAnyCreator);
  if (err == fileErrNoSuchFile) return failWith(err, SQLITE_IOERR_DELETE_NOENT);
  return err != 0 ? failWith(err, SQLITE_IOERR_DELETE) : SQLITE_OK;
}

int xAccess(sqlite3_vfs*, const char* path, int, int* result) {
  Guard guard;
  char name[kNameBytes];
  VantleVfsStreamName(path, name);
  *result = 0;
  if (findNode(name) != nullptr) {
    *result = 1;
    return SQLITE_OK;
  }
  bool exists = false;
  Status err = probe(name, &exists);
  *result = exists;
  return err != 0 ? failWith(err, SQLITE_IOERR_ACCESS) : SQLITE_OK;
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
  if (storedOrOpen(out) || !storedOrOpen(former)) return;
  copyBytes(out, former, kNameBytes);
}

int VantleVfsRegister(const VantleVfsConfig* config, int makeDefault) {
  if (config == nullptr || config->dispatch == nullptr || config->currentTime == nullptr ||
      config->randomness == nullptr || config->sleep == nullptr)
    return SQLITE_MISUSE;
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return rc;
  if (g.registered) return SQLITE_MISUSE;
  sqlite3_mutex* mutex = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
  if (mutex == nullptr) return SQLITE_NOMEM;
  VantleEntriesFromTable(config->dispatch, &g.call);
  g.config = *config;
  g.mutex = mutex;
  g.nodes = nullptr;
  g.files = 0;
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
