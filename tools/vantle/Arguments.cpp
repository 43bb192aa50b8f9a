/*
 * Reads the vantle command line in two passes. The first goes over argv, applies the global
 * options through a table of setters, and keeps the command word and whatever is left for it; the
 * second checks those leftovers against the command's own specification. The value parsers further
 * down turn codes, sizes and names into checked values for both. Bad input is thrown as a
 * UsageError, which carries the command's name where one is known.
 */
#include "Arguments.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Errors.h"
#include "VantleLayout.h"

namespace vantle::cli {
namespace {

// "--name=value" splits; anything else is the option alone.
bool splitValue(const std::string& arg, std::string* name, std::optional<std::string>* value) {
  // The first equals sign splits, so "--a=b=c" is "--a" with "b=c". "--a=" gives a value that is
  // present but empty, while an option without the sign leaves *value unset; callers rely on that
  // difference to decide whether to take the next word.
  size_t equals = arg.find('=');
  if (arg.rfind("--", 0) != 0 || equals == std::string::npos) {
    *name = arg;
    return false;
  }
  *name = arg.substr(0, equals);
  *value = arg.substr(equals + 1);
  return true;
}

std::string requireValue(const std::string& value, const char* name) {
  if (value.empty()) throw UsageError(std::string(name) + " needs a file name, not an empty one");
  return value;
}

double parseSeconds(const std::string& text) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // strtod must have consumed the whole text. Writing the test as !(seconds >= 0) also refuses
  // NaN, which seconds < 0 would let through.
  if (text.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400)
    throw UsageError("--wait needs a number of seconds from 0 to 86400, not '" + text + "'");
  return seconds;
}

// Setters run while the arguments are read, so a bad value throws at once and a repeated option
// keeps its last value. An exclusion needs naming in one of the two rows only.
const std::vector<GlobalOptionSpec> kGlobalOptions = {
    {"--store", nullptr, true, "FILE",
     "the store file; default $VANTLE_STORE, else $XDG_DATA_HOME/vantle/store.db or "
     "~/.local/share/vantle/store.db",
     nullptr, false, true,
     [](GlobalOptions& o, const std::string& v) { o.store = requireValue(v, "--store"); }},
    {"--memory", nullptr, false, nullptr, "an empty store in memory, gone when the command ends",
     "--store", false, true, [](GlobalOptions& o, const std::string&) { o.memory = true; }},
    {"--module", nullptr, true, "PATH",
     "the module to load; default $VANTLE_MODULE, else ../lib/libVantle.so beside the "
     "command, else the one installed with it",
     nullptr, false, true, [](GlobalOptions& o, const std::string& v) { o.module = v; }},
    {"--creator", nullptr, true, "CODE", "the creator of the streams made (default 'vntl')",
     nullptr, false, true,
     [](GlobalOptions& o, const std::string& v) { o.creator = parseCode(v); }},
    {"--wait", nullptr, true, "SECONDS",
     "how long to wait for another process writing the store (default 5; 0 fails at once)",
     nullptr, false, true,
     [](GlobalOptions& o, const std::string& v) { o.wait = parseSeconds(v); }},
    {"--capacity", nullptr, true, "SIZE",
     "the most record bytes the store may hold, as 64M (default: as much as the store "
     "file's file system holds)",
     nullptr, false, true,
     [](GlobalOptions& o, const std::string& v) { o.capacity = parseCapacity(v, "--capacity"); }},
    {"--verbose", "-v", false, nullptr,
     "show the library's consistency reports on standard error, and its error codes in "
     "messages",
     nullptr, false, true, [](GlobalOptions& o, const std::string&) { o.verbose = true; }},
    {"--help", "-h", false, nullptr, "this help; 'vantle COMMAND --help' for a command's",
     nullptr, true, false, [](GlobalOptions& o, const std::string&) { o.help = true; }},
    {"--version", nullptr, false, nullptr,
     "the version of the command and of the module it loads", nullptr, true, false,
     [](GlobalOptions& o, const std::string&) { o.version = true; }},
};

// Matches whole names, with no abbreviations. The pointer leads into the constant table, so it may
// be kept, as parseInvocation() does.
const GlobalOptionSpec* findGlobal(const std::string& name) {
  for (const GlobalOptionSpec& option : kGlobalOptions)
    if (name == option.name || (option.shortName != nullptr && name == option.shortName))
      return &option;
  return nullptr;
}

}  // namespace

const std::vector<GlobalOptionSpec>& globalOptionSpecs() { return kGlobalOptions; }

