/*
 * Builds the texts that explain vantle and help with typing it: the main help, the help of one
 * command, a manual page in roff and a bash completion script. They draw on shared tables of
 * commands, global options, exit statuses and store companions, so a new entry there shows up
 * without an edit here. Plain table text is first laid out to a width by wrap() or the synopsis
 * functions, and for the page then escaped by the roff helpers; escaping first would make the
 * escapes count as columns. For the script, argumentKinds() reduces a synopsis to letters and
 * replaceAll() puts the results into kCompletion. The functions return strings and keep no state
 * between calls.
 */
#include "Docs.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "Commands.h"
#include "Errors.h"
#include "Files.h"
#include "VantleLayout.h"

namespace vantle::cli {
namespace {

// The width the help is written for; the manual page indents its blocks of
// lines by kManIndent, so they are made that much narrower there.
constexpr size_t kHelpColumns = 80;
constexpr size_t kManIndent = 7;
// The width text lines of the page are wrapped to in its source, leaving
// room for roff's escapes; man fills them to the page's width.
constexpr size_t kRoffColumns = 70;
// The column the global options' help starts in.
constexpr size_t kOptionColumn = 20;

// Shared by mainHelp() and manPage(), which wrap it to different widths, so its line ends here
// carry no meaning.
const char* const kIntro =
    "vantle: keep files as Vantle streams in a device store, look inside it and check it. "
    "The Vantle module (libVantle.so) is loaded and bound as the device simulator's host "
    "does.";

// What holds for every command, said once in the help and in the page.
std::vector<std::string> notes() {
  // The suffixes are taken from the table as one comma-separated list, so the note keeps in step
  // with what counts as part of the store.
  std::string companions;
  for (const StoreCompanion& companion : kStoreCompanions)
    companions += (companions.empty() ? "" : ", ") + std::string(companion.suffix);
  // Each entry is wrapped on its own: it starts a new line in the help and a new paragraph in the
  // page. The entries are plain text, because manPage() escapes them itself.
  return {
      "Options take their value as --opt VALUE or --opt=VALUE; short flags may be bundled "
      "(-la); after -- every word is a name or a file.",
      "Four-character codes are written as strm, 'strm' or 0x7374726D: four printable "
      "characters other than the quote, or one to eight hex digits.",
      "Sizes are a number of bytes, or a number with " + sizeUnitWords() +
          ", each 1024 times the one before: 64M. A stream holds at most " +
          std::to_string(kMaxStreamBytes) + " bytes.",
      "Input and output may not be the store file or its companions (" + companions +
          "), through a link or not.",
      "A failure is said in words, with what to do where that helps; --verbose adds the "
      "library's reports and its error codes.",
  };
}

// A line of the page's EXAMPLES section, held as plain shell text; manPage() escapes it, so no
// roff belongs in the table.
struct Example {
  const char* line;
  const char* comment;  // or null
  const char* needs;    // the command it shows, when it may not be built; or null
};

// Both optional fields have to be spelled out as nullptr where unused, and manPage() tests them
// before it makes strings of them. The order here is the order on the page.
const Example kExamples[] = {
    {"vantle put notes notes.txt", "store a file as stream 'notes'", nullptr},
    {"date | vantle put --append notes", "add to its end", nullptr},
    {"vantle ls -l", nullptr, nullptr},
    {"vantle stat notes", nullptr, nullptr},
    {"vantle get notes copy.txt", nullptr, nullptr},
    {"vantle push jobs < job1 && vantle push jobs < job2", nullptr, nullptr},
    {"vantle pop jobs 100", "the first 100 bytes, off the queue", nullptr},
    {"vantle truncate notes 1M", "cut or extend it to 1 MiB", nullptr},
    {"vantle --verbose verify", "check every stream and the store file", nullptr},
    {"vantle ls -l --json", "for scripts; also stat --json", nullptr},
    {"vantle ls --zero | xargs -0 vantle stat", nullptr, nullptr},
    {"vantle mount ~/streams", "the streams as files, until unmounted", "mount"},
};

// ---- Text.

std::vector<std::string> words(const std::string& text) {
  // Runs of spaces and line breaks count as one gap, so no word in the list is empty.
  // commandSynopsis() relies on that when it looks at the first character of an item.
  std::vector<std::string> list;
  std::istringstream in(text);
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

// The separator goes in once the text holds something, so a single word stands bare and an empty
// list gives an empty string. bashCompletion() passes " | " to make alternatives of a case
// pattern.
std::string join(const std::vector<std::string>& list, const char* between = " ") {
  std::string text;
  for (const std::string& word : list) text += (text.empty() ? "" : between) + word;
  return text;
}

// The words of `text` in lines of at most `width` columns (a longer word
// stands alone), the first after `first`, the rest after `indent` spaces.
std::string wrap(const std::string& text, size_t width, const std::string& first, size_t indent) {
  std::string out, line = first;
  // Tells whether the line has a word yet. The line's own length can't tell, as `first` or the
  // indent may already fill part of it.
  bool empty = true;
  for (const std::string& word : words(text)) {
    // The 1 is the space before the word. With width 5 and indent 2, "aa bb cc" gives "aa bb" (2 +
    // 1 + 2 = 5 fits) and then "  cc". A line without a word is never broken, or an overlong word
    // would leave a line of bare indent before it.
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = std::string(indent, ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  return out + line + "\n";
}

// Table summaries start in lower case for the command list; this makes sentences of them. The cast
// is needed because toupper is undefined for a negative char.
std::string capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// "-v, --verbose", "--store FILE".
std::string optionHead(const GlobalOptionSpec& option) {
  // The short name may be null, but an option that takes a value must have a valueName, as it is
  // added here unchecked.
  std::string head = option.shortName != nullptr ? std::string(option.shortName) + ", " : "";
  head += option.name;
  if (option.takesValue) head += std::string(" ") + option.valueName;
  return head;
}

// The global options of the usage line: [--store FILE | --memory] ...
std::vector<std::string> synopsisOptions() {
  std::vector<std::string> items;
  const auto& options = globalOptionSpecs();
  for (const GlobalOptionSpec& option : options) {
    // An option that excludes another gets no brackets of its own; it is shown inside those of the
    // option it excludes. If that one is not in the synopsis, neither of them appears.
    if (!option.inSynopsis || option.excludes != nullptr) continue;
    std::string item = option.name;
    if (option.takesValue) item += std::string(" ") + option.valueName;
    for (const GlobalOptionSpec& other : options)
      if (other.excludes != nullptr && std::string(other.excludes) == option.name)
        item += std::string(" | ") + other.name;
    items.push_back("[" + item + "]");
  }
  return items;
}

// The usage line, wrapped to `width` under its first option.
std::string usage(const std::string& lead, size_t width) {
  std::string out, line = lead + "vantle";
  // The column of the first item: with the lead "Usage: " the line is 13 characters long, so items
  // start after 14. A continued line is filled to one less, since the space put before each item
  // supplies the last column.
  size_t indent = line.size() + 1;
  // wrap() would not do here: an item such as "[--store FILE | --memory]" holds spaces and must
  // not be broken at them.
  std::vector<std::string> items = synopsisOptions();
  items.push_back("COMMAND");
  items.push_back("ARGS");
  for (const std::string& item : items) {
    if (line.size() + 1 + item.size() > width) {
      out += line + "\n";
      line = std::string(indent - 1, ' ');
    }
    line += " " + item;
  }
  return out + line + "\n";
}

// One command's synopsis, wrapped to `width` under its arguments.
std::string commandSynopsis(const CommandSpec& spec, size_t width) {
  std::string out, line = std::string("vantle ") + spec.name;
  size_t indent = line.size() + 1;
  // An option and its value ("[--type CODE]") stay on one line.
  std::vector<std::string> items;
  for (const std::string& word : words(spec.synopsis)) {
    // While the last item opened a bracket and has not closed it, the word belongs to it:
    // "[--type" takes in "CODE]", and the next word starts a new item.
    if (!items.empty() && items.back().front() == '[' && items.back().find(']') == std::string::npos)
      items.back() += " " + word;
    else
      items.push_back(word);
  }
  for (const std::string& item : items) {
    if (line.size() + 1 + item.size() > width) {
      out += line + "\n";
      // One space short of the first argument's column, as in usage(): after "vantle ls", 9
      // characters, the arguments line up after column 10.
      line = std::string(indent - 1, ' ');
    }
    line += " " + item;
  }
  return out + line + "\n";
}

// The base stands for a range of statuses rather than one, so it is shown as the number followed
// by "+N".
std::string exitStatusName(const ExitStatusText& exit) {
  return exit.status == kExitSignalBase ? std::to_string(kExitSignalBase) + "+N"
                                        : std::to_string(exit.status);
}

// ---- roff.

// Text that roff shows as it is: its escape character and minus sign
// escaped.
std::string roffText(const std::string& text) {
  // To be applied once, to plain text: a second pass would escape the backslashes of the first,
  // and font changes such as \fB would be printed instead of obeyed.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// A line of text, made plain where it would read as a request.
std::string roffLine(const std::string& line) {
  // roff takes a line as a request when it starts with a dot or a quote. The zero-width \& put
  // before it prevents that; it is added after roffText(), which would otherwise escape its
  // backslash.
  bool request = !line.empty() && (line[0] == '.' || line[0] == '\'');
  return (request ? "\\&" : "") + roffText(line) + "\n";
}

// Wrapped text passes through here line by line, because wrapping can bring a word with a leading
// dot to the start of any line.
std::string roffLines(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += roffLine(line);
  return out;
}

// Lines shown as they are, within the page's width.
std::string roffBlock(const std::string& text) { return ".nf\n" + roffLines(text) + ".fi\n"; }

// A command's details in roff: paragraphs are filled, and a list of options
// ("  -a, --append  what it does", continued by lines indented further)
// becomes tagged paragraphs.
std::string roffDetails(const std::string& details) {
  // Held in a list rather than read one at a time, because an option has to look ahead for the
  // lines that continue it.
  std::vector<std::string> lines;
  std::istringstream in(details);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  // Set while lines of prose follow each other, so that .PP is written once before them. An empty
  // line or an option ends the run.
  bool paragraph = false;  // within prose
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) {
      paragraph = false;
      continue;
    }
    // Exactly two spaces and a dash: an indented line of prose, or a continuation with four
    // spaces, is not taken for an option.
    bool option = line.rfind("  -", 0) == 0;
    if (!option) {
      if (!paragraph) out += ".PP\n";
      paragraph = true;
      out += roffLine(line.substr(line.find_first_not_of(' ')));
      continue;
    }
    paragraph = false;
    // The tag ends at the first gap of two spaces after it.
    std::string entry = line.substr(2);
    // For "  -a, --append  what it does" the entry drops the margin and the gap is found at 12, so
    // the tag is "-a, --append". The single space after the comma does not split it. Without a gap
    // the whole entry is the tag, and its text comes from the following lines.
    size_t gap = entry.find("  ");
    std::string tag = entry.substr(0, gap);
    std::string text = gap == std::string::npos ? "" : entry.substr(gap);
    // Its text goes on in the lines indented further.
    while (i + 1 < lines.size() && lines[i + 1].rfind("    ", 0) == 0 &&
           lines[i + 1].find_first_not_of(' ') != std::string::npos)
      text += "\n" + lines[++i];
    // The tag is escaped before the font changes are put around it, so that those still work.
    out += ".TP\n\\fB" + roffText(tag) + "\\fR\n";
    std::istringstream parts(text);
    for (std::string part; std::getline(parts, part);) {
      // Drops the gap or the indent, since leading spaces would break the filled paragraph. The
      // first part is empty when the option's line had no text after the tag.
      size_t start = part.find_first_not_of(' ');
      if (start != std::string::npos) out += roffLine(part.substr(start));
    }
  }
  return out;
}

// The tag is roff already and is written as it stands, so callers escape it and set its font; the
// text is plain and is wrapped and escaped here.
std::string roffTagged(const std::string& tag, const std::string& text) {
  return ".TP\n" + tag + "\n" + roffLines(wrap(text, kRoffColumns, "", 0));
}

// ---- The completion.

// What each argument of the synopsis is completed as: s a stream name, f a
// file, d a folder, c a command, - nothing; a last letter in capitals
// repeats.
std::string argumentKinds(const CommandSpec& spec) {
  // The script indexes this string by the number of arguments already typed. "NAME [FILE]" gives
  // "sf": the first argument completes stream names, the second files, and a third nothing,
  // because a last small letter does not repeat.
  std::string kinds;
  bool skipValue = false;
  for (std::string word : words(spec.synopsis)) {
    std::string bare;
    for (char c : word)
      if (c != '[' && c != ']') bare += c;
    // The brackets are gone by now, so "[NAME...]" and "NAME..." both count as a repeated NAME and
    // give S.
    bool repeats = bare.size() > 3 && bare.compare(bare.size() - 3, 3, "...") == 0;
    if (repeats) bare.resize(bare.size() - 3);
    if (bare.empty()) continue;
    if (bare[0] == '-') {
      // An option is no argument and adds no letter. The next word is its value if the table says
      // it takes one, so "[--type CODE] NAME" gives just "s". The synopsis has to use the long
      // name, which is the one compared.
      skipValue = false;
      for (const OptionSpec& option : spec.options)
        if (bare == option.name && option.takesValue) skipValue = true;
      continue;
    }
    if (skipValue) {
      skipValue = false;
      continue;
    }
    char kind = bare == "NAME"      ? 's'
                : bare == "FILE"    ? 'f'
                : bare == "DIR"     ? 'd'
                : bare == "COMMAND" ? 'c'
                                    : '-';
    kinds += repeats ? static_cast<char>(std::toupper(static_cast<unsigned char>(kind))) : kind;
    // A dash has no capital, so a repeated argument without completion gets a sign of its own. The
    // script lets it past the test for letters that do not repeat, and no case matches it.
    if (kind == '-' && repeats) kinds.back() = '=';
  }
  // Never empty, so that the script, which falls back on the last letter, has one to find.
  return kinds.empty() ? "-" : kinds;
}

// Decides by the value's name in the help whether completion offers paths after the option.
// Renaming FILE or PATH in the table therefore changes the completion too.
bool namesAFile(const GlobalOptionSpec& option) {
  std::string value = option.valueName != nullptr ? option.valueName : "";
  return value == "FILE" || value == "PATH";
}

// The search goes on behind the inserted value, so a value that contains the key is not replaced
// again. The key must not be empty, as that would be found without end.
std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size())
    text.replace(at, key.size(), value);
  return text;
}

// The script, with @KEYS@ for what the tables give.
const char* const kCompletion = R"SCRIPT(# bash completion for vantle: commands, options, files and the stream names
# of the store named on the command line (or the default one). Made from the
# command's tables at build time.

# A word as the shell will read it, for the quoting people type: \x, '...',
# "..." and a leading ~/.
_vantle_dequote() {
  local word=$1 out='' quote='' c next i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    next=${word:i+1:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=''; else out+=$c; fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=''
      elif [[ $c == '\' && ( $next == '\' || $next == '"' || $next == '$' || $next == '`' ) ]]; then
        out+=$next
        i=$((i + 1))
      else
        out+=$c
      fi
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
    elif [[ $c == '\' ]]; then
      out+=$next
      i=$((i + 1))
    else
      out+=$c
    fi
  done
  [[ $out == '~/'* ]] && out=$HOME/${out:2}
  printf '%s' "$out"
}

# Stream names that start with the word typed, quoted as the shell needs
# them: in the quotes the word was opened with, else as printf %q writes
# them. (Readline's own quoting, -o filenames, leaves a $ bare in a name that
# is no file here.)
_vantle_streams() {
  local raw=$1 store=() i name prefix quote='' reply
  prefix=$(_vantle_dequote "$raw")
  case $raw in
    \'*) quote="'" ;;
    \"*) quote='"' ;;
  esac
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --store)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
          store=(--store "$(_vantle_dequote "${COMP_WORDS[i + 2]}")")
        else
          store=(--store "$(_vantle_dequote "${COMP_WORDS[i + 1]}")")
        fi ;;
      --memory) return ;;
    esac
  done
  # A store named that is not there yet is not made by a Tab.
  [[ ${#store[@]} -gt 0 && ! -e ${store[1]} ]] && return
  while IFS= read -r -d '' name; do
    [[ $name == "$prefix"* ]] || continue
    case $quote in
      "'") reply=${name//\'/\'\\\'\'}\' ;;
      '"')
        reply=${name//\\/\\\\}
        reply=${reply//\"/\\\"}
        reply=${reply//\$/\\\$}
        reply=${reply//\`/\\\`}\" ;;
      *) printf -v reply '%q' "$name" ;;
    esac
    COMPREPLY+=("$reply")
  done < <("${COMP_WORDS[0]}" "${store[@]}" ls --zero 2>/dev/null)
}

_vantle_files() {
  compopt -o filenames 2>/dev/null
  local file
  while IFS= read -r file; do
    COMPREPLY+=("$file")
  done < <(compgen "$2" -- "$(_vantle_dequote "$1")")
}

_vantle() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local command='' options='' valued='' kinds='' position=0 i word skip=0 ended=0
  COMPREPLY=()
  # --store=FILE: bash splits the word at the =.
  [[ $cur == = ]] && cur=''
  [[ $prev == = ]] && prev=${COMP_WORDS[COMP_CWORD - 2]}
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((skip)); then
      skip=0
      [[ $word == = ]] && skip=1
      continue
    fi
    if ((!ended)); then
      case $word in
        @GLOBAL_VALUED@) skip=1; continue ;;
      esac
    fi
    if [[ -z $command ]]; then
      case $word in
        -*) ;;
        *) command=$word
          case $command in
@CASES@          esac ;;
      esac
      continue
    fi
    if ((!ended)) && [[ $word == -- ]]; then ended=1; continue; fi
    if ((!ended)) && [[ $word == -* ]]; then
      [[ $valued == *" $word "* ]] && skip=1
      continue
    fi
    ((position++))
  done
  if ((!ended)); then
    case $prev in
      @GLOBAL_FILES@) _vantle_files "$cur" -f; return ;;
      @GLOBAL_OTHERS@) return ;;
    esac
  fi
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W '@COMMANDS@ @GLOBAL_OPTIONS@' -- "$cur"))
    return
  fi
  [[ $valued == *" $prev "* ]] && return
  if ((!ended)) && [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  local kind=${kinds:position:1}
  [[ -z $kind ]] && kind=${kinds: -1}
  [[ -z ${kinds:position:1} && $kind == [a-z-] ]] && return
  case $kind in
    s | S) _vantle_streams "$cur" ;;
    f | F) _vantle_files "$cur" -f ;;
    d | D) _vantle_files "$cur" -d ;;
    c | C) COMPREPLY=($(compgen -W '@COMMANDS@' -- "$cur")) ;;
  esac
}
complete -F _vantle vantle
)SCRIPT";

}  // namespace

