// A host for the Vantle module: the record databases, memory chunks and
// system services the module reaches through its host service tables, with
// the strictness of a real device and the means to watch and break it.
//
// Each simulator has tables of its own: a service called through them acts on
// that simulator, so a test can tell which tables a module is bound to.
// Direct database access below bypasses the services: it is neither traced,
// counted nor subject to injected faults.
#ifndef VANTLE_HOST_SIMULATOR_H
#define VANTLE_HOST_SIMULATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostTypes.h"
#include "StoreBackend.h"
#include "StoreStatus.h"

namespace vantle::host {

inline constexpr uint16_t kTable0Slots = kHostTable0Slots;
inline constexpr uint16_t kTable1Slots = kHostTable1Slots;
// How many simulators can live at once: each needs tables of its own.
inline constexpr size_t kMaxSimulators = 4;
// Larger pointer chunks are refused, as the device's dynamic heap would.
inline constexpr uint32_t kMaxPointerChunk = uint32_t{16} << 20;
// A record can be pinned this many times over before the host refuses.
inline constexpr uint16_t kMaxPins = 15;
// Owner of a pointer chunk when it is made; owner 0 is the system's, whose
// chunks outlive the application.
inline constexpr uint16_t kApplicationOwner = 1;
// The most records a database can hold.
inline constexpr size_t kMaxRecords = 65535;

struct Report {
  std::string file;
  uint32_t line;
  std::string message;
};

// One service call: the slot, its first four arguments and its result, with
// pointers as integers and missing ones as zero.
struct TraceEntry {
  uint16_t slot;
  uint64_t args[4];
  uint64_t result;
};

enum class FaultMode { Once, FromThenOn };

// What the module holds of the host's at a moment; all zero once it has let
// everything go.
struct Outstanding {
  size_t pointerChunks = 0, openRefs = 0, busyRecords = 0, pinnedRecords = 0;
  bool empty() const {
    return pointerChunks == 0 && openRefs == 0 && busyRecords == 0 && pinnedRecords == 0;
  }
};

// What a database's records come to, as a catalogue answers it: without
// reading the records of a database kept by a backend.
struct RecordTotals {
  size_t records = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> lastHead;  // the first bytes of the last record (kHeadBytes at most)
  uint32_t lastSize = 0;          // the size of the last record
};

// A database as a listing shows it, without reading its records.
struct DatabaseFacts {
  HostDbId id = 0;
  std::string name;
  uint32_t type = 0;
  uint32_t creator = 0;
  uint16_t attributes = 0;
  RecordTotals totals;
  uint64_t changes = 0;  // one more with every save
  FileAttributes file;
  // Not empty when what the store holds of it does not check out.
  std::string damage;
};

struct Host;

class Simulator {
 public:
  // Throws std::runtime_error when kMaxSimulators are alive already.
  Simulator();
  // Over databases kept by a backend (a persistent store), which it takes.
  explicit Simulator(std::unique_ptr<StoreBackend> backend);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The simulator most recently made or activated (null once it is gone).
  void activate();
  static Simulator* active();

  const HostServiceFn* table0() const;
  const HostServiceFn* table1() const;
  StoreBackend* storeBackend() const;  // null for the in-memory store

  // ---- Direct database access. Unknown ids and indexes throw std::out_of_range;
  // bad or taken names std::invalid_argument; a store that cannot read or
  // keep a change std::runtime_error. Changes to a database that nothing has
  // open are kept at once, those to an open one with its writer's save.
  HostDbId createDatabase(const std::string& name, uint32_t type, uint32_t creator,
                          uint16_t attributes = 0);
  // The database of that name, made (as createDatabase) when there is none;
  // of several processes asking at once, one makes it.
  HostDbId ensureDatabase(const std::string& name, uint32_t type, uint32_t creator,
                          uint16_t attributes = 0);
  void destroyDatabase(HostDbId id);  // throws std::logic_error while open
  // Also while open: references and records stay with the database.
  void renameDatabase(HostDbId id, const std::string& name);
  std::optional<HostDbId> findDatabase(const std::string& name) const;
  std::vector<HostDbId> databases() const;
  bool exists(HostDbId id) const;
  std::string name(HostDbId id) const;
  uint32_t type(HostDbId id) const;
  uint32_t creator(HostDbId id) const;
  uint16_t attributes(HostDbId id) const;
  void setAttributes(HostDbId id, uint16_t attributes);
  size_t recordCount(HostDbId id) const;
  RecordTotals recordTotals(HostDbId id) const;
  std::vector<uint8_t> recordBytes(HostDbId id, size_t index) const;
  size_t recordSize(HostDbId id, size_t index) const;
  void appendRecord(HostDbId id, std::vector<uint8_t> bytes);
  // Throws std::logic_error when a pinned record would change size.
  void setRecordBytes(HostDbId id, size_t index, std::vector<uint8_t> bytes);
  size_t openCount(HostDbId id) const;
  uint16_t pinCount(HostDbId id, size_t index) const;
  bool isBusy(HostDbId id, size_t index) const;

