#define FUSE_USE_VERSION 35
#include "Mount.h"

#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Errors.h"
#include "MountFiles.h"
#include "Session.h"

namespace vantle::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommand = "mount";
// What the serving process tells the one that started it, once mounted.
constexpr char kReady[] = "ready";
// Largest read and write the kernel is asked to hand over at once.
constexpr unsigned kTransferBytes = 1u << 20;
// How long the kernel may keep names, missing names and attributes before
// asking again: what another process saved shows within this time.
constexpr double kCacheSeconds = 1.0;
// The store's record bytes kept in memory, unless the cache option says.
constexpr size_t kDefaultRecordCache = size_t{64} << 20;

// Set once the kernel has sent its pages: the release of the folder the
// stop opened for that ends the loop, from within it (so that the loop
// does not end with that folder's handle still held).
std::atomic<bool> stopping{false};

struct MountOptions {
  bool foreground = false;
  bool readOnly = false;
  std::optional<std::string> log;
  std::optional<size_t> capacity;
  size_t cache = kDefaultRecordCache;
};

MountOptions parseOptions(const CommandLine& line) {
  MountOptions options;
  options.foreground = line.has("--foreground");
  auto given = line.options.find("--options");
  if (given == line.options.end()) return options;
  std::string list = given->second;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string option = list.substr(start, comma == std::string::npos ? comma : comma - start);
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (option == "ro") {
      options.readOnly = true;
    } else if (option == "rw") {
      options.readOnly = false;
    } else if (option.rfind("log=", 0) == 0 && option.size() > 4) {
      options.log = fs::absolute(option.substr(4)).string();
    } else if (option.rfind("capacity=", 0) == 0) {
      options.capacity = static_cast<size_t>(
          std::min<uint64_t>(parseCapacity(option.substr(9), "capacity", kCommand), SIZE_MAX));
    } else if (option.rfind("cache=", 0) == 0) {
      options.cache = static_cast<size_t>(
          std::min<uint64_t>(parseCapacity(option.substr(6), "cache", kCommand), SIZE_MAX));
    } else {
      throw UsageError("unknown mount option '" + option + "'", kCommand);
    }
  }
  return options;
}

// Works only inside a FUSE callback, where the context is set. The pointer is the StreamFiles that
// serve handed to fuse_new.
StreamFiles& files() {
  return *static_cast<StreamFiles*>(fuse_get_context()->private_data);
}

Caller caller() {
  const fuse_context* context = fuse_get_context();
  return Caller{context->uid, context->gid};
}

// fh carries the pointer that opOpen or opCreate stored there. FUSE passes no fi when a file is
// addressed by path alone, and the callers that can meet this get null.
StreamFiles::OpenFile* openFile(fuse_file_info* fi) {
  return fi != nullptr ? reinterpret_cast<StreamFiles::OpenFile*>(fi->fh) : nullptr;
}

// Nothing may be thrown back into FUSE; what was thrown is a defect, said
// in the log.
template <class Work>
int guarded(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (const std::exception& error) {
    files().log().write(std::string("vantle mount: a request failed: ") + error.what());
    return -EIO;
  }
}

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
  cfg->entry_timeout = kCacheSeconds;
  cfg->attr_timeout = kCacheSeconds;
  cfg->negative_timeout = kCacheSeconds;
  cfg->use_ino = 0;
  // A file removed (or renamed over) while open keeps a hidden name, so
  // that the kernel's later requests on it (the times it keeps with its
  // writeback, which come without a handle) still find it; the mount destroys
  // it in the store at once for every listing, for good at its last close
  // (or, should the mount die, at the store's next open): nothing hidden is
  // left behind. The price: a rename over a file a program holds open comes
  // as two renames (the old file hidden, the new one named), and a kill of
  // the mount between the two leaves the name to neither.
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 1;
  // Written pages stay with the kernel until a close, an fsync or its own
  // writeback sends them: small writes cost no request each.
  bool writeback = (conn->capable & FUSE_CAP_WRITEBACK_CACHE) != 0;
  if (writeback) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  static_cast<StreamFiles*>(fuse_get_context()->private_data)->useKernelWriteback(writeback);
  conn->max_write = kTransferBytes;
  conn->max_read = kTransferBytes;
  conn->max_readahead = kTransferBytes;
  return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return guarded([&] { return files().getattr(path, st, openFile(fi)); });
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  return guarded([&] {
    // The one folder, named or not (requests on an open folder come without
    // a path).
    if (path != nullptr && std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    return files().list(
        [&](const std::string& name) { fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{}); });
  });
}

