// What the floor cases share with the Vantle cases: the one simulator host the
// module is bound to, and the service calls the module makes on it.
#ifndef VANTLE_BENCH_VANTLE_HOST_H
#define VANTLE_BENCH_VANTLE_HOST_H

#include <cstdint>
#include <vector>

#include "Simulator.h"
#include "Vantle.h"

namespace vantle::bench {

host::Simulator& BenchSimulator();
inline constexpr uint32_t kBenchCreator = VANTLE_FOURCC('b', 'n', 'c', 'h');
inline constexpr const char* kBenchReadStream = "bench-read";
// The read stream, made once for the run; false when it cannot be made.
bool MakeReadStream();

// The cases whose service calls the floor makes.
enum class TracedCase { seqWrite, seqRead, overwrite };

// The service calls the module makes for `ops` sequential writes (into a new
// stream), reads (from the read stream's start) or overwrites (from the start
// of a full stream opened with fileModeModify) of `size` bytes each, after
// one untraced call that fills its block cache; none when the stream cannot
// be opened.
std::vector<host::TraceEntry> ModuleCalls(TracedCase kase, int32_t size, int64_t ops);

}  // namespace vantle::bench

#endif
