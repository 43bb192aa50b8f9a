// The SQLite-backed store. See docs/store.md for the schema.
#include "PersistentStore.h"

#include <sqlite3.h>
#include <libdeflate.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace vantle::host {
namespace {

// The record rows and their covering index, for a new file and the upgrade
// alike.
#define VANTLE_RECORD_COLUMNS                             \
  "(\n"                                                   \
  "  id   INTEGER PRIMARY KEY,\n"                         \
  "  db   INTEGER NOT NULL REFERENCES databases(id),\n"   \
  "  seq  INTEGER NOT NULL,\n"                            \
  "  size INTEGER NOT NULL,\n"                            \
  "  crc  INTEGER NOT NULL,\n"                            \
  "  data BLOB NOT NULL\n"                                \
  ");\n"
#define VANTLE_RECORD_INDEX "CREATE INDEX records_in_order ON records(db, seq, size, crc);\n"

// Record rows keep their bytes last, so that a database's record list (keys,
// order, sizes, checksums) is read from the covering index without touching
// the bytes.
constexpr const char* kSchema = R"sql(
CREATE TABLE vantle_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE databases (
  id           INTEGER PRIMARY KEY,
  name         TEXT NOT NULL UNIQUE,
  type         INTEGER NOT NULL,
  creator      INTEGER NOT NULL,
  attributes   INTEGER NOT NULL,
  records      INTEGER NOT NULL DEFAULT 0,
  record_bytes INTEGER NOT NULL DEFAULT 0,
  last_size    INTEGER NOT NULL DEFAULT 0,
  last_head    BLOB NOT NULL DEFAULT x''
);
)sql"
    "CREATE TABLE records " VANTLE_RECORD_COLUMNS VANTLE_RECORD_INDEX;

constexpr const char* kListing = R"sql(
CREATE VIEW listing AS
  SELECT d.name,
         char((d.type >> 24) & 255, (d.type >> 16) & 255, (d.type >> 8) & 255, d.type & 255)
           AS type,
         char((d.creator >> 24) & 255, (d.creator >> 16) & 255, (d.creator >> 8) & 255,
              d.creator & 255) AS creator,
         printf('0x%04X', d.attributes) AS attributes,
         (d.attributes & 128) != 0 AS stream,
         d.records AS records,
         d.record_bytes AS record_bytes
  FROM databases d ORDER BY d.id;
)sql";

// From format 1 in one transaction: the record rows are written anew with
// their sizes and checksums before their bytes, and the catalogue rows get
// the totals.
constexpr const char* kUpgradeFrom1 = R"sql(
DROP VIEW IF EXISTS listing;
)sql"
    "CREATE TABLE records_2 " VANTLE_RECORD_COLUMNS R"sql(
INSERT INTO records_2 (id, db, seq, size, crc, data)
  SELECT id, db, seq, length(data), vantle_crc32(data), data FROM records;
DROP TABLE records;
ALTER TABLE records_2 RENAME TO records;
)sql" VANTLE_RECORD_INDEX R"sql(
ALTER TABLE databases ADD COLUMN records INTEGER NOT NULL DEFAULT 0;
ALTER TABLE databases ADD COLUMN record_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE databases ADD COLUMN last_size INTEGER NOT NULL DEFAULT 0;
ALTER TABLE databases ADD COLUMN last_head BLOB NOT NULL DEFAULT x'';
UPDATE databases SET
  records = (SELECT count(*) FROM records r WHERE r.db = databases.id),
  record_bytes = (SELECT coalesce(sum(r.size), 0) FROM records r WHERE r.db = databases.id),
  last_size = coalesce((SELECT r.size FROM records r WHERE r.db = databases.id
                        ORDER BY r.seq DESC LIMIT 1), 0),
  last_head = coalesce((SELECT substr(r.data, 1, 8) FROM records r WHERE r.db = databases.id
                        ORDER BY r.seq DESC LIMIT 1), x'');
UPDATE vantle_meta SET value = '2' WHERE key = 'version';
)sql";
#undef VANTLE_RECORD_COLUMNS
#undef VANTLE_RECORD_INDEX

// The CRC-32 of zlib's crc32 (and of gzip and PNG), from libdeflate, which
// computes it several times as fast: every record is checked each time it is
// read, and a stream is read three times by a get.
uint32_t checksum(const void* bytes, uint32_t size) {
  return libdeflate_crc32(0, bytes, size);
}

uint32_t zeroChecksum(uint32_t size) {
  static const uint8_t kZeros[4096] = {};
  uint32_t sum = 0;
  for (uint32_t left = size; left > 0;) {
    uint32_t part = std::min<uint32_t>(left, sizeof kZeros);
    sum = libdeflate_crc32(sum, kZeros, part);
    left -= part;
  }
  return sum;
}

void crc32Function(sqlite3_context* context, int, sqlite3_value** values) {
  const void* bytes = sqlite3_value_blob(values[0]);
  int size = sqlite3_value_bytes(values[0]);
  sqlite3_result_int64(context, checksum(bytes, static_cast<uint32_t>(size)));
}

// Resets a prepared statement for its next use, however the use ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* statement) : statement_(statement) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

