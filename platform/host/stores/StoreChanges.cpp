// Changes to the persistent store: databases made, claimed, saved,
// destroyed, hidden and renamed, each in a short transaction of its own.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "PersistentStore.h"
#include "StoreFormat.h"
#include "StoreStatements.h"

namespace vantle::host {
namespace {

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// A pid of 0 means the process is not known, and the message then leaves it out.
std::string byPid(uint32_t pid) {
  return pid != 0 ? " (pid " + std::to_string(pid) + ")" : std::string();
}

}  // namespace

// Runs `step` in a fresh transaction each round until it no longer reports a holder. A step
// commits its own writes; when it names another session in `held` instead, it must have written
// nothing yet, since the transaction is then committed as it stands and the whole step runs again
// after the wait. Steps therefore read every row anew and carry nothing over from an earlier
// round.
template <class Step>
StoreStatus PersistentStore::changeWaiting(bool durable, Step&& step) {
  Waiting waiting;
  for (;;) {
    Held held;
    {
      // Scoped so that the transaction is over before waitMore: the process waited for needs to
      // write to finish its change.
      Transaction change(*this);
      VANTLE_TRY(change.begin(true, durable));
      StoreStatus status = step(change, &held);
      if (held.session == 0) return status;
      VANTLE_TRY(change.commit());
    }
    if (!waitMore(waiting))
      return StoreStatus::inUse(held.what + " by another process" +
                                byPid(sessions_.pidOf(held.session)));
  }
}

// Adds a catalogue row for a database that has no records yet, owned by this session and claimed
// by it, so that save can later turn it into a saved one. `id` is set only once the row is
// committed.
StoreStatus PersistentStore::create(std::string_view name, uint32_t type, uint32_t creator,
                                    uint16_t attributes, HostDbId replacing, HostDbId* id) {
  VANTLE_TRY(writable());
  return changeWaiting(false, [&](Transaction& change, Held* held) -> StoreStatus {
    std::optional<CatalogueRow> row;
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("name", 0, name, &row, &state, &owner));
    // The one this process destroyed to make this one in its place keeps
    // the name until the new one's first save.
    bool inPlace = row && state == format::kSaved && replacing != 0 && row->id == replacing &&
                   sessions_.holds(replacing);
    if (row && state == format::kSaved && !inPlace)
      return StoreStatus::exists("database " + quoted(name) + " exists already");
    // The wait ends in one of two ways: the other process saves, and the next round answers
    // "exists already", or its row goes or its session ends, and the next round makes the database
    // here.
    if (row && owner != sessions_.id() && sessions_.alive(owner)) {
      // Another process is making it: once it is saved, it is there.
      *held = {owner, quoted(name) + " is being made"};
      return StoreStatus::ok();
    }
    if (row && !inPlace) {
      // Left by a process that died before its first save.
      sql::Use remove(statements_->deleteRow);
      remove.bind(1, uint64_t{row->id});
      if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), "cannot make " + quoted(name));
    }
    // Read inside the transaction that writes it back, so two processes cannot hand out one id:
    // with nextId at 7 this database becomes 7 and the next one 8.
    StateRow counters;
    VANTLE_TRY(readState(&counters));
    CatalogueRow made;
    made.id = static_cast<HostDbId>(counters.nextId);
    made.name = std::string(name);
    made.type = type;
    made.creator = creator;
    made.attributes = attributes;
    counters.nextId += 1;
    // In place of another: nameless until it takes the name at its save.
    VANTLE_TRY(writeRow(made, inPlace ? format::kHidden : format::kBeingMade, sessions_.id(), true));
    VANTLE_TRY(writeState(counters));
    // Claimed before the commit, so that no other process sees the row without its claim.
    // Returning here leaves the new row and the raised counter uncommitted.
    if (!sessions_.take(made.id))
      return StoreStatus::inUse("too many databases are being changed at once");
    StoreStatus committed = change.commit();
    if (!committed.isOk()) {
      // The claim is not part of the transaction and has to be undone by hand.
      sessions_.drop(made.id);
      return committed;
    }
    *id = made.id;
    return StoreStatus::ok();
  });
}

