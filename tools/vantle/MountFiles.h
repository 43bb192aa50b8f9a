// The streams of a store as files: the file operations of the mount mapped
// onto the module's entries. One flat directory, one file per stream; other
// databases are not shown.
//
// Every open of a file shares one open stream (one vantle::SharedStream per
// file, with an open count), so every reader sees at once what a writer
// wrote; the shared stream fills gaps and growth with zeros and knows the
// size.
// What was written is saved when a program closes its descriptor or calls
// fsync (that database alone, sim.sync), and when the last descriptor goes.
// After the last close the stream stays open a while (a few dozen files at
// most), so that opening it again neither reads nor checks its blocks anew:
// it is opened again when another process saved it since.
//
// A file's mode, owner, group and times are the database's FileAttributes.
// A name longer than a database name (or one that starts as the stored
// names below do) is kept as the long name of a database with a short
// stored name made from a hash of it; a lookup compares the long name
// whole, so two long names never meet.
//
// Each operation answers 0 or a byte count, or minus an errno value. Not
// thread-safe: the mount serves one request at a time, as the module and the
// host are single-threaded.
#ifndef VANTLE_CLI_MOUNT_FILES_H
#define VANTLE_CLI_MOUNT_FILES_H

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Session.h"
#include "Vantle.h"
#include "VantleLayout.h"

namespace vantle::cli {

// Where the mount writes what went wrong and what the library reported.
class MountLog {
 public:
  // Null: to syslog.
  explicit MountLog(std::FILE* file) : file_(file) {}
  void write(const std::string& line);

 private:
  std::FILE* file_;
};

// The largest stream, from the contract; the longest name a file may have,
// and the longest a database may have (longer ones are mapped).
inline constexpr int64_t kLargestStreamBytes = kMaxStreamBytes;
inline constexpr size_t kLongestFileName = 255;
inline constexpr size_t kLongestStoredName = dmMaxNameBytes;
// Stored names of mapped names: this prefix, 16 hex digits of the name's
// hash and, for the rare second name of the same hash, ".N". Names given
// with this prefix are mapped too, so no plain name is ever one of them.
inline constexpr const char* kMappedPrefix = "~L-";
inline constexpr int kMappedSlots = 8;
// Streams kept open after their last close, and for how long at most: an
// open stream holds the space other processes' saves free since (the store
// keeps what this process may still read).
inline constexpr size_t kIdleStreams = 32;
inline constexpr int64_t kIdleNanoseconds = int64_t{2} * 1000000000;
// Written files up to this size are closed (saved once) at their last
// close; larger ones are saved then and closed at the release.
inline constexpr int32_t kClosedAtFlushBytes = int32_t{1} << 20;
// The names FUSE gives a file removed or renamed over while open.
inline constexpr const char* kHiddenPrefix = ".fuse_hidden";

// Who asks: the caller's ids, as the kernel gives them.
struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
};

class StreamFiles {
 public:
  struct Options {
    bool readOnly = false;
    uid_t owner = 0;
    gid_t group = 0;
    timespec storeTime{};  // of files whose times were never set
  };

  StreamFiles(Session& session, Options options, MountLog& log);
  MountLog& log() { return log_; }
  // Saves and closes every stream still open.
  ~StreamFiles();
  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  // The kernel keeps written pages and sends them later, at the offsets it
  // works out (O_APPEND too), and trusts its own sizes.
  void useKernelWriteback(bool on) { kernelWriteback_ = on; }
  // Tells the kernel to forget what it holds of a name (its attributes and
  // pages), when another process saved the file since; asked from within a
  // request, done outside it.
  void onForget(std::function<void(const std::string&)> forget) { forget_ = std::move(forget); }

  // One open descriptor of a program; the mount hands its address out.
  struct OpenFile;

  int getattr(const char* path, struct stat* st, OpenFile* file);
  // The names of the streams, as the mount shows them, in creation order.
  int list(const std::function<void(const std::string&)>& add);
  // `keepCache`: what the kernel holds of the file is still what the store
  // holds (no other process saved it since).
  int open(const char* path, int flags, OpenFile** file, bool* keepCache);
  int create(const char* path, int flags, mode_t mode, const Caller& caller, OpenFile** file);
  int read(OpenFile& file, char* buffer, size_t size, off_t offset);
  int write(OpenFile& file, const char* data, size_t size, off_t offset);
  int truncate(const char* path, off_t size, OpenFile* file);
  int fallocate(OpenFile& file, int mode, off_t offset, off_t length);
  int flush(OpenFile& file);
  int fsync(OpenFile& file);
  int release(OpenFile* file);
  int unlink(const char* path);
  int rename(const char* from, const char* to, unsigned flags);
  int setTimes(const char* path, const timespec times[2], OpenFile* file);
  int chmod(const char* path, mode_t mode, OpenFile* file, const Caller& caller);
  int chown(const char* path, uid_t uid, gid_t gid, OpenFile* file, const Caller& caller);
  int statfs(struct statvfs* st);
  // Saves and closes everything; called once the mount has ended.
  void closeAll();