std::string mainHelp() {
  std::string text = wrap(kIntro, kHelpColumns, "", 0) + "\n" + usage("Usage: ", kHelpColumns) +
                     "\nCommands:\n";
  // The longest name sets where the summaries start: two spaces of margin, the name padded to that
  // length, two spaces of gap. With a longest name of 8 characters that is after column 12, and
  // continued lines begin there too.
  size_t column = 0;
  for (const CommandSpec& spec : commandSpecs())
    column = std::max(column, std::string(spec.name).size());
  for (const CommandSpec& spec : commandSpecs()) {
    std::string head = "  " + std::string(spec.name);
    head.resize(2 + column + 2, ' ');
    text += wrap(spec.summary, kHelpColumns, head, head.size());
  }
  text += "\nOptions:\n";
  for (const GlobalOptionSpec& option : globalOptionSpecs()) {
    std::string head = "  " + optionHead(option);
    // A head of up to 18 characters leaves at least two spaces before the help. "  -v, --verbose"
    // has 15 and is padded to 20. A longer one gets a line to itself; the head is then emptied, so
    // the resize below makes it pure indent.
    if (head.size() + 2 > kOptionColumn) {
      text += head + "\n";
      head.clear();
    }
    head.resize(kOptionColumn, ' ');
    text += wrap(option.help, kHelpColumns, head, kOptionColumn);
  }
  text += "\n";
  for (const std::string& note : notes()) text += wrap(note, kHelpColumns, "", 0);
  text += "\nExit status:\n";
  for (const ExitStatusText& exit : kExitStatuses) {
    std::string head = "  " + exitStatusName(exit);
    // resize() cuts as well as pads, so a status name may have at most 7 characters beside the
    // margin.
    head.resize(9, ' ');
    text += wrap(exit.meaning, kHelpColumns, head, head.size());
  }
  return text;
}