// Makes a saved database this session's to change. `latest` chooses how a newer save is met:
// without it the claim is refused, with it the claim succeeds and the newer row is handed back for
// the caller to take up. With version 5 read here and 6 in the store, a null `latest` gives
// "changed", and a non-null one receives row 6.
StoreStatus PersistentStore::claim(Database& database, std::optional<CatalogueRow>* latest) {
  VANTLE_TRY(writable());
  if (latest != nullptr) latest->reset();
  // A database not yet saved was claimed by create already, and a claim held already is not taken
  // twice.
  if (!database.kept || sessions_.holds(database.id)) return StoreStatus::ok();
  return changeWaiting(false, [&](Transaction& change, Held* held) -> StoreStatus {
    std::optional<CatalogueRow> row;
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("id", database.id, "", &row, &state, &owner));
    // A row hidden by another session counts as deleted, though it is still in the catalogue.
    if (!row || (state == format::kHidden && owner != sessions_.id()))
      return StoreStatus::changed(quoted(database.name) + " was deleted by another process");
    if (!row->damage.empty())
      return StoreStatus::damaged(quoted(database.name) + " is damaged: " + row->damage);
    uint64_t holder = sessions_.holderOf(database.id);
    // Renamed by its holder while this process waited for it: a claim on the
    // latest save, sought under the name this process knew, is no longer
    // waited for (the holder may wait in turn for what this one holds).
    if (holder != 0 && latest != nullptr && row->name != database.name)
      return StoreStatus::changed(quoted(database.name) + " was renamed by another process");
    if (holder != 0) {
      *held = {holder, quoted(database.name) + " is being changed"};
      return StoreStatus::ok();
    }
    if (row->version != database.version && latest == nullptr)
      return StoreStatus::changed(quoted(database.name) +
                                  " was changed by another process since it was read");
    if (!sessions_.take(database.id))
      return StoreStatus::inUse("too many databases are being changed at once");
    StoreStatus committed = change.commit();
    if (!committed.isOk()) {
      sessions_.drop(database.id);
      return committed;
    }
    // `latest` stays empty when the version is the one already read, so the caller can tell
    // whether it has to read again.
    if (row->version != database.version) *latest = std::move(row);
    return StoreStatus::ok();
  });
}

// Answers false, without asking the sessions, when the store did not open or is a legacy one.
bool PersistentStore::claimedElsewhere(HostDbId id) const noexcept {
  if (!openStatus_.isOk() || legacy()) return false;
  return const_cast<Sessions&>(sessions_).holderOf(id) != 0;
}

// Does nothing for a database never saved: its claim is what save checks before the first save,
// and forgetNew drops it if that save never comes.
void PersistentStore::unclaim(Database& database) noexcept {
  if (openStatus_.isOk() && !legacy() && database.kept) sessions_.drop(database.id);
}

// Sees to it that the record has leased slots of exactly the size its body needs, apart from the
// slots its last save points at, so that writing there leaves the saved copy whole. A body that
// needs no slots ends with `scratch` at 0, which stands for no room.
StoreStatus PersistentStore::makeRoom(Record& record) {
  VANTLE_TRY(writable());
  uint64_t need = format::bodySlots(record.size);
  // The count must match exactly, as save later records scratchCount as the size of the record's
  // space. A record that has three slots and now needs five gives back the three and takes five
  // new ones.
  if (record.scratch != 0 && record.scratchCount == need) return StoreStatus::ok();
  giveRoom(record);
  if (need == 0) return StoreStatus::ok();
  uint64_t first = 0;
  VANTLE_TRY(takeSlots(need, &first).within("no room for a record of '" + record.database->name + "'"));
  record.scratch = first;
  record.scratchCount = static_cast<uint32_t>(need);
  record.written = false;
  return StoreStatus::ok();
}

void PersistentStore::giveRoom(Record& record) noexcept {
  if (record.scratch == 0) return;
  try {
    giveSlots(record.scratch, record.scratchCount);
  } catch (const std::bad_alloc&) {
    // Not pooled: the slots stay this process's lease until it ends, and
    // the next process's clean-up frees them.
  }
  // Cleared even when the slots could not be pooled, so they are never given back twice; `written`
  // goes too, because the written copy lay in them.
  record.scratch = 0;
  record.scratchCount = 0;
  record.written = false;
}

