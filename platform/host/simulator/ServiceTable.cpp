// The host service tables. Every entry is a plain function the module calls
// through its table: the services named in HostServices.def, and for every
// other slot of either table a function that records the call as misuse.
// Each seat has tables of its own, whose functions act on the simulator
// sitting there.
#include <array>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Host.h"

namespace vantle::host {
namespace {

std::array<Host*, kMaxSimulators> gSeats{};

// ---- The slot list, checked once at compile time.
constexpr uint16_t kServiceSlots[] = {
#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args) slot,
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE
};

constexpr bool slotsValid() {
  for (size_t i = 0; i < std::size(kServiceSlots); ++i) {
    if (kServiceSlots[i] >= kTable1Slots) return false;
    for (size_t j = 0; j < i; ++j)
      if (kServiceSlots[i] == kServiceSlots[j]) return false;
  }
  return true;
}
static_assert(slotsValid(), "service slots must be distinct and inside table 1");

#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args)      \
  static_assert(std::is_same_v<decltype(&Host::name), result(Host::*) params>, \
                #name " must have the signature of the slot list");
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE

// ---- Calling a service.
template <class T>
uint64_t word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<uint64_t>(value);
}

// How a service answers a failure: the failure column of the slot list.
enum class Failure { Code, Null, Zero, Never };

template <class R, Failure F>
R failureResult(uint32_t code) {
  if constexpr (std::is_void_v<R>)
    return;
  else if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (F == Failure::Code)
    return static_cast<R>(code);
  else
    return R{};
}

template <class R>
R strayCall(uint16_t slot) {
  std::fprintf(stderr, "vantle host: service slot %u called after its simulator was destroyed\n",
               static_cast<unsigned>(slot));
  return failureResult<R, Failure::Never>(0);
}

// No exception may unwind into the module's frames, which were not built to
// be unwound: one that a service lets out (memory the host could not get,
// or a defect of the host) becomes the service's failure answer here.
template <class R, Failure F>
[[gnu::cold]] [[gnu::noinline]] R caught(Host& host, const char* service) noexcept {
  uint32_t code = hostErrNoMemory;
  // Whatever the service was changing may be half changed: the store keeps
  // nothing more of this process's changes.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Not a defect: the host ran out of memory, and says so.
    host.store.distrust(std::string("the host ran out of memory in ") + service);
  } catch (const std::exception& error) {
    host.hostFault(std::string(service) + ": " + error.what());
    host.store.distrust(std::string(service) + " failed: " + error.what());
  } catch (...) {
    host.hostFault(std::string(service) + ": an unknown exception");
    host.store.distrust(std::string(service) + " failed");
  }
  if constexpr (F != Failure::Never) host.lastError = code;
  return failureResult<R, F>(code);
}

// Counting, fault injection and tracing: only reached when one of them is on.
// Shared by all seats.
template <uint16_t Slot, auto Member, Failure F, class... A>
[[gnu::noinline]] auto instrumentedCall(Host& host, A... a) {
  using R = decltype((host.*Member)(a...));
  host.noteCall(Slot);
  std::optional<uint32_t> fault = host.injectedFault(Slot);
  const std::array<uint64_t, sizeof...(A)> words{word(a)...};
  TraceEntry entry{Slot, {}, 0};
  for (size_t i = 0; i < words.size() && i < 4; ++i) entry.args[i] = words[i];
  if constexpr (std::is_void_v<R>) {
    (host.*Member)(a...);  // a reporter that answers nothing cannot fail either
    if (host.tracing) host.traceCall(entry);
  } else {
    R result;
    if (fault) {
      host.fail(*fault);
      result = failureResult<R, F>(*fault);
    } else {
      result = (host.*Member)(a...);
    }
    entry.result = word(result);
    if (host.tracing) host.traceCall(entry);
    return result;
  }
}

// Each service has three entries per seat, and the seat's table holds one of
// them: the plain call while the seat's simulator watches nothing, the
// instrumented one while it counts, traces or injects faults, and the stray
// one while no simulator sits there. So the plain call is a table call and
// the member's own body, nothing more.
template <size_t Seat>
struct Services {
#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args)                   \
  static result name params noexcept {                                                    \
    try {                                                                                 \
      return gSeats[Seat]->name args;                                                     \
    } catch (...) {                                                                       \
      return caught<result, Failure::failure>(*gSeats[Seat], #name);                      \
    }                                                                                     \
  }                                                                                       \
  static result instrumented_##name params noexcept {                                     \
    try {                                                                                 \
      return [](auto... a) {                                                              \
        return instrumentedCall<slot, &Host::name, Failure::failure>(*gSeats[Seat], a...); \
      } args;                                                                             \
    } catch (...) {                                                                       \
      return caught<result, Failure::failure>(*gSeats[Seat], #name);                      \
    }                                                                                     \
  }                                                                                       \
  static result stray_##name params noexcept {                                            \
    return [](auto...) { return strayCall<result>(slot); } args;                          \
  }
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE
};

// ---- Slots that are no service.
void unusedSlotCalled(size_t seat, int table, size_t slot) {
  Host* host = gSeats[seat];
  std::string message = "table " + std::to_string(table) + " slot " + std::to_string(slot) +
                        (table == 0 ? " called: the module is given no table-0 service"
                                    : " called: no such service");
  if (host == nullptr)
    std::fprintf(stderr, "vantle host: %s, after its simulator was destroyed\n", message.c_str());
  else
    host->hostFault(std::move(message));
}

template <size_t Seat, int Table, size_t Slot>
uintptr_t unusedSlot() {
  unusedSlotCalled(Seat, Table, Slot);
  return 0;
}

template <size_t Seat, int Table, size_t... Slots>
std::array<HostServiceFn, sizeof...(Slots)> unusedTable(std::index_sequence<Slots...>) {
  return {reinterpret_cast<HostServiceFn>(&unusedSlot<Seat, Table, Slots>)...};
}

struct SeatTables {
  std::array<HostServiceFn, kTable0Slots> table0;
  std::array<HostServiceFn, kTable1Slots> table1;
};

constexpr size_t kServiceCount = std::size(kServiceSlots);

// The three entries of every service of one seat, in the order of the slot
// list.
struct SeatEntries {
  std::array<HostServiceFn, kServiceCount> plain, instrumented, stray;
};

template <size_t Seat>
SeatEntries makeEntries() {
  SeatEntries entries{};
  size_t i = 0;
#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args)                                  \
  entries.plain[i] =                                                                           \
      reinterpret_cast<HostServiceFn>(static_cast<result(*) params noexcept>(&Services<Seat>::name));   \
  entries.instrumented[i] = reinterpret_cast<HostServiceFn>(                                   \
      static_cast<result(*) params noexcept>(&Services<Seat>::instrumented_##name));                   \
  entries.stray[i] = reinterpret_cast<HostServiceFn>(                                          \
      static_cast<result(*) params noexcept>(&Services<Seat>::stray_##name));                          \
  ++i;
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE
  return entries;
}

template <size_t... Seats>
std::array<SeatEntries, kMaxSimulators> makeAllEntries(std::index_sequence<Seats...>) {
  return {makeEntries<Seats>()...};
}

const std::array<SeatEntries, kMaxSimulators>& allEntries() {
  static const std::array<SeatEntries, kMaxSimulators> entries =
      makeAllEntries(std::make_index_sequence<kMaxSimulators>{});
  return entries;
}

template <size_t Seat>
SeatTables makeTables() {
  SeatTables tables{unusedTable<Seat, 0>(std::make_index_sequence<kTable0Slots>{}),
                    unusedTable<Seat, 1>(std::make_index_sequence<kTable1Slots>{})};
  for (size_t i = 0; i < kServiceCount; ++i)
    tables.table1[kServiceSlots[i]] = allEntries()[Seat].stray[i];
  return tables;
}

template <size_t... Seats>
std::array<SeatTables, kMaxSimulators> makeAllTables(std::index_sequence<Seats...>) {
  return {makeTables<Seats>()...};
}

// The tables handed out stay where they are; their service entries change
// with the state of the seat.
std::array<SeatTables, kMaxSimulators>& allTables() {
  static std::array<SeatTables, kMaxSimulators> tables =
      makeAllTables(std::make_index_sequence<kMaxSimulators>{});
  return tables;
}

enum class Entries { kPlain, kInstrumented, kStray };

void useEntries(size_t seat, Entries which) {
  const SeatEntries& entries = allEntries()[seat];
  const auto& chosen = which == Entries::kPlain          ? entries.plain
                       : which == Entries::kInstrumented ? entries.instrumented
                                                         : entries.stray;
  auto& table = allTables()[seat].table1;
  for (size_t i = 0; i < kServiceCount; ++i) table[kServiceSlots[i]] = chosen[i];
}

constexpr std::array<bool, kTable1Slots> serviceSlotMap() {
  std::array<bool, kTable1Slots> map{};
  for (uint16_t slot : kServiceSlots) map[slot] = true;
  return map;
}
constexpr std::array<bool, kTable1Slots> kIsService = serviceSlotMap();

}  // namespace

size_t claimSeat(Host& host) {
  // The lowest free seat, so that a simulator made after another is gone
  // takes over the tables a module may still be bound to.
  for (size_t seat = 0; seat < gSeats.size(); ++seat) {
    if (gSeats[seat] == nullptr) {
      gSeats[seat] = &host;
      host.seat = seat;
      useEntries(seat, host.instrumented ? Entries::kInstrumented : Entries::kPlain);
      return seat;
    }
  }
  throw std::runtime_error("vantle host: at most " + std::to_string(kMaxSimulators) +
                           " simulators can live at once");
}

void releaseSeat(size_t seat) {
  useEntries(seat, Entries::kStray);
  gSeats[seat] = nullptr;
}

void useServiceEntries(size_t seat, bool instrumented) {
  if (gSeats[seat] != nullptr)
    useEntries(seat, instrumented ? Entries::kInstrumented : Entries::kPlain);
}

const HostServiceFn* seatTable0(size_t seat) { return allTables()[seat].table0.data(); }
const HostServiceFn* seatTable1(size_t seat) { return allTables()[seat].table1.data(); }

bool isServiceSlot(uint16_t slot) { return slot < kTable1Slots && kIsService[slot]; }

}  // namespace vantle::host
