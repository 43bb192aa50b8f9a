/*
 * Builds two texts in memory from commandSpecs(): a roff page that sets the help texts between .nf
 * and .fi, and a bash script with one case branch per command. Each branch carries the command's
 * options, the options that take a value, and a string of argument kinds. That string is a
 * contract inside this code: argumentKinds writes one character per operand, and the shell text in
 * bashCompletion indexes it by operand position, so the two must change together. Both public
 * functions return their text and leave the writing to the caller.
 */
#include "Docs.h"

#include <sstream>
#include <vector>

#include "Commands.h"

namespace vantle::cli {
namespace {

// Text shown as it is: roff's escape character, its minus sign and lines that
// would read as requests are escaped.
std::string roffVerbatim(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A leading dot or apostrophe marks a roff request even between .nf and .fi, so the line would
    // vanish from the page. The zero-width \& in front makes it ordinary text: ".x" becomes
    // "\&.x".
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
    for (char c : line) {
      if (c == '\\')
        out += "\\e";
      else if (c == '-')
        out += "\\-";
      else
        out += c;
    }
    // A last line without a newline gains one here, so the .fi that manPage appends starts its own
    // line and is read as a request. Empty text stays empty.
    out += "\n";
  }
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> list;
  std::istringstream in(text);
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

std::string join(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& word : list) text += (text.empty() ? "" : " ") + word;
  return text;
}

// What each argument of the synopsis is completed as: s a stream name, f a
// file, c a command, - nothing; a last letter in capitals repeats.
std::string argumentKinds(const CommandSpec& spec) {
  // As an example, "[--size N] NAME [FILE...]" gives "sF" if --size is an option of the command
  // that takes a value: N is dropped, NAME gives s and the repeated FILE gives F.
  std::string kinds;
  bool skipValue = false;
  for (std::string word : words(spec.synopsis)) {
    std::string bare;
    for (char c : word)
      if (c != '[' && c != ']') bare += c;
    // The size test keeps a lone "..." from being cut down to an empty word; it counts as an
    // operand of kind -.
    bool repeats = bare.size() > 3 && bare.compare(bare.size() - 3, 3, "...") == 0;
    if (repeats) bare.resize(bare.size() - 3);
    if (bare.empty()) continue;
    if (bare[0] == '-') {
      skipValue = false;
      // The word after an option is its value, not an operand, and must not take up a position.
      // Only the long name is compared, so a synopsis that shows a short name leaves the next word
      // counted.
      for (const OptionSpec& option : spec.options)
        if (bare == option.name && option.takesValue) skipValue = true;
      continue;
    }
    if (skipValue) {
      skipValue = false;
      continue;
    }
    char kind = bare == "NAME" ? 's' : bare == "FILE" ? 'f' : bare == "COMMAND" ? 'c' : '-';
    // Capitals are made by arithmetic on the letter: 's' - 'a' + 'A' is 'S'. The minus sign has no
    // capital, so the step below replaces its result with '=', which the script treats as
    // repeating with nothing to offer.
    kinds += repeats ? static_cast<char>(kind - 'a' + 'A') : kind;
    if (kind == '-' && repeats) kinds.back() = '=';
  }
  // The script takes the last character of kinds when the position runs past the end, so the
  // string must not be empty.
  return kinds.empty() ? "-" : kinds;
}

}  // namespace

std::string manPage(const std::string& version) {
  std::string page =
      ".TH VANTLE 1 \"\" \"Vantle " + version + "\" \"User Commands\"\n"
      ".SH NAME\n"
      "vantle \\- keep files as Vantle streams in a device store\n"
      ".SH DESCRIPTION\n"
      "The text below is what\n.B vantle \\-\\-help\nand\n.B vantle COMMAND \\-\\-help\n"
      "print.\n"
      ".PP\n.nf\n" +
      roffVerbatim(mainHelp()) + ".fi\n.SH COMMANDS\n";
  // Commands follow the order of the table. The help goes through roffVerbatim, but the name in
  // .SS is inserted as it is, so it must hold nothing that roff would interpret.
  for (const CommandSpec& spec : commandSpecs())
    page += ".SS " + std::string(spec.name) + "\n.nf\n" + roffVerbatim(commandHelp(spec)) + ".fi\n";
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B VANTLE_STORE\nthe store file when \\-\\-store is not given\n"
      ".TP\n.B VANTLE_MODULE\nthe module to load when \\-\\-module is not given\n"
      ".TP\n.B XDG_DATA_HOME\nthe folder of the default store (vantle/store.db in it)\n"
      ".SH FILES\n"
      ".TP\n.I ~/.local/share/vantle/store.db\nthe default store\n";
  return page;
}