// For "--wait 2 ls -l", the wait becomes 2, the command "ls", and "-l", which is no global option,
// goes to the command's arguments.
Invocation parseInvocation(int argc, char** argv) {
  Invocation invocation;
  GlobalOptions& global = invocation.global;
  std::vector<const GlobalOptionSpec*> given;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" and an empty word count as plain words; the empty test must come before arg[0] is
    // looked at.
    if (optionsEnd || arg == "-" || arg.empty() || arg[0] != '-') {
      if (invocation.command.empty())
        invocation.command = arg;
      else
        invocation.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      // After the command the marker is passed on, so that parseCommandLine() stops at the same
      // place. Before the command it ends the global options alone.
      if (!invocation.command.empty()) invocation.args.push_back(arg);
      continue;
    }
    std::string name;
    std::optional<std::string> value;
    bool inline_ = splitValue(arg, &name, &value);
    const GlobalOptionSpec* option = findGlobal(name);
    // Past the command word such an option belongs to the command, so it is handed on like an
    // unknown one.
    if (option != nullptr && option->beforeCommandOnly && !invocation.command.empty())
      option = nullptr;
    if (option == nullptr) {
      if (invocation.command.empty()) throw UsageError("unknown option " + name);
      // Kept whole, with any "=value", because only the command's specification can tell what it
      // means.
      invocation.args.push_back(arg);  // the command's own
      continue;
    }
    if (option->takesValue && !value) {
      if (i + 1 >= argc) throw UsageError(name + " needs a value");
      // The next word is taken whatever it looks like: "--store --memory" names a file "--memory".
      value = argv[++i];
    }
    if (!option->takesValue && inline_) throw UsageError(name + " takes no value");
    option->apply(global, value.value_or(""));
    given.push_back(option);
  }
  // Checked once everything is read, so "--memory --store a" and "--store a --memory" fail alike.
  for (const GlobalOptionSpec* option : given)
    if (option->excludes != nullptr)
      for (const GlobalOptionSpec* other : given)
        if (std::string(other->name) == option->excludes)
          throw UsageError(std::string(other->name) + " and " + option->name +
                           " exclude each other");
  return invocation;
}

// Options are filed under their main name whichever spelling was used, flags with an empty string,
// and a repeated one keeps its last value. Words that are not options become positional in the
// order given.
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
    // Lone and empty words were dealt with above, so arg[1] exists. A single short option such as
    // "-l" is two characters long and takes the path for long options below.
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
        // If "t" takes a value, "-lt5" sets "l" and gives "t" the value "5", while "-lt 5" takes
        // the next word. An equals sign is not special here: "-t=5" gives "=5".
        if (at + 1 < arg.size()) {
          line.options[option->name] = arg.substr(at + 1);
        } else {
          if (i + 1 >= args.size()) throw UsageError(name + " needs a value", spec.name);
          line.options[option->name] = args[++i];
        }
        // The rest of the bundle was the value, so its letters must not be read as options.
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
      // An inline value counts even when empty, so "--name=" does not swallow the next word.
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
  // Help skips the argument counts, so a command that requires arguments can still be asked for
  // it. Unknown options have thrown by now, help or not.
  if (line.help) return line;
  if (line.positional.size() < spec.minArgs) throw UsageError("missing arguments", spec.name);
  if (line.positional.size() > spec.maxArgs) throw UsageError("too many arguments", spec.name);
  return line;
}

// Packs four characters with the first in the top byte: 's', 't', 'r', 'm' are 0x73, 0x74, 0x72,
// 0x6D, giving 0x7374726D.
uint32_t parseCode(const std::string& text) {
  auto bad = [&text]() {
    return UsageError("bad four-character code '" + text + "' (write it as 'strm' or 0x7374726D)");
  };
  // Tried before the character form, since "0x1F" is itself four characters long; it reads as the
  // number 0x1F.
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
  // Only a quoted text of exactly six characters is unwrapped. "'ab'" has four and is refused
  // below for its quotes.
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

// Writes a code in a form parseCode() reads back, zero aside. One byte that is unprintable or a
// quote turns the whole code to hex, so 0x73747200 comes out as "0x73747200".
std::string formatCode(uint32_t code) {
  std::string chars;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    // Bytes above 0x7F go to hex whether char is signed or not: they are either negative or
    // greater than 0x7E.
    if (c < 0x20 || c > 0x7E || c == '\'') {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
      return hex;
    }
    chars += c;
  }
  return "'" + chars + "'";
}

