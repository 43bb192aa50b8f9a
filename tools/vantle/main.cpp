// vantle: the Vantle stream store from the shell.
#include <csignal>
#include <cstdio>
#include <exception>

#include "Arguments.h"
#include "Commands.h"
#include "Errors.h"

using namespace vantle::cli;

int main(int argc, char** argv) {
  // A closed pipe is an error of the write, so that pop never takes bytes
  // that did not get out.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Invocation invocation = parseInvocation(argc, argv);
    if (invocation.global.help) {
      std::fputs(mainHelp().c_str(), stdout);
      return kExitSuccess;
    }
    if (invocation.command.empty()) throw UsageError("no command given");
    const CommandSpec* spec = findCommand(invocation.command);
    if (spec == nullptr) throw UsageError("unknown command '" + invocation.command + "'");
    CommandLine line = parseCommandLine(*spec, invocation.args);
    if (line.help) {
      std::fputs(commandHelp(*spec).c_str(), stdout);
      return kExitSuccess;
    }
    int status = runCommand(*spec, line, invocation.global);
    if (std::fflush(stdout) != 0) {
      std::perror("vantle: standard output");
      return kExitFailure;
    }
    return status;
  } catch (const UsageError& error) {
    std::fflush(stdout);
    if (error.command().empty()) {
      std::fprintf(stderr, "vantle: %s\nTry 'vantle --help'.\n", error.what());
    } else {
      std::fprintf(stderr, "vantle: %s: %s\nTry 'vantle %s --help'.\n", error.command().c_str(),
                   error.what(), error.command().c_str());
    }
    return kExitUsage;
  } catch (const Failure& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "vantle: %s\n", error.what());
    return kExitFailure;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "vantle: %s\n", error.what());
    return kExitFailure;
  }
}