// Writes a changed record's body to its scratch slots ahead of the save, so that save can use that
// copy without the bytes in memory. The catalogue is not touched: until a save commits, the store
// still points at the old copy. A record that fits wholly in its entry has no body and is left
// alone.
StoreStatus PersistentStore::writeBack(Record& record) {
  uint32_t body = format::bodyBytes(record.size);
  if (body == 0 || record.bytes == nullptr) return StoreStatus::ok();
  VANTLE_TRY(makeRoom(record));
  uint32_t inline_ = format::inlineBytes(record.size);
  VANTLE_TRY(stageWrite(record.scratch, record.bytes.get() + inline_, body));
  // The sum covers the whole record, the inline head as well as the body, though only the body
  // goes to the slots.
  record.crc = format::crc32(record.bytes.get(), record.size);
  // Read back (the bytes are written before any read of the data file), the
  // copy is what was summed here.
  record.checkedSlot = record.scratch;
  record.checkedCrc = record.crc;
  // The head is not in the slots, so it is kept here for headOf to use when `bytes` is null.
  std::memcpy(record.head, record.bytes.get(), inline_);
  record.headSize = static_cast<uint8_t>(inline_);
  record.written = true;
  // Counted now, since save adds this total and leaves out records it finds already written.
  writtenBack_.bytes += record.size;
  return StoreStatus::ok();
}

namespace {

// What a save writes of one record: its new entry.
struct Entry {
  Record* record;
  // Where the body lies, or 0 when the record fits in its entry.
  uint64_t slot;
  uint32_t crc;
  // Filled in only inside the transaction, as the entry is written.
  uint64_t sum;
  bool fresh;     // a new entry, not one written over
  bool rewrites;  // its bytes go to a new place
};

// The first bytes of a record: those its entry keeps, or the head of the
// last record that the catalogue row keeps.
void headOf(const Record& record, uint32_t count, uint8_t* into) {
  if (record.bytes != nullptr)
    std::memcpy(into, record.bytes.get(), count);
  else
    std::memcpy(into, record.head, std::min<uint32_t>(count, record.headSize));
}

}  // namespace

