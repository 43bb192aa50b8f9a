// The stored layout of a Vantle stream: what a stream database's records hold,
// for the module that writes them and for any host or tool that reads them.
//
// Record i of a stream database is data block i: an 8-byte header (the
// signature 'DBLK' and the block's data size, both 32-bit in the host's stored
// order) followed by the block's data. Every record is made with 4104 bytes;
// the last one may be shrunk to its header and data while the stream is
// closed. Every block but the last holds 4096 data bytes.
#ifndef VANTLE_LAYOUT_H
#define VANTLE_LAYOUT_H

#include <stdint.h>

#include "Vantle.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DataBlockHeader {
  uint32_t signature;  // 'DBLK', stored order
  uint32_t dataSize;   // valid data bytes, stored order
} DataBlockHeader;

enum {
  kBlockShift = 12,  // blocks hold a power of two bytes
  kBlockDataBytes = 1 << kBlockShift,
  kBlockHeaderBytes = 8,
  kBlockRecordBytes = kBlockHeaderBytes + kBlockDataBytes,
  // Records are indexed 0 to 0xFFFE: at most 65535 blocks in a stream.
  kMaxBlockIndex = 0xFFFE,
  kMaxStreamBytes = (kMaxBlockIndex + 1) * kBlockDataBytes,  // 268,431,360
  kDataSizeFieldOffset = 4,
  kDataSizeFieldBytes = 4,
  kBlockSignature = VANTLE_FOURCC('D', 'B', 'L', 'K'),
};

// The data size a block header's bytes state (stored order is big-endian,
// whatever the host's own), or -1 when they are no block header of a valid
// block. For hosts and tools that read a stream's records without the
// module.
static inline int32_t VantleBlockDataSize(const uint8_t* header, uint32_t headerBytes) {
  if (header == 0 || headerBytes < (uint32_t)kBlockHeaderBytes) return -1;
  uint32_t signature = ((uint32_t)header[0] << 24) | ((uint32_t)header[1] << 16) |
                       ((uint32_t)header[2] << 8) | (uint32_t)header[3];
  uint32_t data = ((uint32_t)header[4] << 24) | ((uint32_t)header[5] << 16) |
                  ((uint32_t)header[6] << 8) | (uint32_t)header[7];
  if (signature != (uint32_t)kBlockSignature || data > (uint32_t)kBlockDataBytes) return -1;
  return (int32_t)data;
}

// A stream's size from what a catalogue keeps of it without its records:
// how many records it has and the first bytes of its last one (every block
// but the last holds kBlockDataBytes). -1 when the last record is no block.
static inline int64_t VantleStreamSize(uint32_t records, const uint8_t* lastHead,
                                       uint32_t lastHeadBytes) {
  if (records == 0) return 0;
  if (records > (uint32_t)kMaxBlockIndex + 1) return -1;
  int32_t last = VantleBlockDataSize(lastHead, lastHeadBytes);
  if (last < 0) return -1;
  return (int64_t)(records - 1) * kBlockDataBytes + last;
}

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
