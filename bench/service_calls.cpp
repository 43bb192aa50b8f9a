// What small calls cost in instructions, for callgrind
// (scripts/callgrind-service): the same operations made through the loaded
// module and, by the floor driver, as the bare service calls the module makes
// for them, each case in a pair of routines of its own that callgrind counts
// alone. Cases: 16-byte sequential reads (in a cached block), 4 KiB reads (a
// block each), 64 KiB reads (16 blocks each), 16-byte writes that grow a new
// stream, 16-byte overwrites, and 4 KiB writes that grow a new stream (a block
// each).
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
constexpr int32_t kStreamBytes = 4 << 20;
// 4 KiB reads: one per block of the stream after the first.
constexpr int32_t kLargeReads = kStreamBytes / kLarge - 1;
constexpr int32_t kHuge = 16 * kLarge;
// 64 KiB reads: from the start of the stream to its end.
constexpr int32_t kHugeReads = kStreamBytes / kHuge;
constexpr const char* kStream = "service-calls";
constexpr const char* kWriteStream = "service-calls-write";
constexpr const char* kGrowStream = "service-calls-grow";
// 4 KiB growing writes: a new stream of at most the test stream's size.
constexpr int32_t kGrowWrites = kStreamBytes / kLarge - 2;
constexpr const char* kFloorWriteDatabase = "service-calls-floor";
constexpr const char* kFloorGrowDatabase = "service-calls-floor-grow";
constexpr uint32_t kCreator = VANTLE_FOURCC('c', 'a', 'l', 'l');

// An overwrite of `count` bytes at `pos` inside the file, as the module makes
// it: the block taken for writing when it is not cached so, the copy, the
// data size read, and no growth.
void FloorOverwrite(bench::Driver& d, int32_t pos, const uint8_t* source, int32_t count) {
  auto index = static_cast<uint16_t>(pos >> kBlockShift);
  int32_t offset = pos & (kBlockDataBytes - 1);
  bool fetch = d.cached == nullptr || index != d.cachedIndex || !d.cachedForWrite;
  if (fetch) {
    // A block cached for reading is dropped without a call.
    if (d.cachedForWrite) d.flush();
    d.cached = d.host.DmGetRecord(d.ref, index);
    d.host.DmPeekRecord(d.ref, index);
    d.cachedIndex = index;
    d.cachedForWrite = true;
  }
  uint8_t* p = d.lock(fetch);
  d.host.DmWriteRecordBytes(p, static_cast<uint32_t>(kBlockHeaderBytes + offset), source,
                            static_cast<uint32_t>(count));
  d.host.FromStoredOrder32(reinterpret_cast<const bench::Header*>(p)->dataSize);
  d.unlock(p);
}

// A block appended empty, as the module makes it when a growth ends at a
// block's end: its header written, then cached for writing in place of the
// block held.
void FloorAppendEmpty(bench::Driver& d) {
  uint16_t index = dmAppendIndex;
  MemHandle made = d.host.DmAddRecord(d.ref, &index, kBlockRecordBytes);
  auto* p = static_cast<uint8_t*>(d.host.MemHandlePin(made));
  bench::Header header{d.host.ToStoredOrder32(kBlockSignature), d.host.ToStoredOrder32(0)};
  d.host.DmWriteRecordBytes(p, 0, &header, sizeof header);
  d.flush();
  d.host.DmPeekRecord(d.ref, index);
  d.cached = made;
  d.cachedIndex = index;
  d.cachedForWrite = true;
  d.unlock(p);
  d.blockCount += 1;
}

// A write of a whole block at the end of a file whose last block is empty,
// as the module makes it: that block's data size raised to the full block, an
// empty block appended after it, and the copy into the first.
void FloorGrowBlock(bench::Driver& d, const uint8_t* source) {
  auto last = static_cast<uint16_t>(d.blockCount - 1);
  bool fetch = d.cached == nullptr || d.cachedIndex != last || !d.cachedForWrite;
  if (fetch) {
    d.flush();
    d.cached = d.host.DmGetRecord(d.ref, last);
    d.host.DmPeekRecord(d.ref, last);
    d.cachedIndex = last;
    d.cachedForWrite = true;
  }
  uint8_t* p = d.lock(fetch);
  d.host.FromStoredOrder32(reinterpret_cast<const bench::Header*>(p)->dataSize);
  uint32_t full = d.host.ToStoredOrder32(kBlockDataBytes);
  d.host.DmWriteRecordBytes(p, kDataSizeFieldOffset, &full, sizeof full);
  d.unlock(p);
  FloorAppendEmpty(d);
  FloorOverwrite(d, last * kBlockDataBytes, source, kBlockDataBytes);
}

}  // namespace

