/*
 * Turns the command line into checked values in two passes. parseInvocation walks argv once, takes
 * the global options wherever they stand before a "--", and leaves the command's own words in
 * order in invocation.args. parseCommandLine then reads such words against a CommandSpec, sorting
 * them into positionals and options. The remaining functions convert or check single values:
 * codes, sizes, counts and names. Bad input is reported by throwing UsageError, so a value that is
 * returned has passed its checks.
 */
#include "Arguments.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "Errors.h"
#include "VantleLayout.h"

namespace vantle::cli {
namespace {

// "--name=value" splits; anything else is the option alone.
bool splitValue(const std::string& arg, std::string* name, std::optional<std::string>* value) {
  size_t equals = arg.find('=');
  // Only long options split, so "-t=x" stays whole; "--name=" gives an empty value, which differs
  // from no value at all.
  if (arg.rfind("--", 0) != 0 || equals == std::string::npos) {
    *name = arg;
    return false;
  }
  *name = arg.substr(0, equals);
  *value = arg.substr(equals + 1);
  return true;
}

}  // namespace

// Options that are not global are an error before the command but are passed on untouched after
// it, since only the command's spec can judge them.
Invocation parseInvocation(int argc, char** argv) {
  Invocation invocation;
  GlobalOptions& global = invocation.global;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      if (invocation.command.empty())
        invocation.command = arg;
      else
        invocation.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      // After the command the "--" is passed on too, because parseCommandLine must also learn that
      // the words behind it are not options.
      if (!invocation.command.empty()) invocation.args.push_back(arg);
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    splitValue(arg, &name, &value);
    auto takeValue = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw UsageError(name + " needs a value");
      // Advancing i consumes the next word, so the loop does not also read it as the command or an
      // option.
      return argv[++i];
    };
    if (name == "--store") {
      global.store = takeValue();
      if (global.store->empty()) throw UsageError("--store needs a file name, not an empty one");
    } else if (name == "--memory") {
      global.memory = true;
    } else if (name == "--module") {
      global.module = takeValue();
    } else if (name == "--creator") {
      global.creator = parseCode(takeValue());
    } else if (name == "--wait") {
      std::string text = takeValue();
      char* end = nullptr;
      double seconds = std::strtod(text.c_str(), &end);
      // strtod leaves end at the start for empty text, hence the separate test. Writing !(seconds
      // >= 0) also rejects NaN, which compares false with everything.
      if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400)
        throw UsageError("--wait needs a number of seconds from 0 to 86400, not '" + text + "'");
      global.wait = seconds;
    } else if (name == "--capacity") {
      std::string text = takeValue();
      char* end = nullptr;
      unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
      // strtoull would accept leading blanks and a sign, wrapping "-1" to a huge number, so the
      // first character must be a digit. ULLONG_MAX is what it returns on overflow.
      if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
          bytes == 0 || bytes == ULLONG_MAX)
        throw UsageError("--capacity needs a number of bytes above 0, not '" + text + "'");
      global.capacity = bytes;
    } else if (name == "--verbose" || name == "-v") {
      // Unlike --help and --version, this counts after the command as well, so a command never
      // receives a lone "-v" unless it follows "--".
      global.verbose = true;
    } else if ((name == "--help" || name == "-h") && invocation.command.empty()) {
      global.help = true;
    } else if (name == "--version" && invocation.command.empty()) {
      global.version = true;
    } else if (invocation.command.empty()) {
      throw UsageError("unknown option " + name);
    } else {
      invocation.args.push_back(arg);  // the command's own
    }
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (global.memory && global.store) throw UsageError("--store and --memory exclude each other");
  return invocation;
}

