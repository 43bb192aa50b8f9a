#include "MountFiles.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>

#include "Errors.h"
#include "HostTypes.h"
#include "SharedStream.h"
#include "Vantle.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace vantle::cli {

struct StreamFiles::Entry {
  HostDbId id = 0;
  std::string shown;   // as this mount last named it (a deleted file keeps it)
  std::string stored;  // the database's name
  vantle::SharedStream stream;  // its handle null while closed
  int users = 0;
  bool dirty = false;    // written since the last save
  bool claimed = false;  // holds the right to change it since the last save
  bool doomed = false;   // deleted or replaced while open: closed at the last close
  bool written = false;  // since the stream was opened: closed at the last close
  host::FileAttributes file;  // complete
  bool fileDirty = false;     // changed since given to the store
  uint64_t lastUse = 0;
  int64_t lastUseTime = 0;  // monotonic ns
};

// One open by a program. Its address is the file handle FUSE carries, and its rights are its own:
// a reader may share a writable Entry but still must not write.
struct StreamFiles::OpenFile {
  Entry* entry = nullptr;
  bool writes = false;
  bool append = false;
};

namespace {

constexpr blksize_t kBlockBytes = kBlockDataBytes;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kWriteBits = 0222;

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

int64_t nanoseconds(const timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

timespec timeOf(int64_t ns) {
  timespec time{};
  time.tv_sec = static_cast<time_t>(ns / 1000000000);
  time.tv_nsec = static_cast<long>(ns % 1000000000);
  if (time.tv_nsec < 0) {
    time.tv_nsec += 1000000000;
    time.tv_sec -= 1;
  }
  return time;
}

int64_t now() {
  timespec time{};
  clock_gettime(CLOCK_REALTIME, &time);
  return nanoseconds(time);
}

int64_t monotonicNow() {
  timespec time{};
  clock_gettime(CLOCK_MONOTONIC, &time);
  return nanoseconds(time);
}

// FNV-1a, 64 bits: spreads names over the stored names; the long name kept
// beside each is what a lookup compares.
uint64_t nameHash(const std::string& name) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

void MountLog::write(const std::string& line) {
  // The fixed "%s" keeps percent signs in a stream's name from being read as a format.
  if (file_ == nullptr) {
    syslog(LOG_ERR, "%s", line.c_str());
    return;
  }
  std::fprintf(file_, "vantle mount: %s\n", line.c_str());
  // Each line is pushed out at once, so the log is current while the mount runs.
  std::fflush(file_);
}

// Puts what the library reported during one operation into the log.
class ReportScope {
 public:
  ReportScope(Session& session, MountLog& log, std::string name)
      : session_(session), log_(log), name_(std::move(name)) {}
  ~ReportScope() {
    host::Simulator& sim = session_.sim();
    if (sim.reports().empty()) return;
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
  VantleEntriesFromTable(session_.module().dispatchTable(), &call_);
  session_.sim().clearReports();
  loadFolder();
}

StreamFiles::~StreamFiles() { closeAll(); }

void StreamFiles::closeAll() {
  for (auto& [id, entry] : entries_) {
    ReportScope scope(session_, log_, entry->shown);
    save(*entry);
    closeStream(*entry);
  }
  entries_.clear();
  openFiles_.clear();
  keepFolder();
}

// ---- Names.

bool StreamFiles::appends(int flags) const {
  return (flags & O_APPEND) != 0 && !kernelWriteback_;
}

int StreamFiles::nameOf(const char* path, std::string* name) {
  if (path == nullptr || path[0] != '/') return -ENOENT;
  std::string rest = path + 1;
  if (rest.empty()) return -EISDIR;
  if (rest.find('/') != std::string::npos) return -ENOENT;  // no folders inside
  if (rest.size() > kLongestFileName) return -ENAMETOOLONG;
  *name = rest;
  return 0;
}

bool StreamFiles::isMapped(const std::string& name) {
  return name.size() > kLongestStoredName || name.rfind(kMappedPrefix, 0) == 0;
}

std::string StreamFiles::storedName(const std::string& name, int slot) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, nameHash(name));
  std::string stored = std::string(kMappedPrefix) + hex;
  if (slot > 0) stored += "." + std::to_string(slot);
  return stored;
}

int StreamFiles::findStream(const std::string& name, Found* found, std::string* free) {
  host::Simulator& sim = session_.sim();
  auto isStream = [&](HostDbId id) { return (attributesOf(id) & dbAttrIsStream) != 0; };
  // As this mount holds it: a file made here keeps its long name with its
  // first save.
  auto longNameOf = [&](HostDbId id, std::string* longName) {
    if (Entry* entry = entryOf(id)) {
      *longName = entry->file.longName;
      return true;
    }
    host::FileAttributes file;
    if (!sim.fileAttributes(id, &file).isOk()) return false;
    *longName = file.longName;
    return true;
  };
  std::string longName;
  if (free != nullptr) free->clear();
  if (name.rfind(kHiddenPrefix, 0) == 0) {
    // Removed while open: known here alone.
    for (const auto& [id, entry] : entries_)
      if (entry->doomed && entry->shown == name) {
        *found = {id, entry->stored};
        return 0;
      }
    if (free != nullptr) *free = name;
    return -ENOENT;
  }
  if (!isMapped(name)) {
    std::optional<HostDbId> id = session_.find(name);
    if (free != nullptr && !id) *free = name;
    if (!id || !isStream(*id)) return -ENOENT;
    *found = {*id, name};
    return 0;
  }
  // A database of the stored form made by other means is found by its name.
  if (name.size() <= kLongestStoredName) {
    std::optional<HostDbId> id = session_.find(name);
    if (id && isStream(*id) && longNameOf(*id, &longName) && longName.empty()) {
      *found = {*id, name};
      return 0;
    }
  }
  for (int slot = 0; slot < kMappedSlots; ++slot) {
    std::string stored = storedName(name, slot);
    std::optional<HostDbId> id = session_.find(stored);
    if (!id) {
      if (free != nullptr && free->empty()) *free = stored;
      continue;
    }
    if (isStream(*id) && longNameOf(*id, &longName) && longName == name) {
      *found = {*id, stored};
      return 0;
    }
  }
  return -ENOENT;
}

uint16_t StreamFiles::attributesOf(HostDbId id) const {
  // A file removed while open is no longer there to ask.
  try {
    return session_.sim().attributes(id);
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- Failures.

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

// ---- Attributes.

host::FileAttributes StreamFiles::complete(host::FileAttributes file) const {
  if (file.mode == 0) {
    file.mode = 0644;
    file.owner = options_.owner;
    file.group = options_.group;
  }
  int64_t stored = nanoseconds(options_.storeTime);
  if (file.accessed == 0) file.accessed = stored;
  if (file.modified == 0) file.modified = stored;
  if (file.changed == 0) file.changed = stored;
  return file;
}

int StreamFiles::attributesOf(HostDbId id, host::FileAttributes* file) {
  if (Entry* entry = entryOf(id)) {
    *file = entry->file;
    return 0;
  }
  host::StoreStatus got = session_.sim().fileAttributes(id, file);
  if (!got.isOk()) return storeFault(session_.sim().name(id), got);
  *file = complete(*file);
  return 0;
}

int StreamFiles::setAttributes(HostDbId id, const host::FileAttributes& file) {
  Entry* entry = entryOf(id);
  if (entry != nullptr) entry->file = file;
  if (entry != nullptr && entry->stream.handle != nullptr) {
    entry->file = file;
    entry->fileDirty = !entry->doomed;
    // Unsaved writes are not saved by a change of attributes: both go with
    // the next close or fsync.
    return entry->dirty ? 0 : save(*entry);
  }
  host::StoreStatus kept = session_.sim().setFileAttributes(id, file);
  return kept.isOk() ? 0 : storeFault(session_.sim().name(id), kept);
}

void StreamFiles::fill(struct stat* st, HostDbId id, const host::FileAttributes& file,
                       int64_t size) const {
  std::memset(st, 0, sizeof *st);
  mode_t mode = file.mode & kPermissionBits;
  if (options_.readOnly || (attributesOf(id) & dbAttrWriteProtected) != 0) mode &= ~kWriteBits;
  st->st_mode = S_IFREG | mode;
  st->st_nlink = 1;
  st->st_uid = file.owner;
  st->st_gid = file.group;
  st->st_size = size;
  st->st_blksize = kBlockBytes;
  // Every block of a stream is held, zeros too.
  st->st_blocks = (size + kBlockBytes - 1) / kBlockBytes * (kBlockBytes / 512);
  st->st_atim = timeOf(file.accessed);
  st->st_mtim = timeOf(file.modified);
  st->st_ctim = timeOf(file.changed);
}

void StreamFiles::touch(Entry& entry) {
  entry.file.modified = entry.file.changed = now();
  entry.fileDirty = true;
}

void StreamFiles::loadFolder() {
  folder_ = {};
  folderKeeper_ = session_.application();
  if (folderKeeper_) session_.sim().fileAttributes(*folderKeeper_, &folder_);
  folder_.longName.clear();
  if (folder_.mode == 0) {
    folder_.mode = 0755;
    folder_.owner = options_.owner;
    folder_.group = options_.group;
  }
  folder_ = complete(folder_);
}

int StreamFiles::keepFolder() {
  if (!folderDirty_ || options_.readOnly || !folderKeeper_) return 0;
  host::StoreStatus kept = session_.sim().setFileAttributes(*folderKeeper_, folder_);
  if (!kept.isOk()) return storeFault("the folder", kept);
  folderDirty_ = false;
  return 0;
}

// Names came or went: the folder changed (kept with the folder's next
// change of attributes, or at the unmount).
void StreamFiles::folderChanged() {
  folder_.modified = folder_.changed = now();
  folderDirty_ = true;
}

// ---- Streams.

StreamFiles::Entry* StreamFiles::entryOf(HostDbId id) {
  auto found = entries_.find(id);
  return found == entries_.end() ? nullptr : found->second.get();
}

int StreamFiles::openStream(Entry& entry, bool writable) {
  const std::string& name = entry.stored;
  bool had = entry.stream.handle != nullptr;
  if (had) {
    int closed = closeStream(entry);
    if (closed != 0) return closed;
  }
  Status err = vantle::sharedOpen(&entry.stream, &call_, name.c_str(), 0u,
                                  writable ? fileModeModify : fileModeRead);
  if (err == 0) {
    entry.written = false;
    return 0;
  }
  int error = fault(entry.shown, err);
  if (had && writable) {
    // Readers go on with the stream as it was.
    vantle::sharedOpen(&entry.stream, &call_, name.c_str(), 0u, fileModeRead);
    entry.stream.writable = false;
  }
  return error;
}

int StreamFiles::closeStream(Entry& entry) {
  // A stream whose close failed stays open; it is not used again.
  Status err = vantle::sharedClose(&entry.stream);
  entry.claimed = false;
  if (err != 0) return fault(entry.shown, err);
  entry.dirty = false;
  return 0;
}

int StreamFiles::drop(HostDbId id) {
  Entry* entry = entryOf(id);
  if (entry == nullptr) return 0;
  int saved = save(*entry);
  int closed = closeStream(*entry);
  entries_.erase(id);
  return saved != 0 ? saved : closed;
}

void StreamFiles::trimIdle() {
  std::vector<Entry*> idle;
  int64_t time = monotonicNow();
  for (auto& [id, entry] : entries_)
    if (entry->users == 0) idle.push_back(entry.get());
  std::sort(idle.begin(), idle.end(),
            [](const Entry* a, const Entry* b) { return a->lastUse < b->lastUse; });
  for (size_t i = 0; i < idle.size(); ++i) {
    if (i + kIdleStreams >= idle.size() && time - idle[i]->lastUseTime <= kIdleNanoseconds)
      continue;
    ReportScope scope(session_, log_, idle[i]->shown);
    drop(idle[i]->id);
  }
}

// What the file holds now is kept, that file alone, whole.
int StreamFiles::save(Entry& entry) {
  // A removed file is kept for its holders alone, until its last close.
  if (entry.stream.handle == nullptr || entry.doomed) return 0;
  host::Simulator& sim = session_.sim();
  if (entry.fileDirty && !options_.readOnly) {
    host::StoreStatus kept = sim.setFileAttributes(entry.id, entry.file);
    if (!kept.isOk()) return storeFault(entry.shown, kept);
    entry.fileDirty = false;
  } else if (!entry.dirty) {
    return 0;
  }
  if (entry.stream.writable) {
    host::StoreStatus saved = sim.sync(entry.id);
    if (!saved.isOk()) return storeFault(entry.shown, saved);
  }
  entry.dirty = false;
  entry.claimed = false;
  uint64_t changes = 0;
  if (sim.latestChanges(entry.id, &changes).isOk()) seen_[entry.id] = changes;
  return 0;
}

// Before a change to a file: the right to change it (another process may
// have changed it since its last save here).
int StreamFiles::mayChange(Entry& entry) {
  if (entry.claimed) return 0;
  host::StoreStatus claimed = session_.sim().claim(entry.id);
  if (!claimed.isOk()) return storeFault(entry.shown, claimed);
  entry.claimed = true;
  return 0;
}

int StreamFiles::take(const Found& found, const std::string& shown, bool writable,
                      Entry** entryP) {
  Entry* entry = entryOf(found.id);
  if (entry == nullptr) {
    auto made = std::make_unique<Entry>();
    made->id = found.id;
    host::StoreStatus got = session_.sim().fileAttributes(found.id, &made->file);
    if (!got.isOk()) return storeFault(shown, got);
    made->file = complete(made->file);
    entry = made.get();
    entries_.emplace(found.id, std::move(made));
  }
  entry->shown = shown;
  entry->stored = found.stored;
  // Opened for writing whenever the mount may write, so that a writer after
  // readers does not open (and check) the stream again.
  bool wanted = writable || (!options_.readOnly && !entry->stream.writable &&
                             (attributesOf(found.id) & dbAttrWriteProtected) == 0);
  if (entry->stream.handle == nullptr || (wanted && !entry->stream.writable)) {
    int opened = openStream(*entry, wanted);
    if (opened != 0 && wanted && !writable) opened = openStream(*entry, false);
    if (opened != 0) {
      if (entry->users == 0) entries_.erase(found.id);
      return opened;
    }
  }
  entry->users += 1;
  entry->lastUse = ++uses_;
  entry->lastUseTime = monotonicNow();
  *entryP = entry;
  return 0;
}

int StreamFiles::give(Entry& entry) {
  if (--entry.users > 0) return save(entry);
  entry.lastUse = ++uses_;
  entry.lastUseTime = monotonicNow();
  if (entry.doomed || entry.written || entry.stream.handle == nullptr) {
    // The close saves what was written (its last block made no longer than
    // it needs, as the library does at a close) or destroys a deleted file.
    HostDbId id = entry.id;
    int closed = entry.doomed ? closeStream(entry) : closeWritten(entry);
    entries_.erase(id);
    return closed;
  }
  int saved = save(entry);
  trimIdle();
  return saved;
}

// ---- Operations.

int StreamFiles::getattr(const char* path, struct stat* st, OpenFile* file) {
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    std::memset(st, 0, sizeof *st);
    mode_t mode = folder_.mode & kPermissionBits;
    st->st_mode = S_IFDIR | (options_.readOnly ? mode & ~kWriteBits : mode);
    st->st_nlink = 2;
    st->st_uid = folder_.owner;
    st->st_gid = folder_.group;
    st->st_blksize = kBlockBytes;
    st->st_atim = timeOf(folder_.accessed);
    st->st_mtim = timeOf(folder_.modified);
    st->st_ctim = timeOf(folder_.changed);
    return 0;
  }
  if (file != nullptr && reopen(*file->entry) == 0) {
    Entry& entry = *file->entry;
    fill(st, entry.id, entry.file, entry.stream.size);
    return 0;
  }
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  ReportScope scope(session_, log_, name);
  Found found;
  if (int missing = findStream(name, &found)) return missing;
  Entry* entry = entryOf(found.id);
  if ((entry == nullptr || entry->users == 0) && seen_.count(found.id) != 0 &&
      !unchanged(found.id)) {
    if (int failed = changedElsewhere(found.id, name)) return failed;
    entry = nullptr;
  }
  if (entry != nullptr && entry->stream.handle != nullptr) {
    fill(st, found.id, entry->file, entry->stream.size);
    return 0;
  }
  // From the catalogue: no record is read.
  host::DatabaseFacts facts;
  host::StoreStatus got = session_.sim().facts(found.id, &facts);
  if (!got.isOk()) return storeFault(name, got);
  int64_t size = VantleStreamSize(
      static_cast<uint32_t>(std::min<size_t>(facts.totals.records, UINT32_MAX)),
      facts.totals.lastHead.data(), static_cast<uint32_t>(facts.totals.lastHead.size()));
  if (size < 0) return fault(name, fileErrDamaged);
  fill(st, found.id, complete(facts.file), size);
  return 0;
}

int StreamFiles::changedElsewhere(HostDbId id, const std::string& name) {
  seen_.erase(id);
  if (forget_) forget_(name);
  return drop(id);
}

bool StreamFiles::unchanged(HostDbId id, uint64_t* latest) {
  uint64_t changes = 0;
  if (!session_.sim().latestChanges(id, &changes).isOk()) return false;
  if (latest != nullptr) *latest = changes;
  auto seen = seen_.find(id);
  return seen != seen_.end() && seen->second == changes;
}

int StreamFiles::list(const std::function<void(const std::string&)>& add) {
  std::vector<host::DatabaseFacts> all;
  host::StoreStatus listed = session_.sim().catalogue(&all);
  if (!listed.isOk()) return storeFault("the folder", listed);
  std::map<HostDbId, bool> listedIds;
  for (const host::DatabaseFacts& facts : all) {
    if ((facts.attributes & dbAttrIsStream) == 0) continue;
    Entry* entry = entryOf(facts.id);
    if (entry != nullptr && entry->doomed) continue;
    listedIds[facts.id] = true;
    add(entry != nullptr ? entry->shown
                         : facts.file.longName.empty() ? facts.name : facts.file.longName);
  }
  // Made here and not saved yet: shown all the same.
  for (const auto& [id, entry] : entries_)
    if (!entry->doomed && listedIds.count(id) == 0) add(entry->shown);
  return 0;
}

int StreamFiles::open(const char* path, int flags, OpenFile** file, bool* keepCache) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  ReportScope scope(session_, log_, name);
  Found found;
  if (int missing = findStream(name, &found)) return missing;
  bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (writes && options_.readOnly) return -EROFS;
  uint64_t latest = 0;
  bool same = unchanged(found.id, &latest);
  Entry* entry = entryOf(found.id);
  // A stream kept open after its last close is opened again when another
  // process saved it since: this one still reads what it read then.
  if (!same && (entry == nullptr || entry->users == 0)) {
    // What the kernel holds of it is of an older save (pages this open
    // drops, a size the kernel may keep with its writeback): forgotten.
    int failed = seen_.count(found.id) != 0 ? changedElsewhere(found.id, name) : drop(found.id);
    if (failed != 0) return failed;
    entry = nullptr;
  }
  trimIdle();
  entry = entryOf(found.id);
  if (int failed = take(found, name, writes, &entry)) return failed;
  // Open elsewhere here, the file is read as it was: so is the kernel's copy.
  *keepCache = same || entry->users > 1;
  if (entry->users == 1) seen_[found.id] = latest;
  if (writes && (flags & O_TRUNC) != 0) {
    if (int failed = resize(*entry, 0)) {
      give(*entry);
      return failed;
    }
  }
  *file = keep(std::make_unique<OpenFile>(OpenFile{entry, writes, appends(flags)}));
  return 0;
}

int StreamFiles::create(const char* path, int flags, mode_t mode, const Caller& caller,
                        OpenFile** file) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  if (options_.readOnly) return -EROFS;
  ReportScope scope(session_, log_, name);
  Found found;
  std::string stored;
  if (findStream(name, &found, &stored) == 0) {
    if ((flags & O_EXCL) != 0) return -EEXIST;
    bool keepCache = false;
    return open(path, flags, file, &keepCache);
  }
  // Another kind of database holds the name, or every slot of its hash.
  if (stored.empty()) return isMapped(name) ? -ENOSPC : -EEXIST;
  vantle::SharedStream stream;
  Status err = vantle::sharedOpen(&stream, &call_, stored.c_str(), 0u, fileModeModify);
  if (err != 0) return fault(name, err);
  std::optional<HostDbId> id = session_.find(stored);
  if (!id) {
    vantle::sharedClose(&stream);
    return fault(name, fileErrCannotCreate);
  }
  auto entry = std::make_unique<Entry>();
  entry->id = *id;
  entry->shown = name;
  entry->stored = stored;
  entry->stream = stream;
  entry->users = 1;
  entry->lastUse = ++uses_;
  int64_t time = now();
  entry->file.mode = mode & kPermissionBits;
  entry->file.owner = caller.uid;
  entry->file.group = caller.gid;
  entry->file.accessed = entry->file.modified = entry->file.changed = time;
  if (isMapped(name)) entry->file.longName = name;
  entry->fileDirty = true;
  entry->dirty = entry->written = true;  // made, and kept with its first save
  *file = keep(std::make_unique<OpenFile>(OpenFile{entry.get(), true, appends(flags)}));
  entries_.emplace(*id, std::move(entry));
  folderChanged();
  return 0;
}

