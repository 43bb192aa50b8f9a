// The floor driver: the service calls the module makes for sequential reads,
// growing writes and overwrites of any size, made directly through a host's
// service table with none of the module's own work around them.
#ifndef VANTLE_BENCH_FLOOR_DRIVER_H
#define VANTLE_BENCH_FLOOR_DRIVER_H

#include <cstdint>

#include "VantleLayout.h"

namespace vantle::bench {

// The services, called through the table as the module's stubs call them.
struct Services {
  const HostServiceFn* table;
#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args) \
  result name params const {                                  \
    using Fn = result(*) params;                              \
    return reinterpret_cast<Fn>(table[slot]) args;            \
  }
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE
};

using Header = DataBlockHeader;

// One open database and the one record the driver holds, as the module's
// block cache holds it, with the file's size and block count as the module
// keeps them. The driver serves a sound stream whose records are all full
// size: its callers never hand it a damaged database, so it makes only the
// calls of the module's common path and reads no answer it need not.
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
  uint32_t dataSize(uint8_t* p) const {
    return host.FromStoredOrder32(reinterpret_cast<const Header*>(p)->dataSize);
  }

  // The cached record changes: the one held is checked and given back.
  void flush() {
    if (cached == nullptr) return;
    host.DmPeekRecord(ref, cachedIndex);
    if (cachedForWrite) host.DmReturnRecord(ref, cachedIndex, 1);
    cached = nullptr;
  }
  // A record fetched just now is checked against the host's as it is cached.
  void cache(MemHandle handle, uint16_t index, bool forWrite) {
    host.DmPeekRecord(ref, index);
    cached = handle;
    cachedIndex = index;
    cachedForWrite = forWrite;
  }
  // The cached record serves when it is the one asked for and was taken at
  // least as the lock needs; it is first checked against the host's. Any
  // other is given back and the block fetched.
  [[gnu::always_inline]] uint8_t* lock(uint16_t index, bool forWrite) {
    if (cached != nullptr && index == cachedIndex && (cachedForWrite || !forWrite)) {
      host.DmPeekRecord(ref, cachedIndex);
    } else {
      flush();
      MemHandle handle = forWrite ? host.DmGetRecord(ref, index) : host.DmPeekRecord(ref, index);
      cache(handle, index, forWrite);
    }
    auto* p = static_cast<uint8_t*>(host.MemHandlePin(cached));
    check(p);
    return p;
  }
  void unlock(uint8_t* p) const {
    check(p);
    host.MemPtrUnpin(p);
  }

  // The bytes of the block at `pos` a call with `left` bytes still to move
  // takes: to the block's end at most.
  static int32_t chunkAt(int32_t pos, int32_t left) {
    int32_t room = kBlockDataBytes - (pos & (kBlockDataBytes - 1));
    return room < left ? room : left;
  }

  // `count` bytes from `pos`, block by block. Inlined into the operation
  // (as are the lock and the write), so that the driver's own steps between
  // the calls stay a few instructions.
  [[gnu::always_inline]] void read(int32_t pos, uint8_t* destination, int32_t count) {
    for (int32_t done = 0; done < count;) {
      int32_t offset = pos & (kBlockDataBytes - 1);
      int32_t chunk = chunkAt(pos, count - done);
      uint8_t* p = lock(static_cast<uint16_t>(pos >> kBlockShift), false);
      dataSize(p);
      host.MemCopy(destination + done, p + kBlockHeaderBytes + offset,
                   static_cast<uint32_t>(chunk));
      unlock(p);
      pos += chunk;
      done += chunk;
    }
  }

