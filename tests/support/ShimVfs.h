// A VFS beneath SQLite for tests. While one lives it is the default VFS and
// passes every call to the system's; a test overrides the calls it watches
// (writes refused for want of space, a power that goes). One at a time.
#ifndef VANTLE_TEST_SHIM_VFS_H
#define VANTLE_TEST_SHIM_VFS_H

#include <sqlite3.h>

#include <set>

namespace vantle::test {

class ShimVfs {
 public:
  // An open file, over the system VFS's own.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    ShimVfs* shim;
  };

  explicit ShimVfs(const char* name);
  virtual ~ShimVfs();
  ShimVfs(const ShimVfs&) = delete;
  ShimVfs& operator=(const ShimVfs&) = delete;

  const std::set<File*>& files() const { return files_; }
  // The size the file has beneath.
  static sqlite3_int64 SizeOf(const File& file);

  // The calls a test may watch. Each passes the call on unless overridden.
  virtual void opened(File&) {}
  virtual void closing(File&) {}
  virtual int read(File& file, void* buffer, int amount, sqlite3_int64 offset);
  virtual int write(File& file, const void* buffer, int amount, sqlite3_int64 offset);
  virtual int truncate(File& file, sqlite3_int64 size);
  virtual int sync(File& file, int flags);
  virtual int fileSize(File& file, sqlite3_int64* size);

 private:
  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* outFlags);
  static int Close(sqlite3_file* file);

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  std::set<File*> files_;
};

}  // namespace vantle::test

#endif
