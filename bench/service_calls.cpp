// What calls cost in instructions, for callgrind (scripts/callgrind-service):
// the same operations made through the loaded module and, by the floor
// driver, as the bare service calls the module makes for them, each case in a
// pair of routines of its own that callgrind counts alone. Cases: 16-byte
// sequential reads (in a cached block), 4 KiB reads (a block each), 64 KiB
// reads (16 blocks each); 16-byte, 4 KiB and 64 KiB writes that grow a new
// stream; 16-byte, 4 KiB and 64 KiB overwrites. Each case's service calls per
// operation are counted for both, and must be the same.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FloorDriver.h"
#include "Loader.h"
#include "Simulator.h"

namespace {

using namespace vantle;
using host::Module;
using host::Simulator;

constexpr int32_t kSmall = 16;
constexpr int32_t kLarge = kBlockDataBytes;
constexpr int32_t kHuge = 16 * kLarge;
constexpr int32_t kStreamBytes = 4 << 20;
// 4 KiB reads: one per block of the stream after the first.
constexpr int32_t kLargeReads = kStreamBytes / kLarge - 1;
// 64 KiB reads: from the start of the stream to its end.
constexpr int32_t kHugeReads = kStreamBytes / kHuge;
// Growing writes: those that make a new stream of the test stream's size,
// after the first ones and the one whose calls are counted.
constexpr int32_t kLargeWrites = kStreamBytes / kLarge - 2;
constexpr int32_t kHugeWrites = kStreamBytes / kHuge - 2;
// Overwrites of the 4 KiB stream so grown, from its third object on.
constexpr int32_t kLargeOverwrites = kLargeWrites - 2;
constexpr int32_t kHugeOverwrites = kLargeWrites * kLarge / kHuge - 2;
constexpr const char* kStream = "service-calls";
constexpr const char* kWriteStream = "service-calls-write";
constexpr const char* kGrowStream = "service-calls-grow";
constexpr const char* kHugeStream = "service-calls-huge";
constexpr const char* kFloorWriteDatabase = "service-calls-floor";
constexpr const char* kFloorGrowDatabase = "service-calls-floor-grow";
constexpr const char* kFloorHugeDatabase = "service-calls-floor-huge";
constexpr uint32_t kCreator = VANTLE_FOURCC('c', 'a', 'l', 'l');
constexpr uint32_t kStreamType = VANTLE_FOURCC('s', 't', 'r', 'm');

template <int32_t kSize>
void ModuleReads(StreamReadIntoFn read, StreamHandle stream, uint8_t* destination,
                 int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) read(stream, destination, 0, 0, kSize, 1, &err);
}
template <int32_t kSize>
void ModuleWrites(StreamWriteFn write, StreamHandle stream, const uint8_t* source,
                  int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) write(stream, source, kSize, 1, &err);
}
template <int32_t kSize>
void FloorReads(bench::Driver* driver, int32_t pos, uint8_t* destination, int32_t count) {
  bench::FloorReadFn read = bench::Entries().read;
  for (int32_t i = 0; i < count; ++i) read(driver, pos + i * kSize, destination, kSize);
}
template <int32_t kSize>
void FloorWrites(bench::Driver* driver, int32_t pos, const uint8_t* source, int32_t count) {
  bench::FloorWriteFn write = bench::Entries().write;
  for (int32_t i = 0; i < count; ++i) write(driver, pos + i * kSize, source, kSize);
}

}  // namespace

// The counted routines, by these names: each module routine makes `count`
// calls, and its floor routine the service calls of the same operations.
#define VANTLE_COUNTED_READS(Name, size)                                                   \
  [[gnu::noinline]] void VantleModule##Name(StreamReadIntoFn read, StreamHandle stream,    \
                                            uint8_t* destination, int32_t count) {         \
    ModuleReads<size>(read, stream, destination, count);                                   \
  }                                                                                        \
  [[gnu::noinline]] void VantleFloor##Name(bench::Driver* driver, int32_t pos,             \
                                           uint8_t* destination, int32_t count) {          \
    FloorReads<size>(driver, pos, destination, count);                                     \
  }
#define VANTLE_COUNTED_WRITES(Name, size)                                                  \
  [[gnu::noinline]] void VantleModule##Name(StreamWriteFn write, StreamHandle stream,      \
                                            const uint8_t* source, int32_t count) {        \
    ModuleWrites<size>(write, stream, source, count);                                      \
  }                                                                                        \
  [[gnu::noinline]] void VantleFloor##Name(bench::Driver* driver, int32_t pos,             \
                                           const uint8_t* source, int32_t count) {         \
    FloorWrites<size>(driver, pos, source, count);                                         \
  }
