// The state behind one Simulator and the services acting on it: a plain
// struct shared by the service files and Simulator.cpp, which use its members
// directly. Internal to the host: the service table calls the members named
// after the services.
#ifndef VANTLE_HOST_HOST_H
#define VANTLE_HOST_HOST_H

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

struct Host {
  Host();

#define VANTLE_HOST_SERVICE(slot, result, name, params, args) result name params;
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

  // ---- Refusals of the services on every block's way, kept out of line.
  [[gnu::cold]] void* refusePin(Record* record);
  [[gnu::cold]] Status refuseUnpin();
  [[gnu::cold]] uint32_t pointerChunkSize(const void* p);
  [[gnu::cold]] Status refuseCopy(const void* dst, const void* src);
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
  // The record pinned at exactly `address`, or null.
  Record* pinnedRecordAt(const void* address) {
    Record* record = store.recordAt(address);
    return record != nullptr && record->pins > 0 ? record : nullptr;
  }
  // A pinned record any of whose bytes lie in [p, p + count). On every copy:
  // inline, and mostly over one pinned record.
  const Record* pinnedRecordOverlapping(const void* p, uint32_t count) const {
    uintptr_t begin = tokenOf(p);
    uintptr_t end = begin + count;
    if (end < begin) end = UINTPTR_MAX;
    for (const Record* record : pinned) {
      uintptr_t first = tokenOf(record->bytes.get());
      if (begin < first + record->size && first < end) return record;
    }
    return nullptr;
  }
  Record* recordAtIndex(OpenReference& ref, uint16_t index) {
    return index < ref.database->records.size() ? ref.database->records[index].get() : nullptr;
  }
  // Streams are mostly read and written in record order: a peek of a record
  // brings the one after it into cache while the module works on this one.
  // Compared only, never followed: it may be gone.
  const Record* lastPeeked_ = nullptr;

  // ---- Record states.
  // The pinned list holds each pinned record once, whatever its pin count.
  void pin(Record& record) {
    if (record.pins++ == 0) {
      record.pinnedSlot = pinned.size();
      if (pinned.size() == pinned.capacity()) [[unlikely]]
        growPinned(&record);
      else
        pinned.push_back(&record);
    }
  }
  [[gnu::noinline]] void growPinned(Record* record) { pinned.push_back(record); }
  void unpin(Record& record) {
    if (--record.pins != 0) return;
    Record* moved = pinned.back();
    pinned[record.pinnedSlot] = moved;
    moved->pinnedSlot = record.pinnedSlot;
    pinned.pop_back();
  }
  void takeBusy(Record& record, OpenReference& ref);
  void releaseBusy(Record& record, OpenReference& ref);

  // ---- Database helpers shared by plain and unit operations.
  Status makeDatabase(const char* name, uint32_t creator, uint32_t type, Bool8 flag,
                      uint16_t attributes);
  Status destroyDatabase(HostDbId id);
  DmOpenRef attachDatabase(HostDbId id, uint16_t mode);
  void answerInfo(const Database& database, DbInfoRequest* request) const;

  Store store;
  size_t seat = 0;  // where its tables are, set when it takes its seat
  std::unordered_map<Token, OpenReference> references;
  Token lastReferenceToken = 0;
  OpenReference* lastReference = nullptr;
  Token nextReference = 1;
  std::unordered_map<const void*, PointerChunk> pointerChunks;
  std::vector<Record*> pinned;  // every record with pins, in no order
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

// ---- Seats: each living simulator occupies one and owns its tables.
// claimSeat throws std::runtime_error when all are taken.
size_t claimSeat(Host& host);
void releaseSeat(size_t seat);
const HostServiceFn* seatTable0(size_t seat);
const HostServiceFn* seatTable1(size_t seat);
bool isServiceSlot(uint16_t slot);


}  // namespace vantle::host

#endif
