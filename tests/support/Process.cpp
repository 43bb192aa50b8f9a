#include "Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Programs.h"

extern char** environ;

namespace vantle::test {
namespace {

// Held while the test writes a program's input: a program that ended early
// (a usage error, say) has closed its end, and the write must fail with
// EPIPE instead of ending the test. Held only around the writes, so that no
// program is started while the test ignores the signal.
class IgnoreBrokenPipe {
 public:
  IgnoreBrokenPipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_);
  }
  ~IgnoreBrokenPipe() { sigaction(SIGPIPE, &old_, nullptr); }
  IgnoreBrokenPipe(const IgnoreBrokenPipe&) = delete;
  IgnoreBrokenPipe& operator=(const IgnoreBrokenPipe&) = delete;

 private:
  struct sigaction old_ {};
};

void Close(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The child's environment: the test's, less the variables that would choose
// a store for it, with `changes` made.
std::vector<std::string> Environment(const std::vector<EnvChange>& changes) {
  std::vector<EnvChange> all = {{"VANTLE_STORE", std::nullopt},
                                {"VANTLE_PRINT_REPORTS", std::nullopt}};
  all.insert(all.end(), changes.begin(), changes.end());
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const EnvChange& change : all) {
    const std::string prefix = change.name + "=";
    std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) entries.push_back(prefix + *change.value);
  }
  return entries;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& string : strings) pointers.push_back(const_cast<char*>(string.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A new empty file in `folder` for one of a run's streams, opened with
// `flags`: its path, and the descriptor through `fd`.
std::string ScratchFile(const std::string& folder, const char* what, const std::string& bytes,
                        int flags, int* fd) {
  std::string pattern = (folder.empty() ? std::filesystem::temp_directory_path().string() : folder) +
                        "/." + what + "-XXXXXX";
  int made = mkostemp(pattern.data(), O_CLOEXEC);
  if (made < 0) {
    *fd = -1;
    return {};
  }
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(made, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(made);
  *fd = open(pattern.c_str(), flags | O_CLOEXEC);
  return pattern;
}

// A new pseudo-terminal: the test's end, and the program's through `other`.
int OpenTerminal(int* other) {
  *other = -1;
  int ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (ours < 0 || grantpt(ours) != 0 || unlockpt(ours) != 0 ||
      ptsname_r(ours, name, sizeof name) != 0 ||
      (*other = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    Close(ours);
    return -1;
  }
  return ours;
}

enum class Got { Some, Nothing, End };

// One read of `fd` into `into`, waiting at most `ms` milliseconds for bytes
// to come (when not negative).
Got ReadOnce(int fd, std::string& into, int ms) {
  char buffer[4096];
  for (;;) {
    if (ms >= 0) {
      pollfd ready = {fd, POLLIN, 0};
      int polled = poll(&ready, 1, ms);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return Got::Nothing;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A terminal whose program side closed gives EIO on Linux, rather than
    // the end of a file.
    if (n <= 0) return Got::End;
    into.append(buffer, static_cast<size_t>(n));
    return Got::Some;
  }
}

}  // namespace

Process::Process(const Launch& launch) {
  if (launch.args.empty()) return;
  const std::vector<std::string> env = Environment(launch.env);
  std::vector<char*> argv = Pointers(launch.args), envp = Pointers(env);

  // The child's three streams, and what it must not keep of the test's.
  int streams[3] = {-1, -1, -1};
  std::vector<int> childEnds;
  auto own = [&](int fd) {
    if (fd >= 0) childEnds.push_back(fd);
    return fd;
  };
  int null = own(open("/dev/null", O_RDWR | O_CLOEXEC));
  bool ready = null >= 0;
  if (launch.terminal) {
    int program = -1;
    terminal_ = OpenTerminal(&program);
    own(program);
    ready = ready && terminal_ >= 0;
    for (int& stream : streams) stream = program;
  } else {
    if (launch.in == Input::Pipe) {
      int ends[2];
      ready = ready && pipe2(ends, O_CLOEXEC) == 0;
      if (ready) {
        streams[0] = own(ends[0]);
        input_ = ends[1];
        pending_ = launch.input;
      }
    } else if (launch.in == Input::File) {
      files_.push_back(ScratchFile(launch.scratch, "in", launch.input, O_RDONLY, &streams[0]));
      ready = ready && own(streams[0]) >= 0;
    } else {
      streams[0] = null;
    }
    const char* names[3] = {nullptr, "out", "err"};
    int* collected[3] = {nullptr, &outPipe_, &errPipe_};
    for (int i : {1, 2}) {
      const int given = i == 1 ? launch.stdoutTo : launch.stderrTo;
      if (given >= 0) {
        streams[i] = given;
      } else if (i == 2 && launch.errWithOut) {
        streams[2] = streams[1];
      } else if (launch.out == Outputs::Pipes) {
        int ends[2];
        ready = ready && pipe2(ends, O_CLOEXEC) == 0;
        if (ready) {
          *collected[i] = ends[0];
          streams[i] = own(ends[1]);
        }
      } else if (launch.out == Outputs::Files) {
        files_.resize(3);
        files_[i] = ScratchFile(launch.scratch, names[i], "", O_WRONLY | O_TRUNC, &streams[i]);
        ready = ready && own(streams[i]) >= 0;
      } else {
        streams[i] = null;
      }
    }
  }
  if (ready) pid_ = fork();
  if (pid_ == 0) {
    // Moved out of the way first, so that no stream lands on another's
    // descriptor before that one is placed.
    int moved[3];
    for (int i = 0; i < 3; ++i) moved[i] = fcntl(streams[i], F_DUPFD_CLOEXEC, 3);
    if (launch.terminal && (setsid() < 0 || ioctl(moved[0], TIOCSCTTY, 0) != 0)) _exit(127);
    for (int i = 0; i < 3; ++i) dup2(moved[i], i);
    ::signal(SIGPIPE, SIG_DFL);
    if (launch.ignored != 0) ::signal(launch.ignored, SIG_IGN);
    // The group first: once the user is switched, the group cannot be.
    if (launch.as && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(launch.as->gid)) != 0 ||
                      setuid(static_cast<uid_t>(launch.as->uid)) != 0)) {
      dprintf(2, "cannot become user %u: %s\n", launch.as->uid, strerror(errno));
      _exit(126);
    }
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  for (int fd : childEnds) close(fd);
  if (pid_ < 0) {
    pid_ = -1;
    CloseAll();
  }
}

Process::~Process() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    CloseAll();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseAll();
  for (const std::string& path : files_)
    if (!path.empty()) unlink(path.c_str());
}

void Process::CloseAll() {
  for (int* fd : {&input_, &terminal_, &outPipe_, &errPipe_}) Close(*fd);
}

bool Process::Feed(std::string_view bytes) {
  int fd = input_ >= 0 ? input_ : terminal_;
  if (fd < 0) return false;
  IgnoreBrokenPipe guard;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseInput() { Close(input_); }

bool Process::ReadScreen(std::string& screen, int quietMs, std::string_view until) {
  if (terminal_ < 0) return true;
  while (until.empty() || screen.find(until) == std::string::npos) {
    Got got = ReadOnce(terminal_, screen, quietMs);
    if (got == Got::Nothing) return false;
    if (got == Got::End) return true;
  }
  return false;
}

bool Process::ReadOutput(int ms) {
  if (outPipe_ < 0) return false;
  if (ReadOnce(outPipe_, out_, ms) != Got::End) return true;
  Close(outPipe_);
  return false;
}

void Process::Kill(int signal) {
  if (pid_ > 0 && !waited_) ::kill(pid_, signal);
}

// Writes what is left of the input while reading both outputs, so that
// neither side waits on a full pipe of the other.
void Process::Pump() {
  if (written_ >= pending_.size()) CloseInput();
  if (input_ >= 0) fcntl(input_, F_SETFL, fcntl(input_, F_GETFL) | O_NONBLOCK);
  IgnoreBrokenPipe guard;
  char buffer[65536];
  while (input_ >= 0 || outPipe_ >= 0 || errPipe_ >= 0) {
    pollfd fds[3] = {{input_, POLLOUT, 0}, {outPipe_, POLLIN, 0}, {errPipe_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (input_ >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = write(input_, pending_.data() + written_, pending_.size() - written_);
      if (n > 0) written_ += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written_ == pending_.size()) CloseInput();
    }
    for (int i : {1, 2}) {
      int& fd = i == 1 ? outPipe_ : errPipe_;
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 1 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        Close(fd);
    }
  }
  CloseAll();
}

void Process::Ended(int waitStatus, long residentKiB) {
  waited_ = true;
  status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  signal_ = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
  residentKiB_ = residentKiB;
  if (files_.size() == 3) {
    out_ = ReadFile(files_[1]);
    err_ = ReadFile(files_[2]);
  }
  for (std::string& path : files_) {
    if (!path.empty()) unlink(path.c_str());
    path.clear();
  }
}

int Process::Wait() {
  if (pid_ <= 0 || waited_) return status_;
  Pump();
  int status = 0;
  rusage usage{};
  while (wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) return status_;
  }
  Ended(status, usage.ru_maxrss);
  return status_;
}

bool Process::EndsWithin(int ms) {
  if (pid_ <= 0 || waited_) return waited_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t ended = wait4(pid_, &status, WNOHANG, &usage);
    if (ended == pid_) {
      Ended(status, usage.ru_maxrss);
      Pump();
      return true;
    }
    if (ended < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace vantle::test