extern "C" {
VANTLE_COUNTED_READS(Read16, kSmall)
VANTLE_COUNTED_READS(Read4096, kLarge)
VANTLE_COUNTED_READS(Read65536, kHuge)
VANTLE_COUNTED_WRITES(Write16, kSmall)
VANTLE_COUNTED_WRITES(Write4096, kLarge)
VANTLE_COUNTED_WRITES(Write65536, kHuge)
VANTLE_COUNTED_WRITES(Overwrite16, kSmall)
VANTLE_COUNTED_WRITES(Overwrite4096, kLarge)
VANTLE_COUNTED_WRITES(Overwrite65536, kHuge)
}
#undef VANTLE_COUNTED_READS
#undef VANTLE_COUNTED_WRITES

namespace {

// Service calls of one operation, counted by the simulator.
template <class Op>
uint64_t CallsOf(Simulator& sim, Op op) {
  sim.resetCounts();
  sim.setCounting(true);
  op();
  sim.setCounting(false);
  uint64_t calls = sim.totalCalls();
  sim.resetCounts();
  return calls;
}

// One case: its operations and the service calls of one of them, through
// the module and by the floor.
struct Case {
  const char* name;
  int32_t ops;
  uint64_t moduleCalls;
  uint64_t floorCalls = 0;
};

// A floor driver on a new database of its own, attached for writing.
bench::Driver NewDatabase(Simulator& sim, const char* name) {
  HostDbId id = sim.createDatabase(name, kStreamType, kCreator, dbAttrIsStream);
  bench::Driver driver{{sim.table1()}};
  driver.ref = driver.host.DmAttachDatabase(id, dbModeReadWrite);
  return driver;
}

void Release(bench::Driver& driver) {
  driver.flush();
  driver.host.DmCloseDatabase(driver.ref);
}

}  // namespace

