// The benchmark suite: every case of every system, named
// <case>/<system>/<objectSize> (open_close: <case>/<system>/<blocks>; the
// queue adds its depth in objects), registered case by case so that the
// systems of one case run side by side.
#include <cstdio>
#include <exception>
#include <vector>

#include "BenchCommon.h"

namespace vantle::bench {
namespace {

// Builds the list of systems to compare, registers every case for them, then lets Google Benchmark
// run what was registered. RegisterAll keeps the systems in the innermost loop, so the results for
// one case and size follow each other. A system that leaves a case's function pointer null is left
// out of that case only. Registration has to come after Initialize and before
// RunSpecifiedBenchmarks.
void Register(const char* kase, const System& system, SizedCase run, int64_t size, int32_t arg,
              int64_t extra, benchmark::TimeUnit unit) {
  if (run == nullptr) return;
  std::string name = CaseName(kase, system.name, size, extra);
  // Captured by value, because the lambda runs from RunSpecifiedBenchmarks, after this call's
  // parameters are gone.
  benchmark::RegisterBenchmark(name.c_str(), [run, arg](benchmark::State& state) {
    run(state, arg);
  })->Unit(unit);
}

void RegisterAll(const std::vector<System>& systems) {
  auto sequential = [&](const char* kase, SizedCase System::*run) {
    for (int32_t size : kObjectSizes)
      for (const System& system : systems)
        Register(kase, system, system.*run, size, size, -1, benchmark::kMillisecond);
  };
  sequential("seq_write", &System::seqWrite);
  sequential("overwrite", &System::overwrite);
  sequential("seq_read", &System::seqRead);
  for (const System& system : systems)
    Register("rand_read", system, system.randRead, kRandomReadBytes, kRandomReadBytes, -1,
             benchmark::kNanosecond);
  // The depth goes in twice, as the argument of the run and as the extra part of the name; the
  // object size stays fixed.
  for (int32_t depth : kQueueDepths)
    for (const System& system : systems)
      Register("queue", system, system.queue, kQueueObjectBytes, depth, depth,
               benchmark::kNanosecond);
  for (int32_t blocks : kOpenCloseBlocks)
    for (const System& system : systems)
      Register("open_close", system, system.openClose, blocks, blocks, -1,
               benchmark::kMicrosecond);
}

}  // namespace
}  // namespace vantle::bench

int main(int argc, char** argv) {
  using namespace vantle::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<System> systems;
  try {
    // An exception while the systems are set up ends the program with 1 before any case is
    // registered.
    systems = {VantleSystem(), FloorSystem(), MemcpySystem(), StdioSystem()};
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vantle_bench: %s\n", error.what());
    return 1;
  }
  if (SqliteAvailable()) systems.push_back(SqliteSystem());
  RegisterAll(systems);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