// Saves all the given databases and destroys the others in one transaction, so that either all of
// it happens or none. Bodies are written and synced first, then every row is checked against what
// this process read and claimed, then entries, catalogue rows, slots and counters are written. The
// records and databases in memory take their new state only after the commit; on an earlier return
// they still describe the last save.
StoreStatus PersistentStore::save(std::span<Database* const> databases,
                                  std::span<Database* const> destroyed, bool durable) {
  VANTLE_TRY(writable());
  // The bytes first, where no saved state points: written and synced before
  // the transaction that points at them.
  std::vector<std::vector<Entry>> entries(databases.size());
  uint64_t rows = 0;
  uint64_t bytes = writtenBack_.bytes;
  for (size_t d = 0; d < databases.size(); ++d) {
    Database& database = *databases[d];
    for (auto& held : database.records) {
      Record& record = *held;
      // A record that only moved gets a new entry with its new order, but keeps its slot and
      // checksum, and no bytes are written.
      if (record.saved && !record.dirty && !record.moved) continue;
      Entry entry{&record, record.slot, record.crc, 0, !record.saved, false};
      if (!record.saved || record.dirty) {
        entry.rewrites = true;
        uint32_t body = format::bodyBytes(record.size);
        if (record.written) {
          // Written back since its last change: the copy is current.
          entry.crc = record.crc;
        } else if (record.bytes != nullptr) {
          entry.crc = format::crc32(record.bytes.get(), record.size);
          if (body > 0) {
            VANTLE_TRY(makeRoom(record));
            uint32_t inline_ = format::inlineBytes(record.size);
            VANTLE_TRY(stageWrite(record.scratch, record.bytes.get() + inline_, body));
          }
        } else if (!record.written) {
          // Made and never written: zeros, never kept in memory.
          entry.crc = format::zeroCrc32(record.size);
          VANTLE_TRY(makeRoom(record));
          std::vector<uint8_t> zeros(body);
          if (body > 0) VANTLE_TRY(stageWrite(record.scratch, zeros.data(), body));
        }
        entry.slot = body > 0 ? record.scratch : 0;
        // Records written back earlier are in `bytes` already, through writtenBack_.
        if (!record.written) bytes += record.size;
      }
      rows += 1;
      entries[d].push_back(entry);
    }
  }
  VANTLE_TRY(flushWrites());
  // Not tied to `durable`, which goes only to the transaction and its publishing: entries must not
  // point at bodies that never reached the disk. The flag stays set if the sync fails, so the next
  // save tries again.
  if (unsynced_) {
    VANTLE_TRY(failed(data_.sync()));
    unsynced_ = false;
  }

  Transaction change(*this);
  VANTLE_TRY(change.begin(true, durable));
  // What the process knows of its lease goes back with the transaction
  // should that not complete.
  struct Kept {
    PersistentStore& store;
    std::map<uint64_t, uint64_t> leased, pool;
    bool done = false;
    // Runs on every early return and on an exception. Declared after `change`, it is destroyed
    // first, so the lease is put back before the transaction ends.
    ~Kept() {
      if (done) return;
      store.leased_ = std::move(leased);
      store.pool_ = std::move(pool);
    }
  } kept{*this, leased_, pool_};
  StateRow counters;
  VANTLE_TRY(readState(&counters));
  // One sequence number serves the whole save: the destroyed rows, the slots and the counters all
  // carry it.
  uint64_t seq = counters.seq + 1;
  std::vector<Extent> used, freed;
  std::vector<uint64_t> digests(databases.size());
  std::vector<uint64_t> versions(databases.size());
  // Net change in stored bytes, signed because a save may shrink the store.
  int64_t growth = 0;
  bool replacedAny = false;
  uint64_t hooked = 0;
  for (size_t d = 0; d < databases.size(); ++d) {
    Database& database = *databases[d];
    const std::string what = "cannot save " + quoted(database.name);
    std::optional<CatalogueRow> row;
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("id", database.id, "", &row, &state, &owner));
    // Still as this process read it, and still its to change.
    if (!row || (state == format::kHidden && owner != sessions_.id()))
      return StoreStatus::changed(quoted(database.name) + " was deleted by another process");
    // create leaves a replacement in the hidden state and any other new database in the being-made
    // one; a first save accepts only the state that belongs to its case.
    bool made = database.replaces != 0 ? state == format::kHidden : state == format::kBeingMade;
    if (database.kept ? (state != format::kSaved || row->version != database.version)
                      : (!made || owner != sessions_.id()))
      return StoreStatus::changed(quoted(database.name) +
                                  " was changed by another process since it was read");
    // The version alone is not enough: without the claim another process could be changing the
    // database at this moment.
    if (!sessions_.holds(database.id))
      return StoreStatus::changed(quoted(database.name) + " is no longer this process's to change");
    if (!database.kept && database.replaces != 0) {
      // The database it replaces goes in this same step, its name to it.
      std::optional<CatalogueRow> old;
      int oldState = 0;
      uint64_t oldOwner = 0;
      VANTLE_TRY(readRow("id", database.replaces, "", &old, &oldState, &oldOwner));
      // The old database must still be saved and claimed here; otherwise another process may have
      // changed it since the replacement was made.
      if (!old || oldState != format::kSaved || !sessions_.holds(database.replaces))
        return StoreStatus::changed(quoted(database.name) +
                                    " was changed by another process while it was replaced");
      uint64_t replacedBytes = 0;
      VANTLE_TRY(destroyRows(database.replaces, seq, &replacedBytes));
      growth -= static_cast<int64_t>(replacedBytes);
      replacedAny = true;
    }
    // The digest is the sum of all entry sums, wrapping at 64 bits, so it can be kept up without
    // reading untouched records. From 100, removing an entry of 30, rewriting one from 20 to 25
    // and adding one of 7 gives 82. rowProblems adds the sums up afresh and compares.
    uint64_t digest = database.kept ? row->digest : 0;
    rows += database.removed.size();
    hooked += database.removed.size();
    for (const Database::Removed& removed : database.removed) {
      sql::Use remove(statements_->deleteRecord);
      remove.bind(1, uint64_t{database.id}).bind(2, removed.key);
      if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), what);
      digest -= removed.sum;
      if (removed.slot != 0) freed.push_back({removed.slot, removed.slots});
    }
    for (Entry& entry : entries[d]) {
      Record& record = *entry.record;
      uint32_t inline_ = format::inlineBytes(record.size);
      uint8_t head[format::kInlineRecordBytes];
      headOf(record, inline_, head);
      // Binds the entry to its database, key, order, size, body checksum, slot and head, so a move
      // alone changes the sum too. rowProblems computes it with the same fields.
      entry.sum = format::entrySum(database.id, record.key, record.order, record.size, entry.crc,
                                   entry.slot, head, inline_);
      sql::Use write(entry.fresh ? statements_->insertRecord : statements_->updateRecord);
      write.bind(1, uint64_t{database.id}).bind(2, record.key).bind(3, record.order);
      write.bind(4, record.size).bind(5, entry.crc).bind(6, entry.slot);
      write.bindBlob(7, head, inline_).bind(8, entry.sum);
      int rc = write.step();
      if (rc != SQLITE_DONE) return sqlFailed(rc, what);
      digest += entry.sum - (entry.fresh ? 0 : record.savedSum);
      // The old slots are freed only when the bytes went to a new place; an entry that only moved
      // still points at them.
      if (entry.rewrites) {
        if (!entry.fresh && record.slot != 0) freed.push_back({record.slot, record.savedSlots});
        if (entry.slot != 0) used.push_back({entry.slot, record.scratchCount});
      }
      if (rowHook_) rowHook_(++hooked);
    }
    CatalogueRow saved;
    saved.id = database.id;
    saved.name = database.name;
    saved.type = database.type;
    saved.creator = database.creator;
    saved.attributes = database.attributes;
    // A first save gives version 1, and a save over version 5 gives 6. Any other process that read
    // 5 is then turned away by claim, save or rename.
    saved.version = (database.kept ? row->version : 0) + 1;
    saved.digest = digest;
    // The record list in memory is empty in this case; counting it would write a catalogue row
    // with no records over one that has them.
    if (!database.loaded && database.kept) {
      // Never read here, its records are as saved: only its facts changed
      // (a name, attributes, file attributes).
      saved.records = row->records;
      saved.bytes = row->bytes;
      saved.lastHead = row->lastHead;
      saved.lastSize = row->lastSize;
    } else {
      saved.records = database.records.size();
      for (const auto& record : database.records) saved.bytes += record->size;
      if (!database.records.empty()) {
        const Record& last = *database.records.back();
        uint32_t count = std::min<uint32_t>(last.size, Record::kHeadBytes);
        saved.lastHead.resize(count);
        headOf(last, count, saved.lastHead.data());
        saved.lastSize = last.size;
      }
    }
    saved.file = database.file;
    // Saved rows have owner 0: they belong to no session, and claims alone say who may change
    // them.
    VANTLE_TRY(writeRow(saved, format::kSaved, 0, false, state == format::kSaved && owner == 0));
    growth += static_cast<int64_t>(saved.bytes) - static_cast<int64_t>(database.kept ? row->bytes : 0);
    digests[d] = digest;
    versions[d] = saved.version;
  }
  for (Database* gone : destroyed) {
    std::optional<CatalogueRow> row;
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("id", gone->id, "", &row, &state, &owner));
    if (!row) continue;  // gone already
    if (state != format::kSaved || !sessions_.holds(gone->id))
      return StoreStatus::changed(quoted(gone->name) + " is no longer this process's to destroy");
    uint64_t bytes = 0;
    VANTLE_TRY(destroyRows(gone->id, seq, &bytes));
    growth -= static_cast<int64_t>(bytes);
    replacedAny = true;
  }
  // In the same transaction as the entries, so that no slot is both pointed at and free once it
  // commits, nor lost to both.
  VANTLE_TRY(commitSlots(used, freed, seq));
  VANTLE_TRY(trimPool());
  counters.seq = seq;
  int64_t now = static_cast<int64_t>(counters.used) + growth;
  // Held at 0 rather than wrapping: with 300 in use and a growth of -500 the counter becomes 0.
  counters.used = now > 0 ? static_cast<uint64_t>(now) : 0;
  VANTLE_TRY(writeState(counters));
  VANTLE_TRY(change.commit());
  // From here on the lease as commitSlots and trimPool left it is the true one, and must not be
  // put back.
  kept.done = true;

  publishedHere(seq, durable);
  for (size_t d = 0; d < databases.size(); ++d) {
    Database& database = *databases[d];
    for (const Entry& entry : entries[d]) {
      Record& record = *entry.record;
      record.crc = entry.crc;
      record.savedSum = entry.sum;
      if (entry.rewrites) {
        record.slot = entry.slot;
        record.savedSlots = entry.slot != 0 ? record.scratchCount : 0;
        // The copy the save points at is the record's own now.
        if (entry.slot != 0) {
          // Forgotten without giveRoom: the slots are now the saved copy. Left in place, makeRoom
          // would hand them out again at the next change and the saved bytes would be written
          // over.
          record.scratch = 0;
          record.scratchCount = 0;
        }
        uint32_t inline_ = format::inlineBytes(record.size);
        if (format::bodyBytes(record.size) > 0) {
          headOf(record, inline_, record.head);
          record.headSize = static_cast<uint8_t>(inline_);
        }
        record.written = false;
      }
    }
    database.version = versions[d];
    database.digest = digests[d];
    // A claim lasts for one save; the next change has to claim again.
    sessions_.drop(database.id);
    if (database.replaces != 0) sessions_.drop(database.replaces);
  }
  for (Database* gone : destroyed) sessions_.drop(gone->id);
  lastSave_ = {rows, bytes};
  written_.rows += rows;
  written_.bytes += bytes;
  writtenBack_ = {};
  if (!freed.empty() || replacedAny) keepSpace();
  return StoreStatus::ok();
}