bool isEmptyFile(const std::string& path, bool* exists) {
  struct stat info {};
  *exists = stat(path.c_str(), &info) == 0;
  return !*exists || (S_ISREG(info.st_mode) && info.st_size == 0);
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PersistentStore::PersistentStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  try {
    openChecked();
    prepareStatements();
  } catch (...) {
    for (sqlite3_stmt* statement :
         {insertDatabase_, deleteDatabase_, deleteDatabaseRecords_, updateDatabase_,
          selectRecords_, insertRecord_, updateRecord_, moveRecord_, deleteRecord_,
          updateTotals_, dataVersionQuery_, selectList_, selectBytes_})
      sqlite3_finalize(statement);
    // Nothing was changed; closing leaves the file as it was.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

PersistentStore::~PersistentStore() {
  if (transaction_ == Transaction::Write) {
    // A change with a writer still open is half made: it is dropped.
    bool complete = usable() && store_ != nullptr && !store_->anyWriters();
    if (!complete || !commit(false)) exec("ROLLBACK");
  } else if (transaction_ == Transaction::Read) {
    exec("COMMIT");
  }
  for (sqlite3_stmt* statement :
       {insertDatabase_, deleteDatabase_, deleteDatabaseRecords_, updateDatabase_, selectRecords_,
        insertRecord_, updateRecord_, moveRecord_, deleteRecord_, updateTotals_,
        dataVersionQuery_, selectList_, selectBytes_})
    sqlite3_finalize(statement);
  closeReader();
  sqlite3_close(db_);
  // SQLite takes no lock on the log, so this descriptor may go.
  if (logFile_ >= 0) ::close(logFile_);
}

void PersistentStore::finalizeStatements() {
  for (sqlite3_stmt** statement :
       {&insertDatabase_, &deleteDatabase_, &deleteDatabaseRecords_, &updateDatabase_,
        &selectRecords_, &insertRecord_, &updateRecord_, &moveRecord_, &deleteRecord_,
        &updateTotals_, &dataVersionQuery_, &selectList_, &selectBytes_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
}

// A store of format 1 is only read until it is upgraded: it has no sizes or
// checksums in its rows.
void PersistentStore::prepareStatements() {
  dataVersionQuery_ = prepare("PRAGMA data_version");
  if (version_ < kFormatVersion) {
    selectList_ = prepare(
        "SELECT id, seq, length(data), NULL FROM records WHERE db = ? ORDER BY seq");
    selectBytes_ = prepare("SELECT length(data), NULL, data FROM records WHERE id = ?");
    return;
  }
  selectList_ = prepare("SELECT id, seq, size, crc FROM records WHERE db = ? ORDER BY seq");
  selectBytes_ = prepare("SELECT size, crc, data FROM records WHERE id = ?");
  insertDatabase_ = prepare(
      "INSERT INTO databases (id, name, type, creator, attributes) VALUES (?, ?, ?, ?, ?)");
  deleteDatabase_ = prepare("DELETE FROM databases WHERE id = ?");
  deleteDatabaseRecords_ = prepare("DELETE FROM records WHERE db = ?");
  updateDatabase_ =
      prepare("UPDATE databases SET name = ?, type = ?, creator = ?, attributes = ? WHERE id = ?");
  selectRecords_ =
      prepare("SELECT id, seq, size, crc, data FROM records WHERE db = ? ORDER BY seq");
  insertRecord_ = prepare(
      "INSERT INTO records (id, db, seq, size, crc, data) VALUES (?, ?, ?, ?, ?, ?)");
  updateRecord_ = prepare("UPDATE records SET seq = ?, size = ?, crc = ?, data = ? WHERE id = ?");
  moveRecord_ = prepare("UPDATE records SET seq = ? WHERE id = ?");
  deleteRecord_ = prepare("DELETE FROM records WHERE id = ?");
  updateTotals_ = prepare(
      "UPDATE databases SET records = ?, record_bytes = ?, last_head = ?, last_size = ?"
      " WHERE id = ?");
}

bool PersistentStore::upgrade() {
  if (transaction_ != Transaction::None)
    return failed("cannot upgrade the store from format " + std::to_string(version_) +
                  " while databases are open");
  exec("PRAGMA journal_mode = WAL");
  if (!beginTransaction("BEGIN IMMEDIATE")) return false;
  // Another process may have upgraded it meanwhile.
  sqlite3_stmt* query = prepare("SELECT value FROM vantle_meta WHERE key = 'version'");
  bool stillOld = sqlite3_step(query) == SQLITE_ROW &&
                  std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 0))) == "1";
  sqlite3_finalize(query);
  if (stillOld && (!exec(kUpgradeFrom1) || !exec(kListing)))
    return failed("cannot upgrade the store from format 1");
  if (!exec("COMMIT")) return failed("cannot upgrade the store from format 1");
  version_ = kFormatVersion;
  finalizeStatements();
  prepareStatements();
  // Record lists read before carry no checksums: read again.
  if (store_ != nullptr) {
    store_->forgetAll();
    try {
      readCatalogue(*store_);
    } catch (const StoreError& error) {
      return failed(error.what());
    }
  }
  // Space given back from now on; the file is written anew once for it.
  if (stillOld) {
    exec("PRAGMA auto_vacuum = INCREMENTAL");
    exec("VACUUM");
  }
  return true;
}

namespace {

// SQLite's words for its latest error. A full disk met while it maps its
// shared memory comes as an I/O error; it is told as the full disk it is.
std::string errorWords(sqlite3* db) {
  if ((sqlite3_errcode(db) & 0xFF) == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC)
    return sqlite3_errstr(SQLITE_FULL);
  return sqlite3_errmsg(db);
}

// The error of opening a store file, from SQLite's code.
[[noreturn]] void refuseOpen(const std::string& path, sqlite3* db, int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw StoreError(StoreError::Kind::InUse, "store " + path + " is in use");
    case SQLITE_NOTADB:
      throw StoreError(StoreError::Kind::NotAStore, "store " + path + " is not a Vantle store");
    case SQLITE_CORRUPT:
      throw StoreError(StoreError::Kind::Damaged,
                       "store " + path + " is damaged: " + sqlite3_errmsg(db));
    default:
      throw StoreError(StoreError::Kind::Unusable,
                       "cannot open store " + path + ": " + errorWords(db));
  }
}

}  // namespace

