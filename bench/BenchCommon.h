// What every system of the suite shares: the sizes of the cases, the bytes
// moved and the user's buffers, so that each case moves the same bytes the
// same way whatever system serves it.
#ifndef VANTLE_BENCH_COMMON_H
#define VANTLE_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantle::bench {

// The sequential cases move this many bytes per iteration; rand_read reads
// inside a stream of this size.
inline constexpr int64_t kStreamBytes = int64_t{64} << 20;
inline constexpr int32_t kObjectSizes[] = {16, 256, 4096, 65536};
// The caller's side of every transfer: objects come from (and go to) this
// window, one after the other, wrapping at its end, so that the caller's
// buffer stays in cache as it would in a loop over one buffer.
inline constexpr int32_t kWindowBytes = 64 << 10;
inline constexpr int32_t kRandomReadBytes = 4096;
inline constexpr int32_t kQueueObjectBytes = 1024;
// Objects held in the queue in steady state: within one block, 1 MiB, 64 MiB.
inline constexpr int32_t kQueueDepths[] = {4, 1024, 65536};
inline constexpr int32_t kOpenCloseBlocks[] = {1, 100, 10000};
inline constexpr int32_t kBlockBytes = 4096;

// Bytes at a chosen offset within a page. A copy between two buffers at the
// same offset in their pages runs several times slower (the processor takes
// the loads for aliases of the stores just made), which would measure the
// heap's layout rather than a system: every buffer of the suite has its own
// offset.
struct PlacedBytes {
  std::vector<uint8_t> storage;
  uint8_t* data = nullptr;
};
PlacedBytes PlaceBytes(size_t bytes, size_t pageOffset);
inline constexpr size_t kMemoryPageOffset = 0;
inline constexpr size_t kSourcePageOffset = 2048;
inline constexpr size_t kDestinationPageOffset = 1024;
inline constexpr size_t kRingPageOffset = 3072;

// The source window holds a fixed pattern; a stream written from it holds at
// position p the window's byte p mod kWindowBytes.
const uint8_t* SourceWindow();
// Whether `count` bytes read from position `pos` are those that were written.
bool MatchesWritten(const uint8_t* bytes, int64_t pos, int32_t count);
uint8_t* DestinationWindow();

// Fixed pseudo-random read positions in [0, kStreamBytes - 4096], the same
// list for every system.
const std::vector<int32_t>& RandomPositions();
inline constexpr size_t kRandomPositionMask = (size_t{1} << 16) - 1;

// Name of a case: <case>/<system>/<objectSize>[/<extra>].
std::string CaseName(const char* kase, const char* system, int64_t size, int64_t extra = -1);

// Counters shared by the systems.
void SetBytes(benchmark::State& state, int64_t bytesPerIteration);
// Time per block of open_close, in nanoseconds.
void SetPerBlock(benchmark::State& state, int32_t blocks);

// One system: each case it can serve, null where it is not comparable. The
// runner registers every case of every system side by side, so that the
// systems of one case run close together in time.
using SizedCase = void (*)(benchmark::State&, int32_t);
struct System {
  const char* name;
  SizedCase seqWrite;   // object size; the file grows from empty
  SizedCase seqRead;    // object size
  SizedCase randRead;   // object size (4096)
  SizedCase queue;      // depth in objects of kQueueObjectBytes
  SizedCase openClose;  // block count
  SizedCase overwrite;  // object size; the file exists at its full size
};

System VantleSystem();
// The floor under Vantle's calls: the service calls the module makes for
// each read or write of a case, made directly on the same host.
System FloorSystem();
System MemcpySystem();
System StdioSystem();
bool SqliteAvailable();
System SqliteSystem();

}  // namespace vantle::bench

#endif
