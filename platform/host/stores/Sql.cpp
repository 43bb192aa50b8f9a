/*
 * Runs SQL on a connection and turns SQLite's result codes into the store's statuses. Preparing,
 * executing and single-value queries all end in the same translation, which reads the error
 * details off the connection and so has to run before another call there replaces them. Column
 * readers copy values out, so the results outlive the statement's row.
 */
#include "Sql.h"

#include <cerrno>
#include <cstring>

namespace vantle::host::sql {

StoreStatus statusOf(sqlite3* db, int code, const std::string& what) {
  // A step that gave a row or reached its end is a success as well.
  if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return StoreStatus::ok();
  // The connection may hold a finer code than the one passed in; without a connection, the code
  // itself is all there is.
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  std::string words = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (system != 0 && (code & 0xFF) == SQLITE_IOERR)
    words += std::string(" (") + std::strerror(system) + ")";
  std::string message = what + ": " + words;
  switch (code & 0xFF) {
    case SQLITE_FULL:
      return StoreStatus::noRoom(what + ": the disk is full");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreStatus::inUse(message);
    case SQLITE_CORRUPT:
      return StoreStatus::damaged(message);
    case SQLITE_NOTADB:
      return StoreStatus::notAStore(message);
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return StoreStatus::unusable(message);
    case SQLITE_NOMEM:
      return StoreStatus::noRoom(what + ": out of memory");
    case SQLITE_IOERR:
      // A full disk met while the log's shared memory is mapped comes as an
      // I/O error; a page that fails its checksum as one of its own.
      if (system == ENOSPC) return StoreStatus::noRoom(what + ": the disk is full");
      if (extended == SQLITE_IOERR_DATA) return StoreStatus::damaged(message);
      return StoreStatus::ioError(message);
    default:
      return StoreStatus::ioError(message);
  }
}

StoreStatus Statement::prepare(sqlite3* db, const char* text) {
  // Lets the same object be prepared again without leaking its earlier statement.
  finalize();
  int rc = sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
  return statusOf(db, rc, "cannot read the store's schema");
}

std::string Use::text(int column) const {
  // Asked for before the size: fetching the text may convert the value to UTF-8, and the byte
  // count must be that of the converted form. Taking the size explicitly keeps zero bytes inside
  // the text. NULL gives an empty string, so only isNull tells the two apart.
  const unsigned char* value = sqlite3_column_text(statement_, column);
  int size = sqlite3_column_bytes(statement_, column);
  return value != nullptr ? std::string(reinterpret_cast<const char*>(value),
                                        static_cast<size_t>(size))
                          : std::string();
}

std::vector<uint8_t> Use::blob(int column) const {
  const uint8_t* bytes = blobBytes(column);
  int size = blobSize(column);
  // SQLite returns a null pointer for a blob of no bytes as well as for NULL; both become an empty
  // vector.
  return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>();
}

StoreStatus exec(sqlite3* db, const char* text, const std::string& what) {
  int rc = sqlite3_exec(db, text, nullptr, nullptr, nullptr);
  return statusOf(db, rc, what);
}

StoreStatus queryInteger(sqlite3* db, const char* text, int64_t* value, const std::string& what) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, text, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    // Only the first row is looked at. No row at all counts as 0, and on an error *value is left
    // as it was.
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int64(statement, 0);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      *value = 0;
      rc = SQLITE_OK;
    }
  }
  // Taken before the finalize, while the connection's message still describes this call.
  // Finalizing a null statement, as after a failed prepare, does nothing.
  StoreStatus status = statusOf(db, rc, what);
  sqlite3_finalize(statement);
  return status;
}

}  // namespace vantle::host::sql
