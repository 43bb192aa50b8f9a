// The persistent store's checks of itself: SQLite's of its file, and the
// store's of every row, list, slot and record byte.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "PersistentStore.h"
#include "StoreFormat.h"
#include "StoreStatements.h"

namespace vantle::host {
namespace {

struct SlotUse {
  uint64_t first;
  uint64_t count;
  // Names the user of the slots in messages, such as free space or a record of some database.
  std::string what;
};

}  // namespace

// Turns the row problems into lines of text; a problem with no database concerns the store as a
// whole and gets no name in front.
std::vector<std::string> PersistentStore::check(bool quick) {
  std::vector<std::string> lines;
  for (const StoreProblem& problem : rowProblems(quick))
    lines.push_back(problem.database.empty() ? problem.what
                                             : "'" + problem.database + "': " + problem.what);
  return lines;
}

// The quick form stops at the rows. The full one also reads every record's bytes, which takes time
// in proportion to the whole store.
std::vector<StoreProblem> PersistentStore::problems(bool quick) {
  std::vector<StoreProblem> found = rowProblems(quick);
  if (quick) return found;
  // The records of every database read: what the lists say of a database
  // is in the rows' problems already, unless it is new.
  for (const DamagedRecord& record : damagedRecords()) {
    if (record.index != SIZE_MAX) {
      found.push_back({record.database,
                       "record " + std::to_string(record.index) + ": " + record.why, record.id});
      continue;
    }
    std::string why = record.why;
    const std::string lead = "'" + record.database + "' is damaged: ";
    // The database name is reported in its own field, so "'x' is damaged: bad row" is cut down to
    // "bad row".
    if (why.rfind(lead, 0) == 0) why = why.substr(lead.size());
    bool known = std::any_of(found.begin(), found.end(), [&](const StoreProblem& problem) {
      return problem.id == record.id;
    });
    if (!known) found.push_back({record.database, why, record.id});
  }
  return found;
}

// Checks from the bottom up: first SQLite's check of its file, then the slot lists, then each
// catalogue row against its entries, and last that no two users share a slot. `quick` only chooses
// the SQLite check; the rest is the same. Record bodies are not read here.
std::vector<StoreProblem> PersistentStore::rowProblems(bool quick) {
  std::vector<StoreProblem> problems;
  auto ofStore = [&](std::string what) { problems.push_back({"", std::move(what)}); };
  if (!openStatus_.isOk()) {
    ofStore(openStatus_.message());
    return problems;
  }
  sqlite3_stmt* query = nullptr;
  const char* pragma = quick ? "PRAGMA quick_check" : "PRAGMA integrity_check";
  if (sqlite3_prepare_v2(db_, pragma, -1, &query, nullptr) != SQLITE_OK) {
    ofStore(sqlite3_errmsg(db_));
    return problems;
  }
  int rc;
  while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(query, 0);
    std::string text = line != nullptr ? reinterpret_cast<const char*>(line) : "";
    // SQLite answers with the single row "ok" when it finds nothing wrong; any other row is a
    // finding.
    if (text != "ok") ofStore(text);
  }
  if (rc != SQLITE_DONE) ofStore(sql::statusOf(db_, rc, "the file").message());
  sqlite3_finalize(query);
  // With the file itself in doubt, the store's own tables could not be judged, so the checks end
  // here.
  if (legacy() || !problems.empty()) return problems;