StoreStatus PersistentStore::destroy(Database& database) {
  return freeing([&] { return destroyNow(database); });
}

// Removes the row and its records in one transaction, once no other session holds the database. A
// database that is gone already counts as success. One that this session has hidden may be
// destroyed too, which is how a hidden database finally goes.
StoreStatus PersistentStore::destroyNow(Database& database) {
  VANTLE_TRY(writable());
  StateRow counters;
  bool gone = false;
  VANTLE_TRY(changeWaiting(true, [&](Transaction& change, Held* held) -> StoreStatus {
    std::optional<CatalogueRow> row;
    int state = 0;
    uint64_t owner = 0;
    VANTLE_TRY(readRow("id", database.id, "", &row, &state, &owner));
    if (!row) {
      gone = true;  // gone already
      return StoreStatus::ok();
    }
    if (state != format::kSaved && owner != sessions_.id())
      return StoreStatus::changed(quoted(database.name) + " was deleted by another process");
    if (uint64_t holder = sessions_.holderOf(database.id); holder != 0) {
      *held = {holder, quoted(database.name) + " is being changed"};
      return StoreStatus::ok();
    }
    VANTLE_TRY(readState(&counters));
    // `counters` is read anew in each round and outlives the step, so the sequence number
    // published below is the one that was committed.
    counters.seq += 1;
    uint64_t bytes = 0;
    VANTLE_TRY(destroyRows(database.id, counters.seq, &bytes));
    counters.used = counters.used >= bytes ? counters.used - bytes : 0;
    VANTLE_TRY(writeState(counters));
    return change.commit();
  }));
  // Nothing was written, so there is no sequence number to publish and no space to reclaim.
  if (gone) return StoreStatus::ok();
  publishedHere(counters.seq, true);
  sessions_.drop(database.id);
  keepSpace();
  ensureReserve();
  return StoreStatus::ok();
}