// The counted routines, by these names: each module routine makes `count`
// calls, and its floor routine the service calls of the same operations.
extern "C" {
[[gnu::noinline]] void VantleModuleRead16(StreamReadIntoFn read, StreamHandle stream,
                                          uint8_t* destination, int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) read(stream, destination, 0, 0, kSmall, 1, &err);
}
[[gnu::noinline]] void VantleFloorRead16(bench::Driver* driver, int32_t pos,
                                         uint8_t* destination, int32_t count) {
  for (int32_t i = 0; i < count; ++i) driver->read(pos + i * kSmall, destination, kSmall);
}
[[gnu::noinline]] void VantleModuleRead4096(StreamReadIntoFn read, StreamHandle stream,
                                            uint8_t* destination, int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) read(stream, destination, 0, 0, kLarge, 1, &err);
}
[[gnu::noinline]] void VantleFloorRead4096(bench::Driver* driver, int32_t pos,
                                           uint8_t* destination, int32_t count) {
  for (int32_t i = 0; i < count; ++i) driver->read(pos + i * kLarge, destination, kLarge);
}
[[gnu::noinline]] void VantleModuleRead65536(StreamReadIntoFn read, StreamHandle stream,
                                             uint8_t* destination, int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) read(stream, destination, 0, 0, kHuge, 1, &err);
}
[[gnu::noinline]] void VantleFloorRead65536(bench::Driver* driver, uint8_t* destination,
                                            int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    for (int32_t block = 0; block < kHuge / kLarge; ++block)
      driver->read(i * kHuge + block * kLarge, destination + block * kLarge, kLarge);
}
[[gnu::noinline]] void VantleModuleWrite16(StreamWriteFn write, StreamHandle stream,
                                           const uint8_t* source, int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) write(stream, source, kSmall, 1, &err);
}
[[gnu::noinline]] void VantleFloorWrite16(bench::Driver* driver, const uint8_t* source,
                                          int32_t count) {
  for (int32_t i = 0; i < count; ++i) driver->append(source, kSmall);
}
[[gnu::noinline]] void VantleModuleOverwrite16(StreamWriteFn write, StreamHandle stream,
                                               const uint8_t* source, int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) write(stream, source, kSmall, 1, &err);
}
[[gnu::noinline]] void VantleFloorOverwrite16(bench::Driver* driver, int32_t pos,
                                              const uint8_t* source, int32_t count) {
  for (int32_t i = 0; i < count; ++i) FloorOverwrite(*driver, pos + i * kSmall, source, kSmall);
}
[[gnu::noinline]] void VantleModuleWrite4096(StreamWriteFn write, StreamHandle stream,
                                             const uint8_t* source, int32_t count) {
  Status err = 0;
  for (int32_t i = 0; i < count; ++i) write(stream, source, kLarge, 1, &err);
}
[[gnu::noinline]] void VantleFloorWrite4096(bench::Driver* driver, const uint8_t* source,
                                            int32_t count) {
  for (int32_t i = 0; i < count; ++i) FloorGrowBlock(*driver, source);
}
}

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

