#include "MountFiles.h"

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "Errors.h"
#include "HostTypes.h"
#include "Vantle.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace vantle::cli {

struct StreamFiles::Entry {
  HostDbId id = 0;
  std::string name;  // as this mount last named it (a deleted file keeps it)
  StreamHandle handle = nullptr;
  bool writable = false;
  int users = 0;
  bool dirty = false;  // written since the last save
};

struct StreamFiles::OpenFile {
  Entry* entry = nullptr;
  bool writes = false;
  bool append = false;
};

namespace {

constexpr blksize_t kBlockBytes = kBlockDataBytes;
constexpr size_t kZeroChunk = size_t{64} << 10;

struct ErrnoOf {
  uint32_t code;
  int error;
};

// What a program is told for each code of the library.
constexpr ErrnoOf kErrnos[] = {
    {fileErrNoMemory, ENOSPC},       {fileErrBadArgument, EINVAL},
    {fileErrDamaged, EIO},           {fileErrNoSuchFile, ENOENT},
    {fileErrKindMismatch, EIO},      {fileErrCannotReplace, EIO},
    {fileErrCannotCreate, EIO},      {fileErrCannotOpen, EIO},
    {fileErrBusy, EBUSY},            {fileErrWriteProtected, EACCES},
    {fileErrBadDescriptor, EBADF},   {fileErrCannotClose, EIO},
    {fileErrBeyondBounds, EINVAL},   {fileErrNotPermitted, EPERM},
    {fileErrIOFailure, EIO},         {fileErrNotAStream, ENOENT},
};

timespec now() {
  timespec time{};
  clock_gettime(CLOCK_REALTIME, &time);
  return time;
}

}  // namespace

void MountLog::write(const std::string& line) {
  if (file_ == nullptr) {
    syslog(LOG_ERR, "%s", line.c_str());
    return;
  }
  std::fprintf(file_, "vantle mount: %s\n", line.c_str());
  std::fflush(file_);
}

// Puts what the library reported during one operation into the log.
class ReportScope {
 public:
  ReportScope(Session& session, MountLog& log, std::string name)
      : session_(session), log_(log), name_(std::move(name)) {}
  ~ReportScope() {
    host::Simulator& sim = session_.sim();
    for (const host::Report& r : sim.reports())
      log_.write(name_ + ": " + r.file + ":" + std::to_string(r.line) + ": " + r.message);
    sim.clearReports();
  }
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

 private:
  Session& session_;
  MountLog& log_;
  std::string name_;
};

StreamFiles::StreamFiles(Session& session, Options options, MountLog& log)
    : session_(session), options_(options), log_(log) {
  session_.sim().clearReports();
}

StreamFiles::~StreamFiles() { closeAll(); }

void StreamFiles::closeAll() {
  for (auto& [id, entry] : entries_) {
    ReportScope scope(session_, log_, entry->name);
    closeStream(*entry);
  }
  entries_.clear();
  openFiles_.clear();
}

int StreamFiles::nameOf(const char* path, std::string* name) {
  if (path == nullptr || path[0] != '/') return -ENOENT;
  std::string rest = path + 1;
  if (rest.empty()) return -EISDIR;
  if (rest.find('/') != std::string::npos) return -ENOENT;  // no folders inside
  if (rest.size() > kLongestName) return -ENAMETOOLONG;
  *name = rest;
  return 0;
}

int StreamFiles::findStream(const std::string& name, HostDbId* id) {
  std::optional<HostDbId> found = session_.find(name);
  if (!found || (session_.sim().attributes(*found) & dbAttrIsStream) == 0) return -ENOENT;
  *id = *found;
  return 0;
}

StreamFiles::Entry* StreamFiles::entryOf(HostDbId id) {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second.get();
}

int StreamFiles::storeFault(const std::string& name, const host::StoreStatus& status) {
  using Kind = host::StoreStatus::Kind;
  log_.write(name + ": " + status.message());
  switch (status.kind()) {
    case Kind::NoRoom:
      return -ENOSPC;
    case Kind::InUse:
      return -EBUSY;
    case Kind::Changed:
      return -ESTALE;
    case Kind::NotFound:
      return -ENOENT;
    case Kind::Exists:
      return -EEXIST;
    default:
      return -EIO;
  }
}