// Reads the catalogue row and accepts it only in the saved state; one hidden or still being made
// is reported as deleted. Called inside the caller's transaction, so the row cannot change before
// the caller writes.
StoreStatus PersistentStore::savedRow(const Database& database, std::optional<CatalogueRow>* row) {
  int state = 0;
  uint64_t owner = 0;
  VANTLE_TRY(readRow("id", database.id, "", row, &state, &owner));
  if (!*row || state != format::kSaved)
    return StoreStatus::changed(quoted(database.name) + " was deleted by another process");
  return StoreStatus::ok();
}

StoreStatus PersistentStore::hide(Database& database) {
  return freeing([&] { return hideNow(database); });
}

// Marks the row hidden and owned by this session, leaving its records in place. The claim is kept
// on success: other processes then take the database for deleted, while destroyNow still accepts
// it from this session.
StoreStatus PersistentStore::hideNow(Database& database) {
  VANTLE_TRY(writable());
  return changeWaiting(true, [&](Transaction& change, Held* held) -> StoreStatus {
    std::optional<CatalogueRow> row;
    VANTLE_TRY(savedRow(database, &row));
    if (uint64_t holder = sessions_.holderOf(database.id); holder != 0) {
      *held = {holder, quoted(database.name) + " is being changed"};
      return StoreStatus::ok();
    }
    if (!sessions_.take(database.id))
      return StoreStatus::inUse("too many databases are being changed at once");
    VANTLE_TRY(writeRow(*row, format::kHidden, sessions_.id(), false));
    StoreStatus committed = change.commit();
    if (!committed.isOk()) sessions_.drop(database.id);
    return committed;
  });
}

StoreStatus PersistentStore::rename(Database& database, std::string_view name,
                                    Database* replaced, const FileAttributes* file) {
  return freeing([&] { return renameNow(database, name, replaced, file); });
}