 private:
  struct Entry;
  // A file found by its name: the database and its stored name.
  struct Found {
    HostDbId id = 0;
    std::string stored;
  };

  // Checks a path of the one directory: its name, or minus an errno value.
  static int nameOf(const char* path, std::string* name);
  static bool isMapped(const std::string& name);
  // Writes of a descriptor go at the end whatever their offset.
  bool appends(int flags) const;
  static std::string storedName(const std::string& name, int slot);
  // The stream shown under that name: ENOENT when missing or not a stream.
  // `free`, when asked, is the stored name a new file of that name takes
  // (empty when every slot of its hash is taken).
  int findStream(const std::string& name, Found* found, std::string* free = nullptr);
  Entry* entryOf(HostDbId id);
  // Takes the file for one more user, opening its stream as needed; give()
  // lets it go again (and saves).
  int take(const Found& found, const std::string& shown, bool writable, Entry** entry);
  int give(Entry& entry);
  int openStream(Entry& entry, bool writable);
  // A stream closed at a flush, opened again for a descriptor that goes on.
  int reopen(Entry& entry);
  // Closes a written stream, which saves it (attributes too).
  int closeWritten(Entry& entry);
  int closeStream(Entry& entry);
  // Closes and forgets an entry nobody uses.
  int drop(HostDbId id);
  // Closes streams nobody uses past the most kept.
  void trimIdle();
  int save(Entry& entry);
  int mayChange(Entry& entry);
  int writeAt(OpenFile& file, const char* data, size_t size, off_t offset);
  int resize(Entry& entry, int64_t size);
  // A file's attributes with every field given (the defaults where the
  // store never had them).
  host::FileAttributes complete(host::FileAttributes file) const;
  int attributesOf(HostDbId id, host::FileAttributes* file);
  // The database's attributes (dbAttr...), 0 for one no longer there.
  uint16_t attributesOf(HostDbId id) const;
  // Keeps changed attributes: at once for a file no one is writing, else
  // with the writer's next save.
  int setAttributes(HostDbId id, const host::FileAttributes& file);
  void fill(struct stat* st, HostDbId id, const host::FileAttributes& file, int64_t size) const;
  // No other process saved the file since the kernel last read it here.
  bool unchanged(HostDbId id, uint64_t* latest = nullptr);
  // Another process saved the file since: the stream kept open here and
  // what the kernel holds of the name go.
  int changedElsewhere(HostDbId id, const std::string& name);
  // Removed while open: destroyed with its last close.
  int hide(Entry& entry, const std::string& name);
  void touch(Entry& entry);
  // The folder's attributes, kept with the tool's application database.
  void loadFolder();
  int keepFolder();
  void folderChanged();
  // The path's attributes for a change: the folder's or a file's.
  int changeAttributes(const char* path, OpenFile* file,
                       const std::function<int(host::FileAttributes&)>& change);
  // The errno of a library code, after noting the store's failure and the
  // library's reports in the log.
  int fault(const std::string& name, uint32_t code);
  // The errno of a failure of the store itself, noted in the log.
  int storeFault(const std::string& name, const host::StoreStatus& status);

  Session& session_;
  // The module's entries, as the shared streams call them.
  VantleEntries call_{};
  Options options_;
  MountLog& log_;
  std::map<HostDbId, std::unique_ptr<Entry>> entries_;
  // Every descriptor handed out and not yet released.
  std::map<OpenFile*, std::unique_ptr<OpenFile>> openFiles_;
  OpenFile* keep(std::unique_ptr<OpenFile> file);
  // The change counter of each file as the kernel last read it through
  // this mount.
  std::map<HostDbId, uint64_t> seen_;
  uint64_t uses_ = 0;
  host::FileAttributes folder_;
  std::optional<HostDbId> folderKeeper_;
  bool folderDirty_ = false;
  bool kernelWriteback_ = false;
  std::function<void(const std::string&)> forget_;
};

}  // namespace vantle::cli

#endif
