// A program run as a person runs it, by pid: lines sent to its standard
// input, its standard output and error read as they come, and SIGKILL at any
// moment. For vantle-sqlite sessions that other processes share a store with.
#ifndef VANTLE_TEST_SHELL_PROCESS_H
#define VANTLE_TEST_SHELL_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantle::test {

class ShellProcess {
 public:
  // Starts argv[0] (looked up on the PATH) with the environment and `env`
  // ("NAME=VALUE") added; standard error goes where standard output goes.
  ShellProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Kills the process if it still runs.
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& text);
  // Reads until a whole line equal to `line` came, or `timeout`; false on
  // the timeout or the end of the output. Every line read is kept.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // What the process wrote so far.
  const std::string& output() const { return output_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // SIGKILL, and the wait for its end.
  void kill();
  // Closes standard input and waits for the exit: the exit status (-1 when
  // killed by a signal), the rest of the output read.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Reads what is there within the timeout: false at the end of the output.
  bool readSome(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_, partial_;
  std::vector<std::string> lines_;
  int status_ = 0;
};

}  // namespace vantle::test

#endif
