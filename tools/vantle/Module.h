// Where the command finds the Vantle module, and which build of it that is.
#ifndef VANTLE_CLI_MODULE_H
#define VANTLE_CLI_MODULE_H

#include <optional>
#include <string>

namespace vantle::cli {

// The module as the loader's finder finds it (ModuleFinder.h): $VANTLE_MODULE,
// else beside the command, else in its installation. Throws Failure naming
// every place looked in, and --module and VANTLE_MODULE.
std::string findModule();
// The GNU build id of a module file, in hex; none when the file has none.
std::optional<std::string> moduleBuildId(const std::string& path);

}  // namespace vantle::cli

#endif
