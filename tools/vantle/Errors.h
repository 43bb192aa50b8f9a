// What the command says when something fails, and the exit codes.
#ifndef VANTLE_CLI_ERRORS_H
#define VANTLE_CLI_ERRORS_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vantle::cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  // an operation failed
inline constexpr int kExitUsage = 2;    // the command line was wrong
// Ended by a signal, as a shell reports it: 128 + the signal's number.
inline constexpr int kExitSignalBase = 128;

// An operation failed. The message is the whole line after "vantle: ".
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Output could not be written: a command of several names stops there.
class WriteFailure : public Failure {
 public:
  using Failure::Failure;
};

// The reader of standard output (or of a pipe written to) went away: the
// command ends quietly, as one killed by SIGPIPE would.
class BrokenPipe : public std::runtime_error {
 public:
  BrokenPipe() : std::runtime_error("broken pipe") {}
};

// The command line was wrong; `command` names the command whose help tells
// how to write it (empty for the command as a whole).
class UsageError : public std::runtime_error {
 public:
  UsageError(const std::string& message, std::string command = "")
      : std::runtime_error(message), command_(std::move(command)) {}
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// The name of a library error code ("fileErrNoSuchFile"), or null for a code
// the library does not give.
const char* errorName(uint32_t code);
// The code in words, then by name: "no such file (fileErrNoSuchFile)".
std::string describeError(uint32_t code);

}  // namespace vantle::cli

#endif