int StreamFiles::read(OpenFile& file, char* buffer, size_t size, off_t offset) {
  Entry& entry = *file.entry;
  ReportScope scope(session_, log_, entry.shown);
  if (int failed = reopen(entry)) return failed;
  if (offset < 0) return -EINVAL;
  int32_t total = entry.stream.size;
  if (size == 0 || offset >= total) return 0;
  int32_t count =
      static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(size), total - offset));
  int32_t got = 0;
  Status err = vantle::sharedRead(&entry.stream, static_cast<int32_t>(offset), buffer, count, &got);
  if (err != 0) return fault(entry.shown, err);
  return got;
}

int StreamFiles::resize(Entry& entry, int64_t size) {
  if (size < 0) return -EINVAL;
  if (size > kLargestStreamBytes) return -EFBIG;
  if (entry.stream.handle == nullptr || !entry.stream.writable) return -EBADF;
  touch(entry);
  if (size == entry.stream.size) return 0;
  if (int refused = mayChange(entry)) return refused;
  entry.dirty = entry.written = true;
  // Grown with zeros (the library leaves grown bytes undefined); a growth
  // that fails leaves the file as it was.
  Status err = vantle::sharedResize(&entry.stream, static_cast<int32_t>(size));
  return err != 0 ? fault(entry.shown, err) : 0;
}