int StreamFiles::fault(const std::string& name, uint32_t code) {
  // The store's own failure, where the library saw only a refusal; it is
  // not kept: the next operation tries again.
  const host::StoreStatus& store = session_.sim().storeStatus();
  if (!store.isOk()) {
    host::StoreStatus status = store;
    session_.sim().clearStoreStatus();
    return storeFault(name, status);
  }
  int error = EIO;
  for (const ErrnoOf& entry : kErrnos)
    if (entry.code == code) error = entry.error;
  if (error == EIO) log_.write(name + ": " + describeError(code));
  return -error;
}

int StreamFiles::openStream(Entry& entry, bool writable) {
  const std::string& name = entry.name;
  bool had = entry.handle != nullptr;
  if (had) {
    int closed = closeStream(entry);
    if (closed != 0) return closed;
  }
  Status err = 0;
  entry.handle = session_.module().StreamOpen(name.c_str(), 0u, 0u,
                                              writable ? fileModeModify : fileModeRead, &err);
  if (entry.handle != nullptr) {
    entry.writable = writable;
    return 0;
  }
  int error = fault(name, err != 0 ? err : fileErrCannotOpen);
  if (had && writable) {
    // Readers go on with the stream as it was.
    entry.handle = session_.module().StreamOpen(name.c_str(), 0u, 0u, fileModeRead, &err);
    entry.writable = false;
  }
  return error;
}

int StreamFiles::closeStream(Entry& entry) {
  if (entry.handle == nullptr) return 0;
  Status err = session_.module().StreamClose(entry.handle);
  // A stream whose close failed stays open; it is not used again.
  entry.handle = nullptr;
  if (err != 0) {
    return fault(entry.name, err);
  }
  entry.dirty = false;
  return 0;
}

// What the file holds now is kept, that file alone, whole.
int StreamFiles::save(Entry& entry) {
  if (entry.handle == nullptr || !entry.writable || !entry.dirty) return 0;
  host::StoreStatus saved = session_.sim().sync(entry.id);
  if (!saved.isOk()) return storeFault(nameOf(entry), saved);
  entry.dirty = false;
  return 0;
}

// Before a change to a file: the right to change it (another process may
// have changed it since its last save here).
int StreamFiles::mayChange(Entry& entry) {
  host::StoreStatus claimed = session_.sim().claim(entry.id);
  return claimed.isOk() ? 0 : storeFault(nameOf(entry), claimed);
}

std::string StreamFiles::nameOf(const Entry& entry) const { return entry.name; }

int StreamFiles::take(HostDbId id, bool writable, Entry** entryP) {
  Entry* entry = entryOf(id);
  if (entry == nullptr) {
    auto made = std::make_unique<Entry>();
    made->id = id;
    made->name = session_.sim().name(id);
    entry = made.get();
    entries_.emplace(id, std::move(made));
  }
  if (entry->handle == nullptr || (writable && !entry->writable)) {
    int opened = openStream(*entry, writable || entry->writable);
    if (opened != 0) {
      if (entry->users == 0) entries_.erase(id);
      return opened;
    }
  }
  entry->users += 1;
  *entryP = entry;
  return 0;
}

int StreamFiles::give(Entry& entry) {
  if (--entry.users > 0) return 0;
  HostDbId id = entry.id;
  // The close saves what the last writer left.
  int closed = closeStream(entry);
  entries_.erase(id);
  return closed;
}

int32_t StreamFiles::sizeOf(Entry& entry) {
  int32_t size = 0;
  Status err = 0;
  session_.module().StreamTell(entry.handle, &size, &err);
  return size;
}

mode_t StreamFiles::fileMode() const { return options_.readOnly ? 0444 : 0644; }

void StreamFiles::fill(struct stat* st, HostDbId id, int64_t size) const {
  std::memset(st, 0, sizeof *st);
  bool locked = (session_.sim().attributes(id) & dbAttrWriteProtected) != 0;
  st->st_mode = S_IFREG | (locked ? 0444 : fileMode());
  st->st_nlink = 1;
  st->st_uid = options_.owner;
  st->st_gid = options_.group;
  st->st_size = size;
  st->st_blksize = kBlockBytes;
  st->st_blocks = (size + 511) / 512;
  auto times = times_.find(id);
  if (times != times_.end()) {
    st->st_atim = times->second.first;
    st->st_mtim = st->st_ctim = times->second.second;
  } else {
    st->st_atim = st->st_mtim = st->st_ctim = options_.storeTime;
  }
}

