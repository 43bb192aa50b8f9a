// The floor under Vantle's calls: a tiny driver that makes, directly through
// the same simulator host's service table, the very service calls the module
// makes for each sequential read, growing write or overwrite (the block lock
// with its checks, the copy, the data-size update, the unlock, and at each
// block boundary the growth and the change of cached block), with none of the
// module's own work around them. Before timing, each case checks that its
// calls are the module's, call for call.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "FloorDriver.h"
#include "HostSlots.h"
#include "VantleHost.h"

namespace vantle::bench {
namespace {

using host::Simulator;
using host::TraceEntry;

constexpr const char* kFloorWriteDatabase = "bench-floor-write";
constexpr const char* kFloorOverwriteDatabase = "bench-floor-overwrite";
constexpr uint32_t kStreamType = VANTLE_FOURCC('s', 't', 'r', 'm');
// Each counted pass covers whole blocks and at least this many bytes.
constexpr int64_t kCountedBytes = int64_t{4} << 20;

// Operations whose calls are compared with the module's: over two block
// boundaries, and at least three operations, at every size.
int64_t ComparedOperations(int32_t size) { return (2 * kBlockBytes + 3 * int64_t{size}) / size; }

Services TableOf(Simulator& sim) { return {sim.table1()}; }

// The read stream, attached read-only: the floor of reading it.
struct ReadDriver {
  Driver driver;
  explicit ReadDriver(Simulator& sim) : driver{TableOf(sim)} {
    if (!MakeReadStream()) return;
    HostDbId id =
        driver.host.DmLookupDatabase(kBenchReadStream, kBenchCreator, dbSearchByName, nullptr);
    if (id != 0) driver.ref = driver.host.DmAttachDatabase(id, dbModeRead);
  }
  ~ReadDriver() {
    if (driver.ref != nullptr) driver.host.DmCloseDatabase(driver.ref);
  }
  ReadDriver(const ReadDriver&) = delete;
  ReadDriver& operator=(const ReadDriver&) = delete;
  bool ok() const { return driver.ref != nullptr; }
  // `count` objects of `size` from `pos` on, into the window as the module's
  // reads go.
  [[gnu::always_inline]] void read(int32_t size, int64_t pos, int64_t count) {
    uint8_t* destination = DestinationWindow();
    FloorReadFn read = Entries().read;
    for (int64_t i = 0, at = pos; i < count; ++i, at += size)
      read(&driver, static_cast<int32_t>(at), destination + at % kWindowBytes, size);
  }
};

// A new, empty database of its own opened for writing: the floor of growing
// a stream, and once grown to the suite's size, of writing it over.
struct WriteDriver {
  Simulator& sim;
  Driver driver;
  HostDbId id = 0;
  WriteDriver(Simulator& s, const char* name) : sim(s), driver{TableOf(s)} {
    if (auto old = sim.findDatabase(name)) sim.destroyDatabase(*old);
    id = sim.createDatabase(name, kStreamType, kBenchCreator, dbAttrIsStream);
    driver.ref = driver.host.DmAttachDatabase(id, dbModeReadWrite);
  }
  ~WriteDriver() {
    if (driver.ref != nullptr) {
      driver.flush();
      driver.host.DmCloseDatabase(driver.ref);
    }
    sim.destroyDatabase(id);
  }
  WriteDriver(const WriteDriver&) = delete;
  WriteDriver& operator=(const WriteDriver&) = delete;
  bool ok() const { return driver.ref != nullptr; }
  // `count` objects of `size` from `pos` on, from the window as the module's
  // writes come.
  [[gnu::always_inline]] void write(int32_t size, int64_t pos, int64_t count) {
    const uint8_t* source = SourceWindow();
    FloorWriteFn write = Entries().write;
    for (int64_t i = 0, at = pos; i < count; ++i, at += size)
      write(&driver, static_cast<int32_t>(at), source + at % kWindowBytes, size);
  }
};

// The floor's calls for the operations the module is traced over.
template <class Run>
std::vector<TraceEntry> FloorCalls(Simulator& sim, Run run) {
  sim.clearTrace();
  sim.setTracing(true);
  run();
  sim.setTracing(false);
  std::vector<TraceEntry> calls = sim.trace();
  sim.clearTrace();
  return calls;
}

// The arguments of a call that are values, not addresses or references: a
// record index, an offset, a count, a size, a stored field. Each must be the
// module's, so that the floor locks the same blocks and moves the same bytes.
bool SameValues(const TraceEntry& a, const TraceEntry& b) {
  auto same = [&](std::initializer_list<int> args) {
    for (int i : args)
      if (a.args[i] != b.args[i]) return false;
    return true;
  };
  switch (a.slot) {
    case kSlotDmPeekRecord:
    case kSlotDmGetRecord:
      return same({1});
    case kSlotDmReturnRecord:
      return same({1, 2});
    case kSlotDmAddRecord:
      return same({2});
    case kSlotDmWriteRecordBytes:
      return same({1, 3});
    case kSlotMemCopy:
      return same({2});
    case kSlotToStoredOrder32:
    case kSlotFromStoredOrder32:
      return same({0});
    default:
      return true;
  }
}

bool SameCallsAsModule(benchmark::State& state, TracedCase kase, int32_t size,
                       const std::vector<TraceEntry>& floor) {
  std::vector<TraceEntry> module = ModuleCalls(kase, size, ComparedOperations(size));
  size_t at = 0;
  while (at < module.size() && at < floor.size() && module[at].slot == floor[at].slot &&
         SameValues(module[at], floor[at]))
    ++at;
  if (!module.empty() && at == module.size() && at == floor.size()) return true;
  auto callAt = [](const std::vector<TraceEntry>& calls, size_t i) {
    if (i >= calls.size()) return std::string("none");
    std::string text = "slot " + std::to_string(calls[i].slot) + " (";
    for (int n = 0; n < 4; ++n) text += (n ? ", " : "") + std::to_string(calls[i].args[n]);
    return text + ")";
  };
  state.SkipWithError(("the floor's calls differ from the module's at call " +
                       std::to_string(at) + " of " + std::to_string(module.size()) + ": " +
                       callAt(floor, at) + " against " + callAt(module, at))
                          .c_str());
  return false;
}

// Host calls per operation, counted as for the module.
template <class Pass>
void CountFloorCalls(benchmark::State& state, Simulator& sim, int64_t operations, Pass pass) {
  sim.resetCounts();
  sim.setCounting(true);
  pass();
  sim.setCounting(false);
  state.counters["host_calls_per_op"] =
      static_cast<double>(sim.totalCalls()) / static_cast<double>(operations);
  sim.resetCounts();
}

int64_t CountedOperations(int32_t size) {
  return std::min(kStreamBytes, std::max<int64_t>(kCountedBytes, size)) / size;
}

bool Healthy(benchmark::State& state, Simulator& sim) {
  if (sim.hostFaults().empty()) return true;
  state.SkipWithError(("host misuse: " + sim.hostFaults().front()).c_str());
  sim.clearHostFaults();
  return false;
}

void FloorSeqWrite(benchmark::State& state, int32_t size) {
  Simulator& sim = BenchSimulator();
  std::vector<TraceEntry> floor;
  {
    WriteDriver first(sim, kFloorWriteDatabase);
    first.write(size, 0, 1);
    floor = FloorCalls(sim, [&] { first.write(size, size, ComparedOperations(size)); });
  }
  if (!SameCallsAsModule(state, TracedCase::seqWrite, size, floor)) return;
  std::optional<WriteDriver> target;
  for (auto _ : state) {
    state.PauseTiming();
    target.emplace(sim, kFloorWriteDatabase);
    state.ResumeTiming();
    target->write(size, 0, kStreamBytes / size);
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  SetBytes(state, kStreamBytes);
  WriteDriver counted(sim, kFloorWriteDatabase);
  int64_t operations = CountedOperations(size);
  CountFloorCalls(state, sim, operations, [&] { counted.write(size, 0, operations); });
  Healthy(state, sim);
}

// The database is grown to the suite's size, untimed, and stays attached for
// writing; each iteration writes it over from the start.
void FloorOverwrite(benchmark::State& state, int32_t size) {
  Simulator& sim = BenchSimulator();
  WriteDriver target(sim, kFloorOverwriteDatabase);
  if (!target.ok()) {
    state.SkipWithError("cannot attach the floor's database");
    return;
  }
  target.write(kWindowBytes, 0, kStreamBytes / kWindowBytes);
  target.write(size, 0, 1);
  std::vector<TraceEntry> floor =
      FloorCalls(sim, [&] { target.write(size, size, ComparedOperations(size)); });
  if (!SameCallsAsModule(state, TracedCase::overwrite, size, floor)) return;
  for (auto _ : state) target.write(size, 0, kStreamBytes / size);
  SetBytes(state, kStreamBytes);
  // Written over, not grown: the blocks and the trailing empty one, and the
  // last block's bytes where they were.
  constexpr int64_t kBlocks = kStreamBytes / kBlockBytes;
  std::vector<uint8_t> last = sim.recordBytes(target.id, kBlocks - 1);
  if (sim.recordCount(target.id) != kBlocks + 1 || last.size() != kBlockRecordBytes ||
      !MatchesWritten(last.data() + kBlockHeaderBytes, kStreamBytes - kBlockBytes, kBlockBytes))
    state.SkipWithError("the floor's overwrite left other blocks than it found");
  int64_t operations = CountedOperations(size);
  CountFloorCalls(state, sim, operations, [&] { target.write(size, 0, operations); });
  Healthy(state, sim);
}

void FloorSeqRead(benchmark::State& state, int32_t size) {
  Simulator& sim = BenchSimulator();
  ReadDriver reader(sim);
  if (!reader.ok()) {
    state.SkipWithError("cannot attach the read stream");
    return;
  }
  reader.read(size, 0, 1);
  // Reading on from the second object, as the module's traced reads do.
  std::vector<TraceEntry> floor =
      FloorCalls(sim, [&] { reader.read(size, size, ComparedOperations(size)); });
  if (!SameCallsAsModule(state, TracedCase::seqRead, size, floor)) return;
  for (auto _ : state) reader.read(size, 0, kStreamBytes / size);
  SetBytes(state, kStreamBytes);
  if (!MatchesWritten(DestinationWindow(), kStreamBytes - kWindowBytes, kWindowBytes))
    state.SkipWithError("the floor read other bytes than were written");
  int64_t operations = CountedOperations(size);
  CountFloorCalls(state, sim, operations, [&] { reader.read(size, 0, operations); });
  Healthy(state, sim);
}

}  // namespace

System FloorSystem() {
  return {"floor", FloorSeqWrite, FloorSeqRead, nullptr, nullptr, nullptr, FloorOverwrite};
}

}  // namespace vantle::bench
