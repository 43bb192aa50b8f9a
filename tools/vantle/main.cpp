// vantle: the Vantle stream store from the shell.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "Arguments.h"
#include "Commands.h"
#include "Docs.h"
#include "Errors.h"
#include "Files.h"
#include "Loader.h"
#include "Module.h"

using namespace vantle::cli;

namespace {

// SIGPIPE is ignored in main, so this status is returned by hand when the reader has gone away.
constexpr int kExitBrokenPipe = kExitSignalBase + SIGPIPE;

// Standard output written out to the end: a full disk is an error, a reader
// gone away ends the command quietly.
int finishOutput(int status) {
  // Both tests are needed: a flush with nothing left to write succeeds even if an earlier write
  // failed, and only the stream's error flag remembers that.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  if (errno == EPIPE) return kExitBrokenPipe;
  std::fprintf(stderr, "vantle: cannot write standard output: %s\n", std::strerror(errno));
  return kExitFailure;
}

int printVersion(const GlobalOptions& options) {
  std::printf("vantle %s\n", VANTLE_VERSION);
  std::string path = options.module ? *options.module : findModule();
  try {
    // Loaded only to prove that it can be; the object is dropped at once, and the path is not
    // reported for a module that fails to load.
    vantle::host::Module module(path);
  } catch (const vantle::host::LoadError& error) {
    throw Failure(error.what());
  }
  std::optional<std::string> build = moduleBuildId(path);
  std::printf("module %s, build %s\n", path.c_str(), build ? build->c_str() : "unknown");
  return kExitSuccess;
}

int run(int argc, char** argv) {
  Invocation invocation = parseInvocation(argc, argv);
  showErrorCodes(invocation.global.verbose);
  if (invocation.global.help) {
    std::fputs(mainHelp().c_str(), stdout);
    return kExitSuccess;
  }
  if (invocation.global.version) return printVersion(invocation.global);
  if (invocation.command.empty()) throw UsageError("no command given");
  const CommandSpec* spec = findCommand(invocation.command);
  if (spec == nullptr) throw UsageError("unknown command '" + invocation.command + "'");
  CommandLine line = parseCommandLine(*spec, invocation.args);
  if (line.help) {
    std::fputs(commandHelp(*spec).c_str(), stdout);
    return kExitSuccess;
  }
  return runCommand(*spec, line, invocation.global);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe is an error of the write, so that pop never takes bytes
  // that did not get out.
  std::signal(SIGPIPE, SIG_IGN);
  // A file past the size limit (ulimit -f) is an error of the write too,
  // said in words, not a signal that ends the command mid-file.
  std::signal(SIGXFSZ, SIG_IGN);
  installSignalCleanup();
  try {
    return finishOutput(run(argc, argv));
  } catch (const BrokenPipe&) {
    return kExitBrokenPipe;
  } catch (const UsageError& error) {
    int status = finishOutput(kExitUsage);
    if (error.command().empty()) {
      std::fprintf(stderr, "vantle: %s\nTry 'vantle --help'.\n", error.what());
    } else {
      std::fprintf(stderr, "vantle: %s: %s\nTry 'vantle %s --help'.\n", error.command().c_str(),
                   error.what(), error.command().c_str());
    }
    return status;
  } catch (const std::exception& error) {
    int status = finishOutput(kExitFailure);
    std::fprintf(stderr, "vantle: %s\n", error.what());
    return status == kExitBrokenPipe ? status : kExitFailure;
  }
}