void StreamFiles::touch(HostDbId id) {
  timespec time = now();
  times_[id] = {time, time};
}

int StreamFiles::getattr(const char* path, struct stat* st, OpenFile* file) {
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | (options_.readOnly ? 0555 : 0755);
    st->st_nlink = 2;
    st->st_uid = options_.owner;
    st->st_gid = options_.group;
    st->st_atim = st->st_mtim = st->st_ctim = options_.storeTime;
    return 0;
  }
  if (file != nullptr && file->entry->handle != nullptr) {
    fill(st, file->entry->id, sizeOf(*file->entry));
    return 0;
  }
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  ReportScope scope(session_, log_, name);
  HostDbId id = 0;
  if (int missing = findStream(name, &id)) return missing;
  Entry* entry = entryOf(id);
  if (entry != nullptr && entry->handle != nullptr) {
    fill(st, id, sizeOf(*entry));
    return 0;
  }
  // The size is the library's: the stream is opened for a moment.
  if (int failed = take(id, false, &entry)) return failed;
  int32_t size = sizeOf(*entry);
  give(*entry);
  fill(st, id, size);
  return 0;
}

int StreamFiles::list(const std::function<void(const std::string&)>& add) {
  host::Simulator& sim = session_.sim();
  for (HostDbId id : sim.databases())
    if ((sim.attributes(id) & dbAttrIsStream) != 0) add(sim.name(id));
  return 0;
}

int StreamFiles::open(const char* path, int flags, OpenFile** file) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  ReportScope scope(session_, log_, name);
  HostDbId id = 0;
  if (int missing = findStream(name, &id)) return missing;
  bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (writes && options_.readOnly) return -EROFS;
  Entry* entry = nullptr;
  if (int failed = take(id, writes, &entry)) return failed;
  if (writes && (flags & O_TRUNC) != 0) {
    if (int failed = resize(*entry, 0)) {
      give(*entry);
      return failed;
    }
  }
  *file = keep(std::make_unique<OpenFile>(OpenFile{entry, writes, (flags & O_APPEND) != 0}));
  return 0;
}

int StreamFiles::create(const char* path, int flags, OpenFile** file) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  if (options_.readOnly) return -EROFS;
  ReportScope scope(session_, log_, name);
  std::optional<HostDbId> existing = session_.find(name);
  if (existing) {
    // Another kind of database holds the name.
    if ((session_.sim().attributes(*existing) & dbAttrIsStream) == 0) return -EEXIST;
    if ((flags & O_EXCL) != 0) return -EEXIST;
    return open(path, flags, file);
  }
  Status err = 0;
  StreamHandle handle = session_.module().StreamOpen(name.c_str(), 0u, 0u, fileModeModify, &err);
  if (handle == nullptr) return fault(name, err != 0 ? err : fileErrCannotCreate);
  std::optional<HostDbId> id = session_.find(name);
  if (!id) {
    session_.module().StreamClose(handle);
    return fault(name, fileErrCannotCreate);
  }
  auto entry = std::make_unique<Entry>();
  entry->id = *id;
  entry->name = name;
  entry->handle = handle;
  entry->writable = true;
  entry->users = 1;
  *file = keep(std::make_unique<OpenFile>(OpenFile{entry.get(), true, (flags & O_APPEND) != 0}));
  entries_.emplace(*id, std::move(entry));
  touch(*id);
  return 0;
}

int StreamFiles::read(OpenFile& file, char* buffer, size_t size, off_t offset) {
  Entry& entry = *file.entry;
  const std::string& name = entry.name;
  ReportScope scope(session_, log_, name);
  if (entry.handle == nullptr) return -EIO;
  if (offset < 0) return -EINVAL;
  int32_t total = sizeOf(entry);
  if (size == 0 || offset >= total) return 0;
  int32_t count = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(size), total - offset));
  // Within the file, so that a seek never grows it.
  Status err = session_.module().StreamSeek(entry.handle, static_cast<int32_t>(offset),
                                            uint32_t{seekFromStart});
  if (err != 0) return fault(name, err);
  int32_t got =
      session_.module().StreamReadInto(entry.handle, buffer, 0, Bool8{0}, 1, count, &err);
  if (err != 0 && err != fileErrEndOfFile) return fault(name, err);
  return got;
}

