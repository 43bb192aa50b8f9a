// The floor driver: the service calls the module makes for a sequential read
// or write of a small object, made directly through a host's service table
// with none of the module's own work around them.
#ifndef VANTLE_BENCH_FLOOR_DRIVER_H
#define VANTLE_BENCH_FLOOR_DRIVER_H

#include <cstdint>

#include "VantleLayout.h"

namespace vantle::bench {

// The services, called through the table as the module's stubs call them.
struct Services {
  const HostServiceFn* table;
#define VANTLE_HOST_SERVICE(slot, result, name, params, args) \
  result name params const {                                  \
    using Fn = result(*) params;                              \
    return reinterpret_cast<Fn>(table[slot]) args;            \
  }
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE
};

using Header = DataBlockHeader;

// One open database and the one record the driver holds, as the module's
// block cache holds it.
struct Driver {
  Services host;
  DmOpenRef ref = nullptr;
  MemHandle cached = nullptr;
  uint16_t cachedIndex = 0;
  bool cachedForWrite = false;
  int32_t fileSize = 0;
  int32_t blockCount = 0;

  // The block check made at each lock and unlock.
  uint32_t check(uint8_t* p) const {
    const Header* header = reinterpret_cast<const Header*>(p);
    host.MemPtrChunkSize(p);
    host.FromStoredOrder32(header->signature);
    return host.FromStoredOrder32(header->dataSize);
  }
  // A record fetched just now is pinned at once; one cached before is first
  // checked against the host's.
  uint8_t* lock(bool fetched) const {
    if (!fetched) host.DmPeekRecord(ref, cachedIndex);
    auto* p = static_cast<uint8_t*>(host.MemHandlePin(cached));
    check(p);
    return p;
  }
  uint8_t* lockCached() const { return lock(false); }
  void unlock(uint8_t* p) const {
    check(p);
    host.MemPtrUnpin(p);
  }
  // The cached record changes: the one held is checked and given back.
  void flush() {
    if (cached == nullptr) return;
    host.DmPeekRecord(ref, cachedIndex);
    if (cachedForWrite) host.DmReturnRecord(ref, cachedIndex, 1);
    cached = nullptr;
  }

  void read(int32_t pos, uint8_t* destination, int32_t count) {
    auto index = static_cast<uint16_t>(pos >> kBlockShift);
    int32_t offset = pos & (kBlockDataBytes - 1);
    bool fetch = cached == nullptr || index != cachedIndex;
    if (fetch) {
      flush();
      cached = host.DmPeekRecord(ref, index);
      host.DmPeekRecord(ref, index);
      cachedIndex = index;
      cachedForWrite = false;
    }
    uint8_t* p = lock(fetch);
    host.FromStoredOrder32(reinterpret_cast<const Header*>(p)->dataSize);
    host.MemCopy(destination, p + kBlockHeaderBytes + offset, static_cast<uint32_t>(count));
    unlock(p);
  }

  // A write at the end of the file, of a size that divides the block.
  void append(const uint8_t* source, int32_t count) {
    int32_t pos = fileSize;
    int32_t offset = pos & (kBlockDataBytes - 1);
    if (offset == 0) {
      if (blockCount > 0) {
        // The last block's data size is written again at its full size.
        uint8_t* p = lockCached();
        host.FromStoredOrder32(reinterpret_cast<const Header*>(p)->dataSize);
        uint32_t full = host.ToStoredOrder32(kBlockDataBytes);
        host.DmWriteRecordBytes(p, kDataSizeFieldOffset, &full, sizeof full);
        unlock(p);
      }
      uint16_t index = dmAppendIndex;
      MemHandle made = host.DmAddRecord(ref, &index, kBlockRecordBytes);
      auto* p = static_cast<uint8_t*>(host.MemHandlePin(made));
      Header header{host.ToStoredOrder32(kBlockSignature),
                    host.ToStoredOrder32(static_cast<uint32_t>(count))};
      host.DmWriteRecordBytes(p, 0, &header, sizeof header);
      flush();
      host.DmPeekRecord(ref, index);
      cached = made;
      cachedIndex = index;
      cachedForWrite = true;
      unlock(p);
      blockCount += 1;
      fileSize += count;
    }
    uint8_t* p = lockCached();
    host.DmWriteRecordBytes(p, static_cast<uint32_t>(kBlockHeaderBytes + offset), source,
                            static_cast<uint32_t>(count));
    uint32_t dataSize = host.FromStoredOrder32(reinterpret_cast<const Header*>(p)->dataSize);
    auto end = static_cast<uint32_t>(offset + count);
    if (end > dataSize) {
      uint32_t stored = host.ToStoredOrder32(end);
      host.DmWriteRecordBytes(p, kDataSizeFieldOffset, &stored, sizeof stored);
      fileSize += static_cast<int32_t>(end - dataSize);
    }
    unlock(p);
  }
};

}  // namespace vantle::bench

#endif