// Builds the wording from kSizeUnits, one-letter suffixes apart from longer ones, so the messages
// follow the table.
std::string sizeUnitWords(bool both) {
  std::string shortForms, longForms;
  for (const SizeUnit& unit : kSizeUnits) {
    std::string& list = std::strlen(unit.suffix) == 1 ? shortForms : longForms;
    list += (list.empty() ? "" : ", ") + std::string(unit.suffix);
  }
  // "K, M, G, T" reads "K, M, G or T".
  auto orLast = [](std::string list) {
    size_t comma = list.rfind(", ");
    return comma == std::string::npos ? list : list.replace(comma, 2, " or ");
  };
  return both ? orLast(shortForms) + " (" + orLast(longForms) + ")" : orLast(shortForms);
}

// Takes plain digits and an optional suffix spelled exactly as in kSizeUnits. Signs, spaces and
// fractions are refused: "1.5M" leaves ".5M" as its suffix. With a shift of 20, "64M" becomes 64
// << 20 = 67108864.
uint64_t parseByteSize(const std::string& text, const SizeRule& rule, const std::string& command) {
  auto bad = [&]() {
    // Only an option's name goes into this message; a placeholder such as "SIZE" is left out.
    std::string what = rule.what != nullptr && rule.what[0] == '-' ? std::string(" for ") + rule.what : "";
    return UsageError("bad size '" + text + "'" + what + " (a number of bytes, or with " +
                          sizeUnitWords(false) + ": 64M)",
                      command);
  };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) throw bad();
  unsigned shift = 0;
  std::string suffix = text.substr(digits);
  if (!suffix.empty()) {
    const SizeUnit* unit = nullptr;
    for (const SizeUnit& candidate : kSizeUnits)
      if (suffix == candidate.suffix) unit = &candidate;
    if (unit == nullptr) throw bad();
    shift = unit->shift;
  }
  // Read with room to spare: past `most` the exact value no longer matters.
  bool over = false;
  uint64_t value = 0;
  for (size_t i = 0; i < digits && !over; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits, being exactly UINT64_MAX, but a 6 does not.
    if (value > (UINT64_MAX - digit) / 10) over = true;
    else value = value * 10 + digit;
  }
  // The shift would drop high bits silently. At a shift of 20 the largest number that fits is
  // 17592186044415.
  if (!over && value > (UINT64_MAX >> shift)) over = true;
  if (!over) value <<= shift;
  // When `over` is set, `value` is not the number written, so it is tested first. A clamping rule
  // then answers its maximum even for numbers beyond 64 bits.
  if (over || value > rule.most) {
    if (rule.clampAbove) return rule.most;
    std::string limit = std::to_string(rule.most);
    throw UsageError("size " + text + " is larger than " +
                         (rule.mostIs != nullptr ? std::string(rule.mostIs) + " (" + limit + " bytes)"
                                                 : limit + " bytes"),
                     command);
  }
  if (value < rule.least) {
    std::string what = rule.what != nullptr ? std::string(rule.what) + " needs" : "needs";
    std::string least = rule.least == 1 ? "above 0" : "of at least " + std::to_string(rule.least) + " bytes";
    throw UsageError(what + " a size " + least + ", not '" + text + "'", command);
  }
  return value;
}

// Zero is refused, and only a size that does not fit 64 bits is too large.
uint64_t parseCapacity(const std::string& text, const char* what, const std::string& command) {
  return parseByteSize(text, {what, 1, UINT64_MAX, nullptr, false}, command);
}

// The cast relies on kMaxStreamBytes fitting an int32_t. Zero is accepted and a larger size
// throws.
int32_t parseSize(const std::string& text, const std::string& command) {
  return static_cast<int32_t>(parseByteSize(
      text, {"SIZE", 0, uint64_t{kMaxStreamBytes}, "a stream can be", false}, command));
}

// Unlike parseSize(), a number above kMaxStreamBytes is lowered to it; text that is no size still
// throws.
int32_t parseCount(const std::string& text, const std::string& command) {
  return static_cast<int32_t>(
      parseByteSize(text, {"BYTES", 0, uint64_t{kMaxStreamBytes}, nullptr, true}, command));
}

// The limit is in bytes: sixteen two-byte UTF-8 letters make 32 and are refused. The 31 in the
// message is written out, so it has to change along with dmMaxNameBytes.
void checkName(const std::string& name, const std::string& command) {
  if (name.empty() || name.size() > static_cast<size_t>(dmMaxNameBytes) || name.find('\0') != std::string::npos)
    throw UsageError("bad name '" + name + "': names are 1 to 31 bytes", command);
}

}  // namespace vantle::cli
