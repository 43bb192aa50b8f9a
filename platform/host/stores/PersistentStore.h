// A store backend that keeps the host's databases in an SQLite file, so that
// they outlive the host process and several processes can share them.
//
// The file is in SQLite's WAL journal mode: readers go on while a writer
// works, each on the state of the last change completed before it began.
// A change (one SQLite transaction) begins at the process's first change and
// completes when its last writing reference closes, or when the store is let
// go with no writing reference open; a process killed before leaves the file
// as it was. A second writer waits for the first, up to a set time. The
// schema and every promise are written down in docs/store.md.
#ifndef VANTLE_HOST_PERSISTENT_STORE_H
#define VANTLE_HOST_PERSISTENT_STORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Store.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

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

// A record row whose bytes cannot be served: by database and index.
struct DamagedRecord {
  std::string database;
  size_t index;
  std::string why;
};

// Record rows and record bytes written.
struct WriteCount {
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

// How long a writer waits for another to finish before it gives up.
inline constexpr std::chrono::milliseconds kDefaultStoreWait{5000};
// After this much waiting the wait is announced (StoreOptions::onWait).
inline constexpr std::chrono::milliseconds kWaitNoticeAfter{200};

struct StoreOptions {
  std::chrono::milliseconds wait = kDefaultStoreWait;  // 0: give up at once
  // Called once per wait that lasts past kWaitNoticeAfter.
  std::function<void()> onWait;
};

class PersistentStore final : public StoreBackend {
 public:
  static constexpr const char* kFormat = "vantle-store";
  static constexpr int kFormatVersion = 2;

  // Opens the store file, making a new store when the file is missing or
  // empty. Throws StoreError: the file is in use for longer than the wait,
  // is not a Vantle store, is damaged, or cannot be opened or made. A file
  // refused as not a store or damaged is left as it was.
  explicit PersistentStore(std::string path, StoreOptions options = {});
  // Lets the file go: an open change completes when no writing reference is
  // open, else it is dropped.
  ~PersistentStore() override;
  PersistentStore(const PersistentStore&) = delete;
  PersistentStore& operator=(const PersistentStore&) = delete;

  const std::string& path() const { return path_; }
  // What went wrong in the first load or save that failed; empty while none
  // did. After a failure the store reads and writes nothing more, so that a
  // file found damaged is not written to.
  const std::string& failure() const { return failure_; }
  // The latest change could not be had: another process held the store for
  // longer than the wait. The store stays usable.
  bool inUse() const { return inUse_; }
  // What the latest save of records wrote (with the records written back
  // before it), and all saves since the open.
  WriteCount lastSave() const { return lastSave_; }
  WriteCount written() const { return written_; }
  // Why the latest read or change was refused while the store stays usable
  // (a damaged record, a file found damaged); empty when it was not.
  const std::string& problem() const { return problem_; }
  // SQLite's own check of the whole file; empty when it finds nothing wrong.
  std::vector<std::string> check();
  // Every record row whose bytes do not match their checksum or cannot be
  // read, by database name and index.
  std::vector<DamagedRecord> damagedRecords();
  int formatVersion() const { return version_; }
  // Called after each record row a save writes, inside its transaction, with
  // the rows written so far: lets a test stop a process in mid-save.
  void setRowHook(std::function<void(uint64_t rows)> hook) { rowHook_ = std::move(hook); }

  void populate(Store& store) override;
  bool beginChange(Store& store) override;
  bool beginRead(Store& store) override;
  void endRead() override;
  void refresh(Store& store) override;
  bool created(const Database& database) override;
  bool destroyed(const Database& database) override;
  bool infoChanged(const Database& database) override;
  bool loadRecords(Store& store, Database& database) override;
  bool saveRecords(const Database& database) override;
  bool loadBytes(const Record& record, uint8_t* into) override;
  bool writeBack(const Record& record) override;
  bool commit(bool keepReading) override;