  // ---- The store's databases as a host that serves them sees them. Each
  // answers a status instead of throwing.
  //
  // Every database, as of every database's latest save; and one of them.
  StoreStatus catalogue(std::vector<DatabaseFacts>* facts);
  StoreStatus facts(HostDbId id, DatabaseFacts* facts);
  // Keeps what this process changed in the database (in several at once,
  // all or none; in all it changed) now, durably; writers still attached
  // go on, and take the right to change it again at their next change.
  StoreStatus sync(HostDbId id);
  // With the destroys this process made (StreamDelete's) in the same step;
  // not `durable`: kept past the end of the process, not past a power cut.
  StoreStatus sync(const std::vector<HostDbId>& ids, bool durable = true);
  StoreStatus sync();
  // Keeps the destroys this process made (StreamDelete's), durably: until
  // then other processes still find what was destroyed, and a process that
  // ends before keeps them at its end.
  StoreStatus syncDeletes();
  // The right to change the database, taken now (waiting for another
  // process that holds it), as a host that will change it takes it before
  // it opens it; and for a name that does not exist yet, the name, so that
  // of several processes one makes it and the others wait.
  StoreStatus claim(HostDbId id);
  StoreStatus claimName(const std::string& name);
  // Gives back what claimName took, changing nothing: the name it took for
  // a database not made, or the claim of a database not changed since.
  StoreStatus unclaimName(const std::string& name);
  // Whether another process holds the database's claim now (it is changing
  // it), asked without waiting.
  bool claimedElsewhere(HostDbId id) const;
  // The change counter of the database's latest save, asked anew of the
  // store even while this process has it open (where `facts` answers as of
  // what this process reads).
  StoreStatus latestChanges(HostDbId id, uint64_t* changes);
  // The number of the latest save of any database by any process, read
  // without asking the store's catalogue: while it stays, latestChanges of
  // every database stays. 0 where the store cannot tell (in memory).
  uint64_t latestSave() const;
  // For a host that reads its open databases only under locks of its own
  // (the SQLite VFS, between transactions): pauseReads lets others' saves
  // write over what they read, so that a process that sits idle holds no
  // space of theirs; resumeReads, before its next read, reads as of the
  // latest save from then on, and the host opens anew each open database
  // whose latestChanges moved since it read it.
  void pauseReads();
  void resumeReads();
  // Renamed, and the database that has the name now (when `replace`) gone,
  // in one step; with `file`, its file attributes set in the same step.
  StoreStatus rename(HostDbId id, const std::string& name, bool replace,
                     const FileAttributes* file = nullptr);
  // Deleted while open: out of every listing and lookup at once, destroyed
  // at its last close (or, should this process die, by the next process
  // that opens the store).
  StoreStatus destroyWhenClosed(HostDbId id);
  // What a file system shows of it, kept with its next save (at once when
  // nothing has it open for writing).
  StoreStatus fileAttributes(HostDbId id, FileAttributes* attributes);
  StoreStatus setFileAttributes(HostDbId id, const FileAttributes& attributes);
  // What the store failed last, where the module saw only a refusal.
  const StoreStatus& storeStatus() const;
  void clearStoreStatus();
  // Bytes of records the store may still take (the capacity, and the
  // persistent store's room on its file system).
  uint64_t storageRoom() const;

  // ---- Settings.
  // Total record bytes; SIZE_MAX for a store bounded only by its file system.
  void setStorageCapacity(size_t bytes);
  size_t storageCapacity() const;
  size_t storageUsed() const;
  // The most records a database may hold (kMaxRecords unless set). Above
  // kMaxRecords the host is one whose 16-bit record indexes no longer bound it.
  void setRecordLimit(size_t records);
  // Over a backend: how many bytes of records neither pinned nor busy stay in
  // memory, and how many do now.
  void setRecordCacheLimit(size_t bytes);
  size_t recordCacheBytes() const;
  void setRunningAppDatabase(HostDbId id);
  Status lastError() const;  // what DmLastError would answer

  // ---- Error reporter.
  const std::vector<Report>& reports() const;
  size_t reportCount(std::string_view message) const;
  void clearReports();
  void setPrintReports(bool print);  // also on when VANTLE_PRINT_REPORTS is set

  // ---- Fault injection, on table-1 service slots (others throw
  // std::out_of_range). The nth call counted from now fails, or every call
  // from the nth on.
  void failCall(uint16_t slot, uint64_t nth, uint32_t result, FaultMode mode = FaultMode::Once);
  void clearFaults();

  // ---- Call counting and trace.
  void setCounting(bool on);
  uint64_t callCount(uint16_t slot) const;
  uint64_t totalCalls() const;
  void resetCounts();
  void setTracing(bool on);
  const std::vector<TraceEntry>& trace() const;
  void clearTrace();
  size_t traceCount(uint16_t slot) const;

  // ---- Accounting and misuse.
  Outstanding outstanding() const;
  std::optional<uint16_t> pointerOwner(const void* p) const;  // of a live pointer chunk
  const std::vector<std::string>& hostFaults() const;
  void clearHostFaults();

 private:
  std::unique_ptr<Host> host_;
  size_t seat_;
};

}  // namespace vantle::host

#endif