int StreamFiles::write(OpenFile& file, const char* data, size_t size, off_t offset) {
  Entry& entry = *file.entry;
  ReportScope scope(session_, log_, entry.shown);
  int written = writeAt(file, data, size, offset);
  // The kernel took the bytes already (its writeback) and counts them in
  // the file's size: it forgets the name, so that the size is the store's
  // again once the file is closed.
  if (written < 0 && kernelWriteback_ && forget_) forget_(entry.shown);
  return written;
}

int StreamFiles::writeAt(OpenFile& file, const char* data, size_t size, off_t offset) {
  Entry& entry = *file.entry;
  if (!file.writes) return -EBADF;
  if (int failed = reopen(entry)) return failed;
  if (!entry.stream.writable) return -EBADF;
  if (offset < 0) return -EINVAL;
  int64_t at = file.append ? entry.stream.size : offset;
  if (size == 0) return 0;
  if (at >= kLargestStreamBytes) return -EFBIG;
  int32_t count =
      static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(size), kLargestStreamBytes - at));
  if (int refused = mayChange(entry)) return refused;
  entry.dirty = entry.written = true;
  touch(entry);
  // A gap before `at` is written as zeros; where nothing of the data goes
  // in, nor do they.
  int32_t put = 0;
  Status err = vantle::sharedWrite(&entry.stream, static_cast<int32_t>(at), data, count, &put);
  if (put > 0) return put;  // a short write tells the program how far it got
  return fault(entry.shown, err);
}

