// The data file's space: slots leased to a process before it writes them,
// pointed at by a save, freed by a later one, and reused once no process
// reads a state that points at them; what processes that died left behind.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "PersistentStore.h"
#include "StoreFormat.h"
#include "StoreStatements.h"

namespace vantle::host {
namespace {

// A process leases this many slots at first, twice as many each time after,
// up to the most; between changes it keeps at most so many.
constexpr uint64_t kMostLease = 1024;
constexpr uint64_t kMostPooled = 256;
// Writes of record bodies are gathered up to this much.
constexpr size_t kStagedBytes = size_t{1} << 20;

StoreStatus insertSpace(sql::Use&& use, uint64_t first, uint64_t count, uint64_t lease,
                        uint64_t freed, bool punched) {
  use.bind(1, first).bind(2, count).bind(3, lease).bind(4, freed).bind(5, int{punched});
  use.bind(6, format::spaceSum(first, count, lease, freed, punched));
  int rc = use.step();
  return rc == SQLITE_DONE ? StoreStatus::ok()
                           : sql::statusOf(use.db(), rc, "cannot write the data file's space");
}

// The reserve's slots as the catalogue holds them ({0, 0}: none).
template <class Extent>
Extent reserveIn(const sql::Statement& leasedSpace) {
  sql::Use leased(leasedSpace);
  while (leased.step() == SQLITE_ROW)
    if (leased.unsignedInteger(2) == format::kReserveLease)
      return {leased.unsignedInteger(0), leased.unsignedInteger(1)};
  return {0, 0};
}

}  // namespace

// A delete or a save that frees space writes the catalogue's pages it
// touches into the log: at most about the catalogue's size.
uint64_t PersistentStore::reserveSlots() const {
  int64_t pages = 0;
  sql::queryInteger(db_, "PRAGMA page_count", &pages, "");
  uint64_t bytes = std::clamp<uint64_t>(static_cast<uint64_t>(pages) * format::kPageBytes +
                                            (uint64_t{64} << 10),
                                        uint64_t{128} << 10, uint64_t{16} << 20);
  return bytes / format::kSlotBytes;
}

StoreStatus PersistentStore::ensureReserve() {
  if (!openStatus_.isOk() || legacy() || fileDamaged_) return StoreStatus::ok();
  reserve_ = reserveIn<Extent>(statements_->leasedSpace);
  uint64_t wanted = reserveSlots();
  if (reserve_.count * 2 < wanted) {
    // None yet, or grown too small for the catalogue: a new one at the end,
    // unless another process made one meanwhile (looked at again under the
    // write lock).
    Transaction change(*this);
    VANTLE_TRY(change.begin(true));
    reserve_ = reserveIn<Extent>(statements_->leasedSpace);
    if (reserve_.count * 2 >= wanted) {
      VANTLE_TRY(change.commit());
      data_.allocate(reserve_.first, reserve_.count);
      return StoreStatus::ok();
    }
    StateRow state;
    VANTLE_TRY(readState(&state));
    if (reserve_.count > 0) {
      sql::Use remove(statements_->deleteSpace);
      remove.bind(1, reserve_.first);
      if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), "cannot grow the reserve");
      VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), reserve_.first, reserve_.count, 0,
                             0, true));
    }
    Extent made{state.slotsEnd, wanted};
    state.slotsEnd += made.count;
    VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), made.first, made.count,
                           format::kReserveLease, 0, false));
    VANTLE_TRY(writeState(state));
    // The old reserve is free once the change is kept, and may be leased
    // and written at once: given back to the file system before.
    if (reserve_.count > 0) data_.punch(reserve_.first, reserve_.count);
    VANTLE_TRY(change.commit());
    reserve_ = made;
  }
  // Held on the disk whenever it has the room (given back, it is a hole).
  data_.allocate(reserve_.first, reserve_.count);
  return StoreStatus::ok();
}

bool PersistentStore::giveReserve() {
  // Where the reserve is now, read under the write lock: one that another
  // process moved since is free space, which may hold its bytes by now.
  Transaction change(*this);
  if (!change.begin(true).isOk()) return false;
  reserve_ = reserveIn<Extent>(statements_->leasedSpace);
  if (reserve_.count == 0) return false;
  data_.punch(reserve_.first, reserve_.count);
  return change.commit().isOk();
}

uint64_t PersistentStore::room() noexcept {
  if (!openStatus_.isOk()) return 0;
  uint64_t free = data_.freeBytes();
  uint64_t pooled = 0;
  for (const auto& [first, count] : pool_) pooled += count * format::kSlotBytes;
  if (free == UINT64_MAX) return UINT64_MAX;
  uint64_t margin = metadataMargin(0);
  return (free > margin ? free - margin : 0) + pooled;
}