int opOpen(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    StreamFiles::OpenFile* file = nullptr;
    bool keepCache = false;
    int result = files().open(path, fi->flags, &file, &keepCache);
    if (result == 0) {
      fi->fh = reinterpret_cast<uint64_t>(file);
      fi->keep_cache = keepCache;
    }
    return result;
  });
}

int opCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  return guarded([&] {
    if (!S_ISREG(mode) && (mode & S_IFMT) != 0) return -EPERM;
    StreamFiles::OpenFile* file = nullptr;
    int result = files().create(path, fi->flags, mode, caller(), &file);
    if (result == 0) fi->fh = reinterpret_cast<uint64_t>(file);
    return result;
  });
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] { return files().read(*openFile(fi), buffer, size, offset); });
}

int opWrite(const char*, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] { return files().write(*openFile(fi), data, size, offset); });
}

// fi is null for truncate(2) by path and set for ftruncate(2); StreamFiles handles the two
// differently.
int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return guarded([&] { return files().truncate(path, size, openFile(fi)); });
}

int opFlush(const char*, fuse_file_info* fi) {
  return guarded([&] { return files().flush(*openFile(fi)); });
}

int opFsync(const char*, int, fuse_file_info* fi) {
  return guarded([&] { return files().fsync(*openFile(fi)); });
}

// Comes once per open, after the last descriptor made from it is closed, whereas opFlush comes at
// each close of a descriptor. Programs do not see this result, so errors in saving must already
// have come out of opFlush.
int opRelease(const char*, fuse_file_info* fi) {
  return guarded([&] { return files().release(openFile(fi)); });
}

int opUnlink(const char* path) {
  return guarded([&] { return files().unlink(path); });
}

// Also reached without a program asking: with hard_remove off, FUSE renames an open file to a
// hidden name when it is removed.
int opRename(const char* from, const char* to, unsigned flags) {
  return guarded([&] { return files().rename(from, to, flags); });
}

int opUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  return guarded([&] { return files().setTimes(path, times, openFile(fi)); });
}

int opChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return guarded([&] { return files().chmod(path, mode, openFile(fi), caller()); });
}

int opChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return guarded([&] { return files().chown(path, uid, gid, openFile(fi), caller()); });
}

int opFallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return guarded([&] {
    StreamFiles::OpenFile* file = openFile(fi);
    return file != nullptr ? files().fallocate(*file, mode, offset, length) : -EBADF;
  });
}

int opStatfs(const char*, struct statvfs* st) {
  return guarded([&] { return files().statfs(st); });
}

// One flat folder of plain files: no folders, links or special files.
int opMkdir(const char*, mode_t) { return -EPERM; }
int opLink(const char*, const char*) { return -EPERM; }
int opSymlink(const char*, const char*) { return -EPERM; }
int opMknod(const char*, mode_t, dev_t) { return -EPERM; }

int opRmdir(const char* path) {
  return guarded([&] {
    struct stat st;
    int found = files().getattr(path, &st, nullptr);
    if (found == -EISDIR) return -EBUSY;
    return found != 0 ? found : -ENOTDIR;
  });
}

// Names and removals are kept at once: nothing to save for the folder.
int opFsyncdir(const char*, int, fuse_file_info*) { return 0; }

