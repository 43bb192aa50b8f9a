// The streams of a store as files: the file operations of the mount mapped
// onto the module's entries. One flat directory, one file per stream; other
// databases are not shown.
//
// Every open of a file shares one open stream (one StreamHandle per file,
// with an open count), so every reader sees at once what a writer wrote. The
// stream is opened for reading until a writer comes, then opened again for
// writing. What was written is saved when a program closes its descriptor
// or calls fsync (the stream is closed and opened again), and when the last
// descriptor goes.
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

// The largest stream and the longest name, from the contract.
inline constexpr int64_t kLargestStreamBytes = kMaxStreamBytes;
inline constexpr size_t kLongestName = dmMaxNameBytes;

class StreamFiles {
 public:
  struct Options {
    bool readOnly = false;
    uid_t owner = 0;
    gid_t group = 0;
    timespec storeTime{};  // of files the mount did not change
  };

  StreamFiles(Session& session, Options options, MountLog& log);
  // Saves and closes every stream still open.
  ~StreamFiles();
  StreamFiles(const StreamFiles&) = delete;
  StreamFiles& operator=(const StreamFiles&) = delete;

  // One open descriptor of a program; the mount hands its address out.
  struct OpenFile;

  int getattr(const char* path, struct stat* st, OpenFile* file);
  // The names of the streams, in creation order.
  int list(const std::function<void(const std::string&)>& add);
  int open(const char* path, int flags, OpenFile** file);
  int create(const char* path, int flags, OpenFile** file);
  int read(OpenFile& file, char* buffer, size_t size, off_t offset);
  int write(OpenFile& file, const char* data, size_t size, off_t offset);
  int truncate(const char* path, off_t size, OpenFile* file);
  int flush(OpenFile& file);
  int fsync(OpenFile& file);
  int release(OpenFile* file);
  int unlink(const char* path);
  int rename(const char* from, const char* to, unsigned flags);
  int setTimes(const char* path, const timespec times[2]);
  int chmod(const char* path, mode_t mode);
  int chown(const char* path, uid_t uid, gid_t gid);
  int statfs(struct statvfs* st);
  // Saves and closes everything; called once the mount has ended.
  void closeAll();

 private:
  struct Entry;

  // Checks a path of the one directory: its name, or minus an errno value.
  static int nameOf(const char* path, std::string* name);
  // The stream of that name: ENOENT when missing or not a stream.
  int findStream(const std::string& name, HostDbId* id);
  Entry* entryOf(HostDbId id);
  // Takes the file for one more user, opening its stream (for writing when
  // asked) as needed; give() lets it go again.
  int take(HostDbId id, bool writable, Entry** entry);
  int give(Entry& entry);
  int openStream(Entry& entry, bool writable);
  int closeStream(Entry& entry);
  int save(Entry& entry);
  int mayChange(Entry& entry);
  std::string nameOf(const Entry& entry) const;
  int32_t sizeOf(Entry& entry);
  int resize(Entry& entry, int64_t size);
  int writeZeros(Entry& entry, int64_t count);
  mode_t fileMode() const;
  void fill(struct stat* st, HostDbId id, int64_t size) const;
  void touch(HostDbId id);
  // The errno of a library code, after noting the store's failure and the
  // library's reports in the log.
  int fault(const std::string& name, uint32_t code);
  // The errno of a failure of the store itself, noted in the log.
  int storeFault(const std::string& name, const host::StoreStatus& status);
  void noteReports(const std::string& name);

  Session& session_;
  Options options_;
  MountLog& log_;
  std::map<HostDbId, std::unique_ptr<Entry>> entries_;
  // Every descriptor handed out and not yet released.
  std::map<OpenFile*, std::unique_ptr<OpenFile>> openFiles_;
  OpenFile* keep(std::unique_ptr<OpenFile> file);
  // Times set by programs or by the mount's own writes; access then change.
  std::map<HostDbId, std::pair<timespec, timespec>> times_;
};

}  // namespace vantle::cli

#endif