uint64_t PersistentStore::reusableUpTo() const {
  return std::min(sessions_.durable(), sessions_.oldestRead());
}

PersistentStore::Reuse PersistentStore::reuseNow() const {
  uint64_t durable = sessions_.durable();
  return {std::min(durable, sessions_.oldestRead()),
          std::min(durable, sessions_.oldestReadElsewhere()), &ownSaves_};
}

void PersistentStore::publishedHere(uint64_t seq, bool durable) {
  sessions_.published(seq, durable);
  // Those every process may reuse now need no remembering.
  uint64_t upTo = reusableUpTo();
  ownSaves_.erase(ownSaves_.begin(), ownSaves_.upper_bound(upTo));
  if (seq > upTo) ownSaves_.insert(seq);
}

StoreStatus PersistentStore::takeSlots(uint64_t count, uint64_t* first) {
  for (int round = 0; round < 2; ++round) {
    for (auto at = pool_.begin(); at != pool_.end(); ++at) {
      if (at->second < count) continue;
      *first = at->first;
      if (at->second == count) {
        pool_.erase(at);
        return StoreStatus::ok();
      }
      // The rest of the run moves up in place: no node is made or freed.
      auto after = std::next(at);
      auto node = pool_.extract(at);
      node.key() += count;
      node.mapped() -= count;
      pool_.insert(after, std::move(node));
      return StoreStatus::ok();
    }
    if (round == 0) {
      VANTLE_TRY(lease(count, std::max(count, nextLease_)));
      nextLease_ = std::min(nextLease_ * 2, kMostLease);
    }
  }
  return StoreStatus::noRoom("no run of " + std::to_string(count) + " free slots");
}

void PersistentStore::giveSlots(uint64_t first, uint64_t count) {
  if (count == 0) return;
  auto next = pool_.lower_bound(first);
  if (next != pool_.end() && next->first == first) return;
  // Joined with its neighbours, so that runs stay whole; a slot given back
  // next to a run (as records come and go one by one) makes no node.
  bool joinsNext = next != pool_.end() && first + count == next->first;
  if (next != pool_.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second == first) {
      before->second += count;
      if (joinsNext) {
        before->second += next->second;
        pool_.erase(next);
      }
      return;
    }
  }
  if (joinsNext) {
    auto node = pool_.extract(next++);
    node.key() = first;
    node.mapped() += count;
    pool_.insert(next, std::move(node));
    return;
  }
  pool_.emplace_hint(next, first, count);
}


// At least `count` slots, up to `wanted` where free ones are there to take:
// the data file grows only by what is needed.
StoreStatus PersistentStore::lease(uint64_t count, uint64_t wanted) {
  VANTLE_TRY(writable());
  Transaction change(*this);
  VANTLE_TRY(change.begin(true));
  StateRow state;
  VANTLE_TRY(readState(&state));
  Reuse reuse = reuseNow();
  struct Taken {
    uint64_t first, count;
    bool punched;
    uint64_t freed;
  };
  std::vector<Taken> taken;
  std::vector<Taken> rest;  // the parts of free extents left over
  uint64_t toTake = wanted;
  bool run = false;  // a run of `count` slots among those taken
  {
    sql::Use free(statements_->freeSpace);
    int rc;
    while (toTake > 0 && (rc = free.step()) == SQLITE_ROW) {
      uint64_t first = free.unsignedInteger(0);
      uint64_t extent = free.unsignedInteger(1);
      uint64_t freed = free.unsignedInteger(2);
      bool punched = free.integer(3) != 0;
      if (free.unsignedInteger(4) != format::spaceSum(first, extent, 0, freed, punched))
        return failed(StoreStatus::damaged("the data file's space does not match its checksum"));
      if (!reuse.allows(freed)) continue;
      // A record of several slots needs them in one run.
      if (!run && extent < count && toTake <= count) continue;
      uint64_t part = std::min(extent, toTake);
      if (part >= count) run = true;
      taken.push_back({first, part, punched, freed});
      if (part < extent) rest.push_back({first + part, extent - part, punched, freed});
      toTake -= part;
    }
  }
  // The data file grows by what is missing (a lease grows as a process
  // writes more; what it does not use goes back with its next save).
  uint64_t grow = run ? 0 : std::max(count, toTake);
  // What the file system must give: slots never written or given back.
  uint64_t fresh = grow;
  for (const Taken& t : taken) fresh += t.punched ? t.count : 0;
  uint64_t free = data_.freeBytes();
  if (free != UINT64_MAX && fresh > 0 &&
      free < fresh * format::kSlotBytes + metadataMargin(fresh * format::kSlotBytes))
    return StoreStatus::noRoom("the disk is full");
  for (const Taken& t : taken) {
    sql::Use remove(statements_->deleteSpace);
    remove.bind(1, t.first);
    if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), "cannot lease slots");
    if (t.punched) VANTLE_TRY(data_.allocate(t.first, t.count));
  }
  // The leftover keeps the save that freed it.
  for (const Taken& r : rest)
    VANTLE_TRY(
        insertSpace(sql::Use(statements_->insertSpace), r.first, r.count, 0, r.freed, r.punched));
  if (grow > 0) {
    taken.push_back({state.slotsEnd, grow, true, 0});
    VANTLE_TRY(data_.allocate(state.slotsEnd, grow));
    state.slotsEnd += grow;
  }
  for (const Taken& t : taken)
    VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), t.first, t.count, sessions_.id(),
                           0, false));
  VANTLE_TRY(writeState(state));
  VANTLE_TRY(change.commit());
  for (const Taken& t : taken) {
    leased_[t.first] = t.count;
    giveSlots(t.first, t.count);
  }
  return StoreStatus::ok();
}

