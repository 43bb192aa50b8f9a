#include "Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Errors.h"

namespace vantle::cli {
namespace {

namespace fs = std::filesystem;

bool isStandard(const std::string& path) { return path == "-"; }

// The default argument is evaluated at each call, so it picks up errno as it is then. Where other
// system calls come between the failure and the message, the caller saves errno and passes it.
std::string systemError(int error = errno) { return std::strerror(error); }

// The temporary output file a signal must remove. One at a time: a command
// writes one file.
char gTemporary[4096];
std::atomic<bool> gHasTemporary{false};

void setTemporary(const std::string& path) {
  // The path needs room for its terminating null. One that does not fit is not noted, and the
  // signal handler then leaves that file alone.
  if (path.size() >= sizeof gTemporary) return;
  std::memcpy(gTemporary, path.c_str(), path.size() + 1);
  // The flag is raised only after the whole path is in place, because the handler may run between
  // any two steps and reads the buffer as soon as the flag is set.
  gHasTemporary = true;
}

void clearTemporary() { gHasTemporary = false; }

// Only calls allowed in a signal handler are made here: unlink, signal and raise. The signal is
// blocked while its own handler runs, so the raised one waits until the handler returns and then
// meets the default action, which ends the process by that signal.
extern "C" void onStopSignal(int signal) {
  if (gHasTemporary) ::unlink(gTemporary);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The stop signals wait while it lives.
class StopSignalsHeld {
 public:
  // A signal that arrives meanwhile stays pending and is delivered when the destructor restores
  // the mask. The earlier mask is put back rather than the signals unblocked, so one that was
  // already blocked remains so.
  StopSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The mask can be read only by setting it, so it is zero for a moment and then put back.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Input::Input(std::string context, const std::string& path) : context_(std::move(context)) {
  if (isStandard(path)) {
    fd_ = STDIN_FILENO;
    label_ = "standard input";
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    label_ = path;
    if (fd_ < 0) throw Failure(context_ + ": cannot open " + label_ + ": " + systemError());
    owned_ = true;
  }
  struct stat info {};
  // The size stays unset when fstat fails or the input is not a regular file.
  if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
    size_ = static_cast<uint64_t>(info.st_size);
  // Opening a directory for reading succeeds and only read() would fail, so it is refused here,
  // before any work starts.
  if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode))
    throw Failure(context_ + ": cannot read " + label_ + ": " + std::strerror(EISDIR));
}

Input::~Input() {
  if (owned_) ::close(fd_);
}

// Loops because a pipe or terminal may hand over less than was asked: a request for 10 bytes may
// arrive as 4 and then 6. A result below count therefore means the end was reached, and ended_
// keeps later calls from reading again.
size_t Input::read(void* buffer, size_t count) {
  size_t got = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (got < count && !ended_) {
    ssize_t n = ::read(fd_, bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(context_ + ": cannot read " + label_ + ": " + systemError());
    if (n == 0) ended_ = true;
    got += static_cast<size_t>(n);
  }
  return got;
}

namespace {

// The whole file, locked by its open file description: held while an output
// writes its temporary file, free once the writer is gone, however it ended.
bool lockWhole(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

constexpr char kNameLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kNameLetterCount = sizeof kNameLetters - 1;
constexpr size_t kTemporarySuffixLength = 6;

// ".NAME.vantle-" and six letters from the system's random source.
std::string temporaryName(const std::string& base) {
  unsigned char random[kTemporarySuffixLength] = {};
  ssize_t got = ::getrandom(random, sizeof random, 0);
  if (got != static_cast<ssize_t>(sizeof random)) {
    // Only uniqueness matters here: the caller retries a name that is taken.
    uint64_t seed = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& byte : random) {
      byte = static_cast<unsigned char>(seed >> 56);
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string name = "." + base + kTemporaryMarker;
  for (unsigned char byte : random) name += kNameLetters[byte % kNameLetterCount];
  return name;
}

constexpr int kNameTries = 100;

// A file system whose names are short (a vantle mount's are 31 bytes) may
// have no room for the temporary's name beside the file's: its base is cut,
// which the pattern allows. Whether there was anything to cut.
bool shorten(std::string* base) {
  if (base->size() <= 1) return false;
  base->resize(base->size() / 2);
  return true;
}

// The open file is what `path` names, so the name is the writer's own.
bool stillNamed(int fd, const std::string& path) {
  struct stat mine {}, named {};
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

std::string folderOf(const std::string& path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

}  // namespace

bool isTemporaryName(const std::string& name) {
  const size_t marker = std::strlen(kTemporaryMarker);
  // "." NAME MARKER XXXXXX, NAME not empty
  if (name.size() < 1 + 1 + marker + kTemporarySuffixLength || name[0] != '.') return false;
  size_t suffix = name.size() - kTemporarySuffixLength;
  if (name.compare(suffix - marker, marker, kTemporaryMarker) != 0) return false;
  for (size_t i = suffix; i < name.size(); ++i)
    if (std::strchr(kNameLetters, name[i]) == nullptr || name[i] == '\0') return false;
  return true;
}

size_t removeLeftovers(const std::string& folder) {
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir))
    if (isTemporaryName(entry->d_name)) candidates.emplace_back(entry->d_name);
  size_t removed = 0;
  uid_t me = ::geteuid();
  for (const std::string& name : candidates) {
    // Opened without following a link and without waiting on a FIFO; read
    // access is enough for a read lock, which any writer's lock excludes.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    short type = F_RDLCK;
    if (fd < 0 && errno == EACCES) {
      fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      type = F_WRLCK;
    }
    if (fd < 0) continue;
    struct stat info {}, named {};
    bool leftover = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    (me == 0 || info.st_uid == me) && lockWhole(fd, type, false) &&
                    ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == info.st_dev && named.st_ino == info.st_ino;
    if (leftover && ::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

Output::Output(std::string context, const std::string& path) : context_(std::move(context)) {
  if (isStandard(path)) {
    fd_ = STDOUT_FILENO;
    label_ = "standard output";
    return;
  }
  label_ = path;
  owned_ = true;
  if (path.empty()) fail("open", ENOENT);
  // Through a symbolic link, the file it leads to is written, not the link;
  // a dangling link makes the file it names.
  target_ = resolvePath(path);
  folder_ = folderOf(target_);
  struct stat info {};
  bool exists = ::stat(target_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) fail("open", EISDIR);
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a pipe has nothing to keep: written as it is.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) fail("open", errno);
    return;
  }
  // A file the user may not write stays so, though its folder would let a
  // rename replace it.
  if (exists && ::access(target_.c_str(), W_OK) != 0) fail("open", errno);
  file_ = true;
  replacing_ = exists;
  removeLeftovers(folder_);

  // A new file gets the mode of any new file; a replaced one keeps its own.
  mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~currentUmask());
  fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, exists ? 0600 : 0666);
  if (fd_ >= 0) {
    unnamed_ = true;
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    // No O_TMPFILE on this file system (or kernel): a named temporary.
    makeNamedTemporary(mode);
  } else {
    fail("open", errno);
  }
  if (exists) {
    // The owner first: a change of owner clears the set-id bits. What the
    // process may not set stays as made (the user's, the mode 0600).
    if (::fchown(fd_, info.st_uid, info.st_gid) != 0 && info.st_gid != getegid())
      (void)::fchown(fd_, static_cast<uid_t>(-1), info.st_gid);
    (void)::fchmod(fd_, mode);
  }
}

void Output::makeNamedTemporary(mode_t mode) {
  std::string base = fs::path(target_).filename().string();
  for (int tries = 0; tries < kNameTries; ++tries) {
    std::string temporary = folder_ + "/" + temporaryName(base);
    {
      // A signal between the making of the file and its noting would leave it.
      StopSignalsHeld held;
      fd_ = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno == EEXIST) continue;
      if (fd_ < 0 && errno == ENAMETOOLONG && shorten(&base)) continue;
      if (fd_ < 0) fail("open", errno);
      temporary_ = temporary;
      setTemporary(temporary_);
    }
    // Held from here on while this process lives. A removal of leftovers by
    // another output may have come between the making and the lock: then
    // the name is gone, and another is taken.
    bool locked = lockWhole(fd_, F_WRLCK, true);
    int error = errno;
    if (locked && stillNamed(fd_, temporary_)) {
      // New files get the mode of any new file; what cannot be set stays 0600.
      (void)::fchmod(fd_, mode);
      return;
    }
    // The destructor does not run for a constructor that throws: the file
    // goes here.
    ::close(fd_);
    fd_ = -1;
    if (!locked) ::unlink(temporary_.c_str());
    temporary_.clear();
    clearTemporary();
    if (!locked) fail("open", error);
  }
  fail("open", EEXIST);
}

void Output::fail(const char* doing, int error) {
  throw Failure(context_ + ": cannot " + doing + " " + label_ + ": " + systemError(error));
}

Output::~Output() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  // A name still held here means the rename did not happen. After a successful close() it is empty
  // and nothing is removed.
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    clearTemporary();
  }
}

void Output::write(const void* data, size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  // write() may accept only part of the data, so the rest is offered again until nothing is left.
  while (count > 0) {
    ssize_t n = ::write(fd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    // EPIPE is seen only where SIGPIPE does not have its default action, which would end the
    // process first.
    if (n < 0 && errno == EPIPE) throw BrokenPipe();
    if (n < 0) throw WriteFailure(context_ + ": cannot write " + label_ + ": " + systemError());
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void Output::close() {
  if (!owned_ || fd_ < 0) return;
  if (!file_) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("write", errno);
    return;
  }
  if (replacing_ && ::fsync(fd_) != 0) fail("write", errno);
  if (unnamed_) {
    // The unnamed file is linked in through its descriptor's path in /proc,
    // which needs no privilege (AT_EMPTY_PATH would).
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (!replacing_) {
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail("write", errno);
        return;
      }
      // A file that appeared meanwhile is replaced, as a rename would.
      if (errno != EEXIST) fail("write", errno);
    }
    // A name for the rename, taken already locked, so that no removal of
    // leftovers takes it for one.
    if (!lockWhole(fd_, F_WRLCK, true)) fail("write", errno);
    std::string base = fs::path(target_).filename().string();
    for (int tries = 0; tries < kNameTries && temporary_.empty(); ++tries) {
      std::string temporary = folder_ + "/" + temporaryName(base);
      StopSignalsHeld held;
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = temporary;
        setTemporary(temporary_);
      } else if (errno != EEXIST && !(errno == ENAMETOOLONG && shorten(&base))) {
        fail("write", errno);
      }
    }
    if (temporary_.empty()) fail("write", EEXIST);
  }
  {
    StopSignalsHeld held;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) fail("write", errno);
    temporary_.clear();
    clearTemporary();
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail("write", errno);
}

std::string resolvePath(const std::string& path) {
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return path;
  // Each link names a path from its own folder; 40 is the kernel's limit of
  // links in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    fs::path name = current.filename();
    if (name.empty() || name == "." || name == "..") {
      fs::path whole = fs::weakly_canonical(current, error);
      return error ? current.lexically_normal().string() : whole.string();
    }
    fs::path folder = fs::weakly_canonical(current.parent_path(), error);
    if (error) folder = current.parent_path().lexically_normal();
    current = folder / name;
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current.string();
    fs::path target = fs::read_symlink(current, error);
    if (error) return current.string();
    current = target.is_absolute() ? target : folder / target;
  }
  return current.string();
}

