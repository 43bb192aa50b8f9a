/*
 * Works out the store's path from environment variables, taking the first that is set, and can
 * make the folder it lies in.
 */
#include "StorePath.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vantle::host {
namespace {

// Unset and set to nothing both come back as "", so callers test only for empty.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

std::string defaultStorePath(bool makeFolder) {
  std::string fromEnvironment = environment("VANTLE_STORE");
  // Returned as it stands: no folder is made for it, even with `makeFolder`.
  if (!fromEnvironment.empty()) return fromEnvironment;
  std::filesystem::path folder;
  std::string dataHome = environment("XDG_DATA_HOME");
  if (!dataHome.empty()) {
    folder = std::filesystem::path(dataHome) / "vantle";
  } else {
    std::string home = environment("HOME");
    if (home.empty()) throw StorePathError(StorePathError::Kind::NoHome, "no store: set VANTLE_STORE or HOME");
    folder = std::filesystem::path(home) / ".local" / "share" / "vantle";
  }
  std::error_code error;
  // A folder already there is no error; without `makeFolder`, `error` stays clear.
  if (makeFolder) std::filesystem::create_directories(folder, error);
  if (error)
    throw StorePathError(StorePathError::Kind::NoFolder,
                         "cannot make the store folder " + folder.string() + ": " +
                             error.message());
  return (folder / "store.db").string();
}

}  // namespace vantle::host
