// Files of the machine the command runs on: what put and push read, what get,
// cat and pop write. "-" is standard input or output.
#ifndef VANTLE_CLI_FILES_H
#define VANTLE_CLI_FILES_H

#include <sys/types.h>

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

// A regular file is written to a file of its own beside it, which takes the
// file's name only at close(): an output cut short leaves the file as it was.
// Where the file system allows, that file has no name while it is written
// (O_TMPFILE), so that a run killed at any point leaves nothing behind; a new
// file is then linked in under its name, and one that replaces another gets
// a temporary name only for the rename. Elsewhere it is written under a
// temporary name (kTemporaryMarker) and holds a lock while its writer lives;
// each output into a folder first removes what killed runs left there, the
// temporary files that nobody holds. A replaced file keeps its owner, group
// and mode where the process may set them. A file that replaces another is
// on the disk before the rename, so that a power cut cannot take the old
// content without the new; a new file is not synced, as cp does not sync
// one. Devices, pipes and standard output are written directly.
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
  // Whether the file is written without a name (O_TMPFILE) until close().
  bool unnamed() const { return unnamed_; }

 private:
  [[noreturn]] void fail(const char* doing, int error);
  void makeNamedTemporary(mode_t mode);

  std::string context_;
  std::string label_;
  int fd_ = -1;
  bool owned_ = false;
  std::string target_;      // what the output becomes
  std::string folder_;      // the target's folder
  std::string temporary_;   // a named temporary file, while it has that name
  bool unnamed_ = false;    // written through O_TMPFILE
  bool file_ = false;       // a regular file written aside, not in place
  bool replacing_ = false;  // the file takes an existing one's place
};

// The temporary files of outputs are named ".NAME" + this + six letters or
// digits, beside the file they become.
inline constexpr const char* kTemporaryMarker = ".vantle-";
// Whether a file name is one of them.
bool isTemporaryName(const std::string& name);
// Removes from `folder` the temporary files that no live output holds (those
// of killed runs); the number removed.
size_t removeLeftovers(const std::string& folder);

// The files beside the store that are part of it, by the suffix of their
// names: SQLite's, and those the newer store format adds.
struct StoreCompanion {
  const char* suffix;
  const char* what;
};
inline constexpr StoreCompanion kStoreCompanions[] = {
    {"-journal", "SQLite's rollback journal"},
    {"-wal", "SQLite's write-ahead log"},
    {"-shm", "the shared memory of SQLite's write-ahead log"},
    {"-data", "the record data of the newer store format"},
    {"-lock", "the lock file of the newer store format"},
};

// Where a path leads: every symbolic link followed, a dangling one too (to
// the path it names, through its folder resolved), so that a path that does
// not exist yet is compared by where it would be made.
std::string resolvePath(const std::string& path);

// The store file and its companions, which no input or output may be: beside
// the store as named, and beside the file it leads to when that is another.
std::vector<std::string> storeFiles(const std::string& store);
// Throws Failure when `path` ("-": the standard input or output, by
// `standardFd`) is one of `files`: by device and inode where both exist, else
// by where they lead.
void refuseStoreFile(const std::string& context, const std::string& path, int standardFd,
                     const std::vector<std::string>& files);

// Removes a temporary output file when the command is stopped by a signal,
// then ends by that signal, so the shell sees 128+N.
void installSignalCleanup();

}  // namespace vantle::cli

#endif
