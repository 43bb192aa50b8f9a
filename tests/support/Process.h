// A real program started from a test, as a shell would start it, and held
// until it has ended. What every start guarantees:
// - the child's environment is the test's with VANTLE_STORE and
//   VANTLE_PRINT_REPORTS cleared (a test names its store), then the
//   launch's changes; it is made before the fork, so that the child only
//   moves descriptors and execs;
// - every descriptor the harness opens is close-on-exec, so that a program
//   started later holds none of another's pipes, files or terminal open;
// - SIGPIPE starts at its default (a closed reader ends the program, as in
//   a shell) unless the launch asks for another signal to start ignored;
//   the test's writes to a program that has gone fail with EPIPE instead of
//   ending the test;
// - the status is the shell's: the exit code, or 128 + N when signal N
//   ended the program; 127 when it could not be run;
// - a Process that goes before its program ended kills it with SIGKILL and
//   waits for it: no test leaves a program of its own running.
#ifndef VANTLE_TEST_PROCESS_H
#define VANTLE_TEST_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::test {

struct EnvChange {
  std::string name;
  std::optional<std::string> value;  // none: unset
};

// Where standard input comes from.
enum class Input {
  Null,  // /dev/null
  Pipe,  // a pipe: the test writes with Feed(), and Wait() writes `input`
  File,  // `input`, in a file in `scratch`
};

// Where standard output and standard error go.
enum class Outputs {
  Null,   // /dev/null
  Pipes,  // pipes, read to their end by Wait(): out() and err()
  Files,  // files in `scratch`, read once the program ended, so that a
          // daemon it leaves behind cannot hold the test up
};

struct User {
  unsigned uid = 0;
  unsigned gid = 0;
};

struct Launch {
  // args[0] is found on the PATH when it names no folder.
  std::vector<std::string> args;
  std::vector<EnvChange> env = {};
  Input in = Input::Null;
  std::string input = {};
  Outputs out = Outputs::Null;
  // Standard output, or standard error, on this descriptor of the test's
  // instead (the test keeps it); the other as `out` says.
  int stdoutTo = -1;
  int stderrTo = -1;
  // Standard error where standard output goes, on the same pipe or file, so
  // that what a program writes to both comes in the order it wrote it.
  bool errWithOut = false;
  // The folder the files of Input::File and Outputs::Files are kept in
  // meanwhile.
  std::string scratch = {};
  // All three streams on a new pseudo-terminal instead, the program leading
  // a session of its own with it as its controlling terminal; the test holds
  // the other end.
  bool terminal = false;
  // A signal the program starts with ignored, as nohup leaves SIGHUP.
  int ignored = 0;
  // Run as this user: its uid and gid, no supplementary groups. The streams
  // are opened before the switch, so the user needs no access to `scratch`.
  std::optional<User> as = std::nullopt;
};

class Process {
 public:
  // Starts the program; started() says whether it could be.
  explicit Process(const Launch& launch);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to standard input (a pipe, or the terminal),
  // blocking until the program has read all but a buffer's worth; false
  // when it cannot (the program has gone).
  bool Feed(std::string_view bytes);
  void CloseInput();

  // Reads the terminal into `screen` until `until` (when not empty) shows
  // in it, or nothing comes for `quietMs` milliseconds (when not negative),
  // or the terminal ends; whether it ended.
  bool ReadScreen(std::string& screen, int quietMs = -1, std::string_view until = {});

  // Reads what standard output's pipe brings within `ms` milliseconds (or
  // until something comes, when negative) into out(); false when it has
  // none or it has ended. Wait() reads the rest.
  bool ReadOutput(int ms);

  // Sends `signal` to a program not yet waited for.
  void Kill(int signal);

  // Writes what is left of `input`, closes standard input and the terminal,
  // reads the outputs to their end and waits for the program: its status.
  // Once ended, the same status again.
  int Wait();
  // Whether the program ended within `ms` milliseconds; waited for if so.
  bool EndsWithin(int ms);

  // The signal that ended the program, 0 when it exited.
  int signal() const { return signal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The program's peak resident memory, as the kernel counted it.
  long residentKiB() const { return residentKiB_; }

 private:
  void Pump();
  void Ended(int waitStatus, long residentKiB);
  void CloseAll();

  pid_t pid_ = -1;
  bool waited_ = false;
  int status_ = -1, signal_ = 0;
  long residentKiB_ = 0;
  int input_ = -1, terminal_ = -1, outPipe_ = -1, errPipe_ = -1;
  std::string pending_;
  size_t written_ = 0;
  std::vector<std::string> files_;  // in, out, err (empty when unused)
  std::string out_, err_;
};

}  // namespace vantle::test

#endif
