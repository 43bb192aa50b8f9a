// The persistent store: opening its files, and reading databases. Changes
// are in StoreChanges.cpp, the data file's space in StoreSpace.cpp, the
// checks in StoreChecks.cpp, formats 1 and 2 in StoreUpgrade.cpp.
#include "PersistentStore.h"

#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "PageChecksums.h"
#include "StoreFormat.h"
#include "StoreStatements.h"

namespace vantle::host {
namespace {

// SQLite's own locks are held for the moment of a transaction only: they
// are waited for up to this long whatever the store's wait, so that a
// reader never fails because a writer commits.
constexpr std::chrono::seconds kLockWait{60};
// SQLite's cache of catalogue pages.
constexpr int64_t kPageCacheBytes = int64_t{2} << 20;
// The log is checkpointed past this many pages, and cut back to this size
// when it starts over.
constexpr int kCheckpointPages = 1024;
constexpr int64_t kLogBytes = int64_t{4} << 20;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int waitForLocks(void*, int attempts) {
  // Short steps first: most transactions are short.
  auto step = attempts < 100 ? std::chrono::microseconds(200) : std::chrono::milliseconds(2);
  auto waited = attempts < 100 ? std::chrono::microseconds(200 * attempts)
                               : std::chrono::microseconds(20000) +
                                     std::chrono::milliseconds(2 * (attempts - 100));
  if (waited >= kLockWait) return 0;
  std::this_thread::sleep_for(step);
  return 1;
}

// A catalogue row as a statement of the row's columns (VANTLE_ROW_COLUMNS)
// reads it, checked against its sum.
CatalogueRow rowOf(const sql::Use& use, int* state, uint64_t* owner) {
  CatalogueRow row;
  row.id = static_cast<HostDbId>(use.integer(0));
  bool named = !use.isNull(1);
  row.name = use.text(1);
  row.type = static_cast<uint32_t>(use.integer(2));
  row.creator = static_cast<uint32_t>(use.integer(3));
  row.attributes = static_cast<uint16_t>(use.integer(4));
  *state = static_cast<int>(use.integer(5));
  *owner = use.unsignedInteger(6);
  row.version = use.unsignedInteger(7);
  row.records = static_cast<size_t>(use.integer(8));
  row.bytes = use.unsignedInteger(9);
  row.digest = use.unsignedInteger(10);
  row.lastSize = static_cast<uint32_t>(use.integer(11));
  row.lastHead = use.blob(12);
  row.file.mode = static_cast<uint32_t>(use.integer(13));
  row.file.owner = static_cast<uint32_t>(use.integer(14));
  row.file.group = static_cast<uint32_t>(use.integer(15));
  row.file.accessed = use.integer(16);
  row.file.modified = use.integer(17);
  row.file.changed = use.integer(18);
  row.file.longName = use.text(19);
  if (use.unsignedInteger(20) != format::rowSum({&row, *state, *owner, named}) ||
      static_cast<int64_t>(row.id) != use.integer(0) || row.lastHead.size() > 64)
    row.damage = "its catalogue row does not match its checksum";
  return row;
}

std::string randomId() {
  uint8_t bytes[16] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    uint64_t fallback = static_cast<uint64_t>(getpid()) ^
                        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(bytes, &fallback, sizeof fallback);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0xF];
  }
  return id;
}

}  // namespace

// ---- Transactions.

