// A few helpers over SQLite's C interface for the persistent store:
// statements that finalize themselves, a use of one that resets it however
// it ends, and SQLite's codes as the store's statuses.
#ifndef VANTLE_HOST_SQL_H
#define VANTLE_HOST_SQL_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StoreStatus.h"

namespace vantle::host::sql {

// SQLite's code (and its words, and the system's error behind it) as a
// status, led by what was being done.
StoreStatus statusOf(sqlite3* db, int code, const std::string& what);

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  StoreStatus prepare(sqlite3* db, const char* text);
  sqlite3_stmt* get() const { return statement_; }
  void finalize() {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// One run of a prepared statement: bound, stepped, read, and reset at the
// end of its scope.
class Use {
 public:
  explicit Use(const Statement& statement) : statement_(statement.get()) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  Use& bind(int at, int64_t value) {
    sqlite3_bind_int64(statement_, at, value);
    return *this;
  }
  Use& bind(int at, uint64_t value) { return bind(at, static_cast<int64_t>(value)); }
  Use& bind(int at, uint32_t value) { return bind(at, int64_t{value}); }
  Use& bind(int at, int value) { return bind(at, int64_t{value}); }
  Use& bindText(int at, std::string_view text) {
    sqlite3_bind_text(statement_, at, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Use& bindNull(int at) {
    sqlite3_bind_null(statement_, at);
    return *this;
  }
  // Bytes that stay put until the step.
  Use& bindBlob(int at, const void* bytes, size_t count) {
    sqlite3_bind_blob(statement_, at, count > 0 ? bytes : "", static_cast<int>(count),
                      SQLITE_STATIC);
    return *this;
  }
  int step() { return sqlite3_step(statement_); }
  // Done with the rows read so far (the statement lets go of its read).
  void reset() { sqlite3_reset(statement_); }
  sqlite3* db() const { return sqlite3_db_handle(statement_); }

  int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  uint64_t unsignedInteger(int column) const {
    return static_cast<uint64_t>(sqlite3_column_int64(statement_, column));
  }
  bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string text(int column) const;
  std::vector<uint8_t> blob(int column) const;
  const uint8_t* blobBytes(int column) const {
    return static_cast<const uint8_t*>(sqlite3_column_blob(statement_, column));
  }
  int blobSize(int column) const { return sqlite3_column_bytes(statement_, column); }

 private:
  sqlite3_stmt* statement_;
};

// Runs statements without results; the status of the first that failed.
StoreStatus exec(sqlite3* db, const char* text, const std::string& what);

// One value of a pragma or a query of one row and one column.
StoreStatus queryInteger(sqlite3* db, const char* text, int64_t* value, const std::string& what);

}  // namespace vantle::host::sql

#endif
