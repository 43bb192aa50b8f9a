// Where the command finds the Vantle module, and which build of it that is.
#ifndef VANTLE_CLI_MODULE_H
#define VANTLE_CLI_MODULE_H

#include <optional>
#include <string>
#include <vector>

namespace vantle::cli {

// The places looked in, in order: $VANTLE_MODULE when set, else
// ../lib/libVantle.so beside the command (the build's layout), else the
// library folder of the installation the command is in.
std::vector<std::string> moduleCandidates();
// The first candidate that exists. Throws Failure naming every place looked
// in, and --module and VANTLE_MODULE.
std::string findModule();
// The GNU build id of a module file, in hex; none when the file has none.
std::optional<std::string> moduleBuildId(const std::string& path);

}  // namespace vantle::cli

#endif