PersistentStore::Transaction::~Transaction() {
  if (open_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

StoreStatus PersistentStore::Transaction::begin(bool write, bool durable) {
  if (write)
    sqlite3_exec(store_.db_, durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
                 nullptr, nullptr, nullptr);
  int rc = sqlite3_exec(store_.db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return store_.sqlFailed(rc, "cannot begin a transaction");
  open_ = true;
  return StoreStatus::ok();
}

StoreStatus PersistentStore::Transaction::commit() {
  int rc = sqlite3_exec(store_.db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return store_.sqlFailed(rc, "cannot complete a change");
  open_ = false;
  return StoreStatus::ok();
}

// ---- Opening.

PersistentStore::PersistentStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)),
      statements_(std::make_unique<Statements>()) {
  openStatus_ = openFile();
  if (!openStatus_.isOk()) {
    statements_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

StoreStatus PersistentStore::open(const std::string& path, StoreOptions options,
                                  std::unique_ptr<PersistentStore>* store) {
  auto made = std::make_unique<PersistentStore>(path, std::move(options));
  StoreStatus status = made->status();
  if (status.isOk()) *store = std::move(made);
  return status;
}

PersistentStore::~PersistentStore() {
  if (db_ != nullptr) {
    giveBackLeases();
    statements_.reset();
    sqlite3_close(db_);
  }
}

uint64_t PersistentStore::latestSave() const noexcept {
  return openStatus_.isOk() && !legacy() && sessions_.isOpen() ? sessions_.latest() : 0;
}

StoreStatus PersistentStore::usable() const {
  if (!openStatus_.isOk()) return openStatus_;
  return StoreStatus::ok();
}

StoreStatus PersistentStore::writable() {
  VANTLE_TRY(usable());
  if (fileDamaged_)
    return StoreStatus::damaged("the store file " + path_ +
                                " is damaged, and is not written to any more");
  if (legacy())
    return StoreStatus::unusable("store " + path_ + " has format " + std::to_string(version_) +
                                 ", which this process only reads: a command that writes "
                                 "upgrades it");
  return StoreStatus::ok();
}

StoreStatus PersistentStore::failed(StoreStatus status) {
  // What SQLite cannot read is never written to; the rest is still read.
  if (status.kind() == StoreStatus::Kind::Damaged) fileDamaged_ = true;
  return status;
}

StoreStatus PersistentStore::openFile() {
  struct stat info {};
  bool exists = ::stat(path_.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode))
    return StoreStatus::unusable("store " + path_ + " is a directory");
  if (!exists && !options_.create) return StoreStatus::notFound("no store at " + path_);
  // The files beside the store go into its folder (beside the file a link
  // leads to), also to read it.
  std::string folder = folderOf(path_);
  if (char* real = realpath(path_.c_str(), nullptr)) {
    folder = folderOf(real);
    std::free(real);
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return StoreStatus::unusable("cannot open store " + path_ + ": cannot write in its folder " +
                                 folder + ": " + std::strerror(errno));
  if (exists && access(path_.c_str(), R_OK | W_OK) != 0)
    return StoreStatus::unusable("cannot open store " + path_ + ": " + std::strerror(errno));
  // The files beside a store that hold its records: with them gone or
  // another store's, a store file would be made (or read) wrongly.
  struct stat companion {};
  bool dataBeside = ::stat((path_ + format::kDataSuffix).c_str(), &companion) == 0;
  // Another process may be making the store this moment.
  if (!exists && dataBeside) exists = ::stat(path_.c_str(), &info) == 0;
  bool empty = exists && S_ISREG(info.st_mode) && info.st_size == 0;
  if ((empty || !exists) && dataBeside)
    return StoreStatus::notAStore(
        "store " + path_ + (exists ? " is an empty file" : " is missing") + ", but " + path_ +
        format::kDataSuffix +
        " beside it holds a store's records: put the store file back, or remove " + path_ +
        " and the files beside it named " + path_ + "-* to make a new store there");
  if (empty && !options_.create)
    return StoreStatus::notAStore("store " + path_ + " is an empty file, not a Vantle store");
  // An empty file with nothing beside it held nothing: a host that makes
  // stores makes one there (as a process killed while making it leaves it).
  if (empty) exists = false;
  const char* vfs = checkedVfsName();
  if (vfs == nullptr) return StoreStatus::unusable("cannot set up SQLite for store " + path_);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, vfs);
  if (rc != SQLITE_OK)
    return sql::statusOf(db_, rc, "cannot open store " + path_);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_handler(db_, waitForLocks, nullptr);
  sqlite3_exec(db_, "PRAGMA mmap_size = 0", nullptr, nullptr, nullptr);
  // A file of SQLite's that holds nothing yet is a store that another
  // process is making this moment (its schema not committed), or one whose
  // maker was killed before it committed: made here, or waited for.
  int64_t objects = -1;
  if (exists && sql::queryInteger(db_, "SELECT count(*) FROM sqlite_master", &objects, "")
                    .isOk() &&
      objects == 0) {
    if (options_.create) {
      exists = false;
    } else if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  if (!exists) VANTLE_TRY(makeNew());
  VANTLE_TRY(readMeta());
  if (legacy()) {
    VANTLE_TRY(prepareStatements());
    return options_.upgrade ? upgrade() : StoreStatus::ok();
  }
  sqlite3_exec(db_, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, ("PRAGMA cache_size = " + std::to_string(-kPageCacheBytes / 1024)).c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_exec(db_, ("PRAGMA wal_autocheckpoint = " + std::to_string(kCheckpointPages)).c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_exec(db_, ("PRAGMA journal_size_limit = " + std::to_string(kLogBytes)).c_str(), nullptr,
               nullptr, nullptr);
  // The log stays between connections, so that the next one need not
  // recover it while others read.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  VANTLE_TRY(prepareStatements());
  StateRow state;
  VANTLE_TRY(readState(&state));
  used_ = state.used;
  std::string base = sqlite3_db_filename(db_, "main");
  VANTLE_TRY(data_.open(base + format::kDataSuffix, storeId_, state.slotsEnd <= format::kFirstSlot)
                 .within("store " + path_));
  VANTLE_TRY(sessions_.open(base + format::kLockSuffix, storeId_).within("store " + path_));
  return options_.readsOnly ? StoreStatus::ok() : cleanUp();
}

// A new file: its page size and the reserve of each page for its checksum
// are set before anything is written, under the write lock, so that a
// store another process made meanwhile is not made again.
StoreStatus PersistentStore::makeNew() {
  int reserve = format::kPageSumBytes;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  // Two processes making the store at once both ask for the file alone to
  // turn the log on: SQLite refuses one of them without waiting (each holds
  // what the other waits for), which then tries again.
  const std::string settings = "PRAGMA page_size = " + std::to_string(format::kPageBytes) +
                               "; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL";
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    StoreStatus set = sql::exec(db_, settings.c_str(), "cannot make store " + path_);
    if (set.kind() != StoreStatus::Kind::InUse ||
        std::chrono::steady_clock::now() - started >= kLockWait)
      VANTLE_TRY(set);
    if (set.isOk()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sql::statusOf(db_, rc, "cannot make store " + path_);
  int64_t objects = 0;
  StoreStatus status = sql::queryInteger(db_, "SELECT count(*) FROM sqlite_master", &objects,
                                         "cannot make store " + path_);
  if (status.isOk() && objects == 0) {
    std::string meta = std::string(format::kSchema) +
                       "INSERT INTO vantle_meta (key, value) VALUES ('format', '" +
                       format::kFormatName + "'), ('version', '" +
                       std::to_string(format::kVersion) + "'), ('id', '" + randomId() + "');" +
                       "INSERT INTO vantle_state (one, next_id, seq, used, slots_end, sum) "
                       "VALUES (1, 1, 0, 0, 1, " +
                       std::to_string(format::asStored(format::stateSum(1, 0, 0, 1))) + ");";
    status = sql::exec(db_, meta.c_str(), "cannot make store " + path_);
  }
  if (status.isOk()) {
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    status = sql::statusOf(db_, rc, "cannot make store " + path_);
  }
  if (!status.isOk()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

StoreStatus PersistentStore::readMeta() {
  sqlite3_stmt* query = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT key, value FROM vantle_meta", -1, &query, nullptr);
  std::string formatName, version, id;
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(query, column);
        return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
      };
      std::string key = text(0);
      if (key == "format") formatName = text(1);
      if (key == "version") version = text(1);
      if (key == "id") id = text(1);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(query);
  // Only a missing table says the file is not ours: a full disk, an I/O
  // error or a lock is no verdict on what the file holds.
  int primary = rc & 0xFF;
  if (primary == SQLITE_NOTADB)
    return StoreStatus::notAStore("store " + path_ + " is not a Vantle store");
  if (primary == SQLITE_CORRUPT || (rc & 0xFFFF) == SQLITE_IOERR_DATA)
    return StoreStatus::damaged("store " + path_ + " is damaged: " + sqlite3_errmsg(db_));
  if (primary != SQLITE_OK && primary != SQLITE_ERROR)
    return sql::statusOf(db_, rc, "cannot open store " + path_);
  if (rc != SQLITE_OK || formatName != format::kFormatName)
    return StoreStatus::notAStore("store " + path_ + " is not a Vantle store");
  if (version == "1" || version == "2") {
    version_ = version == "1" ? 1 : 2;
    return StoreStatus::ok();
  }
  if (version != std::to_string(format::kVersion))
    return StoreStatus::unusable("store " + path_ + " has format version " + version +
                                 ", which this build cannot read (it reads versions 1 to " +
                                 std::to_string(format::kVersion) + ")");
  version_ = format::kVersion;
  if (id.empty()) return StoreStatus::damaged("store " + path_ + " is damaged: it has no id");
  storeId_ = id;
  return StoreStatus::ok();
}

StoreStatus PersistentStore::prepareStatements() {
  Statements& s = *statements_;
  auto prepare = [&](sql::Statement& statement, const char* text) {
    return statement.prepare(db_, text);
  };
  if (legacy()) {
    const char* totals =
        version_ == 1
            ? "SELECT d.id, d.name, d.type, d.creator, d.attributes,"
              " (SELECT count(*) FROM records r WHERE r.db = d.id),"
              " (SELECT coalesce(sum(length(r.data)), 0) FROM records r WHERE r.db = d.id),"
              " coalesce((SELECT length(r.data) FROM records r WHERE r.db = d.id"
              "  ORDER BY r.seq DESC LIMIT 1), 0),"
              " coalesce((SELECT substr(r.data, 1, 8) FROM records r WHERE r.db = d.id"
              "  ORDER BY r.seq DESC LIMIT 1), x'')"
              " FROM databases d"
            : "SELECT id, name, type, creator, attributes, records, record_bytes, last_size,"
              " last_head FROM databases d";
    std::string all = std::string(totals) + " ORDER BY d.id";
    std::string byName = std::string(totals) + " WHERE d.name = ?1";
    std::string byId = std::string(totals) + " WHERE d.id = ?1";
    VANTLE_TRY(prepare(s.legacyAll, all.c_str()));
    VANTLE_TRY(prepare(s.legacyByName, byName.c_str()));
    VANTLE_TRY(prepare(s.legacyById, byId.c_str()));
    VANTLE_TRY(prepare(s.legacyRecords,
                       version_ == 1
                           ? "SELECT id, seq, length(data), NULL FROM records WHERE db = ?1 ORDER BY seq"
                           : "SELECT id, seq, size, crc FROM records WHERE db = ?1 ORDER BY seq"));
    return prepare(s.legacyBytes, "SELECT data FROM records WHERE id = ?1");
  }
  VANTLE_TRY(prepare(s.rowByName, "SELECT " VANTLE_ROW_COLUMNS " FROM databases WHERE name = ?1"));
  VANTLE_TRY(prepare(s.rowById, "SELECT " VANTLE_ROW_COLUMNS " FROM databases WHERE id = ?1"));
  // Every row: which are saved is known once a row's sum checks out.
  VANTLE_TRY(prepare(s.rowsAll, "SELECT " VANTLE_ROW_COLUMNS " FROM databases ORDER BY id"));
  VANTLE_TRY(prepare(s.insertRow, "INSERT INTO databases (" VANTLE_ROW_COLUMNS
                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                                  " ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)"));
  VANTLE_TRY(prepare(s.updateRow,
                     "UPDATE databases SET name = ?2, type = ?3, creator = ?4, attributes = ?5,"
                     " state = ?6, owner = ?7, version = ?8, records = ?9, bytes = ?10,"
                     " digest = ?11, last_size = ?12, last_head = ?13, mode = ?14, uid = ?15,"
                     " gid = ?16, atime = ?17, mtime = ?18, ctime = ?19, long_name = ?20,"
                     " sum = ?21 WHERE id = ?1"));
  // A save leaves the name, state and owner as they are: the statement
  // that sets none of them leaves their indexes' pages alone.
  VANTLE_TRY(prepare(s.saveRow,
                     "UPDATE databases SET type = ?3, creator = ?4, attributes = ?5,"
                     " version = ?8, records = ?9, bytes = ?10,"
                     " digest = ?11, last_size = ?12, last_head = ?13, mode = ?14, uid = ?15,"
                     " gid = ?16, atime = ?17, mtime = ?18, ctime = ?19, long_name = ?20,"
                     " sum = ?21 WHERE id = ?1 AND name IS ?2 AND state = ?6 AND owner = ?7"));
  VANTLE_TRY(prepare(s.deleteRow, "DELETE FROM databases WHERE id = ?1"));
  VANTLE_TRY(prepare(s.heldRows, "SELECT id, state, owner FROM databases WHERE state != 0"));
  VANTLE_TRY(prepare(s.recordsOf,
                     "SELECT key, seq, size, crc, slot, head, sum FROM records WHERE db = ?1"));
  VANTLE_TRY(prepare(s.insertRecord,
                     "INSERT INTO records (db, key, seq, size, crc, slot, head, sum)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
  VANTLE_TRY(prepare(s.updateRecord,
                     "UPDATE records SET seq = ?3, size = ?4, crc = ?5, slot = ?6, head = ?7,"
                     " sum = ?8 WHERE db = ?1 AND key = ?2"));
  VANTLE_TRY(prepare(s.deleteRecord, "DELETE FROM records WHERE db = ?1 AND key = ?2"));
  VANTLE_TRY(prepare(s.deleteRecordsOf, "DELETE FROM records WHERE db = ?1"));
  VANTLE_TRY(prepare(s.slotsOf, "SELECT slot, size FROM records WHERE db = ?1 AND slot != 0"));
  VANTLE_TRY(prepare(s.readState,
                     "SELECT next_id, seq, used, slots_end, sum FROM vantle_state WHERE one = 1"));
  VANTLE_TRY(prepare(s.writeState,
                     "UPDATE vantle_state SET next_id = ?1, seq = ?2, used = ?3, slots_end = ?4,"
                     " sum = ?5 WHERE one = 1"));
  VANTLE_TRY(prepare(s.freeSpace,
                     "SELECT first, count, freed, punched, sum FROM space WHERE lease = 0"
                     " ORDER BY first"));
  VANTLE_TRY(prepare(s.leasedSpace, "SELECT first, count, lease, sum FROM space WHERE lease != 0"));
  VANTLE_TRY(prepare(s.unpunchedSpace,
                     "SELECT first, count, freed, sum FROM space WHERE lease = 0 AND punched = 0"));
  VANTLE_TRY(prepare(s.lastSpace,
                     "SELECT first, count, lease, freed, punched, sum FROM space"
                     " ORDER BY first DESC LIMIT 1"));
  VANTLE_TRY(prepare(s.spaceBefore,
                     "SELECT first, count, lease, freed, punched, sum FROM space WHERE first < ?1"
                     " ORDER BY first DESC LIMIT 1"));
  VANTLE_TRY(prepare(s.growSpace, "UPDATE space SET count = ?2, sum = ?3 WHERE first = ?1"));
  VANTLE_TRY(prepare(s.insertSpace,
                     "INSERT INTO space (first, count, lease, freed, punched, sum)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  return prepare(s.deleteSpace, "DELETE FROM space WHERE first = ?1");
}

// ---- Rows.

StoreStatus PersistentStore::readState(StateRow* state) {
  sql::Use use(statements_->readState);
  int rc = use.step();
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) return failed(StoreStatus::damaged("store " + path_ + " has no state row"));
    return sqlFailed(rc, "cannot read the store's state");
  }
  state->nextId = use.unsignedInteger(0);
  state->seq = use.unsignedInteger(1);
  state->used = use.unsignedInteger(2);
  state->slotsEnd = use.unsignedInteger(3);
  if (use.unsignedInteger(4) !=
      format::stateSum(state->nextId, state->seq, state->used, state->slotsEnd))
    return failed(StoreStatus::damaged("store " + path_ +
                                       " is damaged: its state row does not match its checksum"));
  used_ = state->used;
  return StoreStatus::ok();
}

StoreStatus PersistentStore::writeState(const StateRow& state) {
  sql::Use use(statements_->writeState);
  use.bind(1, state.nextId).bind(2, state.seq).bind(3, state.used).bind(4, state.slotsEnd);
  use.bind(5, format::stateSum(state.nextId, state.seq, state.used, state.slotsEnd));
  int rc = use.step();
  if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot write the store's state");
  used_ = state.used;
  return StoreStatus::ok();
}

StoreStatus PersistentStore::readRow(const char* by, int64_t key, std::string_view name,
                                     std::optional<CatalogueRow>* row, int* state,
                                     uint64_t* owner) {
  row->reset();
  const sql::Statement& statement =
      std::strcmp(by, "name") == 0 ? statements_->rowByName : statements_->rowById;
  sql::Use use(statement);
  if (std::strcmp(by, "name") == 0)
    use.bindText(1, name);
  else
    use.bind(1, key);
  int rc = use.step();
  if (rc == SQLITE_DONE) return StoreStatus::ok();
  if (rc != SQLITE_ROW) return sqlFailed(rc, "cannot read the catalogue");
  CatalogueRow found = rowOf(use, state, owner);
  // Found by name, SQLite takes the name from the index of names and the
  // rest from the row its key leads to: a row that fails its sum may be
  // sound, and another's, where a damaged index led. Read by its id, it
  // tells (a lookup by name that answered it would serve the other's).
  if (!found.damage.empty() && std::strcmp(by, "name") == 0) {
    std::optional<CatalogueRow> byId;
    int idState = 0;
    uint64_t idOwner = 0;
    VANTLE_TRY(readRow("id", static_cast<int64_t>(found.id), "", &byId, &idState, &idOwner));
    if (byId && byId->damage.empty() && byId->name != name)
      return failed(StoreStatus::damaged("store " + path_ +
                                         " is damaged: its index of names leads '" +
                                         std::string(name) + "' to the row of '" + byId->name +
                                         "'"));
  }
  *row = std::move(found);
  return StoreStatus::ok();
}

StoreStatus PersistentStore::writeRow(const CatalogueRow& row, int state, uint64_t owner,
                                      bool insert, bool keysKept) {
  bool named = state != format::kHidden;
  sql::Use use(insert     ? statements_->insertRow
               : keysKept ? statements_->saveRow
                          : statements_->updateRow);
  use.bind(1, uint64_t{row.id});
  if (named)
    use.bindText(2, row.name);
  else
    use.bindNull(2);
  use.bind(3, row.type).bind(4, row.creator).bind(5, uint32_t{row.attributes});
  use.bind(6, state).bind(7, owner).bind(8, row.version).bind(9, uint64_t{row.records});
  use.bind(10, row.bytes).bind(11, row.digest).bind(12, row.lastSize);
  use.bindBlob(13, row.lastHead.data(), row.lastHead.size());
  use.bind(14, row.file.mode).bind(15, row.file.owner).bind(16, row.file.group);
  use.bind(17, row.file.accessed).bind(18, row.file.modified).bind(19, row.file.changed);
  use.bindText(20, row.file.longName);
  use.bind(21, format::rowSum({&row, state, owner, named}));
  int rc = use.step();
  if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot write the catalogue row of '" + row.name + "'");
  // The name, state or owner were not as they are to stay after all.
  if (keysKept && sqlite3_changes(db_) == 0) return writeRow(row, state, owner, false, false);
  return StoreStatus::ok();
}

bool PersistentStore::waitMore(Waiting& waiting) {
  using namespace std::chrono;
  auto waited = duration_cast<milliseconds>(steady_clock::now() - waiting.started);
  if (waited >= options_.wait) return false;
  // Announced once, whenever the first try past the mark comes: a loaded
  // machine may sleep well past it.
  if (waited >= kWaitNoticeAfter && !waiting.announced && options_.onWait) {
    waiting.announced = true;
    options_.onWait();
  }
  milliseconds step = waiting.attempt < 20 ? milliseconds(1) : milliseconds(5);
  waiting.attempt += 1;
  std::this_thread::sleep_for(std::min(step, options_.wait - waited));
  return true;
}

// ---- Reading.

StoreStatus PersistentStore::findByName(std::string_view name, std::optional<CatalogueRow>* row) {
  VANTLE_TRY(usable());
  if (legacy()) return legacyFind("name", 0, name, row);
  Waiting waiting;
  for (;;) {
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("name", 0, name, row, &state, &owner));
    // A damaged row is answered as it is: its state is not to be trusted.
    if (!*row || state == format::kSaved || !(*row)->damage.empty()) return StoreStatus::ok();
    HostDbId id = (*row)->id;
    row->reset();
    // Being made here: for this process only, which holds it in memory. A
    // host that only reads answers as of the latest save, where it is not
    // there yet, and waits for no writer.
    if (owner == sessions_.id() || options_.readsOnly) return StoreStatus::ok();
    if (!sessions_.alive(owner)) {
      VANTLE_TRY(dropDead(id, state));
      continue;
    }
    // Being made by another process: there once its maker saves it.
    if (!waitMore(waiting))
      return StoreStatus::inUse("'" + std::string(name) + "' is being made by another process" +
                                (sessions_.pidOf(owner) != 0
                                     ? " (pid " + std::to_string(sessions_.pidOf(owner)) + ")"
                                     : std::string()));
  }
}

StoreStatus PersistentStore::findById(HostDbId id, std::optional<CatalogueRow>* row) {
  VANTLE_TRY(usable());
  if (legacy()) return legacyFind("id", id, "", row);
  int state = 0;
  uint64_t owner = 0;
  VANTLE_TRY(readRow("id", id, "", row, &state, &owner));
  if (*row && state != format::kSaved && (*row)->damage.empty()) row->reset();
  return StoreStatus::ok();
}

StoreStatus PersistentStore::listAll(std::vector<CatalogueRow>* rows) {
  VANTLE_TRY(usable());
  rows->clear();
  if (legacy()) {
    sql::Use use(statements_->legacyAll);
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      std::optional<CatalogueRow> row;
      VANTLE_TRY(legacyRow(use, &row));
      rows->push_back(std::move(*row));
    }
    return rc == SQLITE_DONE ? StoreStatus::ok() : sqlFailed(rc, "cannot read the catalogue");
  }
  sql::Use use(statements_->rowsAll);
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) {
    int state = 0;
    uint64_t owner = 0;
    CatalogueRow row = rowOf(use, &state, &owner);
    // Being made or deleted while open: not there for others. A row whose
    // sum fails says nothing sure of its state, and is listed as damaged.
    if (state != format::kSaved && row.damage.empty()) continue;
    rows->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot read the catalogue");
  // Two rows of one id (a key damaged in the tree): which is which cannot
  // be told, and the listing is not given.
  std::vector<HostDbId> ids;
  for (const CatalogueRow& row : *rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
    return failed(StoreStatus::damaged("store " + path_ +
                                       " is damaged: two rows of its catalogue have one id"));
  return StoreStatus::ok();
}

StoreStatus PersistentStore::holdSnapshot() {
  VANTLE_TRY(usable());
  // Slots read ahead before may have been reused by the saves seen now.
  data_.forgetReads();
  if (!legacy()) sessions_.hold();
  return StoreStatus::ok();
}

void PersistentStore::releaseSnapshot() noexcept {
  if (openStatus_.isOk() && !legacy()) sessions_.release();
}

void PersistentStore::pauseSnapshot() noexcept {
  if (openStatus_.isOk() && !legacy()) sessions_.pause();
}

void PersistentStore::resumeSnapshot() noexcept {
  if (openStatus_.isOk() && !legacy()) sessions_.resume();
}

namespace {

// What the loaded list says of its database, against its catalogue row.
struct ListTotals {
  size_t records = 0;
  uint64_t bytes = 0;
  uint64_t digest = 0;
};

}  // namespace

StoreStatus PersistentStore::loadRecords(Store& store, Database& database) {
  VANTLE_TRY(usable());
  if (legacy()) return legacyLoad(store, database);
  data_.forgetReads();
  const std::string what = "cannot read the records of '" + database.name + "'";
  struct Entry {
    uint64_t key;
    int64_t seq;
    uint32_t size;
    uint32_t crc;
    uint64_t slot;
    std::vector<uint8_t> head;
    uint64_t sum;
  };
  std::vector<Entry> entries;
  std::optional<CatalogueRow> row;
  {
    // The row and its list as of one save.
    Transaction read(*this);
    VANTLE_TRY(read.begin(false));
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("id", database.id, "", &row, &state, &owner));
    if (!row || state == format::kBeingMade)
      return StoreStatus::notFound("'" + database.name + "' was deleted by another process");
    if (!row->damage.empty()) {
      database.damage = "'" + database.name + "' is damaged: " + row->damage;
      return StoreStatus::damaged(database.damage);
    }
    entries.reserve(row->records);
    sql::Use use(statements_->recordsOf);
    use.bind(1, uint64_t{database.id});
    int rc;
    while ((rc = use.step()) == SQLITE_ROW) {
      Entry entry{use.unsignedInteger(0),
                  use.integer(1),
                  static_cast<uint32_t>(use.integer(2)),
                  static_cast<uint32_t>(use.integer(3)),
                  use.unsignedInteger(4),
                  use.blob(5),
                  use.unsignedInteger(6)};
      entries.push_back(std::move(entry));
    }
    if (rc != SQLITE_DONE) return sqlFailed(rc, what);
    VANTLE_TRY(read.commit());
  }
  // Every entry states what its sum covers, and the entries together what
  // the row says of them: a row moved, renumbered, dropped, repeated or
  // given to another database fails here.
  ListTotals totals;
  std::string damage;
  for (const Entry& entry : entries) {
    totals.records += 1;
    totals.bytes += entry.size;
    totals.digest += entry.sum;
    uint32_t inline_ = format::inlineBytes(entry.size);
    bool shaped = entry.head.size() == inline_ && entry.size > 0 &&
                  (format::bodyBytes(entry.size) == 0) == (entry.slot == 0) &&
                  (entry.slot == 0 || entry.slot >= format::kFirstSlot);
    if (damage.empty() &&
        (!shaped || entry.sum != format::entrySum(database.id, entry.key, entry.seq, entry.size,
                                                  entry.crc, entry.slot, entry.head.data(),
                                                  static_cast<uint32_t>(entry.head.size()))))
      damage = "the entry of one of its records does not match its checksum";
  }
  if (damage.empty() && (totals.records != row->records || totals.bytes != row->bytes ||
                         totals.digest != row->digest))
    damage = "its records do not match its catalogue row";
  if (!damage.empty()) {
    database.damage = "'" + database.name + "' is damaged: " + damage;
    return StoreStatus::damaged(database.damage);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].seq == entries[i - 1].seq) {
      database.damage = "'" + database.name + "' is damaged: two of its records have one place";
      return StoreStatus::damaged(database.damage);
    }
  database.version = row->version;
  database.digest = row->digest;
  database.type = row->type;
  database.creator = row->creator;
  database.attributes = row->attributes;
  database.file = row->file;
  database.lastHead = row->lastHead;
  database.lastSize = row->lastSize;
  for (const Entry& entry : entries) {
    bool whole = entry.slot == 0;
    Record* record = store.loadRecord(database, entry.key, entry.seq,
                                      whole ? entry.head.data() : nullptr, entry.size, entry.crc);
    if (record == nullptr) return StoreStatus::noRoom("out of memory reading '" + database.name + "'");
    record->slot = entry.slot;
    record->savedSlots = static_cast<uint32_t>(format::bodySlots(entry.size));
    record->savedSum = entry.sum;
    record->headSize = static_cast<uint8_t>(whole ? 0 : entry.head.size());
    if (!whole && !entry.head.empty())
      std::memcpy(record->head, entry.head.data(), entry.head.size());
  }
  return StoreStatus::ok();
}

bool PersistentStore::readsBack(const Record& record) const noexcept {
  return legacy() || format::bodyBytes(record.size) > 0;
}

StoreStatus PersistentStore::loadBytes(const Record& record, uint8_t* into) {
  VANTLE_TRY(usable());
  if (legacy()) return legacyBytes(record, into);
  // A copy written back a moment ago may still wait in the gathered writes.
  if (!staged_.empty()) VANTLE_TRY(flushWrites());
  uint32_t inline_ = format::inlineBytes(record.size);
  uint32_t body = format::bodyBytes(record.size);
  uint64_t slot = record.written ? record.scratch : record.slot;
  auto where = [&] {
    const auto& records = record.database->records;
    size_t index = 0;
    while (index < records.size() && records[index].get() != &record) ++index;
    return "record " + std::to_string(index) + " of '" + record.database->name + "'";
  };
  if (body > 0 && slot == 0)
    return failed(StoreStatus::damaged(where() + " is damaged: its bytes are gone"));
  if (inline_ > 0) {
    if (record.headSize != inline_)
      return failed(StoreStatus::damaged(where() + " is damaged: its head is gone"));
    std::memcpy(into, record.head, inline_);
  }
  if (body > 0) {
    StoreStatus read = data_.read(slot, into + inline_, body);
    if (!read.isOk()) return failed(read.within("cannot read " + where()));
  }
  // Bytes that do not match their checksum never reach the module (the
  // caller gives `into` back). A stream is read through three times as its
  // file is opened, read and closed: its slots are summed once.
  if (body > 0 && slot == record.checkedSlot && record.crc == record.checkedCrc)
    return StoreStatus::ok();
  if (format::crc32(into, record.size) != record.crc)
    return StoreStatus::damaged(where() + " is damaged: its bytes do not match their checksum");
  if (body > 0) {
    record.checkedSlot = slot;
    record.checkedCrc = record.crc;
  }
  return StoreStatus::ok();
}

}  // namespace vantle::host
