/*
 * Runs a program to its end through a Process and copies out what it collected. The overloads
 * taking an argument list only fill in a Launch for the first one, while RunSilently drives its
 * own Process to reach the peak memory. Process in turn uses ReadFile to collect file outputs.
 */
#include "Programs.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace vantle::test {

std::vector<std::string> HostLibraries() {
  std::vector<std::string> names;
  std::string all = VANTLE_HOST_LIBRARIES;
  for (size_t start = 0; start <= all.size();) {
    // The last name has no comma after it: min turns npos into the size, so end + 1 passes the
    // size and ends the loop. For "a,b" start goes 0, 2, 4.
    size_t end = std::min(all.find(',', start), all.size());
    names.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

ProgramResult RunProgram(const Launch& launch) {
  Process process(launch);
  ProgramResult result;
  // Wait comes first because it fills out() and err(); it gives -1 if no program was started.
  result.status = process.Wait();
  result.out = process.out();
  result.err = process.err();
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& input) {
  return RunProgram({.args = args, .in = Input::File, .input = input, .out = Outputs::Files,
                     .scratch = scratch});
}

ProgramResult RunProgramAs(unsigned uid, unsigned gid, const std::vector<std::string>& args,
                           const std::string& scratch, const std::string& input) {
  return RunProgram({.args = args, .in = Input::File, .input = input, .out = Outputs::Files,
                     .scratch = scratch, .as = User{.uid = uid, .gid = gid}});
}

SilentResult RunSilently(const std::vector<std::string>& args) {
  Process process({.args = args});
  int status = process.Wait();
  return {status, process.residentKiB()};
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are flushed before the
  // return.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace vantle::test