// The summary is stored without a capital or a full stop, and both are added here. The details are
// shown with their own line ends; roffDetails() reads the same text, so its layout must suit both.
std::string commandHelp(const CommandSpec& spec) {
  std::string text = "Usage: vantle " + std::string(spec.name) + " " + spec.synopsis + "\n\n" +
                     capitalized(spec.summary) + ".\n";
  if (!spec.details.empty()) text += "\n" + spec.details;
  return text;
}

std::string manPage(const std::string& version) {
  // For the unfilled synopsis blocks: man does not wrap them, so their lines must already fit
  // beside the indent. Filled text uses kRoffColumns instead. The subtraction is unsigned, so
  // kManColumns must not be less than the indent.
  const size_t blockWidth = kManColumns - kManIndent;
  // Not hyphenated: options and paths would break at their hyphens.
  std::string page = ".TH VANTLE 1 \"\" \"Vantle " + version + "\" \"User Commands\"\n.nh\n" +
                     ".SH NAME\nvantle \\- keep files as Vantle streams in a device store\n" +
                     ".SH SYNOPSIS\n" + roffBlock(usage("", blockWidth));
  for (const CommandSpec& spec : commandSpecs()) page += roffBlock(commandSynopsis(spec, blockWidth));

  page += ".SH DESCRIPTION\n" + roffLines(wrap(kIntro, kRoffColumns, "", 0));
  for (const std::string& note : notes()) page += ".PP\n" + roffLines(wrap(note, kRoffColumns, "", 0));

  page += ".SH COMMANDS\n";
  for (const CommandSpec& spec : commandSpecs()) {
    // The synopsis appears here again, so that a command's section can be read without going back
    // to the top of the page.
    page += ".SS " + std::string(spec.name) + "\n" + roffBlock(commandSynopsis(spec, blockWidth)) +
            ".PP\n" + roffLine(capitalized(spec.summary) + ".");
    if (!spec.details.empty()) page += roffDetails(spec.details);
  }

  page += ".SH OPTIONS\n";
  for (const GlobalOptionSpec& option : globalOptionSpecs()) {
    // optionHead() does not serve here, because the name is bold and the value italic. "-v,
    // --verbose" becomes \fB\-v, \-\-verbose\fR.
    std::string tag = "\\fB" +
                      roffText(option.shortName != nullptr
                                   ? std::string(option.shortName) + ", " + option.name
                                   : std::string(option.name)) +
                      "\\fR";
    if (option.takesValue) tag += std::string(" \\fI") + option.valueName + "\\fR";
    page += roffTagged(tag, option.help);
  }

  page += ".SH \"EXIT STATUS\"\n";
  for (const ExitStatusText& exit : kExitStatuses)
    page += roffTagged("\\fB" + exitStatusName(exit) + "\\fR", exit.meaning);

  page +=
      ".SH ENVIRONMENT\n" +
      roffTagged("\\fBVANTLE_STORE\\fR", "the store file when --store is not given") +
      roffTagged("\\fBVANTLE_MODULE\\fR", "the module to load when --module is not given") +
      roffTagged("\\fBXDG_DATA_HOME\\fR",
                 "the folder of the default store, vantle/store.db in it, when VANTLE_STORE "
                 "is not set") +
      roffTagged("\\fBHOME\\fR",
                 "the default store is ~/.local/share/vantle/store.db when neither "
                 "VANTLE_STORE nor XDG_DATA_HOME is set");

  page += ".SH FILES\n" +
          roffTagged("\\fI~/.local/share/vantle/store.db\\fR",
                     "the default store (an SQLite file), or $XDG_DATA_HOME/vantle/store.db");
  for (const StoreCompanion& companion : kStoreCompanions)
    page += roffTagged("\\fISTORE" + roffText(companion.suffix) + "\\fR",
                       std::string(companion.what) +
                           ", beside the store: part of it, never input or output of a command");
  // The tag starts with a font change, which keeps its dot from being the first character of the
  // line; roffTagged() does not guard the tag, and roff would read .NAME as a request.
  page += roffTagged("\\fI.NAME.vantle-XXXXXX\\fR",
                     "beside the file NAME that get writes, while it writes it where the file "
                     "system cannot make a file without a name; what a killed get left is "
                     "removed by the next get into that folder.");

  page += ".SH EXAMPLES\n.nf\n";
  // Lines without a comment do not count, so the long push example does not move the others. The
  // widest commented line, "date | vantle put --append notes", has 32 characters, so the # signs
  // stand after 34.
  size_t column = 0;
  for (const Example& example : kExamples)
    if (example.comment != nullptr) column = std::max(column, std::string(example.line).size());
  for (const Example& example : kExamples) {
    // An example of a command that was not built in is left out, though its length still counted
    // for the column above.
    if (example.needs != nullptr && findCommand(example.needs) == nullptr) continue;
    std::string line = example.line;
    if (example.comment != nullptr) {
      line.resize(std::max(line.size(), column), ' ');
      line += "  # " + std::string(example.comment);
    }
    page += roffLine(line);
  }
  page += ".fi\n";
  return page;
}