void PrintCase(const char* name, int32_t count, uint64_t calls) {
  std::printf("case %s ops %d service_calls %llu\n", name, count,
              static_cast<unsigned long long>(calls));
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
  Module module(host::defaultModulePath());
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
  uint64_t read16Calls = CallsOf(sim, [&] { read(stream, to, 0, 0, kSmall, 1, &err); });
  module.StreamSeek(stream, kSmall, seekFromStart);
  VantleModuleRead16(read, stream, to, count);
  module.StreamSeek(stream, kLarge, seekFromStart);
  uint64_t read4096Calls = CallsOf(sim, [&] { read(stream, to, 0, 0, kLarge, 1, &err); });
  VantleModuleRead4096(read, stream, to, kLargeReads - 1);
  module.StreamSeek(stream, 0, seekFromStart);
  uint64_t read65536Calls = CallsOf(sim, [&] { read(stream, to, 0, 0, kHuge, 1, &err); });
  module.StreamSeek(stream, 0, seekFromStart);
  VantleModuleRead65536(read, stream, to, kHugeReads);
  module.StreamClose(stream);

  // The same reads by the floor driver.
  bench::Driver reader{{sim.table1()}};
  HostDbId id = reader.host.DmLookupDatabase(kStream, 0, dbSearchByName, nullptr);
  reader.ref = reader.host.DmAttachDatabase(id, dbModeRead);
  reader.read(0, to, kSmall);
  VantleFloorRead16(&reader, kSmall, to, count);
  reader.read(kLarge, to, kLarge);
  VantleFloorRead4096(&reader, 2 * kLarge, to, kLargeReads - 1);
  VantleFloorRead65536(&reader, to, kHugeReads);
  reader.host.DmCloseDatabase(reader.ref);

  // Writes that grow a new stream, then overwrites from its start.
  const uint8_t* from = bytes.data();
  stream = module.StreamOpen(kWriteStream, 0u, kCreator, fileModeReplace, &err);
  StreamWriteFn write = module.StreamWriteEntry();
  write(stream, from, kSmall, 1, &err);
  uint64_t write16Calls = CallsOf(sim, [&] { write(stream, from, kSmall, 1, &err); });
  VantleModuleWrite16(write, stream, from, count);
  module.StreamSeek(stream, 0, seekFromStart);
  write(stream, from, kSmall, 1, &err);
  uint64_t overwrite16Calls = CallsOf(sim, [&] { write(stream, from, kSmall, 1, &err); });
  VantleModuleOverwrite16(write, stream, from, count);
  module.StreamClose(stream);

  // Writes of a block each that grow a new stream.
  stream = module.StreamOpen(kGrowStream, 0u, kCreator, fileModeReplace, &err);
  write(stream, from, kLarge, 1, &err);
  write(stream, from, kLarge, 1, &err);
  uint64_t write4096Calls = CallsOf(sim, [&] { write(stream, from, kLarge, 1, &err); });
  VantleModuleWrite4096(write, stream, from, kGrowWrites - 3);
  module.StreamClose(stream);

  // The same by the floor driver, in a database of its own.
  HostDbId floorId = sim.createDatabase(kFloorWriteDatabase, VANTLE_FOURCC('s', 't', 'r', 'm'),
                                        kCreator, dbAttrIsStream);
  bench::Driver writer{{sim.table1()}};
  writer.ref = writer.host.DmAttachDatabase(floorId, dbModeReadWrite);
  writer.append(from, kSmall);
  writer.append(from, kSmall);
  VantleFloorWrite16(&writer, from, count);
  FloorOverwrite(writer, 0, from, kSmall);
  FloorOverwrite(writer, kSmall, from, kSmall);
  VantleFloorOverwrite16(&writer, 2 * kSmall, from, count);
  writer.flush();
  writer.host.DmCloseDatabase(writer.ref);

  HostDbId growId = sim.createDatabase(kFloorGrowDatabase, VANTLE_FOURCC('s', 't', 'r', 'm'),
                                       kCreator, dbAttrIsStream);
  bench::Driver grower{{sim.table1()}};
  grower.ref = grower.host.DmAttachDatabase(growId, dbModeReadWrite);
  FloorAppendEmpty(grower);
  FloorGrowBlock(grower, from);
  FloorGrowBlock(grower, from);
  uint64_t floor4096Calls = CallsOf(sim, [&] { FloorGrowBlock(grower, from); });
  VantleFloorWrite4096(&grower, from, kGrowWrites - 3);
  grower.flush();
  grower.host.DmCloseDatabase(grower.ref);
  if (floor4096Calls != write4096Calls) {
    std::fprintf(stderr, "service_calls: the floor makes %llu calls per 4 KiB growth, the module %llu\n",
                 static_cast<unsigned long long>(floor4096Calls),
                 static_cast<unsigned long long>(write4096Calls));
    return 1;
  }

  PrintCase("read16", count, read16Calls);
  PrintCase("read4096", kLargeReads - 1, read4096Calls);
  PrintCase("read65536", kHugeReads, read65536Calls);
  PrintCase("write16", count, write16Calls);
  PrintCase("overwrite16", count, overwrite16Calls);
  PrintCase("write4096", kGrowWrites - 3, write4096Calls);
  bool healthy = sim.reports().empty() && sim.hostFaults().empty();
  std::printf("healthy %d\n", healthy ? 1 : 0);
  return healthy ? 0 : 1;
}