  // A block's data size written as a growth sets it, the old one read first.
  int32_t setBlockDataSize(uint16_t index, int32_t size) {
    uint8_t* p = lock(index, true);
    auto old = static_cast<int32_t>(dataSize(p));
    uint32_t stored = host.ToStoredOrder32(static_cast<uint32_t>(size));
    host.DmWriteRecordBytes(p, kDataSizeFieldOffset, &stored, sizeof stored);
    unlock(p);
    return old;
  }
  // A new block holding `size` bytes, made busy and cached for writing in
  // place of the block held.
  void appendBlock(int32_t size) {
    uint16_t index = dmAppendIndex;
    MemHandle made = host.DmAddRecord(ref, &index, kBlockRecordBytes);
    auto* p = static_cast<uint8_t*>(host.MemHandlePin(made));
    Header header{host.ToStoredOrder32(kBlockSignature),
                  host.ToStoredOrder32(static_cast<uint32_t>(size))};
    host.DmWriteRecordBytes(p, 0, &header, sizeof header);
    fileSize += size;
    blockCount += 1;
    flush();
    cache(made, index, true);
    unlock(p);
  }
  // The file grown to end at `end`: the last block raised to its full size,
  // then a block appended for each one the new end reaches, the last with
  // what lies in it (an empty one when the end is a block's end).
  void extend(int32_t end) {
    int32_t lastBlock = end >> kBlockShift;
    int32_t lastOffset = end & (kBlockDataBytes - 1);
    if (lastBlock == blockCount - 1 && end == fileSize) return;
    for (int32_t i = blockCount > 0 ? blockCount - 1 : 0; i <= lastBlock; ++i) {
      int32_t wanted = i == lastBlock ? lastOffset : kBlockDataBytes;
      if (i < blockCount) {
        fileSize += wanted - setBlockDataSize(static_cast<uint16_t>(i), wanted);
      } else {
        appendBlock(wanted);
      }
    }
  }
  // A write that ends inside a block the file has raises that block's data
  // size as it copies, without growing the file first.
  bool fitsInBlock(int32_t pos, int32_t count) const {
    return count < kBlockDataBytes && (pos >> kBlockShift) < blockCount &&
           (pos & (kBlockDataBytes - 1)) + count <= kBlockDataBytes;
  }

  // `chunk` bytes copied into the block at `pos`, its data size raised to
  // where the copy ends.
  [[gnu::always_inline]] void writeChunk(int32_t pos, const uint8_t* source, int32_t chunk) {
    int32_t offset = pos & (kBlockDataBytes - 1);
    uint8_t* p = lock(static_cast<uint16_t>(pos >> kBlockShift), true);
    host.DmWriteRecordBytes(p, static_cast<uint32_t>(kBlockHeaderBytes + offset), source,
                            static_cast<uint32_t>(chunk));
    auto end = static_cast<uint32_t>(offset + chunk);
    uint32_t size = dataSize(p);
    if (end > size) {
      uint32_t stored = host.ToStoredOrder32(end);
      host.DmWriteRecordBytes(p, kDataSizeFieldOffset, &stored, sizeof stored);
      fileSize += static_cast<int32_t>(end - size);
    }
    unlock(p);
  }
  // `count` bytes written at `pos`, the file grown first when they end past
  // it; then the copy, in one chunk when they lie in one block, else block
  // by block.
  [[gnu::always_inline]] void write(int32_t pos, const uint8_t* source, int32_t count) {
    if (pos + count > fileSize && !fitsInBlock(pos, count)) extend(pos + count);
    if ((pos & (kBlockDataBytes - 1)) + count <= kBlockDataBytes) {
      writeChunk(pos, source, count);
      return;
    }
    for (int32_t done = 0; done < count;) {
      int32_t chunk = chunkAt(pos, count - done);
      writeChunk(pos, source + done, chunk);
      pos += chunk;
      done += chunk;
    }
  }
  void append(const uint8_t* source, int32_t count) { write(fileSize, source, count); }
};

// One operation of the floor, reached as an application reaches the module's
// entries: a call through a pointer into a library loaded beside the host's
// (FloorEntries.cpp), with the driver's state in memory. Inlined into the
// benchmark's loop, the same service calls took up to a third less time for
// 16 bytes, because the compiler kept that state in registers from one
// operation to the next and folded the size in; made from the program's own
// code, far from the host's libraries, each call cost more than the module's.
// Neither is the work the module does.
using FloorReadFn = void (*)(Driver* driver, int32_t pos, uint8_t* destination, int32_t count);
using FloorWriteFn = void (*)(Driver* driver, int32_t pos, const uint8_t* source,
                              int32_t count);
struct FloorEntries {
  FloorReadFn read;
  FloorWriteFn write;
};
FloorEntries Entries();

}  // namespace vantle::bench

#endif
