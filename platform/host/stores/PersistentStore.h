// A store backend that keeps the host's databases in files, so that they
// outlive the host process and several processes share them: an SQLite
// catalogue (databases, their record lists, the data file's space) beside a
// data file of 4 KiB slots that holds the record bytes, and a lock file
// through which live processes see each other.
//
// Each database changes on its own, under a claim that one process holds at
// a time; a save writes the changed records into free slots of the data
// file, syncs it, and then commits one short SQLite transaction that points
// the database's entries at them: whole or not at all. Other processes read
// a database as of its latest save, and its old slots are reused only once
// no process reads that state. The rules are written down in docs/store.md,
// the format in docs/store-format.md.
#ifndef VANTLE_HOST_PERSISTENT_STORE_H
#define VANTLE_HOST_PERSISTENT_STORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "SlotFile.h"
#include "Sessions.h"
#include "Sql.h"
#include "Store.h"
#include "StoreBackend.h"
#include "StoreStatus.h"

struct sqlite3;

namespace vantle::host {

// A record whose bytes cannot be served: by database and index.
struct DamagedRecord {
  std::string database;
  size_t index;
  std::string why;
  HostDbId id = 0;  // of the database
};

// What a check of the store found wrong: of one database (by the name its
// row gives), or of the store's own (`database` empty).
struct StoreProblem {
  std::string database;  // empty for the store's own
  std::string what;
  HostDbId id = 0;  // of the database: a damaged row's name may be another's
};

// Record entries and record bytes written.
struct WriteCount {
  uint64_t rows = 0;
  uint64_t bytes = 0;
};

// How long a change waits for another process that holds what it needs
// (the database's claim, a name being made) before it gives up.
inline constexpr std::chrono::milliseconds kDefaultStoreWait{5000};
// After this much waiting the wait is announced (StoreOptions::onWait).
inline constexpr std::chrono::milliseconds kWaitNoticeAfter{200};

struct StoreOptions {
  std::chrono::milliseconds wait = kDefaultStoreWait;  // 0: give up at once
  // Called once per wait that lasts past kWaitNoticeAfter.
  std::function<void()> onWait;
  // A missing file becomes a new store; without it, opening one fails with
  // NotFound ("no store at PATH"). An empty or foreign file is never taken.
  bool create = true;
  // A store of an older format is upgraded when opened (by a host that
  // will change it); without it, it is read as it is and changes are refused.
  bool upgrade = true;
  // A host that only reads: the store writes nothing at its open (what
  // processes that died left behind is left for the next writer).
  bool readsOnly = false;

};

class PersistentStore final : public StoreBackend {
 public:
  // Opens the store at `path`; status() tells whether it could be. A store
  // that could not be opened answers every call with that status.
  explicit PersistentStore(std::string path, StoreOptions options = {});
  const StoreStatus& status() const { return openStatus_; }
  // Opens or fails: the status of the open, and the store when it opened.
  static StoreStatus open(const std::string& path, StoreOptions options,
                          std::unique_ptr<PersistentStore>* store);
  // Lets the files go; what no save kept is gone, as after a kill.
  ~PersistentStore() override;
  PersistentStore(const PersistentStore&) = delete;
  PersistentStore& operator=(const PersistentStore&) = delete;

  const std::string& path() const { return path_; }
  int formatVersion() const { return version_; }
  // What the latest save wrote (with what it wrote back before), and all
  // saves since the open.
  WriteCount lastSave() const { return lastSave_; }
  WriteCount written() const { return written_; }
  // SQLite's own check of the whole file (`quick`: the fast one), and the
  // store's checks of every row; empty when they find nothing wrong.
  std::vector<std::string> check(bool quick = false);
  // The same, and (unless `quick`) every record's bytes read and checked,
  // each problem by the database it is of.
  std::vector<StoreProblem> problems(bool quick = false);
  // Every record whose bytes do not match their checksum or cannot be read,
  // and every database whose records do not match its row.
  std::vector<DamagedRecord> damagedRecords();
  // Called after each record entry a save writes, inside its transaction,
  // with the entries written so far: lets a test stop a process in mid-save.
  void setRowHook(std::function<void(uint64_t rows)> hook) { rowHook_ = std::move(hook); }
  // The session of this process, and whether another's is alive (tests).
  const Sessions& sessions() const { return sessions_; }

