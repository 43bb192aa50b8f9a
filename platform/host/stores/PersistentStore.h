// A store backend that keeps the host's databases in an SQLite file, so that
// they outlive the host process.
//
// Creating and destroying a database and changing its name, type, creator or
// attributes are written at once. Records are written when the database is
// closed (Store::save, called by DmCloseDatabase), in one transaction that
// holds only what changed since the records were loaded or last saved. A
// process killed at any moment leaves every database as of its last save.
//
// The file is held for this process alone from open to destruction: SQLite's
// exclusive locking mode, so that another process (or another store object)
// gets "in use" rather than a share of the file. The schema is written down
// in docs/store.md.
#ifndef VANTLE_HOST_PERSISTENT_STORE_H
#define VANTLE_HOST_PERSISTENT_STORE_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantle::host {

class StoreError : public std::runtime_error {
 public:
  enum class Kind { InUse, NotAStore, Damaged, Unusable };
  StoreError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Record rows and record bytes written.
struct WriteCount {
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

class PersistentStore final : public StoreBackend {
 public:
  static constexpr const char* kFormat = "vantle-store";
  static constexpr int kFormatVersion = 1;

  // Opens the store file, making a new store when the file is missing or
  // empty. Throws StoreError: the file is in use by another process, is not a
  // Vantle store, is damaged, or cannot be opened or made. A file refused as
  // not a store or damaged is left as it was.
  explicit PersistentStore(std::string path);
  ~PersistentStore() override;
  PersistentStore(const PersistentStore&) = delete;
  PersistentStore& operator=(const PersistentStore&) = delete;

  const std::string& path() const { return path_; }
  // What went wrong in the first load or save that failed; empty while none
  // did. After a failure the store reads and writes nothing more, so that a
  // file found damaged is not written to.
  const std::string& failure() const { return failure_; }
  // What the latest save of records wrote, and all saves since the open.
  WriteCount lastSave() const { return lastSave_; }
  WriteCount written() const { return written_; }
  // SQLite's own check of the whole file; empty when it finds nothing wrong.
  std::vector<std::string> check();
  // Called after each record row a save writes, inside its transaction, with
  // the rows written so far: lets a test stop a process in mid-save.
  void setRowHook(std::function<void(uint64_t rows)> hook) { rowHook_ = std::move(hook); }

  void populate(Store& store) override;
  bool created(const Database& database) override;
  bool destroyed(const Database& database) override;
  bool infoChanged(const Database& database) override;
  bool loadRecords(Store& store, Database& database) override;
  bool saveRecords(const Database& database) override;

 private:
  void openChecked();
  void makeSchema();
  void checkFormat();
  sqlite3_stmt* prepare(const char* sql);
  bool exec(const char* sql);
  bool failed(const char* what);  // records the failure; always false
  bool usable() const { return failure_.empty(); }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insertDatabase_ = nullptr;
  sqlite3_stmt* deleteDatabase_ = nullptr;
  sqlite3_stmt* deleteDatabaseRecords_ = nullptr;
  sqlite3_stmt* updateDatabase_ = nullptr;
  sqlite3_stmt* selectRecords_ = nullptr;
  sqlite3_stmt* insertRecord_ = nullptr;
  sqlite3_stmt* updateRecord_ = nullptr;
  sqlite3_stmt* moveRecord_ = nullptr;
  sqlite3_stmt* deleteRecord_ = nullptr;
  std::string failure_;
  WriteCount lastSave_;
  WriteCount written_;
  std::function<void(uint64_t)> rowHook_;
};

}  // namespace vantle::host

#endif
