// The manual page and the bash completion of vantle, made at build time from
// the command table and the text of --help, so neither can drift from them.
#ifndef VANTLE_CLI_DOCS_H
#define VANTLE_CLI_DOCS_H

#include <string>

namespace vantle::cli {

// vantle(1) in roff: the help of the command and of each command, as they are.
std::string manPage(const std::string& version);
// A bash completion script: commands, their options, and the stream names
// of the store the command line names (through 'vantle ls').
std::string bashCompletion();

}  // namespace vantle::cli

#endif