int opReleasedir(const char*, fuse_file_info*) {
  if (stopping) fuse_session_exit(fuse_get_session(fuse_get_context()->fuse));
  return 0;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.readdir = opReaddir;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.truncate = opTruncate;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.unlink = opUnlink;
  ops.rename = opRename;
  ops.utimens = opUtimens;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.statfs = opStatfs;
  ops.fallocate = opFallocate;
  ops.mkdir = opMkdir;
  ops.rmdir = opRmdir;
  ops.link = opLink;
  ops.symlink = opSymlink;
  ops.mknod = opMknod;
  ops.fsyncdir = opFsyncdir;
  ops.releasedir = opReleasedir;
  return ops;
}

// Tells the kernel to forget names, from a thread of its own: the kernel
// takes the folder's lock for it, which a request being served may hold.
class Forgetter {
 public:
  explicit Forgetter(fuse_session* session) : session_(session), thread_([this] { run(); }) {}
  ~Forgetter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Forgetter(const Forgetter&) = delete;
  Forgetter& operator=(const Forgetter&) = delete;

  void forget(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !names_.empty(); });
      if (stopping_) return;
      std::vector<std::string> names = std::move(names_);
      names_.clear();
      lock.unlock();
      for (const std::string& name : names)
        fuse_lowlevel_notify_inval_entry(session_, FUSE_ROOT_ID, name.c_str(), name.size());
      lock.lock();
    }
  }

  fuse_session* session_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> names_;
  bool stopping_ = false;
  std::thread thread_;
};

// The pipe through which a serving process in the background tells the
// command that started it how the mount went.
class Starter {
 public:
  // Takes over fd and closes it after the first message. With -1, as in the foreground, there is
  // nobody to tell and every call does nothing.
  explicit Starter(int fd) : fd_(fd) {}
  // Speaks only if nothing was told before, so the waiting command gets a reason even when serve
  // leaves early.
  ~Starter() { tell("mount ended before it was ready"); }
  // One message at most: closing the pipe is what marks its end for the reader, and fd_ = -1 turns
  // later calls into nothing.
  void tell(const std::string& message) {
    if (fd_ < 0) return;
    ssize_t ignored = ::write(fd_, message.data(), message.size());
    (void)ignored;
    ::close(fd_);
    fd_ = -1;
  }
  bool waiting() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The server keeps nothing of the terminal: what it would still say on
// standard error goes to the log file, if there is one.
void detachOutput(std::FILE* log) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return;
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(log != nullptr ? fileno(log) : null, STDERR_FILENO);
  // If a standard descriptor was closed beforehand, open may have returned its number. Closing it
  // then would undo the dup2 just made.
  if (null > STDERR_FILENO) ::close(null);
}

// Ctrl-C, TERM and HUP end the mount, but only once the kernel has sent
// what it still holds written (its writeback): a thread of its own asks
// for that (syncfs on the folder) while the loop goes on serving, then
// ends the loop. The handler only writes into a pipe.
int stopPipe[2] = {-1, -1};

