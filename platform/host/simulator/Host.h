// The state behind one Simulator and the services acting on it: a struct
// shared by the service files and Simulator.cpp, which use its members
// directly, and told by its store of records coming and going. Internal to
// the host: the service table calls the members named after the services.
#ifndef VANTLE_HOST_HOST_H
#define VANTLE_HOST_HOST_H

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Pins.h"
#include "Simulator.h"
#include "Store.h"

namespace vantle::host {

inline DmOpenRef asOpenRef(Token token) { return reinterpret_cast<DmOpenRef>(token); }
inline MemHandle asHandle(Token token) { return reinterpret_cast<MemHandle>(token); }
inline Token tokenOf(const void* p) { return reinterpret_cast<Token>(p); }

struct OpenReference {
  Token token = 0;
  Database* database = nullptr;
  uint16_t mode = 0;
  std::vector<Record*> busy;  // records taken through this reference
  bool writes() const { return (mode & dbModeWrite) != 0; }
};

struct PointerChunk {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  uint16_t owner = 0;
};

// Points the service entries of a seat's table at the instrumented calls or
// at the plain ones.
void useServiceEntries(size_t seat, bool instrumented);

struct FaultRule {
  uint16_t slot;
  uint64_t nth;
  uint32_t result;
  FaultMode mode;
  uint64_t seen = 0;
};

// The host's answer to "the record at this index through this reference",
// kept for the next peek: forgotten whenever a record comes into or leaves
// any database (the store tells), and when the reference closes. No answer
// is held while `index` is kNoIndex, which no 16-bit index equals.
struct IndexAnswer {
  static constexpr uint32_t kNoIndex = 0x10000;
  Token reference = 0;
  uint32_t index = kNoIndex;
  Record* record = nullptr;
};

struct Host final : RecordWatch {
  Host();

  // ---- What the store says of records coming and going: every record a
  // service remembers is still there.
  void recordMade(Record&) override { lastIndexAnswer.index = IndexAnswer::kNoIndex; }
  void recordGone(Record& record) override {
    lastIndexAnswer.index = IndexAnswer::kNoIndex;
    pins.forget(record);
  }

#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args) result name params;
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE

  // ---- Instrumentation: while it is on, the seat's table holds the
  // instrumented entries of the services.
  void noteCall(uint16_t slot);
  std::optional<uint32_t> injectedFault(uint16_t slot);
  void traceCall(const TraceEntry& entry) { trace.push_back(entry); }
  void updateInstrumented() {
    instrumented = counting || tracing || !faults.empty();
    useServiceEntries(seat, instrumented);
  }

  // ---- Failures.
  Status fail(Status code) {
    lastError = code;
    return code;
  }
  // For lookups and counts, whose failure answer is zero.
  uint32_t failZero(Status code) {
    lastError = code;
    return 0;
  }
  std::nullptr_t failNull(Status code) {
    lastError = code;
    return nullptr;
  }
  void hostFault(std::string message) { hostFaults.push_back(std::move(message)); }
  Status misuse(Status code, std::string message) {
    hostFault(std::move(message));
    return fail(code);
  }

  // ---- The services on every block's way, out of line: every refusal, and
  // whatever their ways through in this file leave to them.
  MemHandle peekRecord(DmOpenRef ref, uint16_t index);
  MemHandle getRecord(DmOpenRef ref, uint16_t index);
  // Out of line, so that a service entry reaching it saves no registers for
  // the growth of the busy list.
  [[gnu::noinline]] MemHandle grantBusy(Record& record, OpenReference& ref);
  Status returnRecord(DmOpenRef ref, uint16_t index, Bool8 dirty);
  void* pinChecked(Record* record);
  [[gnu::noinline]] void* pinOrRefuse(Record* record);
  Status unpinFound(void* p);
  uint32_t chunkSizeFound(const void* p);
  Status copyChecked(void* dst, const void* src, uint32_t count);
  [[gnu::noinline]] Status copyWalked(void* dst, const void* src, uint32_t count);
  Status writeChecked(void* recordP, uint32_t offset, const void* srcP, uint32_t count);
  [[gnu::cold]] Status refuseWrite(void* recordP, uint32_t offset, const void* srcP,
                                   uint32_t count);