int StreamFiles::writeZeros(Entry& entry, int64_t count) {
  static const char kZeros[kZeroChunk] = {};
  const std::string& name = entry.name;
  while (count > 0) {
    int32_t chunk = static_cast<int32_t>(std::min<int64_t>(count, kZeroChunk));
    Status err = 0;
    int32_t put = session_.module().StreamWrite(entry.handle, kZeros, 1, chunk, &err);
    if (put != chunk) return fault(name, err != 0 ? err : fileErrNoMemory);
    count -= chunk;
  }
  return 0;
}

int StreamFiles::resize(Entry& entry, int64_t size) {
  if (size < 0) return -EINVAL;
  if (size > kLargestStreamBytes) return -EFBIG;
  const std::string& name = entry.name;
  if (entry.handle == nullptr || !entry.writable) return -EBADF;
  int32_t total = sizeOf(entry);
  if (size == total) return 0;
  if (int refused = mayChange(entry)) return refused;
  entry.dirty = true;
  touch(entry.id);
  if (size < total) {
    Status err = session_.module().StreamTruncate(entry.handle, static_cast<int32_t>(size));
    return err != 0 ? fault(name, err) : 0;
  }
  // The library leaves the bytes of a grown stream undefined: they are
  // written as zeros.
  Status err = session_.module().StreamSeek(entry.handle, 0, uint32_t{seekFromEnd});
  if (err != 0) return fault(name, err);
  int failed = writeZeros(entry, size - total);
  if (failed != 0) session_.module().StreamTruncate(entry.handle, total);
  return failed;
}

int StreamFiles::write(OpenFile& file, const char* data, size_t size, off_t offset) {
  Entry& entry = *file.entry;
  const std::string& name = entry.name;
  ReportScope scope(session_, log_, name);
  if (!file.writes || entry.handle == nullptr || !entry.writable) return -EBADF;
  if (offset < 0) return -EINVAL;
  int32_t total = sizeOf(entry);
  int64_t at = file.append ? total : offset;
  if (size == 0) return 0;
  if (at >= kLargestStreamBytes) return -EFBIG;
  int32_t count =
      static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(size), kLargestStreamBytes - at));
  if (int refused = mayChange(entry)) return refused;
  if (at > total) {
    if (int failed = resize(entry, at)) return failed;
  }
  Status err = session_.module().StreamSeek(entry.handle, static_cast<int32_t>(at),
                                            uint32_t{seekFromStart});
  if (err != 0) return fault(name, err);
  entry.dirty = true;
  touch(entry.id);
  int32_t put = session_.module().StreamWrite(entry.handle, data, 1, count, &err);
  if (put > 0) return put;  // a short write tells the program how far it got
  int failed = fault(name, err != 0 ? err : fileErrNoMemory);
  // Nothing written: nor the zeros before it.
  if (at > total) session_.module().StreamTruncate(entry.handle, total);
  return failed;
}

int StreamFiles::truncate(const char* path, off_t size, OpenFile* file) {
  if (options_.readOnly) return -EROFS;
  if (size < 0) return -EINVAL;
  if (size > kLargestStreamBytes) return -EFBIG;
  if (file != nullptr) {
    ReportScope scope(session_, log_, file->entry->name);
    return resize(*file->entry, size);
  }
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  ReportScope scope(session_, log_, name);
  HostDbId id = 0;
  if (int missing = findStream(name, &id)) return missing;
  Entry* entry = nullptr;
  if (int failed = take(id, true, &entry)) return failed;
  int resized = resize(*entry, size);
  // Changed by name, saved as by a close.
  int saved = resized == 0 && entry->users > 1 ? save(*entry) : 0;
  int closed = give(*entry);
  return resized != 0 ? resized : saved != 0 ? saved : closed;
}

int StreamFiles::flush(OpenFile& file) {
  ReportScope scope(session_, log_, file.entry->name);
  return save(*file.entry);
}

int StreamFiles::fsync(OpenFile& file) { return flush(file); }

