// Stored data-block records laid out by hand, for tests that set up stream
// databases directly and read them back: the 'DBLK' header in the stored
// (big-endian) order, then the data.
#ifndef VANTLE_TEST_BLOCK_RECORDS_H
#define VANTLE_TEST_BLOCK_RECORDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "VantleLayout.h"

namespace vantle::test {

inline uint32_t GetBigEndian32(const std::vector<uint8_t>& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

inline void PutBigEndian32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<uint8_t>(value);
}

// The header, then the data, padded with zeros to recordSize (default: full
// size) or cut to it.
struct BlockSpec {
  std::vector<uint8_t> data;
  std::optional<size_t> recordSize;  // default 4104
  std::optional<uint32_t> dataSize;  // default data.size()
  uint32_t signature = kBlockSignature;
};

inline std::vector<uint8_t> MakeRecord(const BlockSpec& spec) {
  size_t recordSize = spec.recordSize.value_or(kBlockRecordBytes);
  std::vector<uint8_t> record(std::max(recordSize, spec.data.size() + kBlockHeaderBytes), 0);
  PutBigEndian32(record, 0, spec.signature);
  PutBigEndian32(record, 4, spec.dataSize.value_or(static_cast<uint32_t>(spec.data.size())));
  std::copy(spec.data.begin(), spec.data.end(), record.begin() + kBlockHeaderBytes);
  record.resize(recordSize);
  return record;
}

}  // namespace vantle::test

#endif
