// Files of the machine the command runs on: what put and push read, what get,
// cat and pop write. "-" is standard input or output.
#ifndef VANTLE_CLI_FILES_H
#define VANTLE_CLI_FILES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  bool ended_ = false;  // a terminal's end of input is typed once
  std::optional<uint64_t> size_;
};

// A regular file is written to a temporary file beside it, which replaces it
// only at close(): an output cut short leaves the file as it was. A file
// that replaces another is on the disk before the rename, so that a power
// cut cannot take the old content without the new; a new file is not synced,
// as cp does not sync one. Devices, pipes and standard output are written
// directly.
class Output {
 public:
  Output(std::string context, const std::string& path);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // All of it, or Failure (BrokenPipe when the reader of a pipe is gone).
  void write(const void* data, size_t count);
  // Ends the output; a file that cannot be written out cleanly is a Failure.
  void close();

 private:
  std::string context_;
  std::string label_;
  int fd_ = -1;
  bool owned_ = false;
  std::string target_;     // what the temporary file becomes
  std::string temporary_;  // empty when writing directly
  bool replacing_ = false;  // the temporary file takes an existing one's place
};

// The store file and its companions (journal, write-ahead log, shared
// memory), which no input or output may be.
std::vector<std::string> storeFiles(const std::string& store);
// Throws Failure when `path` ("-": the standard input or output, by
// `standardFd`) is one of `files`: by device and inode where both exist, else
// by the path they resolve to.
void refuseStoreFile(const std::string& context, const std::string& path, int standardFd,
                     const std::vector<std::string>& files);

// Removes a temporary output file when the command is stopped by a signal,
// then ends by that signal, so the shell sees 128+N.
void installSignalCleanup();

}  // namespace vantle::cli

#endif
