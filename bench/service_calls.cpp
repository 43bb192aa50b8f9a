// What a 16-byte read costs in instructions, for callgrind
// (scripts/callgrind-service): the same reads made through the loaded module
// and, by the floor driver, as the bare service calls the module makes for
// them, each in a routine of its own that callgrind counts alone.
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

constexpr int32_t kObjectBytes = 16;
constexpr int32_t kStreamBytes = 1 << 20;
constexpr const char* kStream = "service-calls";

}  // namespace

// The counted routines, by these names.
extern "C" [[gnu::noinline]] void VantleModuleReads(StreamReadIntoFn read, StreamHandle stream,
                                                    uint8_t* destination, int32_t reads) {
  Status err = 0;
  for (int32_t i = 0; i < reads; ++i) read(stream, destination, 0, 0, kObjectBytes, 1, &err);
}

extern "C" [[gnu::noinline]] void VantleFloorReads(bench::Driver* driver, uint8_t* destination,
                                                   int32_t reads) {
  for (int32_t i = 0; i < reads; ++i)
    driver->read((i + 1) * kObjectBytes, destination, kObjectBytes);
}

int main(int argc, char** argv) {
  int32_t reads = argc > 1 ? std::atoi(argv[1]) : 50000;
  if (reads <= 0 || reads >= kStreamBytes / kObjectBytes) {
    std::fprintf(stderr, "usage: service_calls [reads, below %d]\n", kStreamBytes / kObjectBytes);
    return 2;
  }
  Simulator sim;
  Module module(host::defaultModulePath());
  module.bind(sim.table0(), sim.table1(), 1);
  Status err = 0;
  std::vector<uint8_t> bytes(kStreamBytes, 0x5A);
  StreamHandle stream = module.StreamOpen(kStream, 0u, VANTLE_FOURCC('c', 'a', 'l', 'l'), fileModeReplace, &err);
  if (stream == nullptr || module.StreamWrite(stream, bytes.data(), kStreamBytes, 1, &err) != 1) {
    std::fprintf(stderr, "service_calls: cannot write the stream\n");
    return 1;
  }
  module.StreamClose(stream);
  stream = module.StreamOpen(kStream, 0u, VANTLE_FOURCC('c', 'a', 'l', 'l'), fileModeRead, &err);
  uint8_t destination[kObjectBytes];
  StreamReadIntoFn read = module.StreamReadIntoEntry();
  read(stream, destination, 0, 0, kObjectBytes, 1, &err);  // the block is cached from here on

  sim.setCounting(true);
  read(stream, destination, 0, 0, kObjectBytes, 1, &err);
  sim.setCounting(false);
  uint64_t callsPerRead = sim.totalCalls();
  module.StreamSeek(stream, kObjectBytes, seekFromStart);
  VantleModuleReads(read, stream, destination, reads);

  bench::Driver driver{{sim.table1()}};
  HostDbId id = driver.host.DmLookupDatabase(kStream, 0, dbSearchByName, nullptr);
  driver.ref = driver.host.DmAttachDatabase(id, dbModeRead);
  driver.read(0, destination, kObjectBytes);
  VantleFloorReads(&driver, destination, reads);
  driver.host.DmCloseDatabase(driver.ref);
  module.StreamClose(stream);

  bool healthy = sim.reports().empty() && sim.hostFaults().empty();
  std::printf("reads %d service_calls_per_read %llu healthy %d\n", reads,
              static_cast<unsigned long long>(callsPerRead), healthy ? 1 : 0);
  return healthy ? 0 : 1;
}
