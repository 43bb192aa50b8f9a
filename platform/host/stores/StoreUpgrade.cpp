// Stores of formats 1 and 2, whose records keep their bytes in their rows:
// read as they are, and upgraded to format 3 by the first change, in a new
// file put in place of the old one whole.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "PageChecksums.h"
#include "PersistentStore.h"
#include "StoreFormat.h"
#include "StoreStatements.h"

namespace vantle::host {

// Reads the row `use` stands on, by column position, so legacyByName and legacyById must both
// select their columns in this order. The caller must have stepped to a row first. Fields the old
// formats do not supply, such as the digest, keep the defaults of CatalogueRow.
StoreStatus PersistentStore::legacyRow(sql::Use& use, std::optional<CatalogueRow>* out) {
  CatalogueRow row;
  row.id = static_cast<HostDbId>(use.integer(0));
  row.name = use.text(1);
  row.type = static_cast<uint32_t>(use.integer(2));
  row.creator = static_cast<uint32_t>(use.integer(3));
  row.attributes = static_cast<uint16_t>(use.integer(4));
  row.records = static_cast<size_t>(use.integer(5));
  row.bytes = use.unsignedInteger(6);
  row.lastSize = static_cast<uint32_t>(use.integer(7));
  row.lastHead = use.blob(8);
  *out = std::move(row);
  return StoreStatus::ok();
}

// Looks a row up by name when `where` is exactly "name"; any other value looks up `key` as the id.
// A missing database is not a failure here: the status is ok and `row` stays empty, so callers
// must test both.
StoreStatus PersistentStore::legacyFind(const char* where, int64_t key, std::string_view name,
                                        std::optional<CatalogueRow>* row) {
  row->reset();
  bool byName = std::strcmp(where, "name") == 0;
  sql::Use use(byName ? statements_->legacyByName : statements_->legacyById);
  if (byName)
    use.bindText(1, name);
  else
    use.bind(1, key);
  int rc = use.step();
  if (rc == SQLITE_DONE) return StoreStatus::ok();
  if (rc != SQLITE_ROW) return sqlFailed(rc, "cannot read the catalogue");
  return legacyRow(use, row);
}

// Builds the record list in the order the statement yields it. The bytes themselves are fetched
// one record at a time by legacyBytes, through the record's key.
StoreStatus PersistentStore::legacyLoad(Store& store, Database& database) {
  sql::Use use(statements_->legacyRecords);
  use.bind(1, uint64_t{database.id});
  int rc;
  while ((rc = use.step()) == SQLITE_ROW) {
    Record* record = store.loadRecord(database, use.unsignedInteger(0), use.integer(1), nullptr,
                                      static_cast<uint32_t>(use.integer(2)),
                                      static_cast<uint32_t>(use.integer(3)));
    if (record == nullptr) return StoreStatus::noRoom("out of memory reading '" + database.name + "'");
  }
  // The loop ends on any code but SQLITE_ROW, and only SQLITE_DONE means the list is complete.
  // After a failure the records already loaded are still in `database`.
  return rc == SQLITE_DONE ? StoreStatus::ok()
                           : sqlFailed(rc, "cannot read the records of '" + database.name + "'");
}

// Copies one record's bytes to `into`, which must have room for record.size bytes. Nothing is
// written there until the size, and from format 2 on the checksum, have matched.
StoreStatus PersistentStore::legacyBytes(const Record& record, uint8_t* into) {
  sql::Use use(statements_->legacyBytes);
  use.bind(1, record.key);
  int rc = use.step();
  // Names the record by its position for messages. The search walks the whole list, so it is a
  // lambda that runs on the failure paths alone.
  auto where = [&] {
    const auto& records = record.database->records;
    size_t index = 0;
    while (index < records.size() && records[index].get() != &record) ++index;
    return "record " + std::to_string(index) + " of '" + record.database->name + "'";
  };
  // The record was listed when the database was loaded, so finding no row now means the store no
  // longer agrees with what was read.
  if (rc == SQLITE_DONE) return StoreStatus::damaged(where() + " is gone from the store");
  if (rc != SQLITE_ROW) return sqlFailed(rc, "cannot read " + where());
  int size = use.blobSize(0);
  // Format 1 keeps no checksums: the size is all there is to check.
  if (static_cast<uint32_t>(size) != record.size ||
      (version_ >= 2 && format::crc32(use.blobBytes(0), record.size) != record.crc))
    return StoreStatus::damaged(where() + " is damaged: its bytes do not match their checksum");
  // SQLite may give a null pointer for an empty blob, which memcpy must not be handed even for
  // zero bytes.
  if (size > 0) std::memcpy(into, use.blobBytes(0), static_cast<size_t>(size));
  return StoreStatus::ok();
}

namespace {

// The new file, closed however the upgrade ends.
struct NewFile {
  sqlite3* db = nullptr;
  // Closing a null handle does nothing, so this also serves when the open never produced one.
  ~NewFile() { sqlite3_close(db); }
};

// Deletes a store file and its companions, ignoring those that do not exist. It is for the
// unfinished new file; given the live store's path it would delete the store.
void removeFiles(const std::string& base) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", format::kDataSuffix, format::kLockSuffix})
    std::remove((base + suffix).c_str());
}

}  // namespace