int PersistentStore::busyHandler(void* self, int attempts) {
  using namespace std::chrono;
  auto* store = static_cast<PersistentStore*>(self);
  auto now = steady_clock::now();
  if (attempts == 0) {
    store->waitStart_ = now;
    store->waitNoticed_ = false;
  }
  auto waited = duration_cast<milliseconds>(now - store->waitStart_);
  if (waited >= store->options_.wait) return 0;
  if (!store->waitNoticed_ && waited >= kWaitNoticeAfter && store->options_.onWait) {
    store->waitNoticed_ = true;
    store->options_.onWait();
  }
  // Short steps first: most waits are for a writer that is nearly done.
  milliseconds step = attempts < 50 ? milliseconds(1) : milliseconds(5);
  std::this_thread::sleep_for(std::min(step, store->options_.wait - waited));
  return 1;
}

void PersistentStore::openChecked() {
  struct stat info {};
  if (stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw StoreError(StoreError::Kind::Unusable, "store " + path_ + " is a directory");
  // SQLite makes the -wal and -shm files beside the store (beside the file
  // a link leads to), also to read it.
  std::string folder = folderOf(path_);
  if (char* real = realpath(path_.c_str(), nullptr)) {
    folder = folderOf(real);
    std::free(real);
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    throw StoreError(StoreError::Kind::Unusable, "cannot open store " + path_ +
                                                     ": cannot write in its folder " + folder +
                                                     ": " + std::strerror(errno));
  bool exists = false;
  bool empty = isEmptyFile(path_, &exists);
  if (exists && access(path_.c_str(), R_OK | W_OK) != 0)
    throw StoreError(StoreError::Kind::Unusable,
                     "cannot open store " + path_ + ": " + std::strerror(errno));
  int flags = SQLITE_OPEN_READWRITE | (exists ? 0 : SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK)
    throw StoreError(StoreError::Kind::Unusable,
                     "cannot open store " + path_ + ": " +
                         (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
  sqlite3_busy_handler(db_, &PersistentStore::busyHandler, this);
  sqlite3_create_function(db_, "vantle_crc32", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          crc32Function, nullptr, nullptr);
  // A completed change is on the disk before the call that completes it
  // returns; a killed process or a power cut leaves the file as of one.
  exec("PRAGMA synchronous = FULL");

  if (empty) {
    // Settings of a new file, before it holds anything; the page size first,
    // as the others fix it.
    exec(("PRAGMA page_size = " + std::to_string(kNewPageSize)).c_str());
    exec("PRAGMA auto_vacuum = INCREMENTAL");
    exec("PRAGMA journal_mode = WAL");
    if (!exec("BEGIN IMMEDIATE")) refuseOpen(path_, db_, sqlite3_errcode(db_));
    try {
      // Under the write lock, so a store that another process made meanwhile
      // is not made again.
      sqlite3_stmt* count = prepare("SELECT count(*) FROM sqlite_master");
      bool fresh = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int(count, 0) == 0;
      sqlite3_finalize(count);
      if (fresh)
        makeSchema();
      else
        checkFormat();
      if (!exec("COMMIT")) refuseOpen(path_, db_, sqlite3_errcode(db_));
    } catch (...) {
      exec("ROLLBACK");
      throw;
    }
  } else {
    if (!exec("BEGIN")) refuseOpen(path_, db_, sqlite3_errcode(db_));
    try {
      checkFormat();
      exec("COMMIT");
    } catch (...) {
      exec("ROLLBACK");
      throw;
    }
  }
  sizeCacheAndLog();
}

// SQLite's cache and its log's checkpoint in bytes, counted in pages of this
// file's size (a size in KiB set before the file is read would be counted in
// default pages).
void PersistentStore::sizeCacheAndLog() {
  sqlite3_stmt* query = prepare("PRAGMA page_size");
  int64_t pageSize = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : 0;
  sqlite3_finalize(query);
  if (pageSize <= 0) return;
  int64_t pages = std::max<int64_t>(kMinCachePages, kPageCacheBytes / pageSize);
  exec(("PRAGMA cache_size = " + std::to_string(pages)).c_str());
  exec(("PRAGMA wal_autocheckpoint = " + std::to_string(kLogBytes / pageSize)).c_str());
  exec(("PRAGMA journal_size_limit = " + std::to_string(kLogBytes)).c_str());
}

void PersistentStore::makeSchema() {
  version_ = kFormatVersion;
  if (!exec(kSchema) || !exec(kListing))
    throw StoreError(StoreError::Kind::Unusable,
                     "cannot make store " + path_ + ": " + sqlite3_errmsg(db_));
  std::string meta = std::string("INSERT INTO vantle_meta (key, value) VALUES ('format', '") +
                     kFormat + "'), ('version', '" + std::to_string(kFormatVersion) + "')";
  if (!exec(meta.c_str()))
    throw StoreError(StoreError::Kind::Unusable,
                     "cannot make store " + path_ + ": " + sqlite3_errmsg(db_));
}

void PersistentStore::checkFormat() {
  sqlite3_stmt* query = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT key, value FROM vantle_meta", -1, &query, nullptr);
  std::string format;
  std::string version;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(query, column);
        return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
      };
      std::string key = text(0);
      if (key == "format") format = text(1);
      if (key == "version") version = text(1);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(query);
  // Only a missing table says the file is not ours: a full disk, an I/O
  // error or a lock is no verdict on what the file holds.
  int primary = rc & 0xFF;
  if (primary != SQLITE_OK && primary != SQLITE_ERROR) refuseOpen(path_, db_, rc);
  // A readable file without the table (another program's database) is no
  // store of ours either.
  if (rc != SQLITE_OK || format != kFormat)
    throw StoreError(StoreError::Kind::NotAStore, "store " + path_ + " is not a Vantle store");
  if (version == "1" || version == std::to_string(kFormatVersion)) {
    version_ = version == "1" ? 1 : kFormatVersion;
    return;
  }
  throw StoreError(StoreError::Kind::Unusable,
                     "store " + path_ + " has format version " + version +
                         ", which this build cannot read (it reads version " +
                         std::to_string(kFormatVersion) + ")");
}

sqlite3_stmt* PersistentStore::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
    throw StoreError(StoreError::Kind::Damaged,
                     "store " + path_ + " is damaged: " + sqlite3_errmsg(db_));
  return statement;
}

bool PersistentStore::exec(const char* sql) {
  // Every transaction begins and ends here: an open reader would hold the
  // state it read past its end.
  closeReader();
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void PersistentStore::closeReader() {
  sqlite3_blob_close(reader_);
  reader_ = nullptr;
}

bool PersistentStore::failed(const std::string& what) {
  if (failure_.empty()) {
    failure_ = what + ": " + errorWords(db_);
    if ((sqlite3_errcode(db_) & 0xFF) == SQLITE_CORRUPT)
      failure_ = "the file is damaged (" + failure_ + ")";
  }
  if (sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK");
  transaction_ = Transaction::None;
  return false;
}

std::vector<std::string> PersistentStore::check() {
  std::vector<std::string> problems;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &query, nullptr) != SQLITE_OK) {
    problems.emplace_back(sqlite3_errmsg(db_));
    return problems;
  }
  int rc;
  while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(query, 0);
    std::string text = line != nullptr ? reinterpret_cast<const char*>(line) : "";
    if (text != "ok") problems.push_back(text);
  }
  if (rc != SQLITE_DONE) problems.emplace_back(sqlite3_errmsg(db_));
  sqlite3_finalize(query);
  return problems;
}

void PersistentStore::readCatalogue(Store& store) {
  sqlite3_stmt* databases = prepare(
      version_ < kFormatVersion
          ? "SELECT d.id, d.name, d.type, d.creator, d.attributes,"
            " (SELECT coalesce(sum(length(r.data)), 0) FROM records r WHERE r.db = d.id),"
            " (SELECT count(*) FROM records r WHERE r.db = d.id),"
            " (SELECT substr(r.data, 1, 8) FROM records r WHERE r.db = d.id"
            "  ORDER BY r.seq DESC LIMIT 1),"
            " (SELECT length(r.data) FROM records r WHERE r.db = d.id"
            "  ORDER BY r.seq DESC LIMIT 1)"
            " FROM databases d ORDER BY d.id"
          : "SELECT id, name, type, creator, attributes, record_bytes, records, last_head,"
            " last_size FROM databases ORDER BY id");
  int rc;
  while ((rc = sqlite3_step(databases)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(databases, 1);
    Database& database =
        store.adopt(static_cast<HostDbId>(sqlite3_column_int64(databases, 0)),
                    name != nullptr ? reinterpret_cast<const char*>(name) : "",
                    static_cast<uint32_t>(sqlite3_column_int64(databases, 2)),
                    static_cast<uint32_t>(sqlite3_column_int64(databases, 3)),
                    static_cast<uint16_t>(sqlite3_column_int64(databases, 4)),
                    static_cast<size_t>(sqlite3_column_int64(databases, 5)));
    database.unloadedCount = static_cast<size_t>(sqlite3_column_int64(databases, 6));
    const auto* head = static_cast<const uint8_t*>(sqlite3_column_blob(databases, 7));
    database.lastHead.assign(head, head + sqlite3_column_bytes(databases, 7));
    database.lastSize = static_cast<uint32_t>(sqlite3_column_int64(databases, 8));
  }
  sqlite3_finalize(databases);
  sqlite3_stmt* highest = nullptr;
  if (rc == SQLITE_DONE) {
    highest = prepare("SELECT coalesce(max(id), 0) FROM records");
    rc = sqlite3_step(highest);
    if (rc == SQLITE_ROW) store.reserveKeys(static_cast<uint64_t>(sqlite3_column_int64(highest, 0)));
    sqlite3_finalize(highest);
    if (rc == SQLITE_ROW) return;
  }
  refuseOpen(path_, db_, rc);
}

int64_t PersistentStore::dataVersion() {
  Use query(dataVersionQuery_);
  if (sqlite3_step(*query) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(*query, 0);
}

void PersistentStore::populate(Store& store) {
  store_ = &store;
  if (!exec("BEGIN")) refuseOpen(path_, db_, sqlite3_errcode(db_));
  try {
    dataVersion_ = dataVersion();
    readCatalogue(store);
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
  exec("COMMIT");
}

bool PersistentStore::catchUp(Store& store) {
  int64_t version = dataVersion();
  if (version < 0) return failed("cannot read the store's state");
  if (version == dataVersion_) return true;
  store.forgetAll();
  try {
    readCatalogue(store);
  } catch (const StoreError& error) {
    if (failure_.empty()) failure_ = error.what();
    return failed("cannot read the catalogue");
  }
  dataVersion_ = version;
  return true;
}

bool PersistentStore::beginTransaction(const char* sql) {
  if (exec(sql)) return true;
  int code = sqlite3_errcode(db_) & 0xFF;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    inUse_ = true;
    return false;
  }
  return failed("cannot begin a transaction");
}

bool PersistentStore::beginChange(Store& store) {
  if (!usable()) return false;
  inUse_ = false;
  problem_.clear();
  if (fileDamaged_) {
    problem_ = "the file is damaged; it is not written to";
    return false;
  }
  if (version_ < kFormatVersion && !upgrade()) return false;
  if (transaction_ == Transaction::Write) return true;
  if (transaction_ == Transaction::Read) {
    // Databases are attached: their state must still be the latest, so the
    // write lock is asked for at once, without waiting.
    if (exec("UPDATE vantle_meta SET value = value WHERE key = 'format'")) {
      transaction_ = Transaction::Write;
      return true;
    }
    int code = sqlite3_errcode(db_) & 0xFF;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      inUse_ = true;
      return false;
    }
    return failed("cannot begin a change");
  }
  if (!beginTransaction("BEGIN IMMEDIATE")) return false;
  transaction_ = Transaction::Write;
  return catchUp(store);
}

bool PersistentStore::beginRead(Store& store) {
  if (!usable()) return false;
  if (transaction_ != Transaction::None) return true;
  if (!beginTransaction("BEGIN")) return false;
  transaction_ = Transaction::Read;
  // The first read fixes the state this transaction sees.
  return catchUp(store);
}

void PersistentStore::endRead() {
  if (transaction_ != Transaction::Read) return;
  exec("COMMIT");
  transaction_ = Transaction::None;
}

void PersistentStore::refresh(Store& store) {
  if (transaction_ != Transaction::None || !usable()) return;
  if (beginRead(store)) endRead();
}

// A long change spills its pages into the log as it goes, where they would
// wait in the page cache for the sync at its end: the disk is set to write
// them now, while the change goes on, so that the sync finds little left.
// Only a start: what is kept and when is still the sync's (a killed process
// or a power cut loses nothing it would not).
void PersistentStore::startWriteOut() {
  changeBytes_ += sinceWriteOut_;
  sinceWriteOut_ = 0;
  // The names SQLite gives the files (the store's path resolved).
  if (logFile_ < 0)
    logFile_ = ::open(sqlite3_filename_wal(sqlite3_db_filename(db_, "main")), O_RDONLY | O_CLOEXEC);
  if (logFile_ >= 0) sync_file_range(logFile_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

// A descriptor of the store file for starting its write-out, opened once per
// file and kept for the life of the process: closing any descriptor of a
// file gives up every POSIX lock the process holds on it, SQLite's included,
// whatever connection of this process took them.
int WriteOutDescriptor(const char* path) {
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, int> kept;
  struct stat info {};
  if (::stat(path, &info) != 0) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  auto [at, added] = kept.try_emplace({info.st_dev, info.st_ino}, -1);
  if (added) at->second = ::open(path, O_RDONLY | O_CLOEXEC);
  return at->second;
}

// While a large change completes (the rest of its log written and synced,
// then copied into the file and the file synced), keeps the disk writing
// what waits in the page cache of both, so that each sync finds little left.
class WriteOutWhile {
 public:
  WriteOutWhile(int log, int file) {
    try {
      thread_ = std::thread([this, log, file] { run(log, file); });
    } catch (const std::system_error&) {
      // No thread: the syncs write it all, as without.
    }
  }
  ~WriteOutWhile() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  WriteOutWhile(const WriteOutWhile&) = delete;
  WriteOutWhile& operator=(const WriteOutWhile&) = delete;

 private:
  void run(int log, int file) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kEvery, [this] { return stop_; })) {
      if (log >= 0) sync_file_range(log, 0, 0, SYNC_FILE_RANGE_WRITE);
      if (file >= 0) sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  static constexpr std::chrono::milliseconds kEvery{10};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

bool PersistentStore::commit(bool keepReading) {
  if (transaction_ != Transaction::Write) return true;
  if (!usable()) return false;
  giveSpaceBack();
  bool completed;
  if (changeBytes_ + sinceWriteOut_ >= kWriteOutBytes) {
    WriteOutWhile writeOut(logFile_, WriteOutDescriptor(sqlite3_db_filename(db_, "main")));
    completed = exec("COMMIT");
  } else {
    completed = exec("COMMIT");
  }
  changeBytes_ = 0;
  sinceWriteOut_ = 0;
  if (!completed) return failed("cannot complete a change");
  transaction_ = Transaction::None;
  if (keepReading) {
    if (!beginTransaction("BEGIN")) return false;
    transaction_ = Transaction::Read;
    dataVersion();  // holds the state just completed
  }
  return true;
}

// A change that freed much gives the space back to the file system with it
// (in a store made with incremental auto-vacuum).
void PersistentStore::giveSpaceBack() {
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* query = prepare(sql);
    int64_t value = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : 0;
    sqlite3_finalize(query);
    return value;
  };
  int64_t free = pragma("PRAGMA freelist_count");
  if (free == 0 || pragma("PRAGMA auto_vacuum") != 2) return;
  int64_t pages = pragma("PRAGMA page_count");
  int64_t pageSize = pragma("PRAGMA page_size");
  if (free * pageSize >= kGiveBackBytes || free * 4 >= pages) exec("PRAGMA incremental_vacuum");
}

bool PersistentStore::saveDatabaseRow(const Database& database) {
  Use insert(insertDatabase_);
  sqlite3_bind_int64(*insert, 1, database.id);
  sqlite3_bind_text(*insert, 2, database.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(*insert, 3, database.type);
  sqlite3_bind_int64(*insert, 4, database.creator);
  sqlite3_bind_int64(*insert, 5, database.attributes);
  return sqlite3_step(*insert) == SQLITE_DONE;
}

bool PersistentStore::created(const Database&) { return usable(); }

bool PersistentStore::destroyed(const Database& database) {
  if (!usable()) return false;
  if (!database.kept) return true;
  if (transaction_ != Transaction::Write && !beginChange(*store_)) return false;
  {
    Use records(deleteDatabaseRecords_);
    sqlite3_bind_int64(*records, 1, database.id);
    if (sqlite3_step(*records) != SQLITE_DONE) return failed("cannot destroy a database");
  }
  Use entry(deleteDatabase_);
  sqlite3_bind_int64(*entry, 1, database.id);
  return sqlite3_step(*entry) == SQLITE_DONE || failed("cannot destroy a database");
}

bool PersistentStore::infoChanged(const Database& database) {
  if (!usable()) return false;
  if (!database.kept) return true;
  if (transaction_ != Transaction::Write && !beginChange(*store_)) return false;
  Use update(updateDatabase_);
  sqlite3_bind_text(*update, 1, database.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(*update, 2, database.type);
  sqlite3_bind_int64(*update, 3, database.creator);
  sqlite3_bind_int64(*update, 4, database.attributes);
  sqlite3_bind_int64(*update, 5, database.id);
  return sqlite3_step(*update) == SQLITE_DONE || failed("cannot save database attributes");
}

bool PersistentStore::refuseDamaged(const std::string& what) {
  problem_ = what;
  if ((sqlite3_errcode(db_) & 0xFF) == SQLITE_CORRUPT) {
    // What SQLite cannot read is never written to; the rest is still read.
    fileDamaged_ = true;
    problem_ += ": the file is damaged (" + std::string(sqlite3_errmsg(db_)) + ")";
  }
  return false;
}

// The list only: keys, order, sizes and checksums, from the covering index.
bool PersistentStore::loadRecords(Store& store, Database& database) {
  if (!usable()) return false;
  problem_.clear();
  Use select(selectList_);
  sqlite3_bind_int64(*select, 1, database.id);
  int rc;
  while ((rc = sqlite3_step(*select)) == SQLITE_ROW) {
    // Called from a service the module called: nothing may be thrown through it.
    try {
      store.loadRecord(database, static_cast<uint64_t>(sqlite3_column_int64(*select, 0)),
                       sqlite3_column_int64(*select, 1), nullptr,
                       static_cast<uint32_t>(sqlite3_column_int64(*select, 2)),
                       static_cast<uint32_t>(sqlite3_column_int64(*select, 3)));
    } catch (const std::bad_alloc&) {
      problem_ = "out of memory reading the records of '" + database.name + "'";
      return false;
    }
  }
  return rc == SQLITE_DONE ||
         refuseDamaged("cannot read the record list of '" + database.name + "'");
}

namespace {

std::string recordWords(const Record& record) {
  const auto& records = record.database->records;
  size_t index = 0;
  while (index < records.size() && records[index].get() != &record) ++index;
  return "record " + std::to_string(index) + " of '" + record.database->name + "'";
}

}  // namespace

bool PersistentStore::loadBytes(const Record& record, uint8_t* into) {
  if (!usable()) return false;
  problem_.clear();
  if (version_ < kFormatVersion) return loadUnchecked(record, into);
  // Straight from the row into `into`, by one reader moved from row to row:
  // a statement would copy the bytes once more on the way.
  const sqlite3_int64 key = static_cast<sqlite3_int64>(record.key);
  int rc = reader_ != nullptr ? sqlite3_blob_reopen(reader_, key) : SQLITE_ABORT;
  if (rc != SQLITE_OK) {
    // Expired by a change to its row, or at a row that is not there.
    closeReader();
    rc = sqlite3_blob_open(db_, "main", "records", "data", key, 0, &reader_);
  }
  if (rc != SQLITE_OK) {
    closeReader();
    if ((rc & 0xFF) == SQLITE_ERROR) {
      problem_ = recordWords(record) + " is gone from the store";
      return false;
    }
    return refuseDamaged("cannot read " + recordWords(record));
  }
  int size = sqlite3_blob_bytes(reader_);
  if (static_cast<uint32_t>(size) == record.size && size > 0) {
    rc = sqlite3_blob_read(reader_, into, size, 0);
    if (rc != SQLITE_OK) {
      closeReader();
      return refuseDamaged("cannot read " + recordWords(record));
    }
  }
  // Bytes that do not match their size and checksum never reach the module
  // (the caller gives `into` back).
  if (static_cast<uint32_t>(size) != record.size ||
      record.crc != checksum(into, static_cast<uint32_t>(size))) {
    problem_ = recordWords(record) + " is damaged: its bytes do not match their checksum";
    return false;
  }
  return true;
}

bool PersistentStore::loadUnchecked(const Record& record, uint8_t* into) {
  Use select(selectBytes_);
  sqlite3_bind_int64(*select, 1, static_cast<sqlite3_int64>(record.key));
  int rc = sqlite3_step(*select);
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) {
      problem_ = recordWords(record) + " is gone from the store";
      return false;
    }
    return refuseDamaged("cannot read " + recordWords(record));
  }
  const void* data = sqlite3_column_blob(*select, 2);
  int size = sqlite3_column_bytes(*select, 2);
  // A store of format 1 has no checksums: the size is all there is to check.
  if (static_cast<uint32_t>(size) != record.size || sqlite3_column_int64(*select, 0) != size) {
    problem_ = recordWords(record) + " is damaged: its bytes do not match their checksum";
    return false;
  }
  if (size > 0) std::memcpy(into, data, static_cast<size_t>(size));
  return true;
}

bool PersistentStore::writeBack(const Record& record) {
  if (!usable()) return false;
  if (transaction_ != Transaction::Write && !beginChange(*store_)) return false;
  Record& written = const_cast<Record&>(record);
  bool done;
  if (!record.saved) {
    done = writeNewRecord(written);
  } else {
    written.crc = checksum(record.bytes.get(), record.size);
    Use update(updateRecord_);
    sqlite3_bind_int64(*update, 1, record.order);
    sqlite3_bind_int64(*update, 2, record.size);
    sqlite3_bind_int64(*update, 3, record.crc);
    sqlite3_bind_blob(*update, 4, record.bytes.get(), static_cast<int>(record.size),
                      SQLITE_STATIC);
    sqlite3_bind_int64(*update, 5, static_cast<sqlite3_int64>(record.key));
    done = sqlite3_step(*update) == SQLITE_DONE;
  }
  if (!done) return failed("cannot write back " + recordWords(record));
  // Counted with the save that follows.
  writtenBack_.rows += 1;
  writtenBack_.bytes += record.size;
  sinceWriteOut_ += record.size;
  if (sinceWriteOut_ >= kWriteOutBytes) startWriteOut();
  if (rowHook_) rowHook_(writtenBack_.rows);
  return true;
}

std::vector<DamagedRecord> PersistentStore::damagedRecords() {
  std::vector<DamagedRecord> damaged;
  if (version_ < kFormatVersion) return damaged;  // no checksums to compare
  std::vector<std::pair<int64_t, std::string>> databases;
  sqlite3_stmt* list = prepare("SELECT id, name FROM databases ORDER BY name");
  while (sqlite3_step(list) == SQLITE_ROW)
    databases.emplace_back(sqlite3_column_int64(list, 0),
                           reinterpret_cast<const char*>(sqlite3_column_text(list, 1)));
  sqlite3_finalize(list);
  for (const auto& [id, name] : databases) {
    Use select(selectRecords_);
    sqlite3_bind_int64(*select, 1, id);
    size_t index = 0;
    int rc;
    while ((rc = sqlite3_step(*select)) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(*select, 4);
      int size = sqlite3_column_bytes(*select, 4);
      if (sqlite3_column_int64(*select, 2) != size ||
          sqlite3_column_int64(*select, 3) != checksum(data, static_cast<uint32_t>(size)))
        damaged.push_back({name, index, "its bytes do not match their checksum"});
      ++index;
    }
    if (rc != SQLITE_DONE)
      damaged.push_back({name, index, std::string("cannot be read: ") + sqlite3_errmsg(db_)});
  }
  return damaged;
}

bool PersistentStore::writeNewRecord(Record& record) {
  if (record.bytes != nullptr)
    record.crc = checksum(record.bytes.get(), record.size);
  else
    record.crc = zeroChecksum(record.size);  // never written: its zeros left memory without a row
  auto bindData = [&](sqlite3_stmt* statement, int at) {
    if (record.bytes != nullptr)
      sqlite3_bind_blob(statement, at, record.bytes.get(), static_cast<int>(record.size),
                        SQLITE_STATIC);
    else
      sqlite3_bind_zeroblob(statement, at, static_cast<int>(record.size));
  };
  // A row of a removed record is written over where it lies (a record of the
  // same size over one of the same size, in place), which a replaced or
  // refilled stream does for nearly every record: no page is freed, taken
  // or given back for it. They are taken in ascending order, so that rows
  // that follow each other in the stream follow each other in the file.
  Database& database = *record.database;
  auto& removed = database.removedKeys;
  if (database.reusedKeys < removed.size()) {
    if (removed[database.reusedKeys] > removed.back())
      std::sort(removed.begin() + static_cast<std::ptrdiff_t>(database.reusedKeys), removed.end());
    uint64_t key = removed[database.reusedKeys];
    Use update(updateRecord_);
    sqlite3_bind_int64(*update, 1, record.order);
    sqlite3_bind_int64(*update, 2, record.size);
    sqlite3_bind_int64(*update, 3, record.crc);
    bindData(*update, 4);
    sqlite3_bind_int64(*update, 5, static_cast<sqlite3_int64>(key));
    if (sqlite3_step(*update) != SQLITE_DONE) return false;
    if (sqlite3_changes(db_) == 1) {
      ++database.reusedKeys;
      record.key = key;
      return true;
    }
  }
  Use insert(insertRecord_);
  sqlite3_bind_int64(*insert, 1, static_cast<sqlite3_int64>(record.key));
  sqlite3_bind_int64(*insert, 2, database.id);
  sqlite3_bind_int64(*insert, 3, record.order);
  sqlite3_bind_int64(*insert, 4, record.size);
  sqlite3_bind_int64(*insert, 5, record.crc);
  bindData(*insert, 6);
  return sqlite3_step(*insert) == SQLITE_DONE;
}

bool PersistentStore::saveRecords(const Database& database) {
  if (!usable()) return false;
  const std::string what = "cannot save the records of '" + database.name + "'";
  if (transaction_ != Transaction::Write && !beginChange(*store_)) return false;
  if (!database.kept && !saveDatabaseRow(database)) return failed(what);
  int64_t changesBefore = sqlite3_total_changes64(db_);
  WriteCount count;
  const WriteCount before = writtenBack_;
  auto wrote = [&](size_t bytes) {
    count.bytes += bytes;
    if (rowHook_)
      rowHook_(before.rows + static_cast<uint64_t>(sqlite3_total_changes64(db_) - changesBefore));
  };
  // Removed rows that no new record takes go first, so that their pages
  // are taken again by what is written now.
  size_t unsaved = 0;
  for (const auto& record : database.records) unsaved += record->saved ? 0 : 1;
  Database& rows = const_cast<Database&>(database);
  while (rows.removedKeys.size() - rows.reusedKeys > unsaved) {
    Use remove(deleteRecord_);
    sqlite3_bind_int64(*remove, 1, static_cast<sqlite3_int64>(rows.removedKeys.back()));
    if (sqlite3_step(*remove) != SQLITE_DONE) return failed(what);
    rows.removedKeys.pop_back();
    wrote(0);
  }
  for (const auto& record : database.records) {
    const sqlite3_int64 key = static_cast<sqlite3_int64>(record->key);
    if (!record->saved) {
      if (!writeNewRecord(*record)) return failed(what);
      wrote(record->size);
    } else if (record->dirty) {
      Use update(updateRecord_);
      sqlite3_bind_int64(*update, 1, record->order);
      record->crc = checksum(record->bytes.get(), record->size);
      sqlite3_bind_int64(*update, 2, record->size);
      sqlite3_bind_int64(*update, 3, record->crc);
      sqlite3_bind_blob(*update, 4, record->bytes.get(), static_cast<int>(record->size),
                        SQLITE_STATIC);
      sqlite3_bind_int64(*update, 5, key);
      if (sqlite3_step(*update) != SQLITE_DONE) return failed(what);
      wrote(record->size);
    } else if (record->moved) {
      Use move(moveRecord_);
      sqlite3_bind_int64(*move, 1, record->order);
      sqlite3_bind_int64(*move, 2, key);
      if (sqlite3_step(*move) != SQLITE_DONE) return failed(what);
      wrote(0);
    }
  }
  count.rows = static_cast<uint64_t>(sqlite3_total_changes64(db_) - changesBefore);
  // The catalogue row answers for the records without reading them.
  {
    uint64_t bytes = 0;
    for (const auto& record : database.records) bytes += record->size;
    const Record* last = database.records.empty() ? nullptr : database.records.back().get();
    Use totals(updateTotals_);
    sqlite3_bind_int64(*totals, 1, static_cast<sqlite3_int64>(database.records.size()));
    sqlite3_bind_int64(*totals, 2, static_cast<sqlite3_int64>(bytes));
    if (last != nullptr)
      sqlite3_bind_blob(*totals, 3, last->bytes.get(),
                        static_cast<int>(std::min<uint32_t>(last->size, kHeadBytes)),
                        SQLITE_STATIC);
    else
      sqlite3_bind_zeroblob(*totals, 3, 0);
    sqlite3_bind_int64(*totals, 4, last != nullptr ? last->size : 0);
    sqlite3_bind_int64(*totals, 5, database.id);
    if (sqlite3_step(*totals) != SQLITE_DONE) return failed(what);
  }
  count.rows += before.rows;
  count.bytes += before.bytes;
  writtenBack_ = {};
  lastSave_ = count;
  written_.rows += count.rows;
  written_.bytes += count.bytes;
  sinceWriteOut_ += count.bytes - before.bytes;
  return true;
}

}  // namespace vantle::host