extern "C" void onMountStopSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = ::write(stopPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Wakes the loop from its read of the next request.
extern "C" void onMountWake(int) {}

class Stopper {
 public:
  Stopper(fuse_session* session, std::string dir) : session_(session), dir_(std::move(dir)) {
    if (pipe(stopPipe) != 0) throw Failure("cannot set the signal handlers");
    loop_ = pthread_self();
    thread_ = std::thread([this] { run(); });
    struct sigaction action {};
    action.sa_handler = onMountStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
    struct sigaction wake {};
    wake.sa_handler = onMountWake;  // no SA_RESTART: the read ends with EINTR
    sigemptyset(&wake.sa_mask);
    sigaction(SIGUSR1, &wake, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Stopper() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    char byte = 0;  // the loop ended by itself: the thread only goes
    ssize_t ignored = ::write(stopPipe[1], &byte, 1);
    (void)ignored;
    thread_.join();
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
  }
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

 private:
  void run() {
    char byte = 0;
    for (;;) {
      ssize_t n = ::read(stopPipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 0) return;
      int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
      if (folder >= 0) {
        syncfs(folder);
        stopping = true;
        ::close(folder);
        for (int i = 0; i < 200 && !fuse_session_exited(session_); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Else, or should the release not come: ended from here.
      if (!fuse_session_exited(session_)) {
        fuse_session_exit(session_);
        pthread_kill(loop_, SIGUSR1);
      }
    }
  }

  fuse_session* session_;
  std::string dir_;
  pthread_t loop_;
  std::thread thread_;
};

// A mounted folder, unmounted again however serving ends.
class Mounted {
 public:
  Mounted(fuse* fuse) : fuse_(fuse) {}
  ~Mounted() { fuse_unmount(fuse_); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

 private:
  fuse* fuse_;
};

int serve(const std::string& dir, const GlobalOptions& global, const MountOptions& options,
          Starter& starter) {
  std::FILE* logFile = nullptr;
  if (options.log) {
    logFile = std::fopen(options.log->c_str(), "a");
    if (logFile == nullptr)
      throw Failure("cannot open the log " + *options.log + ": " + std::strerror(errno));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logOwner(logFile, [](std::FILE* f) {
    return f != nullptr ? std::fclose(f) : 0;
  });
  MountLog log(logFile != nullptr ? logFile : options.foreground ? stderr : nullptr);

  Session session(global, options.readOnly ? StoreUse::Reads : StoreUse::Makes);
  // Reports go into the mount's log, with the file they concern.
  session.sim().setPrintReports(false);
  if (options.capacity) session.sim().setStorageCapacity(*options.capacity);
  session.sim().setRecordCacheLimit(options.cache);
  if (!options.readOnly) session.useApplication();

  StreamFiles::Options fileOptions;
  fileOptions.readOnly = options.readOnly;
  fileOptions.owner = getuid();
  fileOptions.group = getgid();
  struct stat storeStat;
  if (session.store() != nullptr && ::stat(session.store()->path().c_str(), &storeStat) == 0)
    fileOptions.storeTime = storeStat.st_mtim;
  else
    clock_gettime(CLOCK_REALTIME, &fileOptions.storeTime);
  StreamFiles files(session, fileOptions, log);

  std::string fuseOptions = "fsname=vantle,subtype=vantle,default_permissions,max_read=" +
                            std::to_string(kTransferBytes);
  if (options.readOnly) fuseOptions += ",ro";
  std::string program = "vantle";
  std::string dashO = "-o";
  char* argv[] = {program.data(), dashO.data(), fuseOptions.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse_operations ops = operations();
  fuse* fuse = fuse_new(&args, &ops, sizeof ops, &files);
  // fuse_new copies the arguments it changes: those copies are ours.
  fuse_opt_free_args(&args);
  if (fuse == nullptr) throw Failure("cannot start the mount");
  std::unique_ptr<struct fuse, void (*)(struct fuse*)> fuseOwner(fuse, fuse_destroy);
  if (fuse_mount(fuse, dir.c_str()) != 0) throw Failure("cannot mount on " + dir);
  Forgetter forgetter(fuse_get_session(fuse));
  files.onForget([&](const std::string& name) { forgetter.forget(name); });
  int status = kExitSuccess;
  {
    Mounted mounted(fuse);
    // The command's own clean-up handlers give way to the unmount.
    Stopper stopper(fuse_get_session(fuse), dir);
    if (starter.waiting()) {
      detachOutput(logFile);
      if (chdir("/") != 0) log.write("cannot leave the working folder");
      starter.tell(kReady);
    }
    // A signal that ended it (Ctrl-C) is a way to unmount, not a failure.
    if (fuse_loop(fuse) < 0) {
      log.write("serving " + dir + " ended with an error");
      status = kExitFailure;
    }
  }
  // Unmounted: what is still open is saved and closed.
  files.closeAll();
  return status;
}

}  // namespace

const CommandSpec& mountCommand() {
  static const CommandSpec spec{
      "mount",
      "[-f] [-o OPTIONS] DIR",
      "show the streams of the store as files in folder DIR",
      "Mounts the store on folder DIR (with FUSE): one file per stream, in one\n"
      "folder; databases that are not streams are not shown. Every byte goes\n"
      "through the module. Returns once the mount is ready and serves it in the\n"
      "background; 'fusermount3 -u DIR' or 'umount DIR' ends it, saving and\n"
      "closing every stream.\n"
      "\n"
      "What a program wrote is saved, that file alone and whole, when it closes\n"
      "the file or calls fsync (the kernel sends its pages then; errors of\n"
      "pages sent late come back there). A kill of the mount loses what was\n"
      "written since each file's last save, never what was saved. Modes,\n"
      "owners and times are kept with each stream; names up to 255 bytes (past\n"
      "31 kept beside a stored name of the form ~L-HASH). Other processes see\n"
      "a file as of its last save; the mount sees what they saved within a\n"
      "second and at the next open. Refused: folders, links and special files\n"
      "(EPERM), RENAME_EXCHANGE (EINVAL), fallocate other than growing\n"
      "(EOPNOTSUPP).\n"
      "\n"
      "  -f, --foreground    serve in the foreground; Ctrl-C unmounts\n"
      "  -o, --options LIST  comma-separated: ro (read-only), log=FILE (where the\n"
      "                      mount reports failures and the library's reports;\n"
      "                      default standard error with -f, else syslog),\n"
      "                      capacity=SIZE (the device's storage, e.g. 64M;\n"
      "                      default: the store's file system), cache=SIZE\n"
      "                      (record bytes kept in memory; default 64M)\n",
      {{"--foreground", "-f", false}, {"--options", "-o", true}},
      1,
      1,
      nullptr};  // the command table gives it its runner
  return spec;
}

// In the background case this function returns in two processes: in the parent once the mount is
// ready, and in the child, with serve's status, after the unmount. Options and folder are checked
// before the fork, so those errors are thrown directly.
int runMount(const CommandLine& line, const GlobalOptions& given) {
  MountOptions options = parseOptions(line);
  std::error_code error;
  fs::path dir = fs::absolute(line.positional[0], error);
  if (error || !fs::is_directory(dir, error))
    throw Failure("mount: " + line.positional[0] + " is not a folder");
  // The serving process leaves the working folder.
  GlobalOptions global = given;
  if (!global.memory) global.store = fs::absolute(storePath(given)).string();
  if (global.module) global.module = fs::absolute(*global.module).string();

  if (options.foreground) {
    // Without a pipe waiting() is false, so serve keeps the terminal and the working folder.
    Starter none(-1);
    return serve(dir.string(), global, options, none);
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw Failure(std::string("mount: ") + std::strerror(errno));
  // Text still buffered would be copied by fork and could come out twice, once from each process.
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) throw Failure(std::string("mount: ") + std::strerror(errno));
  if (child == 0) {
    ::close(pipeFds[0]);
    // A session of its own cuts the server off from the terminal, so Ctrl-C there or closing it
    // does not end the mount.
    setsid();
    Starter starter(pipeFds[1]);
    try {
      return serve(dir.string(), global, options, starter);
    } catch (const Failure& failure) {
      // Once ready has been told, the parent is gone and the pipe closed, so a late failure goes
      // on to the caller instead.
      if (!starter.waiting()) throw;
      starter.tell(failure.what());
      return kExitFailure;
    } catch (const std::exception& failure) {
      if (!starter.waiting()) throw;
      starter.tell(std::string("mount: ") + failure.what());
      return kExitFailure;
    }
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[512];
  // Reads until end of file, which comes when the child closes its end or dies. That works only
  // because the parent closed its own copy of the write end first.
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  // The child is not waited for here, since it goes on serving.
  if (answer == kReady) return kExitSuccess;
  int status = 0;
  // The mount failed and the child is ending: it is collected before the error is thrown. An empty
  // answer means it died without reaching any tell.
  waitpid(child, &status, 0);
  throw Failure(answer.empty() ? "mount: the serving process ended" : answer);
}

}  // namespace vantle::cli
