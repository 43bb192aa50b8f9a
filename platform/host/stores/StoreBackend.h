// Where a store keeps its databases between runs, shared with other
// processes: the contract between the in-memory store and a backend.
//
// Each database changes on its own. Within one process every opener of a
// database shares the in-memory state, so each sees the others' writes at
// once. Across processes a database has at most one changing process at a
// time (its claim, taken before the first change and let go at the save),
// and what that process wrote is its own until the save, which keeps that
// database (or several at once) atomically. Every other process reads a
// database as of its latest save: the state read when it is first attached,
// held whole while it stays attached. The rules are written down in
// docs/store.md.
#ifndef VANTLE_HOST_STORE_BACKEND_H
#define VANTLE_HOST_STORE_BACKEND_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HostTypes.h"
#include "StoreStatus.h"

namespace vantle::host {

struct Database;
struct Record;
class Store;

// What a file system shows of a database that the host does not: kept with
// the catalogue row for a host that serves databases as files. Zero fields
// are "never set".
struct FileAttributes {
  uint32_t mode = 0;  // permission bits (07777); 0: never set
  uint32_t owner = 0;
  uint32_t group = 0;
  int64_t accessed = 0;  // nanoseconds since 1970
  int64_t modified = 0;
  int64_t changed = 0;
  std::string longName;  // the whole name, where it is longer than a database name may be
  bool operator==(const FileAttributes&) const = default;
};

// A database as the catalogue holds it, read without its records.
struct CatalogueRow {
  HostDbId id = 0;
  std::string name;
  uint32_t type = 0;
  uint32_t creator = 0;
  uint16_t attributes = 0;
  uint64_t version = 0;  // one more with every save
  size_t records = 0;
  uint64_t bytes = 0;
  uint64_t digest = 0;
  std::vector<uint8_t> lastHead;  // the first bytes of the last record (a stream's block header)
  uint32_t lastSize = 0;
  FileAttributes file;
  // Not empty when the row does not check out: the rest is what it says,
  // not to be trusted.
  std::string damage;
};

// Calls that answer a StoreStatus may also throw (std::bad_alloc, or a
// defect's exception): the Store turns that into a status, with its own
// state as the failure leaves it. Calls that answer nothing, a flag or a
// count are noexcept: they cannot fail.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // ---- Looking up, each answering as of every database's latest save. A
  // database that is being made, or deleted while still open, by a process
  // that is alive is not there for others; a lookup of a name being made
  // waits for its maker (the store's wait) and then answers.
  virtual StoreStatus findByName(std::string_view name, std::optional<CatalogueRow>* row) = 0;
  virtual StoreStatus findById(HostDbId id, std::optional<CatalogueRow>* row) = 0;
  virtual StoreStatus listAll(std::vector<CatalogueRow>* rows) = 0;

  // ---- Reading. The process holds what it reads readable (no save of
  // another process reuses its space) from holdSnapshot to the matching
  // releaseSnapshot; the store holds one while any database is attached.
  virtual StoreStatus holdSnapshot() = 0;
  virtual void releaseSnapshot() noexcept = 0;
  // For a process that reads only under locks of its own: between reads the
  // hold goes (others' saves may write over what it read), and comes back,
  // as of the latest save, before its next read; it then opens anew what
  // another process saved meanwhile.
  virtual void pauseSnapshot() noexcept {}
  virtual void resumeSnapshot() noexcept {}
  // The database's catalogue row and its record list, read together, into
  // the database (Store::adoptRow, Store::loadRecord); checked against each
  // other.
  virtual StoreStatus loadRecords(Store& store, Database& database) = 0;
  // A record's bytes (record.size of them), checked against its checksum.
  virtual StoreStatus loadBytes(const Record& record, uint8_t* into) = 0;
  // False for a record whose bytes the backend keeps with its list only:
  // they stay in memory.
  virtual bool readsBack(const Record& record) const noexcept = 0;

  // ---- Changing.
  // A new database: its name is taken from now on (others wait for it), but
  // it is there for others only from its first save; a process that dies
  // before leaves nothing. `id` is handed out here. `replacing`: the
  // database this process claimed and destroyed that has the name, which
  // the first save destroys in the same step (Database::replaces).
  virtual StoreStatus create(std::string_view name, uint32_t type, uint32_t creator,
                             uint16_t attributes, HostDbId replacing, HostDbId* id) = 0;
  // The right to change the database, taken before its first change: waits
  // for another process that holds it (the store's wait), and fails with
  // Changed when another process saved it since this one read it, unless
  // `latest` is given (nothing here rests on what was read): the claim is
  // then taken on the latest save, whose row it holds when that differs.
  virtual StoreStatus claim(Database& database, std::optional<CatalogueRow>* latest) = 0;
  // Gives the claim back without saving (nothing was changed).
  virtual void unclaim(Database& database) noexcept = 0;
  // Whether a live process other than this one holds the claim now.
  virtual bool claimedElsewhere(HostDbId id) const noexcept = 0;
  // Room for a record of this many bytes that the process may have to write
  // (a new or grown record, or a record changed in place, which is written
  // anew at the save): taken now, so that a full store refuses the change
  // that needs it and not the save. False: no room.
  virtual StoreStatus makeRoom(Record& record) = 0;
  // Gives back the room a record held that the save will not need.
  virtual void giveRoom(Record& record) noexcept = 0;
  // Writes a changed record's bytes ahead of the save, so that they may
  // leave memory.
  virtual StoreStatus writeBack(Record& record) = 0;
  // Keeps what the databases hold now, and destroys those this process
  // destroyed (claimed, Database::doomed), all or none, and gives their
  // claims back; durable: on the disk before it returns (else it survives
  // the end of the process, not a power cut).
  virtual StoreStatus save(std::span<Database* const> databases,
                           std::span<Database* const> destroyed, bool durable) = 0;
  // Destroys a database at once, for good. A process still reading it goes
  // on reading what it read.
  virtual StoreStatus destroy(Database& database) = 0;
  // Takes the database out of every listing at once, for good, while this
  // process keeps it open; destroy follows at the last close, and a store
  // that finds it so with its process gone destroys it.
  virtual StoreStatus hide(Database& database) = 0;
  // Renames a database, destroying `replaced` (the one that has the name
  // now), in one step; with `file`, its file attributes become those in the
  // same step (a long name goes with the short one that stands for it).
  virtual StoreStatus rename(Database& database, std::string_view name, Database* replaced,
                             const FileAttributes* file) = 0;
  // A database made here and never saved, let go: its name is free again.
  virtual void forgetNew(Database& database) noexcept = 0;

  // ---- Room: how many bytes of records the store may still take, as the
  // host's file system and the store's reserve allow; and what it holds,
  // saved, as last seen.
  virtual uint64_t room() noexcept = 0;
  virtual uint64_t usedBytes() noexcept = 0;

  // The number of the latest save any process published, read without
  // asking the catalogue: while it stays, no database changed. 0 where the
  // backend cannot tell.
  virtual uint64_t latestSave() const noexcept { return 0; }
};

}  // namespace vantle::host

#endif
