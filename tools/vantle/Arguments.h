// The command line: global options, the command and its own options, and the
// values written on it (four-character codes, sizes, names).
#ifndef VANTLE_CLI_ARGUMENTS_H
#define VANTLE_CLI_ARGUMENTS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VantleLayout.h"

namespace vantle::cli {

inline constexpr uint32_t kToolCreator = VANTLE_FOURCC('v', 'n', 't', 'l');

struct GlobalOptions {
  std::optional<std::string> store;   // --store FILE
  bool memory = false;                // --memory
  std::optional<std::string> module;  // --module PATH
  uint32_t creator = kToolCreator;    // --creator CODE
  bool verbose = false;               // --verbose
  std::optional<double> wait;         // --wait SECONDS
  std::optional<uint64_t> capacity;   // --capacity BYTES
  bool help = false;                  // --help before any command
  bool version = false;               // --version before any command
};

struct Invocation {
  GlobalOptions global;
  std::string command;             // empty when none was given
  std::vector<std::string> args;   // everything after it that is not global
};

// Global options may stand before or after the command. Throws UsageError.
Invocation parseInvocation(int argc, char** argv);

struct OptionSpec {
  const char* name;       // "--append"
  const char* shortName;  // "-a", or null
  bool takesValue;
};

class CommandContext;

// A command: what it accepts on its command line, its help, and what runs it.
struct CommandSpec {
  const char* name;
  const char* synopsis;  // arguments after the name, as the usage line shows them
  const char* summary;   // one line for the command list
  std::string details;   // the rest of its help
  std::vector<OptionSpec> options;
  size_t minArgs;
  size_t maxArgs;
  int (*run)(CommandContext&);  // the exit status, or throws Failure or UsageError
};

struct CommandLine {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // by long name; "" for flags
  bool help = false;
  bool has(const std::string& name) const { return options.count(name) != 0; }
};

// Throws UsageError naming the command.
CommandLine parseCommandLine(const CommandSpec& spec, const std::vector<std::string>& args);

// 'strm', strm or 0x7374726D. Throws UsageError.
uint32_t parseCode(const std::string& text);
// 'strm' when all four characters are printable, else 0x7374726D.
std::string formatCode(uint32_t code);
// A byte count from 0 to the largest stream. Throws UsageError.
int32_t parseSize(const std::string& text, const std::string& command);
// A byte count; one above the largest stream counts as the largest. Throws
// UsageError.
int32_t parseCount(const std::string& text, const std::string& command);
// Database names are 1 to 31 bytes. Throws UsageError.
void checkName(const std::string& name, const std::string& command);

}  // namespace vantle::cli

#endif