 private:
  enum class Transaction { None, Read, Write };
  static int busyHandler(void* self, int attempts);
  void openChecked();
  void prepareStatements();
  void finalizeStatements();
  bool upgrade();
  bool refuseDamaged(const std::string& what);  // always false
  void makeSchema();
  void checkFormat();
  void readCatalogue(Store& store);
  int64_t dataVersion();
  // Catches up when another process completed a change since the last look.
  bool catchUp(Store& store);
  bool beginTransaction(const char* sql);
  sqlite3_stmt* prepare(const char* sql);
  bool exec(const char* sql);
  bool failed(const std::string& what);  // records the failure; always false
  bool usable() const { return failure_.empty(); }
  bool saveDatabaseRow(const Database& database);
  void sizeCacheAndLog();
  void startWriteOut();
  void closeReader();
  // The bytes of a record of a format 1 store, which keeps no checksums.
  bool loadUnchecked(const Record& record, uint8_t* into);
  // Writes a record that has no row yet: into the row of one removed from
  // its database in the open change when there is one, else as a new row.
  bool writeNewRecord(Record& record);
  void giveSpaceBack();
  // Free pages worth this much are given back at the end of a change.
  static constexpr int64_t kGiveBackBytes = int64_t{1} << 20;
  // Pages of a new file: a record row of a stream (a 4 KiB block and its
  // header) does not fit a page of 4 KiB and would take two; fifteen fit one
  // of 64 KiB, and reading or writing a stream takes a sixteenth of the calls.
  static constexpr int kNewPageSize = 65536;
  // SQLite's own cache, besides the store's record cache.
  static constexpr int64_t kPageCacheBytes = int64_t{2} << 20;
  static constexpr int64_t kMinCachePages = 16;
  // Record bytes written back between two starts of the log's write-out.
  static constexpr uint64_t kWriteOutBytes = uint64_t{16} << 20;
  // Log past which a completed change is checkpointed, and to which the log
  // file is cut back when it starts over: a process that keeps the store
  // open (a mount) would otherwise keep a log of a thousand pages (64 MiB of
  // large ones), or of the size of its largest change.
  static constexpr int64_t kLogBytes = int64_t{16} << 20;

  std::string path_;
  StoreOptions options_;
  sqlite3* db_ = nullptr;
  Transaction transaction_ = Transaction::None;
  int64_t dataVersion_ = -1;
  std::chrono::steady_clock::time_point waitStart_;
  bool waitNoticed_ = false;
  sqlite3_stmt* insertDatabase_ = nullptr;
  sqlite3_stmt* deleteDatabase_ = nullptr;
  sqlite3_stmt* deleteDatabaseRecords_ = nullptr;
  sqlite3_stmt* updateDatabase_ = nullptr;
  sqlite3_stmt* selectRecords_ = nullptr;
  sqlite3_stmt* insertRecord_ = nullptr;
  sqlite3_stmt* updateRecord_ = nullptr;
  sqlite3_stmt* moveRecord_ = nullptr;
  sqlite3_stmt* deleteRecord_ = nullptr;
  sqlite3_stmt* updateTotals_ = nullptr;
  sqlite3_stmt* selectList_ = nullptr;
  sqlite3_stmt* selectBytes_ = nullptr;
  sqlite3_stmt* dataVersionQuery_ = nullptr;
  int version_ = kFormatVersion;
  std::string problem_;
  bool fileDamaged_ = false;
  std::string failure_;
  bool inUse_ = false;
  Store* store_ = nullptr;
  WriteCount lastSave_;
  WriteCount writtenBack_;  // rows written back since the last save
  WriteCount written_;
  std::function<void(uint64_t)> rowHook_;
  uint64_t sinceWriteOut_ = 0;  // record bytes written since the last write-out began
  uint64_t changeBytes_ = 0;    // and before, in the open change
  sqlite3_blob* reader_ = nullptr;  // the row whose bytes were read last
  int logFile_ = -1;            // the log, to start its write-out
};

}  // namespace vantle::host

#endif