int StreamFiles::truncate(const char* path, off_t size, OpenFile* file) {
  if (options_.readOnly) return -EROFS;
  if (size < 0) return -EINVAL;
  if (size > kLargestStreamBytes) return -EFBIG;
  if (file != nullptr) {
    ReportScope scope(session_, log_, file->entry->shown);
    if (int failed = reopen(*file->entry)) return failed;
    return resize(*file->entry, size);
  }
  std::string name;
  if (int bad = nameOf(path, &name)) return bad == -EISDIR ? -EISDIR : bad;
  ReportScope scope(session_, log_, name);
  Found found;
  if (int missing = findStream(name, &found)) return missing;
  Entry* entry = nullptr;
  if (int failed = take(found, name, true, &entry)) return failed;
  int resized = resize(*entry, size);
  // Changed by name, saved as by a close.
  int closed = give(*entry);
  return resized != 0 ? resized : closed;
}

int StreamFiles::fallocate(OpenFile& file, int mode, off_t offset, off_t length) {
  Entry& entry = *file.entry;
  ReportScope scope(session_, log_, entry.shown);
  if (options_.readOnly) return -EROFS;
  if ((mode & ~FALLOC_FL_KEEP_SIZE) != 0) return -EOPNOTSUPP;
  if (offset < 0 || length <= 0) return -EINVAL;
  if (!file.writes) return -EBADF;
  if (int failed = reopen(entry)) return failed;
  if (!entry.stream.writable) return -EBADF;
  int64_t end = static_cast<int64_t>(offset) + length;
  if (end > kLargestStreamBytes) return -EFBIG;
  // A stream holds every block up to its end and none past it.
  if (end <= entry.stream.size) return 0;
  if ((mode & FALLOC_FL_KEEP_SIZE) != 0) return -EOPNOTSUPP;
  return resize(entry, end);
}

