/*
 * Runs a program in a forked child with its standard streams redirected, waits for it, and reports
 * its end as a shell would. One path goes through scratch files whose contents become the result;
 * the other uses /dev/null and keeps only the status and peak memory. Both build the argument
 * array before the fork, and in both a child that cannot start the program exits with 127.
 */
#include "Programs.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vantle::test {
namespace {

// A new empty file in `folder`, for one run's stream; its path.
std::string ScratchFile(const std::string& folder, const char* what) {
  std::string pattern = folder + "/." + what + "-XXXXXX";
  int fd = mkstemp(pattern.data());
  if (fd >= 0) close(fd);
  // mkstemp has replaced the X's in place, so the pattern is now the real path. The descriptor is
  // closed at once because the file is reopened by name.
  return pattern;
}

struct Identity {
  uid_t uid;
  gid_t gid;
};

// The pointers borrow from args, which must outlive the result. The closing null is how execvp
// finds the end.
std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// What the child does before it becomes the program: the variables that
// would choose a store for it, cleared.
void ClearStoreSettings() {
  unsetenv("VANTLE_STORE");
  unsetenv("VANTLE_PRINT_REPORTS");
}

// An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

ProgramResult Run(const std::vector<std::string>& args, const std::string& scratch,
                  const std::string& input, const Identity* as) {
  std::string in = ScratchFile(scratch, "in"), out = ScratchFile(scratch, "out"),
              err = ScratchFile(scratch, "err");
  WriteFile(in, input);
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid == 0) {
    int fds[3] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_TRUNC),
                  open(err.c_str(), O_WRONLY | O_TRUNC)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    ClearStoreSettings();
    // The group first: once the user is switched, the group cannot be.
    if (as != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) {
      // Descriptor 2 is already the error file, so this message reaches the caller in the result's
      // err, and 126 sets it apart from a failed exec.
      dprintf(2, "cannot become user %u: %s\n", static_cast<unsigned>(as->uid), strerror(errno));
      _exit(126);
    }
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProgramResult result;
  result.status = StatusOf(status);
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  // Unlinking removes only the names, so a process still holding one of these files can go on
  // writing to it.
  for (const std::string& path : {in, out, err}) unlink(path.c_str());
  return result;
}

}  // namespace

std::vector<std::string> HostLibraries() {
  std::vector<std::string> names;
  std::string all = VANTLE_HOST_LIBRARIES;
  // For "a,b" the ends found are 1 and 3, and start then becomes 4, past the length of 3. An empty
  // list still gives one empty name.
  for (size_t start = 0; start <= all.size();) {
    size_t end = std::min(all.find(',', start), all.size());
    names.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

SilentResult RunSilently(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; ++i) dup2(null, i);
    ClearStoreSettings();
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child, where getrusage over all children would mix in earlier
  // runs. Linux counts ru_maxrss in KiB.
  wait4(pid, &status, 0, &usage);
  return {StatusOf(status), usage.ru_maxrss};
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& input) {
  return Run(args, scratch, input, nullptr);
}

ProgramResult RunProgramAs(unsigned uid, unsigned gid, const std::vector<std::string>& args,
                           const std::string& scratch, const std::string& input) {
  Identity as{static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  return Run(args, scratch, input, &as);
}

}  // namespace vantle::test