// Gives the database a new name and, if asked, new file attributes. A database already under that
// name stops the rename unless it is `replaced`, which is hidden if open here and destroyed
// otherwise. Of the `database` object only the version is updated here.
StoreStatus PersistentStore::renameNow(Database& database, std::string_view name,
                                       Database* replaced, const FileAttributes* file) {
  VANTLE_TRY(writable());
  return changeWaiting(true, [&](Transaction& change, Held* held) -> StoreStatus {
    std::optional<CatalogueRow> row;
    VANTLE_TRY(savedRow(database, &row));
    if (row->version != database.version)
      return StoreStatus::changed(quoted(database.name) +
                                  " was changed by another process since it was read");
    std::optional<CatalogueRow> holderRow;
    int holderState = 0;
    uint64_t holderOwner = 0;
    VANTLE_TRY(readRow("name", 0, name, &holderRow, &holderState, &holderOwner));
    // Three things make the rename wait: a claim on the database itself, a claim on the saved one
    // under the new name, and a live session still making one under that name.
    uint64_t busy = sessions_.holderOf(database.id);
    if (busy == 0 && holderRow && holderState == format::kSaved)
      busy = sessions_.holderOf(holderRow->id);
    if (holderRow && holderState != format::kSaved && sessions_.alive(holderOwner))
      busy = holderOwner;
    if (busy != 0) {
      *held = {busy, quoted(name) + " is being changed"};
      return StoreStatus::ok();
    }
    StateRow counters;
    VANTLE_TRY(readState(&counters));
    counters.seq += 1;
    bool hideReplaced = false;
    if (holderRow) {
      if (holderState == format::kSaved &&
          (replaced == nullptr || holderRow->id != replaced->id))
        return StoreStatus::exists("database " + quoted(name) + " exists already");
      if (replaced != nullptr && replaced->opens > 0 && holderState == format::kSaved) {
        // Open here: out of every listing now, destroyed at its last close.
        if (!sessions_.take(holderRow->id))
          return StoreStatus::inUse("too many databases are being changed at once");
        VANTLE_TRY(writeRow(*holderRow, format::kHidden, sessions_.id(), false));
        hideReplaced = true;
      } else {
        // Reached for a replaced database that is not open, and for an unsaved row whose session
        // is no longer alive.
        uint64_t bytes = 0;
        VANTLE_TRY(destroyRows(holderRow->id, counters.seq, &bytes));
        counters.used = counters.used >= bytes ? counters.used - bytes : 0;
      }
    }
    row->name = std::string(name);
    if (file != nullptr) row->file = *file;
    // The records are the same, but the version still rises, so that a process with the old name
    // in hand finds its copy out of date.
    row->version += 1;
    VANTLE_TRY(writeRow(*row, format::kSaved, 0, false));
    VANTLE_TRY(writeState(counters));
    StoreStatus committed = change.commit();
    if (!committed.isOk()) {
      // Only the claim taken in this round is undone; the rows were never committed.
      if (hideReplaced) sessions_.drop(holderRow->id);
      return committed;
    }
    publishedHere(counters.seq, true);
    database.version = row->version;
    // The one replaced is gone: its claim, should this process hold it, too.
    if (holderRow && !hideReplaced) sessions_.drop(holderRow->id);
    if (holderRow && !hideReplaced) keepSpace();
    return StoreStatus::ok();
  });
}

// Drops the row of a new database that will not be saved. It is removed only if still being made
// and owned by this session, so a saved database is never touched. The claim is dropped whether or
// not the row could be removed.
void PersistentStore::forgetNew(Database& database) noexcept {
  if (!openStatus_.isOk() || legacy()) return;
  // Should this fail, the row stays "being made" by this process, and the
  // next process that finds it with this one gone drops it.
  try {
    Transaction change(*this);
    if (change.begin(true).isOk()) {
      std::optional<CatalogueRow> row;
      int state = 0;
      uint64_t owner = 0;
      if (readRow("id", database.id, "", &row, &state, &owner).isOk() && row &&
          state == format::kBeingMade && owner == sessions_.id()) {
        sql::Use remove(statements_->deleteRow);
        remove.bind(1, uint64_t{database.id});
        remove.step();
      }
      change.commit();
    }
  } catch (const std::exception&) {
  }
  sessions_.drop(database.id);
}

}  // namespace vantle::host
