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

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
