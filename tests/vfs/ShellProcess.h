// A program run as a person runs it, by pid, on the process harness
// (Process.h, whose guarantees hold here too): lines sent to its standard
// input, its standard output and error read as they come, and SIGKILL at any
// moment. For vantle-sqlite sessions that other processes share a store with.
#ifndef VANTLE_TEST_SHELL_PROCESS_H
#define VANTLE_TEST_SHELL_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "Process.h"

namespace vantle::test {

class ShellProcess {
 public:
  // Starts argv[0] (looked up on the PATH) with the environment changed by
  // `env` ("NAME=VALUE"); standard error goes where standard output goes.
  ShellProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  pid_t pid() const { return process_.pid(); }
  void send(const std::string& text);
  // Reads until a whole line equal to `line` came, or `timeout`; false on
  // the timeout or the end of the output. Every line read is kept.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // What the process wrote so far.
  const std::string& output() const { return process_.out(); }
  const std::vector<std::string>& lines() const { return lines_; }
  // SIGKILL, and the wait for its end; what it wrote before is read.
  void kill();
  // Closes standard input and waits for the exit: the status as a shell
  // gives it (128 + N when signal N ended it, as when it still ran after
  // `timeout` and was killed), the rest of the output read.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  static Launch Session(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  // Splits what came since the last look into lines; the last, unfinished
  // one too once the output has ended.
  void takeLines(bool ended);

  Process process_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;  // of the output, up to the end of the last line
};

}  // namespace vantle::test

#endif
