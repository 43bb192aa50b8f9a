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
  std::optional<uint64_t> capacity;   // --capacity SIZE
  bool help = false;                  // --help before any command
  bool version = false;               // --version before any command
};

struct Invocation {
  GlobalOptions global;
  std::string command;             // empty when none was given
  std::vector<std::string> args;   // everything after it that is not global
};

// A global option: the one table its parsing, the main help's option list,
// the manual page's OPTIONS and the completion are all made from.
struct GlobalOptionSpec {
  const char* name;         // "--store"
  const char* shortName;    // "-v", or null
  bool takesValue;
  const char* valueName;    // "FILE" (a file to complete), "SECONDS"; null for a flag
  const char* help;         // one sentence; the help and the page wrap it
  const char* excludes;     // the option it cannot go with, shown as [--a X | --b]; or null
  bool beforeCommandOnly;   // after the command it is the command's own (--help)
  bool inSynopsis;          // shown on the usage line
  void (*apply)(GlobalOptions& options, const std::string& value);
};

const std::vector<GlobalOptionSpec>& globalOptionSpecs();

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
// Every size the command takes is read by parseByteSize: a number of bytes,
// or a number followed by one of these units, each 1024 times the one before
// (K and KiB are the same). Decimal units (KB, 1000) are refused as
// ambiguous.
struct SizeUnit {
  const char* suffix;
  unsigned shift;
};
inline constexpr SizeUnit kSizeUnits[] = {
    {"K", 10}, {"KiB", 10}, {"M", 20}, {"MiB", 20}, {"G", 30}, {"GiB", 30}, {"T", 40}, {"TiB", 40},
};
// The units in words: "K, M, G or T", and with `both` "K, M, G or T (KiB,
// MiB, GiB or TiB)".
std::string sizeUnitWords(bool both = true);

// What one size may be and how its messages name it.
struct SizeRule {
  const char* what;        // "--capacity", "SIZE": how a message names the value
  uint64_t least;
  uint64_t most;
  const char* mostIs;      // why `most` is the most ("a stream can be"), or null
  bool clampAbove;         // a larger size counts as `most` instead of failing
};
// Throws UsageError naming `command` (empty: the command as a whole).
uint64_t parseByteSize(const std::string& text, const SizeRule& rule,
                       const std::string& command = "");
// The storage a store or device may hold (--capacity, the mount's
// capacity=): a size above 0. `what` names it in messages.
uint64_t parseCapacity(const std::string& text, const char* what, const std::string& command = "");
// A stream's size: 0 to the largest stream (truncate's SIZE).
int32_t parseSize(const std::string& text, const std::string& command);
// A byte count to take; more than the largest stream counts as the largest
// (pop's BYTES).
int32_t parseCount(const std::string& text, const std::string& command);
// Database names are 1 to 31 bytes. Throws UsageError.
void checkName(const std::string& name, const std::string& command);

}  // namespace vantle::cli

#endif