  // StoreBackend.
  StoreStatus findByName(std::string_view name, std::optional<CatalogueRow>* row) override;
  StoreStatus findById(HostDbId id, std::optional<CatalogueRow>* row) override;
  StoreStatus listAll(std::vector<CatalogueRow>* rows) override;
  StoreStatus holdSnapshot() override;
  void releaseSnapshot() noexcept override;
  void pauseSnapshot() noexcept override;
  void resumeSnapshot() noexcept override;
  StoreStatus loadRecords(Store& store, Database& database) override;
  StoreStatus loadBytes(const Record& record, uint8_t* into) override;
  bool readsBack(const Record& record) const noexcept override;
  StoreStatus create(std::string_view name, uint32_t type, uint32_t creator,
                     uint16_t attributes, HostDbId replacing, HostDbId* id) override;
  StoreStatus claim(Database& database, std::optional<CatalogueRow>* latest) override;
  void unclaim(Database& database) noexcept override;
  bool claimedElsewhere(HostDbId id) const noexcept override;
  StoreStatus makeRoom(Record& record) override;
  void giveRoom(Record& record) noexcept override;
  StoreStatus writeBack(Record& record) override;
  StoreStatus save(std::span<Database* const> databases, std::span<Database* const> destroyed,
                   bool durable) override;
  StoreStatus destroy(Database& database) override;
  StoreStatus hide(Database& database) override;
  StoreStatus rename(Database& database, std::string_view name, Database* replaced,
                     const FileAttributes* file) override;
  void forgetNew(Database& database) noexcept override;
  uint64_t room() noexcept override;
  uint64_t usedBytes() noexcept override { return used_; }
  uint64_t latestSave() const noexcept override;

 private:
  struct Statements;
  struct StateRow {
    uint64_t nextId = 1;
    uint64_t seq = 0;
    uint64_t used = 0;
    uint64_t slotsEnd = 1;
  };
  struct Extent {
    uint64_t first;
    uint64_t count;
  };
  class Transaction;

  std::vector<StoreProblem> rowProblems(bool quick);
  StoreStatus openFile();
  StoreStatus makeNew();
  StoreStatus readMeta();
  StoreStatus prepareStatements();
  StoreStatus usable() const;
  StoreStatus writable();
  // A failure found while reading or writing: a damaged file is written to
  // no more.
  StoreStatus failed(StoreStatus status);
  StoreStatus sqlFailed(int code, const std::string& what) {
    return failed(sql::statusOf(db_, code, what));
  }

  // Rows.
  StoreStatus readRow(const char* by, int64_t key, std::string_view name,
                      std::optional<CatalogueRow>* row, int* state, uint64_t* owner);
  // The database's saved row, read in the change under way; "deleted by
  // another process" where there is none.
  StoreStatus savedRow(const Database& database, std::optional<CatalogueRow>* row);
  // `keysKept`: the row's name, state and owner stay as they are.
  StoreStatus writeRow(const CatalogueRow& row, int state, uint64_t owner, bool insert,
                       bool keysKept = false);
  StoreStatus readState(StateRow* state);
  StoreStatus writeState(const StateRow& state);
  // A wait for something another process holds: since when, how many
  // tries, and whether it was announced (once, past kWaitNoticeAfter).
  struct Waiting {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    int attempt = 0;
    bool announced = false;
  };
  // Waits before the next try; false once the wait is over.
  bool waitMore(Waiting& waiting);
  // What a change found held by another live process: its session, and
  // what the failure says once the wait is over ("'x' is being made").
  struct Held {
    uint64_t session = 0;
    std::string what;
  };
  // Runs `step(change, &held)` in a write transaction (synced as `durable`
  // asks) until it answers without finding something held; each time it
  // does, the transaction ends and the step runs again after a moment, until
  // the store's wait is over.
  template <class Step>
  StoreStatus changeWaiting(bool durable, Step&& step);

