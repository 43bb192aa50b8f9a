// Deterministic pseudo-random bytes (xorshift), for laying out test files and
// for the model driver's payloads. Uses no test framework, so the fuzzer can
// link what uses it.
#ifndef VANTLE_TEST_PATTERN_H
#define VANTLE_TEST_PATTERN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantle::test {

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace vantle::test

#endif