// Works in two stages. Without the upgrade lock it closes the store, waits for the lock and opens
// the file again; with the lock held it copies everything into a new file, renames that over the
// old one and reopens.
StoreStatus PersistentStore::upgrade() {
  // Copied into a string because SQLite's file name belongs to the connection, which is closed
  // below while the path is still needed.
  std::string base = sqlite3_db_filename(db_, "main");
  if (!upgradeLock_.held()) {
    // One process upgrades at a time, with the file to itself: the others
    // wait out of it, and once they hold the lock find it upgraded (each
    // that built the new file from the old one would lose the changes made
    // since in the new one).
    statements_ = std::make_unique<Statements>();
    // sqlite3_close refuses a connection that still has prepared statements, hence the fresh,
    // empty Statements just before it.
    sqlite3_close(db_);
    db_ = nullptr;
    VANTLE_TRY(upgradeLock_.take(base + format::kLockSuffix, options_.wait)
                   .within("store " + path_ + " has format " + std::to_string(version_)));
    // The lock is kept until the reopen has finished, so no other process can start an upgrade in
    // between.
    StoreStatus reopened = openFile();
    upgradeLock_.release();
    return reopened;
  }
  const std::string what = "cannot upgrade store " + path_ + " from format " +
                           std::to_string(version_) + " to " + std::to_string(format::kVersion);
  // Alone with the file: out of the log, under its exclusive lock. Readers
  // of the old format that have it open are waited for.
  auto started = std::chrono::steady_clock::now();
  for (bool alone = false; !alone;) {
    int64_t ignored = 0;
    // The result is ignored on purpose: SQLite leaves the mode as it was when another connection
    // is in the way, and the query below reads which mode really applies.
    sql::queryInteger(db_, "PRAGMA journal_mode = DELETE", &ignored, what);
    char* mode = nullptr;
    {
      sqlite3_stmt* query = nullptr;
      sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &query, nullptr);
      // Column text lasts only until the statement is finalized, so the mode is copied out for the
      // comparison.
      if (sqlite3_step(query) == SQLITE_ROW)
        mode = sqlite3_mprintf("%s", sqlite3_column_text(query, 0));
      sqlite3_finalize(query);
    }
    alone = mode != nullptr && std::strcmp(mode, "delete") == 0;
    sqlite3_free(mode);
    // The time is checked after an attempt, so even a wait of zero tries once.
    if (!alone && std::chrono::steady_clock::now() - started >= options_.wait)
      return StoreStatus::inUse("store " + path_ + " has format " + std::to_string(version_) +
                                ", which is upgraded by the first change made while no other "
                                "process has it open");
    if (!alone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Held until the old connection is closed or rolled back: a change made to the old file during
  // the copy would be lost when the new file replaces it.
  int rc = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sql::statusOf(db_, rc, what);
  std::string fresh = base + ".upgrade";
  // Clears what an interrupted upgrade may have left. The new file lies beside the old one, so the
  // renames below stay within one file system.
  removeFiles(fresh);
  StoreStatus status;
  {
    // This scope closes the new database before the renames. Closing its last connection folds the
    // write-ahead log into the main file, so the one file that is renamed carries everything.
    NewFile file;
    rc = sqlite3_open_v2(fresh.c_str(), &file.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         checkedVfsName());
    if (rc != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return sql::statusOf(file.db, rc, what);
    }
    int reserve = format::kPageSumBytes;
    // Sets aside room at the end of each page for its checksum. This has to come before the schema
    // writes the first page, which fixes the layout.
    sqlite3_file_control(file.db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    std::string id;
    {
      uint8_t bytes[16];
      int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (random < 0 || ::read(random, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes))
        std::memset(bytes, 0x5A, sizeof bytes);
      if (random >= 0) ::close(random);
      static const char kHex[] = "0123456789abcdef";
      // Two hex digits a byte, high half first: 0x3C adds "3c", and 16 bytes make an id of 32
      // characters. The same id goes into vantle_meta and to the data file.
      for (uint8_t b : bytes) id += {kHex[b >> 4], kHex[b & 0xF]};
    }
    // Page size and auto_vacuum take effect only before the first table exists, so they lead. The
    // BEGIN stays open through all the inserts; the COMMIT comes with the state row at the end.
    std::string schema = "PRAGMA page_size = " + std::to_string(format::kPageBytes) +
                         "; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA synchronous = FULL; BEGIN;" +
                         format::kSchema +
                         "INSERT INTO vantle_meta (key, value) VALUES ('format', '" +
                         format::kFormatName + "'), ('version', '" +
                         std::to_string(format::kVersion) + "'), ('id', '" + id + "');";
    status = sql::exec(file.db, schema.c_str(), what);
    SlotFile data;
    if (status.isOk()) status = data.open(fresh + format::kDataSuffix, id, true);
    // Slots are handed out upwards from kFirstSlot without gaps, so nextSlot is also the end of
    // the used part of the data file.
    uint64_t nextSlot = format::kFirstSlot, used = 0, nextId = 1;
    sqlite3_stmt* databases = nullptr;
    sqlite3_stmt* records = nullptr;
    sqlite3_stmt* insertRecord = nullptr;
    sqlite3_stmt* insertRow = nullptr;
    if (status.isOk()) {
      sqlite3_prepare_v2(db_, "SELECT id, name, type, creator, attributes FROM databases ORDER BY id",
                         -1, &databases, nullptr);
      // Format 1 has no crc column; selecting NULL in its place lets one loop read both formats
      // and tell them apart by the column's type.
      sqlite3_prepare_v2(db_,
                         version_ == 1
                             ? "SELECT data, NULL FROM records WHERE db = ?1 ORDER BY seq"
                             : "SELECT data, crc FROM records WHERE db = ?1 ORDER BY seq",
                         -1, &records, nullptr);
      sqlite3_prepare_v2(file.db,
                         "INSERT INTO records (db, key, seq, size, crc, slot, head, sum)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         -1, &insertRecord, nullptr);
      // The literals fill columns the old formats do not supply: state, owner, version, and mode
      // through long_name. The version here must equal row.version below, as the row's sum is made
      // from `row`.
      sqlite3_prepare_v2(file.db,
                         "INSERT INTO databases (" VANTLE_ROW_COLUMNS
                         ") VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, 1, ?6, ?7, ?8, ?9, ?10, 0, 0, 0, 0,"
                         " 0, 0, '', ?11)",
                         -1, &insertRow, nullptr);
      if (databases == nullptr || records == nullptr || insertRecord == nullptr ||
          insertRow == nullptr)
        status = StoreStatus::damaged(what + ": " + sqlite3_errmsg(db_));
    }
    while (status.isOk() && (rc = sqlite3_step(databases)) == SQLITE_ROW) {
      CatalogueRow row;
      row.id = static_cast<HostDbId>(sqlite3_column_int64(databases, 0));
      const unsigned char* name = sqlite3_column_text(databases, 1);
      row.name = name != nullptr ? reinterpret_cast<const char*>(name) : "";
      row.type = static_cast<uint32_t>(sqlite3_column_int64(databases, 2));
      row.creator = static_cast<uint32_t>(sqlite3_column_int64(databases, 3));
      row.attributes = static_cast<uint16_t>(sqlite3_column_int64(databases, 4));
      row.version = 1;
      // Ends one above the highest id: ids 3 and 7 give 8, and an empty store gives 1. Widening
      // before the addition keeps the largest id from wrapping to 0.
      nextId = std::max<uint64_t>(nextId, uint64_t{row.id} + 1);
      sqlite3_bind_int64(records, 1, row.id);
      uint64_t key = 0;
      while (status.isOk() && sqlite3_step(records) == SQLITE_ROW) {
        // This pointer is good only until `records` is stepped or reset, so all uses of the bytes
        // fall within this pass.
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(records, 0));
        auto size = static_cast<uint32_t>(sqlite3_column_bytes(records, 0));
        // A record that was damaged stays so: its old checksum goes with it.
        uint32_t crc = sqlite3_column_type(records, 1) == SQLITE_NULL
                           ? format::crc32(bytes, size)
                           : static_cast<uint32_t>(sqlite3_column_int64(records, 1));
        // A record is split: its first inline_ bytes stay in the row as the head, and the rest
        // goes to the data file. Slot 0 marks a record with no such rest.
        uint32_t inline_ = format::inlineBytes(size);
        uint32_t body = format::bodyBytes(size);
        uint64_t slot = 0;
        if (body > 0) {
          // With nextSlot at 10 and a body of 3 slots, the record takes 10 to 12 and the next body
          // starts at 13. The buffer is zeroed, so the tail of the last slot is zeros.
          slot = nextSlot;
          nextSlot += format::bodySlots(size);
          std::vector<uint8_t> slots(format::bodySlots(size) * format::kSlotBytes, 0);
          std::memcpy(slots.data(), bytes + inline_, body);
          status = data.write(slot, slots.data(), slots.size());
        }
        // Keys and positions are numbered afresh in each database, keys from 1 and positions from
        // 0: the third record gets key 3 and seq 2.
        key += 1;
        int64_t seq = static_cast<int64_t>(key - 1);
        uint64_t sum = format::entrySum(row.id, key, seq, size, crc, slot, bytes, inline_);
        sqlite3_bind_int64(insertRecord, 1, row.id);
        sqlite3_bind_int64(insertRecord, 2, static_cast<int64_t>(key));
        sqlite3_bind_int64(insertRecord, 3, seq);
        sqlite3_bind_int64(insertRecord, 4, size);
        sqlite3_bind_int64(insertRecord, 5, crc);
        sqlite3_bind_int64(insertRecord, 6, static_cast<int64_t>(slot));
        // Binding a null pointer would store NULL, so an empty head is bound as a zero-length blob
        // at a real address.
        sqlite3_bind_blob(insertRecord, 7, inline_ > 0 ? bytes : reinterpret_cast<const uint8_t*>(""),
                          static_cast<int>(inline_), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insertRecord, 8, format::asStored(sum));
        if (status.isOk() && sqlite3_step(insertRecord) != SQLITE_DONE)
          status = sql::statusOf(file.db, sqlite3_errcode(file.db), what);
        sqlite3_reset(insertRecord);
        row.records += 1;
        row.bytes += size;
        row.digest += sum;
        // Overwritten by each record, so after the loop these describe the last one. A database
        // without records keeps the defaults.
        row.lastSize = size;
        row.lastHead.assign(bytes, bytes + std::min<uint32_t>(size, Record::kHeadBytes));
      }
      // A statement must be reset before it can be bound again, here for the next database's id.
      sqlite3_reset(records);
      used += row.bytes;
      // The row is written after its records because its counts, digest and last head are known
      // only now.
      sqlite3_bind_int64(insertRow, 1, row.id);
      sqlite3_bind_text(insertRow, 2, row.name.c_str(), static_cast<int>(row.name.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(insertRow, 3, row.type);
      sqlite3_bind_int64(insertRow, 4, row.creator);
      sqlite3_bind_int64(insertRow, 5, row.attributes);
      sqlite3_bind_int64(insertRow, 6, static_cast<int64_t>(row.records));
      sqlite3_bind_int64(insertRow, 7, static_cast<int64_t>(row.bytes));
      sqlite3_bind_int64(insertRow, 8, format::asStored(row.digest));
      sqlite3_bind_int64(insertRow, 9, row.lastSize);
      sqlite3_bind_blob(insertRow, 10, row.lastHead.empty() ? "" : static_cast<const void*>(row.lastHead.data()),
                        static_cast<int>(row.lastHead.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insertRow, 11,
                         format::asStored(format::rowSum({&row, format::kSaved, 0, true})));
      if (status.isOk() && sqlite3_step(insertRow) != SQLITE_DONE)
        status = sql::statusOf(file.db, sqlite3_errcode(file.db), what);
      sqlite3_reset(insertRow);
    }
    // These must go before the new file's handle is closed, which SQLite refuses while statements
    // remain. Finalizing a null one, left by an earlier failure, does nothing.
    sqlite3_finalize(databases);
    sqlite3_finalize(records);
    sqlite3_finalize(insertRecord);
    sqlite3_finalize(insertRow);
    if (status.isOk()) {
      // The commit comes first because SQLite cannot switch to the write-ahead log inside a
      // transaction. After any failure this is skipped, and closing the file discards the inserts.
      std::string state =
          "INSERT INTO vantle_state (one, next_id, seq, used, slots_end, sum) VALUES (1, " +
          std::to_string(nextId) + ", 1, " + std::to_string(used) + ", " +
          std::to_string(nextSlot) + ", " +
          std::to_string(format::asStored(format::stateSum(nextId, 1, used, nextSlot))) +
          "); COMMIT; PRAGMA journal_mode = WAL;";
      status = sql::exec(file.db, state.c_str(), what);
    }
    // The record bodies must be on the disk before the new database, which points at them, takes
    // the store's name.
    if (status.isOk()) status = data.sync();
  }
  // The data file moves first and the database last, so the second rename is the switch. Until
  // then the store's name still means the old file, which keeps its bytes in its rows and needs no
  // data file.
  if (status.isOk() &&
      (std::rename((fresh + format::kDataSuffix).c_str(), (base + format::kDataSuffix).c_str()) != 0 ||
       std::rename(fresh.c_str(), base.c_str()) != 0))
    status = StoreStatus::ioError(what + ": " + std::strerror(errno));
  // The old file is still open and in place: the new files are removed, the exclusive lock is
  // given up and the log mode left above is restored.
  if (!status.isOk()) {
    removeFiles(fresh);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    return status;
  }
  // "data/store.db" gives "data"; a bare "store.db" gives an empty string, opened as ".".
  std::string folder = base.substr(0, base.rfind('/') == std::string::npos ? 0 : base.rfind('/'));
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // A rename is sure to outlast a power failure only once its folder is synced.
    fsync(dir);
    ::close(dir);
  }
  // This is the shared index of the old file's log, and the new file under the same name must not
  // find it.
  std::remove((base + "-shm").c_str());
  // The old file is gone: the store is opened anew, as format 3.
  statements_ = std::make_unique<Statements>();
  sqlite3_close(db_);
  db_ = nullptr;
  version_ = format::kVersion;
  bool create = options_.create;
  // Creation is off for this one open, which must find the file just put in place; the caller's
  // choice is restored right after.
  options_.create = false;
  openStatus_ = openFile();
  options_.create = create;
  // A failed open leaves neither statements nor a connection behind, and openStatus_ keeps the
  // reason.
  if (!openStatus_.isOk()) {
    statements_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
  }
  return openStatus_;
}

}  // namespace vantle::host