std::vector<std::string> storeFiles(const std::string& store) {
  std::vector<std::string> bases = {store};
  std::error_code error;
  fs::path absolute = fs::absolute(store, error).lexically_normal();
  // A store named through a link has its companions beside the file too.
  std::string resolved = resolvePath(store);
  if (!error && resolved != absolute.string()) bases.push_back(resolved);
  std::vector<std::string> files;
  for (const std::string& base : bases) {
    files.push_back(base);
    for (const StoreCompanion& companion : kStoreCompanions) files.push_back(base + companion.suffix);
  }
  return files;
}

void refuseStoreFile(const std::string& context, const std::string& path, int standardFd,
                     const std::vector<std::string>& files) {
  struct stat info {};
  bool exists = isStandard(path) ? ::fstat(standardFd, &info) == 0
                                 : ::stat(path.c_str(), &info) == 0;
  std::string label = isStandard(path)
                          ? (standardFd == STDIN_FILENO ? "standard input" : "standard output")
                          : path;
  // Where the path leads, a dangling link's target included.
  std::string leadsTo = isStandard(path) ? std::string() : resolvePath(path);
  auto isCompanion = [&files](const std::string& file) {
    for (const StoreCompanion& companion : kStoreCompanions) {
      size_t length = std::strlen(companion.suffix);
      if (file.size() > length && file.compare(file.size() - length, length, companion.suffix) == 0 &&
          std::find(files.begin(), files.end(), file.substr(0, file.size() - length)) != files.end())
        return true;
    }
    return false;
  };
  for (const std::string& file : files) {
    struct stat other {};
    bool same = exists && ::stat(file.c_str(), &other) == 0 && info.st_dev == other.st_dev &&
                info.st_ino == other.st_ino;
    if (!same && !isStandard(path)) same = leadsTo == resolvePath(file);
    if (same)
      throw Failure(context + ": " + label + " and the store" +
                    (isCompanion(file) ? "'s companion " : " ") + file + " are the same file");
  }
}

void installSignalCleanup() {
  for (int signal : kStopSignals) {
    // A signal ignored by whoever started the command (nohup, a background
    // job) stays ignored.
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // Other stop signals may interrupt the handler. Both runs then unlink the same name, and the
    // later attempt finds nothing to remove.
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace vantle::cli
