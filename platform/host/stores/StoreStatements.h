// The persistent store's prepared statements, shared by the files that make
// up PersistentStore.
#ifndef VANTLE_HOST_STORE_STATEMENTS_H
#define VANTLE_HOST_STORE_STATEMENTS_H

#include "PersistentStore.h"
#include "Sql.h"

namespace vantle::host {

// A catalogue row's columns, in the order every statement reads them.
#define VANTLE_ROW_COLUMNS                                                                    \
  "id, name, type, creator, attributes, state, owner, version, records, bytes, digest, "      \
  "last_size, last_head, mode, uid, gid, atime, mtime, ctime, long_name, sum"

struct PersistentStore::Statements {
  sql::Statement rowByName, rowById, rowsAll, insertRow, updateRow, saveRow, deleteRow, heldRows;
  sql::Statement recordsOf, insertRecord, updateRecord, deleteRecord, deleteRecordsOf, slotsOf;
  sql::Statement readState, writeState;
  sql::Statement freeSpace, leasedSpace, unpunchedSpace, lastSpace, spaceBefore, insertSpace,
      growSpace, deleteSpace;
  // Formats 1 and 2.
  sql::Statement legacyByName, legacyById, legacyAll, legacyRecords, legacyBytes;
};

// Begins a transaction and rolls it back unless it was committed: writes
// take the store's write lock at once; durable ones are on the disk when
// the commit returns.
class PersistentStore::Transaction {
 public:
  explicit Transaction(PersistentStore& store) : store_(store) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  StoreStatus begin(bool write, bool durable = false);
  StoreStatus commit();
  bool open() const { return open_; }

 private:
  PersistentStore& store_;
  bool open_ = false;
};

template <class Change>
StoreStatus PersistentStore::freeing(Change change) {
  StoreStatus status = change();
  if (status.kind() == StoreStatus::Kind::NoRoom && giveReserve()) status = change();
  return status;
}

}  // namespace vantle::host

#endif
