// What the command says about itself: its help, vantle(1) and the bash
// completion, all made from the command table and the global option table,
// so none can drift from the others or from what the command takes. The
// manual page and the completion are written at build time (DocsMain.cpp).
#ifndef VANTLE_CLI_DOCS_H
#define VANTLE_CLI_DOCS_H

#include <string>

#include "Arguments.h"

namespace vantle::cli {

// The help of the command as a whole ('vantle --help'), and of one command.
std::string mainHelp();
std::string commandHelp(const CommandSpec& spec);

// vantle(1) in roff: SYNOPSIS, DESCRIPTION, COMMANDS (each command's help),
// OPTIONS, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES. No line is wider than
// kManColumns, in the roff or as man shows it at that width.
inline constexpr size_t kManColumns = 80;
std::string manPage(const std::string& version);

// A bash completion script: commands, global and command options, files,
// and the stream names of the store the command line names (through
// 'vantle ls --zero'), inserted with the quoting the shell needs.
std::string bashCompletion();

}  // namespace vantle::cli

#endif