StoreStatus PersistentStore::trimPool() {
  uint64_t pooled = 0;
  for (const auto& [first, count] : pool_) pooled += count;
  // The highest runs go back first: the data file may shrink by them.
  while (pooled > kMostPooled && !pool_.empty()) {
    auto last = std::prev(pool_.end());
    uint64_t first = last->first, count = last->second;
    pool_.erase(last);
    pooled -= count;
    VANTLE_TRY(removeFromLease(first, count));
    VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), first, count, 0, 0, false));
  }
  return StoreStatus::ok();
}

uint64_t PersistentStore::metadataMargin(uint64_t bytes) const {
  // What the catalogue's log takes for the entries of so many bytes, and
  // for a small change besides.
  return (uint64_t{256} << 10) + bytes / 64;
}

StoreStatus PersistentStore::removeFromLease(uint64_t first, uint64_t count) {
  // A run of the pool may lie across several leased extents (the pool joins
  // neighbours, and leases taken one after another lie side by side): each
  // gives up its part, and keeps what lies outside.
  uint64_t end = first + count;
  auto at = leased_.upper_bound(first);
  if (at != leased_.begin()) --at;
  while (at != leased_.end() && at->first < end) {
    uint64_t start = at->first, stop = at->first + at->second;
    if (stop <= first) {
      ++at;
      continue;
    }
    sql::Use remove(statements_->deleteSpace);
    remove.bind(1, start);
    if (remove.step() != SQLITE_DONE)
      return sqlFailed(sqlite3_errcode(db_), "cannot update a lease");
    at = leased_.erase(at);
    if (start < first) {
      VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), start, first - start,
                             sessions_.id(), 0, false));
      leased_[start] = first - start;
    }
    if (stop > end) {
      VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), end, stop - end, sessions_.id(),
                             0, false));
      leased_[end] = stop - end;
    }
  }
  return StoreStatus::ok();
}

StoreStatus PersistentStore::freeSlots(uint64_t first, uint64_t count, uint64_t seq) {
  // Joined to the extent just before it when that was freed by the same
  // save: the records of a database lie mostly in runs, so a destroyed or
  // rewritten database leaves a few rows, not one per record.
  {
    sql::Use before(statements_->spaceBefore);
    before.bind(1, first);
    if (before.step() == SQLITE_ROW) {
      uint64_t start = before.unsignedInteger(0), extent = before.unsignedInteger(1);
      bool sound = before.unsignedInteger(5) == format::spaceSum(start, extent, 0, seq, false);
      if (start + extent == first && before.unsignedInteger(2) == 0 &&
          before.unsignedInteger(3) == seq && before.integer(4) == 0 && sound) {
        before.reset();
        sql::Use grow(statements_->growSpace);
        grow.bind(1, start).bind(2, extent + count);
        grow.bind(3, format::spaceSum(start, extent + count, 0, seq, false));
        int rc = grow.step();
        if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot free slots");
        return StoreStatus::ok();
      }
    }
  }
  return insertSpace(sql::Use(statements_->insertSpace), first, count, 0, seq, false);
}

