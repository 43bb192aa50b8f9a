// The buffers, positions, names and counters every system shares.
#include "BenchCommon.h"

#include <cstring>
#include <random>

namespace vantle::bench {
namespace {

std::vector<uint8_t> MakeWindow() {
  std::vector<uint8_t> window(kWindowBytes);
  // Not periodic in any small power of two, so a misplaced block shows.
  for (int32_t i = 0; i < kWindowBytes; ++i)
    window[i] = static_cast<uint8_t>((i * 131 + (i >> 12) * 7 + 11) & 0xFF);
  return window;
}

}  // namespace

const uint8_t* SourceWindow() {
  static const std::vector<uint8_t> window = MakeWindow();
  return window.data();
}

uint8_t* DestinationWindow() {
  static std::vector<uint8_t> window(kWindowBytes, 0);
  return window.data();
}

bool MatchesWritten(const uint8_t* bytes, int64_t pos, int32_t count) {
  const uint8_t* window = SourceWindow();
  for (int32_t done = 0; done < count;) {
    int32_t at = static_cast<int32_t>((pos + done) % kWindowBytes);
    int32_t run = std::min(count - done, kWindowBytes - at);
    if (std::memcmp(bytes + done, window + at, static_cast<size_t>(run)) != 0) return false;
    done += run;
  }
  return true;
}

const std::vector<int32_t>& RandomPositions() {
  static const std::vector<int32_t> positions = [] {
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(kStreamBytes) -
                                                       kRandomReadBytes);
    std::vector<int32_t> list(kRandomPositionMask + 1);
    for (int32_t& position : list) position = pick(generator);
    return list;
  }();
  return positions;
}

std::string CaseName(const char* kase, const char* system, int64_t size, int64_t extra) {
  std::string name = std::string(kase) + "/" + system + "/" + std::to_string(size);
  if (extra >= 0) name += "/" + std::to_string(extra);
  return name;
}

void SetBytes(benchmark::State& state, int64_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerIteration);
}

void SetPerBlock(benchmark::State& state, int32_t blocks) {
  // A rate inverted is time per unit; a unit of 1e-9 blocks gives nanoseconds.
  state.counters["ns_per_block"] =
      benchmark::Counter(blocks * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                            benchmark::Counter::kInvert);
}

}  // namespace vantle::bench
