// Running a real program from a test to its end, as a shell would, on the
// process harness (Process.h, whose guarantees hold here too): arguments,
// standard input from a string, both outputs collected, the exit status
// (128 + N when signal N ended it).
#ifndef VANTLE_TEST_PROGRAMS_H
#define VANTLE_TEST_PROGRAMS_H

#include <string>
#include <vector>

#include "Process.h"

namespace vantle::test {

// The host's libraries a program built here loads, as the build names them
// in its lib folder.
std::vector<std::string> HostLibraries();

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Any launch, run to its end.
ProgramResult RunProgram(const Launch& launch);

// Standard input from a file holding `input`, the outputs through files, so
// that a daemon the program leaves behind cannot hold the test up: `scratch`
// is the folder they are kept in meanwhile.
ProgramResult RunProgram(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& input = "");

// The same, run as another user: `uid` and `gid`, no supplementary groups.
// The program and what it uses must be reachable by that user.
ProgramResult RunProgramAs(unsigned uid, unsigned gid, const std::vector<std::string>& args,
                           const std::string& scratch, const std::string& input = "");

// A run with nothing in and nothing kept out: every standard stream on
// /dev/null. The exit status as above, and the program's peak resident
// memory, as the kernel counted it.
struct SilentResult {
  int status = -1;
  long residentKiB = 0;
};
SilentResult RunSilently(const std::vector<std::string>& args);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace vantle::test

#endif