int StreamFiles::flush(OpenFile& file) {
  Entry& entry = *file.entry;
  ReportScope scope(session_, log_, entry.shown);
  // The close of the last descriptor (as a rule): a small written stream is
  // closed now, which saves it once, its last block made no longer than it
  // needs; should a descriptor go on, the stream is opened again. A large
  // one is saved now and closed at the release, after the program's close:
  // the library's close checks every block, which a save does not need.
  if (entry.users == 1 && entry.written && !entry.doomed && entry.stream.handle != nullptr &&
      entry.stream.size <= kClosedAtFlushBytes)
    return closeWritten(entry);
  return save(entry);
}

int StreamFiles::fsync(OpenFile& file) {
  ReportScope scope(session_, log_, file.entry->shown);
  return save(*file.entry);
}

int StreamFiles::closeWritten(Entry& entry) {
  int kept = 0;
  if (entry.fileDirty) {
    host::StoreStatus set = session_.sim().setFileAttributes(entry.id, entry.file);
    kept = set.isOk() ? 0 : storeFault(entry.shown, set);
    if (kept == 0) entry.fileDirty = false;
  }
  int closed = closeStream(entry);
  entry.written = false;
  uint64_t changes = 0;
  if (session_.sim().latestChanges(entry.id, &changes).isOk()) seen_[entry.id] = changes;
  return kept != 0 ? kept : closed;
}