int main(int argc, char** argv) {
  int32_t count = argc > 1 ? std::atoi(argv[1]) : 50000;
  constexpr int32_t kMost = kStreamBytes / kSmall - 2;
  if (count <= 0 || count > kMost) {
    std::fprintf(stderr, "usage: service_calls [operations, at most %d]\n", kMost);
    return 2;
  }
  Simulator sim;
  Module module(host::findModule());
  module.bind(sim.table0(), sim.table1(), 1);
  Status err = 0;
  std::vector<uint8_t> bytes(kStreamBytes, 0x5A);
  StreamHandle stream = module.StreamOpen(kStream, 0u, kCreator, fileModeReplace, &err);
  if (stream == nullptr || module.StreamWrite(stream, bytes.data(), kStreamBytes, 1, &err) != 1) {
    std::fprintf(stderr, "service_calls: cannot write the stream\n");
    return 1;
  }
  module.StreamClose(stream);

  // Reads through the module: the first one caches the block.
  std::vector<uint8_t> destination(kHuge);
  uint8_t* to = destination.data();
  stream = module.StreamOpen(kStream, 0u, kCreator, fileModeRead, &err);
  StreamReadIntoFn read = module.StreamReadIntoEntry();
  read(stream, to, 0, 0, kSmall, 1, &err);
  Case read16{"read16", count, CallsOf(sim, [&] { read(stream, to, 0, 0, kSmall, 1, &err); })};
  module.StreamSeek(stream, kSmall, seekFromStart);
  VantleModuleRead16(read, stream, to, count);
  module.StreamSeek(stream, kLarge, seekFromStart);
  Case read4096{"read4096", kLargeReads - 1,
                CallsOf(sim, [&] { read(stream, to, 0, 0, kLarge, 1, &err); })};
  VantleModuleRead4096(read, stream, to, kLargeReads - 1);
  module.StreamSeek(stream, 0, seekFromStart);
  Case read65536{"read65536", kHugeReads,
                 CallsOf(sim, [&] { read(stream, to, 0, 0, kHuge, 1, &err); })};
  module.StreamSeek(stream, 0, seekFromStart);
  VantleModuleRead65536(read, stream, to, kHugeReads);
  module.StreamClose(stream);

  // The same reads by the floor driver.
  bench::Driver reader{{sim.table1()}};
  HostDbId id = reader.host.DmLookupDatabase(kStream, 0, dbSearchByName, nullptr);
  reader.ref = reader.host.DmAttachDatabase(id, dbModeRead);
  reader.read(0, to, kSmall);
  read16.floorCalls = CallsOf(sim, [&] { reader.read(kSmall, to, kSmall); });
  VantleFloorRead16(&reader, kSmall, to, count);
  read4096.floorCalls = CallsOf(sim, [&] { reader.read(kLarge, to, kLarge); });
  VantleFloorRead4096(&reader, 2 * kLarge, to, kLargeReads - 1);
  read65536.floorCalls = CallsOf(sim, [&] { reader.read(0, to, kHuge); });
  VantleFloorRead65536(&reader, 0, to, kHugeReads);
  reader.host.DmCloseDatabase(reader.ref);

  // 16-byte writes that grow a new stream, then overwrites from its start.
  const uint8_t* from = bytes.data();
  StreamWriteFn write = module.StreamWriteEntry();
  stream = module.StreamOpen(kWriteStream, 0u, kCreator, fileModeReplace, &err);
  write(stream, from, kSmall, 1, &err);
  Case write16{"write16", count, CallsOf(sim, [&] { write(stream, from, kSmall, 1, &err); })};
  VantleModuleWrite16(write, stream, from, count);
  module.StreamSeek(stream, 0, seekFromStart);
  write(stream, from, kSmall, 1, &err);
  Case overwrite16{"overwrite16", count,
                   CallsOf(sim, [&] { write(stream, from, kSmall, 1, &err); })};
  VantleModuleOverwrite16(write, stream, from, count);
  module.StreamClose(stream);

  // Writes of a block each that grow a new stream, then overwrites of a
  // block and of 16 blocks from its start.
  stream = module.StreamOpen(kGrowStream, 0u, kCreator, fileModeReplace, &err);
  write(stream, from, kLarge, 1, &err);
  write(stream, from, kLarge, 1, &err);
  Case write4096{"write4096", kLargeWrites - 1,
                 CallsOf(sim, [&] { write(stream, from, kLarge, 1, &err); })};
  VantleModuleWrite4096(write, stream, from, kLargeWrites - 1);
  module.StreamSeek(stream, 0, seekFromStart);
  write(stream, from, kLarge, 1, &err);
  Case overwrite4096{"overwrite4096", kLargeOverwrites,
                     CallsOf(sim, [&] { write(stream, from, kLarge, 1, &err); })};
  VantleModuleOverwrite4096(write, stream, from, kLargeOverwrites);
  module.StreamSeek(stream, 0, seekFromStart);
  write(stream, from, kHuge, 1, &err);
  Case overwrite65536{"overwrite65536", kHugeOverwrites,
                      CallsOf(sim, [&] { write(stream, from, kHuge, 1, &err); })};
  VantleModuleOverwrite65536(write, stream, from, kHugeOverwrites);
  module.StreamClose(stream);

  // Writes of 16 blocks each that grow a new stream.
  stream = module.StreamOpen(kHugeStream, 0u, kCreator, fileModeReplace, &err);
  write(stream, from, kHuge, 1, &err);
  Case write65536{"write65536", kHugeWrites,
                  CallsOf(sim, [&] { write(stream, from, kHuge, 1, &err); })};
  VantleModuleWrite65536(write, stream, from, kHugeWrites);
  module.StreamClose(stream);

  // The same writes by the floor driver, each stream in a database of its own.
  bench::Driver writer = NewDatabase(sim, kFloorWriteDatabase);
  writer.append(from, kSmall);
  write16.floorCalls = CallsOf(sim, [&] { writer.append(from, kSmall); });
  VantleFloorWrite16(&writer, 2 * kSmall, from, count);
  writer.write(0, from, kSmall);
  overwrite16.floorCalls = CallsOf(sim, [&] { writer.write(kSmall, from, kSmall); });
  VantleFloorOverwrite16(&writer, 2 * kSmall, from, count);
  Release(writer);

  bench::Driver grower = NewDatabase(sim, kFloorGrowDatabase);
  grower.append(from, kLarge);
  grower.append(from, kLarge);
  write4096.floorCalls = CallsOf(sim, [&] { grower.append(from, kLarge); });
  VantleFloorWrite4096(&grower, 3 * kLarge, from, kLargeWrites - 1);
  grower.write(0, from, kLarge);
  overwrite4096.floorCalls = CallsOf(sim, [&] { grower.write(kLarge, from, kLarge); });
  VantleFloorOverwrite4096(&grower, 2 * kLarge, from, kLargeOverwrites);
  grower.write(0, from, kHuge);
  overwrite65536.floorCalls = CallsOf(sim, [&] { grower.write(kHuge, from, kHuge); });
  VantleFloorOverwrite65536(&grower, 2 * kHuge, from, kHugeOverwrites);
  Release(grower);

  bench::Driver huge = NewDatabase(sim, kFloorHugeDatabase);
  huge.append(from, kHuge);
  write65536.floorCalls = CallsOf(sim, [&] { huge.append(from, kHuge); });
  VantleFloorWrite65536(&huge, 2 * kHuge, from, kHugeWrites);
  Release(huge);

  bool same = true;
  for (const Case& c : {read16, read4096, read65536, write16, overwrite16, write4096,
                        write65536, overwrite4096, overwrite65536}) {
    if (c.floorCalls != c.moduleCalls) {
      std::fprintf(stderr, "service_calls: %s: the floor makes %llu calls, the module %llu\n",
                   c.name, static_cast<unsigned long long>(c.floorCalls),
                   static_cast<unsigned long long>(c.moduleCalls));
      same = false;
    }
    std::printf("case %s ops %d service_calls %llu\n", c.name, c.ops,
                static_cast<unsigned long long>(c.moduleCalls));
  }
  bool healthy = sim.reports().empty() && sim.hostFaults().empty();
  std::printf("healthy %d\n", healthy ? 1 : 0);
  return healthy && same ? 0 : 1;
}