  // ---- Lookups that record misuse and answer null for what is not ours.
  // Every record service starts here: the reference used last is answered
  // without a lookup.
  OpenReference* reference(DmOpenRef ref, const char* service) {
    if (tokenOf(ref) == lastReferenceToken && lastReference != nullptr) return lastReference;
    return lookUpReference(ref, service);
  }
  OpenReference* lookUpReference(DmOpenRef ref, const char* service);
  Record* recordOf(MemHandle handle, const char* service) {
    Record* record = store.recordByHandle(tokenOf(handle));
    if (record == nullptr) notARecordHandle(service);
    return record;
  }
  [[gnu::cold]] void notARecordHandle(const char* service);
  Record* recordAtIndex(OpenReference& ref, uint16_t index) {
    return index < ref.database->records.size() ? ref.database->records[index].get() : nullptr;
  }
  // Streams are mostly read and written in record order: a peek of a record
  // brings the one after it into cache while the module works on this one.
  // Compared only, never followed: it may be gone.
  const Record* lastPeeked_ = nullptr;
  // A peek of a record that is there, kept as the answer to the next.
  MemHandle answerPeek(OpenReference& open, uint16_t index) {
    const RecordList& records = open.database->records;
    Record* record = records[index].get();
    record->lastRef = open.token;
    lastIndexAnswer = {open.token, index, record};
    // The peek that checks the block already cached asks for the same
    // record again: only a record asked for anew brings the next one in.
    if (record != lastPeeked_) {
      lastPeeked_ = record;
      if (size_t{index} + 1 < records.size()) __builtin_prefetch(records[size_t{index} + 1].get());
    }
    return asHandle(record->handle);
  }

  // The reference used last, when `ref` is it: null tells nothing.
  OpenReference* lastReferenceIs(DmOpenRef ref) const {
    return tokenOf(ref) == lastReferenceToken ? lastReference : nullptr;
  }

  // ---- Record states.
  void takeBusy(Record& record, OpenReference& ref) {
    record.busy = true;
    record.busyBy = ref.token;
    record.busySlot = ref.busy.size();
    ref.busy.push_back(&record);
    busyCount += 1;
  }
  void releaseBusy(Record& record, OpenReference& ref) {
    Record* moved = ref.busy.back();
    ref.busy[record.busySlot] = moved;
    moved->busySlot = record.busySlot;
    ref.busy.pop_back();
    record.busy = false;
    record.busyBy = 0;
    busyCount -= 1;
  }

  // ---- Changes. Before the first change to a database, the right to make
  // it (with a persistent store, its claim): 0, or the failure, with the
  // store's reason kept for the host's callers.
  Status mayChange(Database& database) {
    if (database.changing) return 0;
    return claimFor(database);
  }
  [[gnu::noinline]] Status claimFor(Database& database);
  // A store failure as the host's code; the reason stays with the store.
  Status storeFailed(const StoreStatus& status) {
    store.note(status);
    return fail(status.kind() == StoreStatus::Kind::NoRoom ? hostErrNoStorage : hostErrStoreFailed);
  }
  std::nullptr_t storeFailedNull(const StoreStatus& status) {
    storeFailed(status);
    return nullptr;
  }
  // The database of an id, asked anew of a persistent store when this
  // process does not hold it.
  Database* database(HostDbId id, Status* err);

  // ---- Database helpers shared by plain and unit operations.
  Status makeDatabase(const char* name, uint32_t creator, uint32_t type, Bool8 flag,
                      uint16_t attributes);
  Status destroyDatabase(HostDbId id);
  DmOpenRef attachDatabase(HostDbId id, uint16_t mode);
  void answerInfo(const Database& database, DbInfoRequest* request) const;

  Store store;
  Pins pins;
  IndexAnswer lastIndexAnswer;
  size_t seat = 0;  // where its tables are, set when it takes its seat
  std::unordered_map<Token, OpenReference> references;
  std::unordered_set<HostDbId> soleOpens;  // databases open through a sole reference
  Token lastReferenceToken = 0;
  OpenReference* lastReference = nullptr;
  Token nextReference = 1;
  std::unordered_map<const void*, PointerChunk> pointerChunks;
  size_t busyCount = 0;
  size_t recordLimit = kMaxRecords;  // records a database may hold
  HostDbId runningApp = 0;
  Status lastError = 0;

  std::vector<Report> reports;
  bool printReports = false;
  std::vector<std::string> hostFaults;