int StreamFiles::reopen(Entry& entry) {
  if (entry.stream.handle != nullptr) return 0;
  bool writable = !options_.readOnly && (attributesOf(entry.id) & dbAttrWriteProtected) == 0;
  int opened = openStream(entry, writable);
  if (opened != 0 && writable) opened = openStream(entry, false);
  return opened;
}

// Takes ownership and returns the plain pointer, which is also the key by which release finds it
// again.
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
  ReportScope scope(session_, log_, file->entry->shown);
  return give(*file->entry);
}

int StreamFiles::unlink(const char* path) {
  std::string name;
  if (int bad = nameOf(path, &name)) return bad;
  if (options_.readOnly) return -EROFS;
  ReportScope scope(session_, log_, name);
  Found found;
  if (int missing = findStream(name, &found)) return missing;
  seen_.erase(found.id);
  folderChanged();
  Entry* entry = entryOf(found.id);
  if (entry != nullptr && entry->doomed) return 0;  // goes with its last close
  if (entry != nullptr && entry->users > 0) return hide(*entry, name);
  if (entry != nullptr) {
    // Nothing it kept is wanted any more.
    entry->dirty = entry->fileDirty = false;
    closeStream(*entry);
    entries_.erase(found.id);
  }
  Status err = session_.module().StreamDelete(found.stored.c_str(), 0u);
  if (err != 0) return fault(name, err);
  host::StoreStatus kept = session_.sim().syncDeletes();
  return kept.isOk() ? 0 : storeFault(name, kept);
}

