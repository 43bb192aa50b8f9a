// The buffers, positions, names and counters every system shares.
#include "BenchCommon.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace vantle::bench {
PlacedBytes PlaceBytes(size_t bytes, size_t pageOffset) {
  constexpr size_t kPage = 4096;
  PlacedBytes placed;
  // Two spare pages cover the worst case: rounding up to a page skips at most 4095 bytes and the
  // offset adds at most 4095 more.
  placed.storage.resize(bytes + 2 * kPage);
  uintptr_t start = reinterpret_cast<uintptr_t>(placed.storage.data());
  // A block starting at 0x1010 rounds up to 0x2000; with offset 2048, `data` becomes 0x2800.
  uintptr_t page = (start + kPage - 1) / kPage * kPage;
  placed.data = reinterpret_cast<uint8_t*>(page + pageOffset % kPage);
  return placed;
}

const uint8_t* SourceWindow() {
  static const PlacedBytes window = [] {
    PlacedBytes made = PlaceBytes(kWindowBytes, kSourcePageOffset);
    // Not periodic in any small power of two, so a misplaced block shows.
    for (int32_t i = 0; i < kWindowBytes; ++i)
      made.data[i] = static_cast<uint8_t>((i * 131 + (i >> 12) * 7 + 11) & 0xFF);
    return made;
  }();
  return window.data;
}

uint8_t* DestinationWindow() {
  static PlacedBytes window = PlaceBytes(kWindowBytes, kDestinationPageOffset);
  return window.data;
}

bool MatchesWritten(const uint8_t* bytes, int64_t pos, int32_t count) {
  const uint8_t* window = SourceWindow();
  for (int32_t done = 0; done < count;) {
    int32_t at = static_cast<int32_t>((pos + done) % kWindowBytes);
    // A comparison stops at the window's end and goes on from its start: 1000 bytes from position
    // 65000 are compared as 536 and then 464.
    int32_t run = std::min(count - done, kWindowBytes - at);
    if (std::memcmp(bytes + done, window + at, static_cast<size_t>(run)) != 0) return false;
    done += run;
  }
  return true;
}

const std::vector<int32_t>& RandomPositions() {
  static const std::vector<int32_t> positions = [] {
    // The fixed seed gives every run of a build the same positions.
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(kStreamBytes) -
                                                       kRandomReadBytes);
    // One more than the mask, a power of two, so that masking a counter reaches every entry.
    std::vector<int32_t> list(kRandomPositionMask + 1);
    for (int32_t& position : list) position = pick(generator);
    return list;
  }();
  return positions;
}

std::string CaseName(const char* kase, const char* system, int64_t size, int64_t extra) {
  std::string name = std::string(kase) + "/" + system + "/" + std::to_string(size);
  // Any negative `extra` leaves the part out; zero is written.
  if (extra >= 0) name += "/" + std::to_string(extra);
  return name;
}

void SetBytes(benchmark::State& state, int64_t bytesPerIteration) {
  // Reads the iteration count, so it belongs after the timed loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerIteration);
}

// With 100 blocks and 2 microseconds per iteration, the rate is 1e-7 / 2e-6 = 0.05, which inverts
// to 20 ns per block.
void SetPerBlock(benchmark::State& state, int32_t blocks) {
  // A rate inverted is time per unit; a unit of 1e-9 blocks gives nanoseconds.
  state.counters["ns_per_block"] =
      benchmark::Counter(blocks * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}

}  // namespace vantle::bench
