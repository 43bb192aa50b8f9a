// Finding the module: the places of ModuleFinder.h, looked at in order.
#include "ModuleFinder.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace vantle::host {
namespace {

namespace fs = std::filesystem;

std::string describe(const std::vector<std::string>& places) {
  if (places.empty()) return "nowhere: the running program was not found";
  std::string text;
  for (const std::string& place : places) text += (text.empty() ? "" : ", ") + place;
  return text;
}

// Absolute where it can be made so, and without "." and ".." parts, so that
// one place is named one way.
std::string placeName(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return (error ? path : absolute).lexically_normal().string();
}

}  // namespace

ModuleSearch ModuleSearch::current(const fs::path& anchor) {
  ModuleSearch search;
  const char* variable = std::getenv(kModuleVariable);
  if (variable != nullptr) search.variable = variable;
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error) search.program = program;
  search.binToLib = VANTLE_BINDIR_TO_LIBDIR;
  search.anchor = anchor;
  return search;
}

ModuleNotFound::ModuleNotFound(std::vector<std::string> places)
    : LoadError(std::string("cannot find the module ") + kModuleFileName + " (looked in " +
                describe(places) + ")"),
      places_(std::move(places)) {}

std::vector<std::string> modulePlaces(const ModuleSearch& search) {
  // As given: the caller's own words for the file.
  if (!search.variable.empty()) return {search.variable};
  std::vector<fs::path> candidates;
  if (!search.program.empty()) {
    fs::path folder = search.program.parent_path();
    candidates.push_back(folder / ".." / "lib" / kModuleFileName);
    if (!search.binToLib.empty()) candidates.push_back(folder / search.binToLib / kModuleFileName);
  }
  if (!search.anchor.empty()) candidates.push_back(search.anchor.parent_path() / kModuleFileName);
  std::vector<std::string> places;
  for (const fs::path& candidate : candidates) {
    std::string name = placeName(candidate);
    if (std::find(places.begin(), places.end(), name) == places.end()) places.push_back(name);
  }
  return places;
}

std::string findModule(const ModuleSearch& search) {
  std::vector<std::string> places = modulePlaces(search);
  for (const std::string& place : places) {
    std::error_code error;
    if (fs::exists(place, error)) return place;
  }
  throw ModuleNotFound(std::move(places));
}

std::string findModule(const fs::path& anchor) { return findModule(ModuleSearch::current(anchor)); }

fs::path loadedFileOf(const void* address) {
  Dl_info info{};
  link_map* object = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
      object == nullptr)
    return {};
  std::error_code error;
  // The program itself has no name in the link map (dladdr gives what it was
  // started as, which may be a bare name found on the PATH).
  if (object->l_name == nullptr || object->l_name[0] == '\0') {
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : program;
  }
  // A library opened by a relative name keeps it: relative to the folder the
  // process is in.
  fs::path file = fs::absolute(object->l_name, error);
  return error ? fs::path(object->l_name) : file;
}

}  // namespace vantle::host
