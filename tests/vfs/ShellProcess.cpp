/*
 * Talks to a child process in lines. Its output gathers in process_, and takeLines cuts it into
 * lines_, with taken_ marking how far it has got. waitForLine alternates between looking at the
 * lines and reading more; kill and finish end the process, wait for it and then take the last line
 * even without a newline.
 */
#include "ShellProcess.h"

#include <signal.h>

#include <stdexcept>

namespace vantle::test {

Launch ShellProcess::Session(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Launch launch{.args = argv, .in = Input::Pipe, .out = Outputs::Pipes, .errWithOut = true};
  for (const std::string& entry : env) {
    size_t equals = entry.find('=');
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without one sets an empty
    // value.
    launch.env.push_back({entry.substr(0, equals),
                          equals == std::string::npos ? std::string() : entry.substr(equals + 1)});
  }
  return launch;
}

ShellProcess::ShellProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    : process_(Session(argv, env)) {
  if (!process_.started()) throw std::runtime_error("cannot start " + argv.at(0));
}

// A program that has gone fails the write: what it read shows in its output.
void ShellProcess::send(const std::string& text) { process_.Feed(text); }

void ShellProcess::takeLines(bool ended) {
  const std::string& output = process_.out();
  // From "ab\ncd" this takes "ab" and moves taken_ to 3; "cd" waits for its newline or the end.
  for (size_t end; (end = output.find('\n', taken_)) != std::string::npos; taken_ = end + 1)
    lines_.push_back(output.substr(taken_, end - taken_));
  if (ended && taken_ < output.size()) {
    lines_.push_back(output.substr(taken_));
    taken_ = output.size();
  }
}

bool ShellProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Starts from the first line kept, so a line that came before the call counts too.
  size_t looked = 0;
  for (;;) {
    for (; looked < lines_.size(); ++looked)
      if (lines_[looked] == line) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool more = process_.ReadOutput(static_cast<int>(left.count()));
    takeLines(false);
    if (!more) return false;
  }
}

void ShellProcess::kill() {
  process_.Kill(SIGKILL);
  process_.Wait();
  takeLines(true);
}

int ShellProcess::finish(std::chrono::milliseconds timeout) {
  process_.CloseInput();
  auto until = std::chrono::steady_clock::now() + timeout;
  // Reading goes on while waiting, so the child cannot block on a full pipe and miss its exit.
  while (std::chrono::steady_clock::now() < until && process_.ReadOutput(100)) {
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Still running past the time allowed: ended.
  if (!process_.EndsWithin(left.count() > 0 ? static_cast<int>(left.count()) : 0)) process_.Kill(SIGKILL);
  int status = process_.Wait();
  takeLines(true);
  return status;
}

}  // namespace vantle::test