std::string bashCompletion() {
  std::vector<std::string> commands;
  std::string cases;
  for (const CommandSpec& spec : commandSpecs()) {
    commands.push_back(spec.name);
    // --help starts the list of each command because it is put there by hand, not taken from
    // spec.options.
    std::vector<std::string> options = {"--help"};
    std::vector<std::string> valued;
    for (const OptionSpec& option : spec.options) {
      options.push_back(option.name);
      if (option.shortName != nullptr) options.push_back(option.shortName);
      // Both spellings are listed because the script compares the word as typed, without mapping a
      // short name to its long one.
      if (option.takesValue) {
        valued.push_back(option.name);
        if (option.shortName != nullptr) valued.push_back(option.shortName);
      }
    }
    // The lists land inside single quotes in the script, so a name holding a single quote would
    // end the string early. The blanks around valued let the script look for " --size " as a whole
    // word; without them --size would also match inside --size-limit.
    cases += "    " + std::string(spec.name) + ") options='" + join(options) + "' valued=' " +
             join(valued) + " ' kinds='" + argumentKinds(spec) + "' ;;\n";
  }
  // The script walks the words before the cursor: the first one that is neither an option nor an
  // option's value is the command, and its branch fills options, valued and kinds. Later operands
  // raise position, which then indexes the operand being typed. With kinds "sF" and one operand
  // given, position is 1 and files are offered; with three given, the index is past the end, so
  // the last character F is used again. A lower-case last character or - offers nothing there.
  return "# bash completion for vantle: commands, options and the stream names of the\n"
         "# store named on the command line (or the default one).\n"
         "_vantle_streams() {\n"
         "  local store=() i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      --store) store=(--store \"${COMP_WORDS[i + 1]}\") ;;\n"
         "      --store=*) store=(\"${COMP_WORDS[i]}\") ;;\n"
         "      --memory) return ;;\n"
         "    esac\n"
         "  done\n"
         "  local name\n"
         "  while IFS= read -r name; do\n"
         "    [[ $name == \"$1\"* ]] && COMPREPLY+=(\"$name\")\n"
         "  done < <(\"${COMP_WORDS[0]}\" \"${store[@]}\" ls 2>/dev/null)\n"
         "}\n"
         "\n"
         "_vantle() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "  local command='' options='' valued='' kinds='' position=0 i word skip=0 ended=0\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n"
         "    --store | --module) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
         "    --creator) return ;;\n"
         "  esac\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=${COMP_WORDS[i]}\n"
         "    if ((skip)); then skip=0; continue; fi\n"
         "    if [[ -z $command ]]; then\n"
         "      case $word in\n"
         "        --store | --module | --creator) skip=1 ;;\n"
         "        -*) ;;\n"
         "        *) command=$word\n"
         "          case $command in\n" +
         cases +
         "          esac ;;\n"
         "      esac\n"
         "      continue\n"
         "    fi\n"
         "    if ((!ended)) && [[ $word == -- ]]; then ended=1; continue; fi\n"
         "    if ((!ended)) && [[ $word == -* ]]; then\n"
         "      [[ $valued == *\" $word \"* ]] && skip=1\n"
         "      continue\n"
         "    fi\n"
         "    ((position++))\n"
         "  done\n"
         "  if [[ -z $command ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         join(commands) +
         " --store --memory --module --creator --verbose --help --version' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  [[ $valued == *\" $prev \"* ]] && return\n"
         "  if ((!ended)) && [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  local kind=${kinds:position:1}\n"
         "  [[ -z $kind ]] && kind=${kinds: -1}\n"
         "  [[ -z ${kinds:position:1} && $kind == [a-z-] ]] && return\n"
         "  case $kind in\n"
         "    s | S) _vantle_streams \"$cur\" ;;\n"
         "    f | F) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
         "    c | C) COMPREPLY=($(compgen -W '" +
         join(commands) +
         "' -- \"$cur\")) ;;\n"
         "  esac\n"
         "}\n"
         "complete -o filenames -F _vantle vantle\n";
}

}  // namespace vantle::cli
