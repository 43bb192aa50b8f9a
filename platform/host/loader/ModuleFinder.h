// Where a host finds the Vantle module: one rule for the vantle command, the
// SQLite extension, the tests and the benchmarks.
//
// The places, in order:
//   1. $VANTLE_MODULE, when set and not empty: the only place then, so that a
//      module asked for is never silently replaced by another;
//   2. ../lib/libVantle.so beside the running program (the build's layout);
//   3. the installation's library folder, by its path from the program's
//      folder (bin to lib as the build was configured);
//   4. beside an anchor: a file the caller names, such as an extension's own
//      file, for programs that are not the project's (the sqlite3 shell).
// The first that exists is the module.
#ifndef VANTLE_HOST_MODULE_FINDER_H
#define VANTLE_HOST_MODULE_FINDER_H

#include <filesystem>
#include <string>
#include <vector>

#include "LoadError.h"

namespace vantle::host {

inline constexpr const char* kModuleFileName = "libVantle.so";
inline constexpr const char* kModuleVariable = "VANTLE_MODULE";

// What a search starts from.
struct ModuleSearch {
  // $VANTLE_MODULE; empty when it is not set.
  std::string variable;
  // The running program; empty when it cannot be told.
  std::filesystem::path program;
  // From the program's folder to the installation's library folder.
  std::filesystem::path binToLib;
  // A file the module lies beside; empty for none.
  std::filesystem::path anchor;

  // This process's: the environment, /proc/self/exe and the folders the build
  // was configured with, and the anchor given.
  static ModuleSearch current(const std::filesystem::path& anchor = {});
};

// No place held the module. The message names every place looked in.
class ModuleNotFound : public LoadError {
 public:
  explicit ModuleNotFound(std::vector<std::string> places);
  const std::vector<std::string>& places() const { return places_; }

 private:
  std::vector<std::string> places_;
};

// The places looked in, in order, each once.
std::vector<std::string> modulePlaces(const ModuleSearch& search);
// The first place that holds a file. Throws ModuleNotFound.
std::string findModule(const ModuleSearch& search);
// The same for this process, with an anchor or none.
std::string findModule(const std::filesystem::path& anchor = {});

// The file of the loaded object (program or shared library) that holds
// `address`, as absolute as can be told; empty when it cannot be told.
std::filesystem::path loadedFileOf(const void* address);

}  // namespace vantle::host

#endif