StoreStatus PersistentStore::commitSlots(const std::vector<Extent>& used,
                                         const std::vector<Extent>& freed, uint64_t seq) {
  for (const Extent& extent : used) VANTLE_TRY(removeFromLease(extent.first, extent.count));
  for (const Extent& extent : freed) VANTLE_TRY(freeSlots(extent.first, extent.count, seq));
  return StoreStatus::ok();
}

// Free slots no one reads go back to the file system, and those at the end
// of the data file go from it.
StoreStatus PersistentStore::keepSpace() {
  return freeing([&] { return keepSpaceNow(); });
}

StoreStatus PersistentStore::keepSpaceNow() {
  if (!openStatus_.isOk() || legacy() || fileDamaged_) return StoreStatus::ok();
  // Only what no process reads, this one included: what this process freed
  // while it reads is its own to take again, and punching it would only
  // have the next change allocate it anew.
  // The free slots are read under the write lock: read before it, some may
  // be another process's lease by now, with its bytes in them.
  Transaction change(*this);
  VANTLE_TRY(change.begin(true));
  uint64_t reusable = reusableUpTo();
  std::vector<Extent> punch;
  {
    sql::Use free(statements_->unpunchedSpace);
    int rc;
    while ((rc = free.step()) == SQLITE_ROW)
      if (free.unsignedInteger(2) <= reusable)
        punch.push_back({free.unsignedInteger(0), free.unsignedInteger(1)});
  }
  for (const Extent& extent : punch) {
    sql::Use remove(statements_->deleteSpace);
    remove.bind(1, extent.first);
    if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), "cannot free slots");
    data_.punch(extent.first, extent.count);
    VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), extent.first, extent.count, 0, 0,
                           true));
  }
  StateRow state;
  VANTLE_TRY(readState(&state));
  uint64_t end = state.slotsEnd;
  for (;;) {
    sql::Use last(statements_->lastSpace);
    if (last.step() != SQLITE_ROW) break;
    uint64_t first = last.unsignedInteger(0), count = last.unsignedInteger(1);
    if (last.unsignedInteger(2) != 0 || last.unsignedInteger(3) > reusable ||
        first + count != end)
      break;
    sql::Use remove(statements_->deleteSpace);
    remove.bind(1, first);
    if (remove.step() != SQLITE_DONE) break;
    end = first;
  }
  bool cut = end != state.slotsEnd;
  state.slotsEnd = end;
  if (cut) VANTLE_TRY(writeState(state));
  // Cut while the lock is held: once it is let go, another process may grow
  // the file from the new end and write there. Should the commit fail, the
  // slots cut were free all the same.
  if (cut) data_.truncate(end);
  VANTLE_TRY(change.commit());
  return StoreStatus::ok();
}

StoreStatus PersistentStore::giveBackLeases() {
  if (!openStatus_.isOk() || legacy() || fileDamaged_ || leased_.empty()) return StoreStatus::ok();
  // Nothing of this process's unsaved work is kept: every slot it leased is
  // free, and was never pointed at.
  Transaction change(*this);
  VANTLE_TRY(change.begin(true));
  for (const auto& [first, count] : leased_) {
    sql::Use remove(statements_->deleteSpace);
    remove.bind(1, first);
    if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), "cannot give slots back");
    data_.punch(first, count);
    VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), first, count, 0, 0, true));
  }
  VANTLE_TRY(change.commit());
  leased_.clear();
  pool_.clear();
  return StoreStatus::ok();
}

StoreStatus PersistentStore::destroyRows(HostDbId id, uint64_t seq, uint64_t* freedBytes) {
  *freedBytes = 0;
  std::vector<Extent> freed;
  {
    sql::Use slots(statements_->slotsOf);
    slots.bind(1, uint64_t{id});
    int rc;
    while ((rc = slots.step()) == SQLITE_ROW)
      freed.push_back({slots.unsignedInteger(0),
                       format::bodySlots(static_cast<uint32_t>(slots.integer(1)))});
    if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot read the records to destroy");
  }
  std::optional<CatalogueRow> row;
  int state = 0;
  uint64_t owner = 0;
  VANTLE_TRY(readRow("id", id, "", &row, &state, &owner));
  if (row) *freedBytes = row->bytes;
  for (const Extent& extent : freed) VANTLE_TRY(freeSlots(extent.first, extent.count, seq));
  sql::Use records(statements_->deleteRecordsOf);
  records.bind(1, uint64_t{id});
  int rc = records.step();
  if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot destroy a database");
  sql::Use entry(statements_->deleteRow);
  entry.bind(1, uint64_t{id});
  rc = entry.step();
  if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot destroy a database");
  return StoreStatus::ok();
}

