// A small file system of the test's own, to fill up: a tmpfs of a given size
// mounted on a folder while the object lives. The mount is made in a mount
// namespace of the test process's own (entered once, with a user namespace
// when the test does not run as root), so no other process sees it and none
// outlives the test; the programs the test starts inherit it.
#ifndef VANTLE_TEST_SMALL_FILE_SYSTEM_H
#define VANTLE_TEST_SMALL_FILE_SYSTEM_H

#include <cstddef>
#include <string>

namespace vantle::test {

class SmallFileSystem {
 public:
  SmallFileSystem(std::string folder, size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return why_.empty(); }
  // Why it could not be mounted; empty when it is.
  const std::string& why() const { return why_; }
  // Mounted again, read-only or writable; whether that worked.
  bool remount(bool readOnly);

 private:
  std::string folder_;
  std::string why_;
};

// Fills the file system that holds `folder` with one file, `folder`/filler,
// to the last block or to `leave` bytes free; its path. Removing it gives the
// space back.
std::string FillUp(const std::string& folder, size_t leave = 0);

}  // namespace vantle::test

#endif
