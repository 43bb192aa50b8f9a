// What the SQLite VFS tests share: a simulator with the loaded module and the
// "vantle" VFS registered over it, a small connection wrapper and ways to read
// streams and files whole.
#ifndef VANTLE_TEST_VFS_HARNESS_H
#define VANTLE_TEST_VFS_HARNESS_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Loader.h"
#include "Simulator.h"
#include "Store.h"
#include "VantleVfs.h"
#include "SimulatorStore.h"

namespace vantle::test {

using Rows = std::vector<std::vector<std::string>>;

inline constexpr uint32_t kVfsCreator = VANTLE_VFS_CREATOR;

// The stream the VFS keeps a file of this path in.
inline std::string streamName(const std::string& path) {
  char out[32];
  VantleVfsStreamName(path.c_str(), out);
  return out;
}

class VfsHost {
 public:
  // Over the in-memory store (nothing saved or claimed), or over a backend
  // (a persistent store), with the desktop's store callbacks.
  explicit VfsHost(std::unique_ptr<host::StoreBackend> backend = nullptr);
  ~VfsHost();
  VfsHost(const VfsHost&) = delete;
  VfsHost& operator=(const VfsHost&) = delete;

  host::Simulator& sim() { return *sim_; }
  const host::Module& module() const { return module_; }
  // Over a backend: called before every save of the VFS with the names it
  // keeps and whether it is to be durable; non-zero fails the save with
  // that code.
  std::function<int(const std::vector<std::string>&, bool durable)> onSave;

  // The stream's bytes read through the module, or nothing when it is missing.
  bool readStream(const std::string& name, std::vector<uint8_t>& bytes) const;
  // Makes or replaces a stream with these bytes.
  void writeStream(const std::string& name, const std::vector<uint8_t>& bytes) const;
  bool streamExists(const std::string& name) const;

  // The desktop's configuration, whose callbacks this host's forward to.
  const VantleVfsConfig& desktop() const { return desktop_; }
  // The desktop's store callbacks, over a backend only.
  vfs::SimulatorStore& store() const { return *store_; }

  // The library's reports and the host's faults, one line each; empty when
  // every call went as it should.
  std::string problems() const;

 private:
  std::unique_ptr<host::Simulator> sim_;
  host::Module module_;
  VantleVfsConfig desktop_{};
  std::unique_ptr<vfs::SimulatorStore> store_;
  VantleVfsStore callbacks_{};
};

// One connection; every failure is a test failure naming the SQL.
class Connection {
 public:
  Connection(const std::string& path, const char* vfs, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  int openCode() const { return openCode_; }
  // Runs every statement; the first code other than SQLITE_OK.
  int exec(const std::string& sql) const;
  // Runs and expects SQLITE_OK.
  void run(const std::string& sql) const;
  // The rows of one query, every value as text (blobs as hex).
  Rows rows(const std::string& sql) const;
  std::string one(const std::string& sql) const;
  void close();

 private:
  sqlite3* db_ = nullptr;
  int openCode_ = SQLITE_OK;
};

std::vector<uint8_t> readFile(const std::string& path);
// A fresh folder for the test's real files, removed by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vantle::test

#endif