int StreamFiles::hide(Entry& entry, const std::string& name) {
  // Held open by the store too, so that it stays until the last close.
  if (int failed = reopen(entry)) return failed;
  // Still open here: gone from every listing now, and from the store with
  // its last close (or, should the mount die, at the store's next open): it
  // never comes back.
  host::StoreStatus hidden = session_.sim().destroyWhenClosed(entry.id);
  if (!hidden.isOk()) return storeFault(name, hidden);
  entry.doomed = true;
  entry.dirty = entry.fileDirty = false;
  seen_.erase(entry.id);
  folderChanged();
  return 0;
}

int StreamFiles::rename(const char* from, const char* to, unsigned flags) {
  std::string source, target;
  if (int bad = nameOf(from, &source)) return bad;
  if (int bad = nameOf(to, &target)) return bad == -EISDIR ? -EBUSY : bad;
  if (options_.readOnly) return -EROFS;
  // Two names swapped in one step is more than the store does: refused as
  // by a file system that has no such rename.
  if ((flags & ~unsigned{RENAME_NOREPLACE}) != 0) return -EINVAL;
  ReportScope scope(session_, log_, source);
  Found found;
  if (int missing = findStream(source, &found)) return missing;
  if (source == target) return 0;
  if (target.rfind(kHiddenPrefix, 0) == 0) {
    // FUSE hides a file removed while open: removed as by unlink, and
    // known by the hidden name until its last close.
    Entry* entry = entryOf(found.id);
    if (entry == nullptr || entry->users == 0) return unlink(from);
    if (int failed = hide(*entry, source)) return failed;
    entry->shown = target;
    return 0;
  }
  Found existing;
  std::string stored;
  bool replaces = findStream(target, &existing, &stored) == 0;
  if (replaces) {
    if (existing.id == found.id) return 0;
    if ((flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    stored = existing.stored;
  } else if (stored.empty()) {
    // Another kind of database holds the name, or every slot of its hash.
    return isMapped(target) ? -ENOSPC : -EEXIST;
  }
  host::FileAttributes file;
  if (int failed = attributesOf(found.id, &file)) return failed;
  file.longName = isMapped(target) ? target : std::string();
  file.changed = now();
  if (replaces) {
    // One the mount keeps open only for itself goes now; one a program
    // holds goes with its last close.
    Entry* held = entryOf(existing.id);
    if (held != nullptr && held->users == 0) {
      held->dirty = held->fileDirty = false;
      closeStream(*held);
      entries_.erase(existing.id);
    } else if (held != nullptr) {
      held->doomed = true;
    }
    seen_.erase(existing.id);
  }
  // One step: after any kill the name has the old file or the new one, and
  // a long name goes with its stored name.
  host::StoreStatus renamed = session_.sim().rename(found.id, stored, true, &file);
  if (!renamed.isOk()) return storeFault(source, renamed);
  if (Entry* entry = entryOf(found.id)) {
    entry->shown = target;
    entry->stored = stored;
    entry->file = file;
  }
  folderChanged();
  return 0;
}

int StreamFiles::changeAttributes(const char* path, OpenFile* file,
                                  const std::function<int(host::FileAttributes&)>& change) {
  if (file == nullptr && path != nullptr && std::strcmp(path, "/") == 0) {
    if (options_.readOnly) return -EROFS;
    host::FileAttributes changed = folder_;
    if (int refused = change(changed)) return refused;
    folder_ = changed;
    folderDirty_ = true;
    return keepFolder();
  }
  HostDbId id = 0;
  std::string name;
  if (file != nullptr) {
    id = file->entry->id;
    name = file->entry->shown;
  } else {
    if (int bad = nameOf(path, &name)) return bad;
    Found found;
    if (int missing = findStream(name, &found)) return missing;
    id = found.id;
  }
  ReportScope scope(session_, log_, name);
  if (options_.readOnly) return -EROFS;
  host::FileAttributes attributes;
  if (int failed = attributesOf(id, &attributes)) return failed;
  if (int refused = change(attributes)) return refused;
  return setAttributes(id, attributes);
}

int StreamFiles::setTimes(const char* path, const timespec times[2], OpenFile* file) {
  return changeAttributes(path, file, [&](host::FileAttributes& a) {
    int64_t time = now();
    int64_t* fields[2] = {&a.accessed, &a.modified};
    for (int i = 0; i < 2; ++i) {
      if (times == nullptr || times[i].tv_nsec == UTIME_NOW)
        *fields[i] = time;
      else if (times[i].tv_nsec != UTIME_OMIT)
        *fields[i] = nanoseconds(times[i]);
    }
    a.changed = time;
    return 0;
  });
}

int StreamFiles::chmod(const char* path, mode_t mode, OpenFile* file, const Caller& caller) {
  return changeAttributes(path, file, [&](host::FileAttributes& a) {
    if (caller.uid != 0 && caller.uid != a.owner) return -EPERM;
    a.mode = mode & kPermissionBits;
    a.changed = now();
    return 0;
  });
}

int StreamFiles::chown(const char* path, uid_t uid, gid_t gid, OpenFile* file,
                       const Caller& caller) {
  return changeAttributes(path, file, [&](host::FileAttributes& a) {
    bool newOwner = uid != static_cast<uid_t>(-1) && uid != a.owner;
    bool newGroup = gid != static_cast<gid_t>(-1) && gid != a.group;
    if (caller.uid != 0) {
      // Only root gives a file away; its owner may give it its own group.
      if (newOwner || caller.uid != a.owner) return newOwner || newGroup ? -EPERM : 0;
      if (newGroup && gid != caller.gid) return -EPERM;
    }
    if (uid != static_cast<uid_t>(-1)) a.owner = uid;
    if (gid != static_cast<gid_t>(-1)) a.group = gid;
    a.changed = now();
    return 0;
  });
}

int StreamFiles::statfs(struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  host::Simulator& sim = session_.sim();
  // What the store holds and what it may still take, in one unit.
  uint64_t room = sim.storageRoom();
  uint64_t used = sim.storageUsed();
  uint64_t total = room > UINT64_MAX - used ? UINT64_MAX : used + room;
  st->f_bsize = st->f_frsize = kBlockBytes;
  st->f_blocks = total / kBlockBytes;
  st->f_bfree = st->f_bavail = room / kBlockBytes;
  // Each file takes at least a name in the catalogue and, once written, a
  // block.
  st->f_files = st->f_blocks;
  st->f_ffree = st->f_favail = st->f_bfree;
  st->f_namemax = kLongestFileName;
  return 0;
}

}  // namespace vantle::cli