  // One read transaction around all the queries, so that a save by another process cannot come
  // between the slot lists and the entries and look like damage.
  Transaction read(*this);
  if (!read.begin(false).isOk()) {
    ofStore("cannot read the store");
    return problems;
  }
  StateRow state;
  if (StoreStatus status = readState(&state); !status.isOk()) {
    ofStore(status.message());
    return problems;
  }
  // Every slot is pointed at once at most: by an entry, or as free or
  // leased space; none lies past the end of the data file.
  std::vector<SlotUse> uses;
  {
    sql::Use space(statements_->freeSpace);
    while (space.step() == SQLITE_ROW) {
      uint64_t first = space.unsignedInteger(0), count = space.unsignedInteger(1);
      if (space.unsignedInteger(4) != format::spaceSum(first, count, 0, space.unsignedInteger(2),
                                                       space.integer(3) != 0))
        ofStore("free slots at " + std::to_string(first) + " do not match their checksum");
      uses.push_back({first, count, "free space"});
    }
  }
  {
    sql::Use space(statements_->leasedSpace);
    while (space.step() == SQLITE_ROW) {
      uint64_t first = space.unsignedInteger(0), count = space.unsignedInteger(1);
      uint64_t holder = space.unsignedInteger(2);
      if (space.unsignedInteger(3) != format::spaceSum(first, count, holder, 0, false))
        ofStore("leased slots at " + std::to_string(first) + " do not match their checksum");
      uses.push_back({first, count, "space leased to a process"});
    }
  }
  std::vector<CatalogueRow> rows;
  {
    sqlite3_stmt* all = nullptr;
    sqlite3_prepare_v2(db_, "SELECT id FROM databases ORDER BY id", -1, &all, nullptr);
    // The ids are gathered first and the query finished before readRow runs its own statement for
    // each.
    std::vector<HostDbId> ids;
    while (sqlite3_step(all) == SQLITE_ROW)
      ids.push_back(static_cast<HostDbId>(sqlite3_column_int64(all, 0)));
    sqlite3_finalize(all);
    for (HostDbId id : ids) {
      std::optional<CatalogueRow> row;
      int rowState = 0;
      uint64_t owner = 0;
      if (!readRow("id", id, "", &row, &rowState, &owner).isOk() || !row) continue;
      if (!row->damage.empty()) {
        problems.push_back({row->name, row->damage + " (database " + std::to_string(id) + ")", id});
        // A damaged row is left out of `rows`, so its counts are not compared and its records'
        // slots not gathered.
        continue;
      }
      if (rowState != format::kSaved && rowState != format::kBeingMade &&
          rowState != format::kHidden)
        problems.push_back({row->name, "its row has no state this format knows", id});
      // create hands out nextId and then raises it, so with nextId at 9 the highest possible id is
      // 8.
      if (id >= state.nextId)
        problems.push_back({row->name, "it has an id the store never handed out", id});
      rows.push_back(std::move(*row));
    }
  }
  for (const CatalogueRow& row : rows) {
    sql::Use records(statements_->recordsOf);
    records.bind(1, uint64_t{row.id});
    size_t count = 0;
    uint64_t bytes = 0, digest = 0;
    bool entriesSound = true;
    while (records.step() == SQLITE_ROW) {
      uint64_t key = records.unsignedInteger(0);
      int64_t seq = records.integer(1);
      auto size = static_cast<uint32_t>(records.integer(2));
      auto crc = static_cast<uint32_t>(records.integer(3));
      uint64_t slot = records.unsignedInteger(4);
      std::vector<uint8_t> head = records.blob(5);
      uint64_t sum = records.unsignedInteger(6);
      if (sum != format::entrySum(row.id, key, seq, size, crc, slot, head.data(),
                                  static_cast<uint32_t>(head.size())))
        entriesSound = false;
      // Slot 0 marks a record kept wholly in its entry, which uses no space in the data file.
      if (slot != 0)
        uses.push_back({slot, format::bodySlots(size), "a record of '" + row.name + "'"});
      count += 1;
      bytes += size;
      digest += sum;
    }
    // A bad entry is reported alone: its wrong fields would upset the totals as well and name the
    // same damage twice.
    if (!entriesSound)
      problems.push_back({row.name, "the entry of a record does not match its checksum", row.id});
    else if (count != row.records || bytes != row.bytes || digest != row.digest)
      problems.push_back({row.name, "its records do not match its catalogue row", row.id});
  }
  std::sort(uses.begin(), uses.end(),
            [](const SlotUse& a, const SlotUse& b) { return a.first < b.first; });
  for (size_t i = 0; i < uses.size(); ++i) {
    const SlotUse& use = uses[i];
    // The end is exclusive: four slots from 10 cover 10 to 13, and slotsEnd must be at least 14.
    if (use.first < format::kFirstSlot || use.first + use.count > state.slotsEnd)
      ofStore(use.what + " lies outside the data file");
    // Sorted by first slot, it is enough to compare neighbours: if no neighbours overlap, none do.
    // Four slots from 10 end at 14, so a use that begins at 12 shares two of them.
    if (i > 0 && uses[i - 1].first + uses[i - 1].count > use.first)
      ofStore(use.what + " and " + uses[i - 1].what + " share slots");
  }
  read.commit();
  return problems;
}

// Reads every database into a store of its own and checks each record's bytes. An index of
// SIZE_MAX marks trouble with the database as a whole, such as a damaged row or a record list that
// cannot be loaded. If the store is not open or cannot be listed, the result is empty, so an empty
// list alone does not show that anything was read.
std::vector<DamagedRecord> PersistentStore::damagedRecords() {
  std::vector<DamagedRecord> damaged;
  if (!openStatus_.isOk()) return damaged;
  std::vector<CatalogueRow> rows;
  if (!listAll(&rows).isOk()) return damaged;
  std::sort(rows.begin(), rows.end(),
            [](const CatalogueRow& a, const CatalogueRow& b) { return a.name < b.name; });
  Store scratch;
  for (const CatalogueRow& row : rows) {
    if (!row.damage.empty()) {
      damaged.push_back({row.name, SIZE_MAX, row.damage, row.id});
      continue;
    }
    Database& database = scratch.adoptRow(row);
    // Held from the loading of the list until the last record is read, so that list and bytes come
    // from the same saved state.
    StoreStatus held = holdSnapshot();
    StoreStatus loaded = held.isOk() ? loadRecords(scratch, database) : held;
    if (!loaded.isOk()) {
      damaged.push_back({row.name, SIZE_MAX, loaded.message(), row.id});
    } else {
      std::vector<uint8_t> bytes;
      for (size_t index = 0; index < database.records.size(); ++index) {
        Record& record = *database.records[index];
        bytes.resize(record.size);
        // Bytes already in memory are summed here; for the others a failed loadBytes is the
        // finding.
        if (record.bytes != nullptr) {
          if (format::crc32(record.bytes.get(), record.size) != record.crc)
            damaged.push_back({row.name, index, "its bytes do not match their checksum", row.id});
          continue;
        }
        StoreStatus read = loadBytes(record, bytes.data());
        if (!read.isOk()) {
          std::string why = read.message();
          // Keeps only the last part of the message, as the database and index are reported apart:
          // "a: b: c" becomes "c".
          size_t colon = why.rfind(": ");
          damaged.push_back({row.name, index,
                             colon != std::string::npos ? why.substr(colon + 2) : why, row.id});
        }
      }
    }
    if (held.isOk()) releaseSnapshot();
    // Dropped from the scratch store before the next one, so the records of only one database are
    // in memory at a time.
    scratch.destroy(database);
  }
  return damaged;
}

}  // namespace vantle::host
