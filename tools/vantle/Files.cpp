/*
 * Reads and writes local files through raw descriptors, with "-" standing for the standard
 * streams, which are used but not closed. Output passes through three stages: the constructor
 * picks direct writing or a temporary file, write() fills it, and close() renames it into place;
 * if close() is not reached or fails, the destructor removes the temporary file. The path of that
 * file is also kept in a global buffer, so that the handler set by installSignalCleanup can remove
 * it when no destructor will run.
 */
#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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

Output::Output(std::string context, const std::string& path) : context_(std::move(context)) {
  if (isStandard(path)) {
    fd_ = STDOUT_FILENO;
    label_ = "standard output";
    return;
  }
  label_ = path;
  owned_ = true;
  // An empty path would otherwise pass as a new file in the current folder and fail only at the
  // rename in close(), after all the output had been produced.
  if (path.empty()) throw Failure(context_ + ": cannot open : " + std::strerror(ENOENT));
  struct stat info {};
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode))
    throw Failure(context_ + ": cannot open " + label_ + ": " + std::strerror(EISDIR));
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a pipe has nothing to keep: written as it is.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw Failure(context_ + ": cannot open " + label_ + ": " + systemError());
    return;
  }
  // A file the user may not write stays so, though its folder would let a
  // rename replace it.
  if (exists && ::access(path.c_str(), W_OK) != 0)
    throw Failure(context_ + ": cannot open " + label_ + ": " + systemError());
  // Through a symbolic link, the file it names is replaced, not the link.
  std::error_code error;
  fs::path target = exists ? fs::canonical(path, error) : fs::path(path);
  // If the path cannot be resolved, the name as given is used.
  if (error) target = path;
  target_ = target.string();
  replacing_ = exists;
  fs::path folder = target.parent_path();
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // "out/a.txt" gives "out/.a.txt.vantle-XXXXXX", and a bare "a.txt" gives
  // "./.a.txt.vantle-XXXXXX"; mkostemp overwrites the six X in place.
  std::string pattern =
      (folder.empty() ? fs::path(".") : folder).string() + "/." + target.filename().string() +
      ".vantle-XXXXXX";
  {
    // A signal between the making of the file and its noting would leave it.
    StopSignalsHeld held;
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw Failure(context_ + ": cannot open " + label_ + ": " + systemError());
    temporary_ = pattern;
    setTemporary(temporary_);
  }
  // The file keeps its permissions; a new one gets those of any new file.
  mode_t mode = exists ? (info.st_mode & 07777) : (0666 & ~currentUmask());
  // mkostemp creates the file for its owner alone, so the mode has to be set. For a new file under
  // umask 022 it is 0666 & ~022 = 0644.
  if (::fchmod(fd_, mode) != 0) {
    // A throwing constructor gets no destructor call, so the descriptor and the temporary file are
    // released by hand. errno is saved first, as close and unlink may change it.
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
    clearTemporary();
    throw Failure(context_ + ": cannot open " + label_ + ": " + systemError(saved));
  }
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
  int fd = fd_;
  // Forgotten before anything can fail, so neither the destructor nor a second close() closes the
  // same descriptor again.
  fd_ = -1;
  bool synced = temporary_.empty() || !replacing_ || ::fsync(fd) == 0;
  int saved = errno;
  // close is tested first so that it runs even after a failed fsync. The message then uses the
  // errno saved from fsync, since close may have changed it.
  if (::close(fd) != 0 || !synced)
    throw Failure(context_ + ": cannot write " + label_ + ": " + systemError(synced ? errno : saved));
  if (temporary_.empty()) return;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0)
    throw Failure(context_ + ": cannot write " + label_ + ": " + systemError());
  // Cleared only after the rename; had it failed, the destructor would still need the name to
  // remove the temporary file.
  temporary_.clear();
  clearTemporary();
}

std::vector<std::string> storeFiles(const std::string& store) {
  // The store itself must stay first: refuseStoreFile words its message by the index.
  return {store, store + "-journal", store + "-wal", store + "-shm"};
}

void refuseStoreFile(const std::string& context, const std::string& path, int standardFd,
                     const std::vector<std::string>& files) {
  struct stat info {};
  bool exists = isStandard(path) ? ::fstat(standardFd, &info) == 0
                                 : ::stat(path.c_str(), &info) == 0;
  std::string label = isStandard(path)
                          ? (standardFd == STDIN_FILENO ? "standard input" : "standard output")
                          : path;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    struct stat other {};
    bool same = false;
    // Comparing device and inode also catches hard links and symbolic links, which differ as
    // paths.
    if (exists && ::stat(file.c_str(), &other) == 0) {
      same = info.st_dev == other.st_dev && info.st_ino == other.st_ino;
    } else if (!isStandard(path)) {
      std::error_code error;
      // Covers a file that does not exist yet, such as an output named "x/../s.db-wal" before the
      // store has made "s.db-wal". A standard stream has no path to compare, so a missing store
      // file cannot match it.
      fs::path a = fs::weakly_canonical(fs::absolute(path, error), error);
      fs::path b = fs::weakly_canonical(fs::absolute(file, error), error);
      same = !error && a == b;
    }
    if (same)
      throw Failure(context + ": " + label + " and the store" + (i == 0 ? " " : "'s companion ") +
                    file + " are the same file");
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
