// The floor under Vantle's small calls: a tiny driver that makes, directly
// through the same simulator host's service table, the very service calls the
// module makes for each sequential read or write of a small object (the
// block lock with its checks, the copy, the data-size update, the unlock, and
// at each block boundary the growth and the change of cached block), with
// none of the module's own work around them. Before timing, each case checks
// that its calls are the module's, slot for slot.
#include <optional>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "FloorDriver.h"
#include "VantleHost.h"

namespace vantle::bench {
namespace {

using host::Simulator;

constexpr const char* kFloorWriteDatabase = "bench-floor-write";
constexpr uint32_t kStreamType = VANTLE_FOURCC('s', 't', 'r', 'm');
// Operations whose calls are compared with the module's: over two block
// boundaries at every floor size.
constexpr int64_t kComparedBytes = 2 * kBlockBytes + 3 * kFloorLargestObject;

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
  bool ok() const { return driver.ref != nullptr; }
  bool readAll(int32_t size, int64_t bytes) {
    uint8_t* destination = DestinationWindow();
    for (int64_t done = 0; done < bytes; done += size)
      driver.read(static_cast<int32_t>(done), destination + done % kWindowBytes, size);
    return true;
  }
};

// A new, empty database opened for writing: the floor of growing a stream.
struct WriteDriver {
  Simulator& sim;
  Driver driver;
  HostDbId id = 0;
  explicit WriteDriver(Simulator& s) : sim(s), driver{TableOf(s)} {
    if (auto old = sim.findDatabase(kFloorWriteDatabase)) sim.destroyDatabase(*old);
    id = sim.createDatabase(kFloorWriteDatabase, kStreamType, kBenchCreator, dbAttrIsStream);
    driver.ref = driver.host.DmAttachDatabase(id, dbModeReadWrite);
  }
  ~WriteDriver() {
    if (driver.ref != nullptr) {
      driver.flush();
      driver.host.DmCloseDatabase(driver.ref);
    }
    sim.destroyDatabase(id);
  }
  bool ok() const { return driver.ref != nullptr; }
  void writeAll(int32_t size, int64_t bytes) {
    const uint8_t* source = SourceWindow();
    for (int64_t done = 0; done < bytes; done += size)
      driver.append(source + done % kWindowBytes, size);
  }
};

// The floor's calls for the operations the module is traced over, after the
// same one untraced operation.
template <class Run>
std::vector<uint16_t> FloorCallSlots(Simulator& sim, Run run) {
  std::vector<uint16_t> slots;
  sim.clearTrace();
  sim.setTracing(true);
  run();
  sim.setTracing(false);
  for (const host::TraceEntry& entry : sim.trace()) slots.push_back(entry.slot);
  sim.clearTrace();
  return slots;
}

bool SameCallsAsModule(benchmark::State& state, bool write, int32_t size,
                       const std::vector<uint16_t>& floor) {
  std::vector<uint16_t> module = ModuleCallSlots(write, size, kComparedBytes / size);
  if (module.empty() || module != floor) {
    size_t at = 0;
    while (at < module.size() && at < floor.size() && module[at] == floor[at]) ++at;
    auto slotAt = [](const std::vector<uint16_t>& slots, size_t i) {
      return i < slots.size() ? std::to_string(slots[i]) : std::string("none");
    };
    state.SkipWithError(("the floor's calls differ from the module's at call " +
                         std::to_string(at) + ": slot " + slotAt(floor, at) + " against " +
                         slotAt(module, at))
                            .c_str());
    return false;
  }
  return true;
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

bool Healthy(benchmark::State& state, Simulator& sim) {
  if (sim.hostFaults().empty()) return true;
  state.SkipWithError(("host misuse: " + sim.hostFaults().front()).c_str());
  sim.clearHostFaults();
  return false;
}

void FloorSeqWrite(benchmark::State& state, int32_t size) {
  Simulator& sim = BenchSimulator();
  std::vector<uint16_t> floor;
  {
    WriteDriver first(sim);
    first.writeAll(size, size);
    floor = FloorCallSlots(sim, [&] { first.writeAll(size, kComparedBytes); });
  }
  if (!SameCallsAsModule(state, true, size, floor)) return;
  std::optional<WriteDriver> target;
  for (auto _ : state) {
    state.PauseTiming();
    target.emplace(sim);
    state.ResumeTiming();
    target->writeAll(size, kStreamBytes);
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  SetBytes(state, kStreamBytes);
  constexpr int64_t kCounted = int64_t{4} << 20;
  WriteDriver counted(sim);
  CountFloorCalls(state, sim, kCounted / size, [&] { counted.writeAll(size, kCounted); });
  Healthy(state, sim);
}

void FloorSeqRead(benchmark::State& state, int32_t size) {
  Simulator& sim = BenchSimulator();
  ReadDriver reader(sim);
  if (!reader.ok()) {
    state.SkipWithError("cannot attach the read stream");
    return;
  }
  reader.readAll(size, size);
  // Reading on from the second object, as the module's traced reads do.
  std::vector<uint16_t> floor = FloorCallSlots(sim, [&] {
    uint8_t* destination = DestinationWindow();
    for (int64_t done = size; done < size + kComparedBytes; done += size)
      reader.driver.read(static_cast<int32_t>(done), destination, size);
  });
  if (!SameCallsAsModule(state, false, size, floor)) return;
  for (auto _ : state) reader.readAll(size, kStreamBytes);
  SetBytes(state, kStreamBytes);
  if (!MatchesWritten(DestinationWindow(), kStreamBytes - kWindowBytes, kWindowBytes))
    state.SkipWithError("the floor read other bytes than were written");
  constexpr int64_t kCounted = int64_t{4} << 20;
  CountFloorCalls(state, sim, kCounted / size, [&] { reader.readAll(size, kCounted); });
  Healthy(state, sim);
}

}  // namespace

System FloorSystem() {
  System floor{"floor", FloorSeqWrite, FloorSeqRead, nullptr, nullptr, nullptr, nullptr};
  floor.largestObject = kFloorLargestObject;
  return floor;
}

}  // namespace vantle::bench
