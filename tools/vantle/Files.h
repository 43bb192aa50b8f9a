// Files of the machine the command runs on: what put and push read, what get,
// cat and pop write. "-" (or no file) is standard input or output.
#ifndef VANTLE_CLI_FILES_H
#define VANTLE_CLI_FILES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vantle::cli {

class Input {
 public:
  // Throws Failure naming `context` when the file cannot be opened.
  Input(std::string context, const std::string& path);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The size of a regular file; unknown for a pipe or terminal.
  std::optional<uint64_t> size() const { return size_; }
  // Up to `count` bytes, 0 at the end. Throws Failure.
  size_t read(void* buffer, size_t count);

 private:
  std::string context_;
  std::string label_;
  int fd_ = -1;
  bool owned_ = false;
  std::optional<uint64_t> size_;
};

class Output {
 public:
  Output(std::string context, const std::string& path);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // All of it, or Failure.
  void write(const void* data, size_t count);
  // Ends the output; a file that cannot be closed cleanly is a Failure.
  void close();

 private:
  std::string context_;
  std::string label_;
  int fd_ = -1;
  bool owned_ = false;
};

}  // namespace vantle::cli

#endif