// Options are stored under the spec's name, so short and long spellings share one entry and a
// repeated option keeps its last value. An option without a value is stored as an empty string.
CommandLine parseCommandLine(const CommandSpec& spec, const std::vector<std::string>& args) {
  CommandLine line;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      line.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      line.help = true;
      continue;
    }
    auto find = [&spec](const std::string& name) -> const OptionSpec* {
      for (const OptionSpec& candidate : spec.options)
        if (name == candidate.name || (candidate.shortName != nullptr && name == candidate.shortName))
          return &candidate;
      return nullptr;
    };
    // A lone "-" was handled above, so arg[1] exists. Two-character options such as "-l" skip this
    // branch and take the general path below.
    if (arg[1] != '-' && arg.size() > 2) {
      // Bundled short options, as getopt reads them: "-la" is "-l -a", and
      // one that takes a value takes the rest ("-ttext") or the next word.
      for (size_t at = 1; at < arg.size(); ++at) {
        std::string name = std::string("-") + arg[at];
        if (name == "-h") {
          line.help = true;
          continue;
        }
        const OptionSpec* option = find(name);
        if (option == nullptr) throw UsageError("unknown option " + name, spec.name);
        if (!option->takesValue) {
          line.options[option->name] = "";
          continue;
        }
        if (at + 1 < arg.size()) {
          line.options[option->name] = arg.substr(at + 1);
        } else {
          if (i + 1 >= args.size()) throw UsageError(name + " needs a value", spec.name);
          line.options[option->name] = args[++i];
        }
        // The value used up the rest of the word, so its letters must not be read as further
        // options.
        break;
      }
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    bool inline_ = splitValue(arg, &name, &value);
    const OptionSpec* option = find(name);
    if (option == nullptr) throw UsageError("unknown option " + name, spec.name);
    if (option->takesValue) {
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError(name + " needs a value", spec.name);
        value = args[++i];
      }
      line.options[option->name] = *value;
    } else {
      if (inline_) throw UsageError(name + " takes no value", spec.name);
      line.options[option->name] = "";
    }
  }
  // Returning before the count checks lets help be asked for without the required arguments.
  if (line.help) return line;
  if (line.positional.size() < spec.minArgs) throw UsageError("missing arguments", spec.name);
  if (line.positional.size() > spec.maxArgs) throw UsageError("too many arguments", spec.name);
  return line;
}

// The first character ends up in the highest byte: 'strm' becomes 0x7374726D. The hex form is
// tried first, so the four characters "0x12" mean 0x00000012, not their character codes.
uint32_t parseCode(const std::string& text) {
  auto bad = [&text]() {
    return UsageError("bad four-character code '" + text + "' (write it as 'strm' or 0x7374726D)");
  };
  if (text.size() > 2 && (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)) {
    // Up to eight hex digits; zero would mean "the default" to the library.
    if (text.size() > 10) throw bad();
    uint32_t code = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int c = static_cast<unsigned char>(text[i]);
      if (!std::isxdigit(c)) throw bad();
      code = (code << 4) | static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    if (code == 0) throw bad();
    return code;
  }
  std::string chars = text;
  // Quotes that survived the shell are stripped; six characters without them fail the length test
  // below.
  if (chars.size() == 6 && chars.front() == '\'' && chars.back() == '\'') chars = chars.substr(1, 4);
  if (chars.size() != 4) throw bad();
  uint32_t code = 0;
  for (unsigned char c : chars) {
    // Quotes are how a code is written, never part of it; other bytes are
    // written in hex.
    if (c < 0x20 || c > 0x7E || c == '\'') throw bad();
    code = (code << 8) | c;
  }
  return code;
}

// Gives a form parseCode reads back, except for zero, which it refuses.
std::string formatCode(uint32_t code) {
  std::string chars;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    // A single byte that cannot be shown turns the whole code into hex. Bytes above 0x7F fail one
    // of these tests whether char is signed or not.
    if (c < 0x20 || c > 0x7E || c == '\'') {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
      return hex;
    }
    chars += c;
  }
  return "'" + chars + "'";
}

int32_t parseSize(const std::string& text, const std::string& command) {
  int64_t value = 0;
  bool digits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
    // Stopping at the first excess keeps the next multiplication from overflowing, however long
    // the text is.
    if (value > int64_t{kMaxStreamBytes}) break;
  }
  if (!digits) throw UsageError("bad size '" + text + "' (a number of bytes)", command);
  if (value > int64_t{kMaxStreamBytes})
    throw UsageError("size " + text + " is larger than a stream can be (" +
                         std::to_string(int64_t{kMaxStreamBytes}) + " bytes)",
                     command);
  return static_cast<int32_t>(value);
}

// Unlike parseSize, a count above the stream limit is lowered to it instead of refused.
int32_t parseCount(const std::string& text, const std::string& command) {
  int64_t value = 0;
  bool digits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    // Clamping at each digit prevents overflow while the loop still checks the remaining
    // characters.
    if (digits) value = std::min(value * 10 + (c - '0'), int64_t{kMaxStreamBytes});
  }
  if (!digits) throw UsageError("bad count '" + text + "' (a number of bytes)", command);
  return static_cast<int32_t>(value);
}

void checkName(const std::string& name, const std::string& command) {
  // The length is in bytes, so an accented letter in UTF-8 counts as two or more. An embedded NUL
  // would end the name early wherever it is read as a C string.
  if (name.empty() || name.size() > static_cast<size_t>(dmMaxNameBytes) || name.find('\0') != std::string::npos)
    throw UsageError("bad name '" + name + "': names are 1 to 31 bytes", command);
}

}  // namespace vantle::cli