StoreStatus PersistentStore::dropDead(HostDbId id, int state) {
  return freeing([&] { return dropDeadNow(id, state); });
}

StoreStatus PersistentStore::dropDeadNow(HostDbId id, int state) {
  VANTLE_TRY(writable());
  Transaction change(*this);
  VANTLE_TRY(change.begin(true, state == format::kHidden));
  std::optional<CatalogueRow> row;
  int now = 0;
  uint64_t owner = 0;
  VANTLE_TRY(readRow("id", id, "", &row, &now, &owner));
  // Looked at again under the write lock: still there, still its dead
  // owner's.
  if (!row || now == format::kSaved || sessions_.alive(owner)) return change.commit();
  StateRow counters;
  VANTLE_TRY(readState(&counters));
  counters.seq += 1;
  uint64_t bytes = 0;
  VANTLE_TRY(destroyRows(id, counters.seq, &bytes));
  counters.used = counters.used >= bytes ? counters.used - bytes : 0;
  VANTLE_TRY(writeState(counters));
  VANTLE_TRY(change.commit());
  publishedHere(counters.seq, state == format::kHidden);
  return StoreStatus::ok();
}

StoreStatus PersistentStore::cleanUp() {
  std::vector<std::pair<HostDbId, int>> dead;
  {
    sql::Use held(statements_->heldRows);
    int rc;
    while ((rc = held.step()) == SQLITE_ROW)
      if (!sessions_.alive(held.unsignedInteger(2)))
        dead.emplace_back(static_cast<HostDbId>(held.integer(0)), static_cast<int>(held.integer(1)));
    if (rc != SQLITE_DONE) return sqlFailed(rc, "cannot read the catalogue");
  }
  for (const auto& [id, state] : dead) VANTLE_TRY(dropDead(id, state));
  auto deadLeases = [&](std::vector<Extent>* leases) {
    leases->clear();
    sql::Use leased(statements_->leasedSpace);
    int rc;
    while ((rc = leased.step()) == SQLITE_ROW)
      if (leased.unsignedInteger(2) != format::kReserveLease &&
          !sessions_.alive(leased.unsignedInteger(2)))
        leases->push_back({leased.unsignedInteger(0), leased.unsignedInteger(1)});
    return rc == SQLITE_DONE ? StoreStatus::ok()
                             : sqlFailed(rc, "cannot read the data file's space");
  };
  std::vector<Extent> leases;
  VANTLE_TRY(deadLeases(&leases));
  if (!leases.empty()) {
    VANTLE_TRY(writable());
    Transaction change(*this);
    VANTLE_TRY(change.begin(true));
    // Looked at again under the write lock: another process that opened
    // the store meanwhile may have freed them, and a third leased them.
    VANTLE_TRY(deadLeases(&leases));
    for (const Extent& extent : leases) {
      sql::Use remove(statements_->deleteSpace);
      remove.bind(1, extent.first);
      if (remove.step() != SQLITE_DONE) return sqlFailed(sqlite3_errcode(db_), "cannot free slots");
      // Never pointed at by a save: free at once.
      VANTLE_TRY(insertSpace(sql::Use(statements_->insertSpace), extent.first, extent.count, 0, 0,
                             false));
    }
    VANTLE_TRY(change.commit());
  }
  if (!dead.empty() || !leases.empty()) VANTLE_TRY(keepSpace());
  return ensureReserve();
}

StoreStatus PersistentStore::stageWrite(uint64_t slot, const uint8_t* bytes, uint64_t count) {
  uint64_t slots = (count + format::kSlotBytes - 1) / format::kSlotBytes;
  bool follows = !staged_.empty() &&
                 slot == stagedFirst_ + staged_.size() / format::kSlotBytes;
  if (!staged_.empty() && (!follows || staged_.size() + slots * format::kSlotBytes > kStagedBytes))
    VANTLE_TRY(flushWrites());
  if (staged_.empty()) stagedFirst_ = slot;
  size_t at = staged_.size();
  staged_.resize(at + slots * format::kSlotBytes);
  std::memcpy(staged_.data() + at, bytes, count);
  // The rest of a record's last slot is its own: zeros.
  std::memset(staged_.data() + at + count, 0, slots * format::kSlotBytes - count);
  return StoreStatus::ok();
}

StoreStatus PersistentStore::flushWrites() {
  if (staged_.empty()) return StoreStatus::ok();
  StoreStatus written = data_.write(stagedFirst_, staged_.data(), staged_.size());
  staged_.clear();
  if (!written.isOk()) return failed(written);
  unsynced_ = true;
  return StoreStatus::ok();
}

}  // namespace vantle::host