StreamFiles::OpenFile* StreamFiles::keep(std::unique_ptr<OpenFile> file) {
  OpenFile* kept = file.get();
  openFiles_.emplace(kept, std::move(file));
  return kept;
}

int StreamFiles::release(OpenFile* file) {
  auto found = openFiles_.find(file);
  if (found == openFiles_.end()) return -EBADF;
  std::unique_ptr<OpenFile> owned = std::move(found->second);
  openFiles_.erase(found);
  ReportScope scope(session_, log_, file->entry->name);
  return give(*file->entry);
}

int StreamFiles::unlink(const char* path) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  if (options_.readOnly) return -EROFS;
  ReportScope scope(session_, log_, name);
  HostDbId id = 0;
  if (int missing = findStream(name, &id)) return missing;
  times_.erase(id);
  // A file still open here goes from every listing now, and from the store
  // with its last close (or, should the mount die, at the store's next
  // open): it never comes back.
  if (entryOf(id) != nullptr) {
    host::StoreStatus hidden = session_.sim().destroyWhenClosed(id);
    return hidden.isOk() ? 0 : storeFault(name, hidden);
  }
  Status err = session_.module().StreamDelete(name.c_str(), 0u);
  if (err != 0) return fault(name, err);
  host::StoreStatus kept = session_.sim().syncDeletes();
  return kept.isOk() ? 0 : storeFault(name, kept);
}

int StreamFiles::rename(const char* from, const char* to, unsigned flags) {
  std::string source, target;
  if (int bad = nameOf(from, &source)) return bad;
  if (int bad = nameOf(to, &target)) return bad == -EISDIR ? -EBUSY : bad;
  if (options_.readOnly) return -EROFS;
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0) return -EINVAL;
  ReportScope scope(session_, log_, source);
  HostDbId id = 0;
  if (int missing = findStream(source, &id)) return missing;
  if (source == target) return 0;
  std::optional<HostDbId> existing = session_.find(target);
  if (existing) {
    if ((session_.sim().attributes(*existing) & dbAttrIsStream) == 0) return -EEXIST;
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
  }
  // One step: after any kill the name has the old file or the new one.
  host::StoreStatus renamed = session_.sim().rename(id, target, true);
  if (!renamed.isOk()) return storeFault(source, renamed);
  if (existing) times_.erase(*existing);
  if (Entry* entry = entryOf(id)) entry->name = target;
  return 0;
}

int StreamFiles::setTimes(const char* path, const timespec times[2]) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  HostDbId id = 0;
  if (int missing = findStream(name, &id)) return missing;
  if (options_.readOnly) return -EROFS;
  auto& kept = times_.try_emplace(id, options_.storeTime, options_.storeTime).first->second;
  timespec* fields[2] = {&kept.first, &kept.second};
  for (int i = 0; i < 2; ++i) {
    if (times == nullptr || times[i].tv_nsec == UTIME_NOW)
      *fields[i] = now();
    else if (times[i].tv_nsec != UTIME_OMIT)
      *fields[i] = times[i];
  }
  return 0;
}

int StreamFiles::chmod(const char* path, mode_t mode) {
  struct stat st;
  if (int failed = getattr(path, &st, nullptr)) return failed;
  return (mode & 07777) == (st.st_mode & 07777) ? 0 : -EPERM;
}

int StreamFiles::chown(const char* path, uid_t uid, gid_t gid) {
  struct stat st;
  if (int failed = getattr(path, &st, nullptr)) return failed;
  bool sameOwner = uid == static_cast<uid_t>(-1) || uid == st.st_uid;
  bool sameGroup = gid == static_cast<gid_t>(-1) || gid == st.st_gid;
  return sameOwner && sameGroup ? 0 : -EPERM;
}

int StreamFiles::statfs(struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  host::Simulator& sim = session_.sim();
  size_t capacity = sim.storageCapacity();
  size_t used = std::min(sim.storageUsed(), capacity);
  st->f_bsize = st->f_frsize = kBlockBytes;
  st->f_blocks = capacity / kBlockBytes;
  st->f_bfree = st->f_bavail = (capacity - used) / kBlockBytes;
  st->f_files = sim.databases().size() + st->f_bfree;
  st->f_ffree = st->f_favail = st->f_bfree;
  st->f_namemax = kLongestName;
  return 0;
}

}  // namespace vantle::cli
