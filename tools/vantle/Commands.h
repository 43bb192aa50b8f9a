// The commands of vantle: their command lines, their help and their work.
#ifndef VANTLE_CLI_COMMANDS_H
#define VANTLE_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "Arguments.h"

namespace vantle::cli {

const std::vector<CommandSpec>& commandSpecs();
const CommandSpec* findCommand(const std::string& name);

// Runs a parsed command; answers the exit code or throws Failure or
// UsageError. The store is opened only once the command line was found good.
int runCommand(const CommandSpec& spec, const CommandLine& line, const GlobalOptions& options);

}  // namespace vantle::cli

#endif