  // Space. The process's own slots: leased to its session, not yet pointed
  // at by a save.
  StoreStatus takeSlots(uint64_t count, uint64_t* first);
  void giveSlots(uint64_t first, uint64_t count);
  StoreStatus lease(uint64_t count, uint64_t wanted);
  // Inside a write transaction: leased slots beyond what a process keeps
  // between changes go back.
  StoreStatus trimPool();
  // Inside a write transaction: slots the save points at leave the lease,
  // freed slots become free from `seq` on.
  StoreStatus commitSlots(const std::vector<Extent>& used, const std::vector<Extent>& freed,
                          uint64_t seq);
  StoreStatus freeSlots(uint64_t first, uint64_t count, uint64_t seq);
  StoreStatus removeFromLease(uint64_t first, uint64_t count);
  // Gives the file system back the space of free slots no one reads, and
  // cuts free slots off the end of the data file.
  StoreStatus keepSpace();
  uint64_t reusableUpTo() const;
  // Whether slots freed by save `freed` may be written over: by every save
  // up to reusableUpTo, and by this process's own saves once no other
  // process reads what they freed (this process reads every database as it
  // keeps it, never what its own saves let go).
  struct Reuse {
    uint64_t all;       // every save up to this
    uint64_t own;       // and this process's own up to this
    const std::set<uint64_t>* ownSaves;
    bool allows(uint64_t freed) const {
      return freed <= all || (freed <= own && ownSaves->count(freed) != 0);
    }
  };
  Reuse reuseNow() const;
  // A change this process published.
  void publishedHere(uint64_t seq, bool durable);
  // Rows and leases left by processes that died.
  StoreStatus cleanUp();
  StoreStatus dropDead(HostDbId id, int state);
  StoreStatus destroyRows(HostDbId id, uint64_t seq, uint64_t* freedBytes);
  StoreStatus destroyNow(Database& database);
  StoreStatus hideNow(Database& database);
  StoreStatus renameNow(Database& database, std::string_view name, Database* replaced,
                        const FileAttributes* file);
  StoreStatus dropDeadNow(HostDbId id, int state);
  StoreStatus keepSpaceNow();
  StoreStatus giveBackLeases();
  // The reserve: its size, held on the disk (taken when there is room), and
  // given back to the file system for a change that frees space.
  uint64_t reserveSlots() const;
  StoreStatus ensureReserve();
  // Free bytes a lease leaves on the disk for the catalogue's log.
  uint64_t metadataMargin(uint64_t bytes) const;
  bool giveReserve();
  // Runs a change that frees space; should the disk be full, once more with
  // the reserve given back.
  template <class Change>
  StoreStatus freeing(Change change);

  // Writes of record bodies gathered into runs of slots.
  StoreStatus stageWrite(uint64_t slot, const uint8_t* bytes, uint64_t count);
  StoreStatus flushWrites();

  // Formats 1 and 2: read as they are, upgraded by the first change.
  bool legacy() const { return version_ < 3; }
  StoreStatus legacyRow(sql::Use& row, std::optional<CatalogueRow>* out);
  StoreStatus legacyFind(const char* where, int64_t key, std::string_view name,
                         std::optional<CatalogueRow>* row);
  StoreStatus legacyLoad(Store& store, Database& database);
  StoreStatus legacyBytes(const Record& record, uint8_t* into);
  StoreStatus upgrade();

  std::string path_;
  StoreOptions options_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
  StoreStatus openStatus_;
  int version_ = 3;
  std::string storeId_;
  bool fileDamaged_ = false;
  SlotFile data_;
  Sessions sessions_;
  UpgradeLock upgradeLock_;
  uint64_t used_ = 0;
  // Leased slots not in use, by first slot; and every leased extent as the
  // catalogue holds it.
  std::map<uint64_t, uint64_t> pool_;
  std::map<uint64_t, uint64_t> leased_;
  // The saves this process published past reusableUpTo when last looked.
  std::set<uint64_t> ownSaves_;
  uint64_t nextLease_ = 16;
  Extent reserve_{0, 0};  // as last read
  bool unsynced_ = false;  // data written since the last sync
  // Staged writes: one run of slots.
  std::vector<uint8_t> staged_;
  uint64_t stagedFirst_ = 0;
  WriteCount lastSave_;
  WriteCount writtenBack_;
  WriteCount written_;
  std::function<void(uint64_t)> rowHook_;
};

}  // namespace vantle::host

#endif
