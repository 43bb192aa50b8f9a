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

// The exit statuses as the help and the manual page list them.
struct ExitStatusText {
  int status;  // kExitSignalBase stands for 128+N
  const char* meaning;
};
inline constexpr ExitStatusText kExitStatuses[] = {
    {kExitSuccess, "success"},
    {kExitFailure, "an operation failed (a damaged stream, a full disk, a missing stream)"},
    {kExitUsage, "the command line was wrong"},
    {kExitSignalBase,
     "ended by signal N (141 when the reader of standard output went away, as SIGPIPE would "
     "end it)"},
};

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

// Whether messages name the library's code after the words (--verbose does;
// the mount's log always does). Off by default: the words are for people.
void showErrorCodes(bool show);

// A library code in words for people, with what to do where that helps:
// "there is no such stream (vantle ls lists them)"; with the codes shown,
// "there is no such stream (vantle ls lists them; fileErrNoSuchFile)".
std::string describeError(uint32_t code);
// The same about a stream whose name the command knows, shown as the
// command shows names: "there is no stream named 'notes' (vantle ls lists
// them)".
std::string describeStreamError(uint32_t code, const std::string& name);
// The same with the command's own hint of what to do in place of the
// table's (null: none).
std::string describeStreamError(uint32_t code, const std::string& name, const char* advice);
// Words of the command's own, with a hint of what to do (or null) and the
// library code behind them (0: none), put together as describeError does.
std::string explainError(const std::string& words, const char* advice, uint32_t code);

}  // namespace vantle::cli

#endif