  bool counting = false;
  bool tracing = false;
  bool instrumented = false;
  std::array<uint64_t, kTable1Slots> calls{};
  std::vector<TraceEntry> trace;
  std::vector<FaultRule> faults;
};

// Stored data is big-endian whatever the host's own order. Called for every
// block header field the module reads or writes.
inline uint32_t swapToStored(uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(value);
  return value;
}
inline uint32_t Host::ToStoredOrder32(uint32_t value) { return swapToStored(value); }
inline uint32_t Host::FromStoredOrder32(uint32_t value) { return swapToStored(value); }

// ---- The services a module calls for every block it touches: defined here,
// so that the service table's entry is the body itself. Each takes the way
// through with its checks in a few instructions and leaves every refusal,
// and any case not seen just before, to a call out of line.

// The module peeks at the record of its cached block before each use of it:
// the answer to the last peek holds while the reference stays open and no
// record comes or goes (IndexAnswer).
// A record asked for anew, through the reference used last, is answered
// here too: a block switch makes one such peek.
inline MemHandle Host::DmPeekRecord(DmOpenRef ref, uint16_t index) {
  const IndexAnswer& last = lastIndexAnswer;
  if (tokenOf(ref) == last.reference && index == last.index) [[likely]] {
    Record* record = last.record;
    record->lastRef = last.reference;
    return asHandle(record->handle);
  }
  OpenReference* open = lastReferenceIs(ref);
  if (open != nullptr && index < open->database->records.size()) [[likely]]
    return answerPeek(*open, index);
  return peekRecord(ref, index);
}

// A block switch takes the next record busy and gives the one held back:
// through the reference used last, a record that is there and not busy, or
// back, busy through it.
inline MemHandle Host::DmGetRecord(DmOpenRef ref, uint16_t index) {
  OpenReference* open = lastReferenceIs(ref);
  if (open != nullptr && open->writes() && open->database->changing &&
      index < open->database->records.size()) [[likely]] {
    Record* record = open->database->records[index].get();
    if (!record->busy) [[likely]] return grantBusy(*record, *open);
  }
  return getRecord(ref, index);
}

inline Status Host::DmReturnRecord(DmOpenRef ref, uint16_t index, Bool8 dirty) {
  OpenReference* open = lastReferenceIs(ref);
  if (open != nullptr && index < open->database->records.size()) [[likely]] {
    Record* record = open->database->records[index].get();
    if (record->busy && record->busyBy == open->token && (dirty == 0 || open->database->changing))
        [[likely]] {
      releaseBusy(*record, *open);
      if (dirty) store.touch(*record);
      return 0;
    }
  }
  return returnRecord(ref, index, dirty);
}

inline void* Host::MemHandlePin(MemHandle h) {
  Record* record = pins.hint();
  // The hint's database is open (Pins::letHintGo).
  if (record->handle == tokenOf(h) && record->pins < kMaxPins && record->bytes != nullptr)
      [[likely]] {
    pins.pinHinted(*record);
    return record->bytes.get();
  }
  return pinChecked(store.recordByHandle(tokenOf(h)));
}

inline Status Host::MemPtrUnpin(void* p) {
  if (Record* record = pins.hintAt(p)) [[likely]] {
    pins.unpin(*record);
    return 0;
  }
  return unpinFound(p);
}

inline uint32_t Host::MemPtrChunkSize(const void* p) {
  if (const Record* record = pins.hintAt(p)) [[likely]] return record->size;
  return chunkSizeFound(p);
}

// Copies of the few bytes of a small object, made here instead of in a
// call: both halves are loaded before either is stored, so the ranges may
// overlap, as memmove's may.
inline constexpr uint32_t kInlineMoveBytes = 16;
inline void moveFewBytes(uint8_t* dst, const uint8_t* src, uint32_t count) {
  if (count >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + count - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + count - 8, &tail, 8);
  } else if (count >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + count - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + count - 4, &tail, 4);
  } else if (count > 0) {
    uint8_t first = src[0], middle = src[count / 2], last = src[count - 1];
    dst[0] = first;
    dst[count / 2] = middle;
    dst[count - 1] = last;
  }
}

inline Status Host::MemCopy(void* dst, const void* src, uint32_t count) {
  if (count - 1 < kInlineMoveBytes && dst != nullptr && src != nullptr &&
      pins.surelyClear(dst, count)) [[likely]] {
    moveFewBytes(static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), count);
    return 0;
  }
  return copyChecked(dst, src, count);
}

inline Status Host::DmWriteRecordBytes(void* recordP, uint32_t offset, const void* srcP,
                                       uint32_t count) {
  Record* record = pins.hintAt(recordP);
  if (record != nullptr && count - 1 < kInlineMoveBytes && offset <= record->size &&
      count <= record->size - offset && srcP != nullptr && record->database->changing)
      [[likely]] {
    moveFewBytes(record->bytes.get() + offset, static_cast<const uint8_t*>(srcP), count);
    store.touch(*record);
    return 0;
  }
  return writeChecked(recordP, offset, srcP, count);
}

// ---- Seats: each living simulator occupies one and owns its tables.
// claimSeat throws std::runtime_error when all are taken.
size_t claimSeat(Host& host);
void releaseSeat(size_t seat);
const HostServiceFn* seatTable0(size_t seat);
const HostServiceFn* seatTable1(size_t seat);
bool isServiceSlot(uint16_t slot);


}  // namespace vantle::host

#endif