// Lists gathered per command become the arms of the script's inner case; lists of the global
// options become patterns and words elsewhere in it. Names go into single quotes and patterns
// unescaped, so they must hold no quotes or shell pattern signs.
std::string bashCompletion() {
  std::vector<std::string> commands;
  std::string cases;
  for (const CommandSpec& spec : commandSpecs()) {
    commands.push_back(spec.name);
    // Offered for each command without needing an entry in its table.
    std::vector<std::string> options = {"--help"};
    std::vector<std::string> valued;
    for (const OptionSpec& option : spec.options) {
      options.push_back(option.name);
      if (option.shortName != nullptr) options.push_back(option.shortName);
      if (option.takesValue) {
        // Both spellings are listed, since the script has to skip the value after either one.
        valued.push_back(option.name);
        if (option.shortName != nullptr) valued.push_back(option.shortName);
      }
    }
    // The spaces just inside the quotes of valued matter: the script looks for a word with a space
    // on each side, and the first and last names would not match without them. Each arm ends its
    // line, as @CASES@ stands directly before the esac.
    cases += "            " + std::string(spec.name) + ") options='" + join(options) +
             "' valued=' " + join(valued) + " ' kinds='" + argumentKinds(spec) + "' ;;\n";
  }
  // The options in valued are split between files and others. The script skips the value after any
  // of the first, offers paths after files and nothing after others.
  std::vector<std::string> globals, valued, files, others;
  for (const GlobalOptionSpec& option : globalOptionSpecs()) {
    globals.push_back(option.name);
    if (option.shortName != nullptr) globals.push_back(option.shortName);
    if (!option.takesValue) continue;
    valued.push_back(option.name);
    (namesAFile(option) ? files : others).push_back(option.name);
  }
  std::string script = kCompletion;
  // The @ at both ends keeps one key from matching inside another. The three pattern lists need at
  // least one option each, because bash does not accept an empty case pattern.
  script = replaceAll(script, "@CASES@", cases);
  script = replaceAll(script, "@COMMANDS@", join(commands));
  script = replaceAll(script, "@GLOBAL_OPTIONS@", join(globals));
  script = replaceAll(script, "@GLOBAL_VALUED@", join(valued, " | "));
  script = replaceAll(script, "@GLOBAL_FILES@", join(files, " | "));
  script = replaceAll(script, "@GLOBAL_OTHERS@", join(others, " | "));
  return script;
}

}  // namespace vantle::cli
