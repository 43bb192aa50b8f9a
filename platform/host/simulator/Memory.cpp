// Memory services: pinning and resizing record chunks, pointer chunks, and
// filling and copying bytes.
#include <cstring>
#include <new>

#include "Host.h"

namespace vantle::host {
namespace {

// Fresh pointer chunks are not zeroed on the device either: a module that
// relies on zeroes sees this pattern instead.
constexpr uint8_t kFreshChunkByte = 0xA5;
constexpr uint16_t kMaxOwner = 15;

}  // namespace

void Host::notARecordHandle(const char* service) {
  hostFault(std::string(service) + ": not a record handle");
}

// The ways through of pinning, unpinning, sizing and copying are in Host.h;
// their refusals are here.

// Pins of a record other than the one pinned last.
void* Host::pinChecked(Record* record) {
  if (record != nullptr && record->database->opens != 0 && record->pins < kMaxPins &&
      store.present(*record)) [[likely]] {
    pins.pin(*record);
    return record->bytes.get();
  }
  return pinOrRefuse(record);
}

// Every refusal, and bytes still in the store's file.
void* Host::pinOrRefuse(Record* record) {
  if (record == nullptr) {
    notARecordHandle("MemHandlePin");
    return failNull(hostErrBadHandle);
  }
  if (record->database->opens == 0) {
    hostFault("MemHandlePin: record of '" + record->database->name + "', which is not open");
    return failNull(hostErrBadHandle);
  }
  if (record->pins < kMaxPins) {
    // A record that cannot be read back whole and unchanged is refused.
    if (!store.bringIn(*record)) return failNull(hostErrStoreFailed);
    pins.pin(*record);
    return record->bytes.get();
  }
  hostFault("MemHandlePin: record of '" + record->database->name + "' pinned too often");
  return failNull(hostErrPinLimit);
}

// The record pinned last was not the one asked for.
Status Host::unpinFound(void* p) {
  Record* record = pins.pinnedAt(p);
  if (record == nullptr)
    return misuse(hostErrNotPinned, "MemPtrUnpin: not a pinned record address");
  pins.unpin(*record);
  return 0;
}

uint32_t Host::chunkSizeFound(const void* p) {
  if (const Record* record = pins.pinnedAt(p)) return record->size;
  auto chunk = pointerChunks.find(p);
  if (chunk != pointerChunks.end()) return chunk->second.size;
  hostFault("MemPtrChunkSize: neither a pointer chunk nor a pinned record address");
  return failZero(hostErrBadArgument);
}

Status Host::MemHandleResize(MemHandle h, uint32_t newSize) {
  Record* record = recordOf(h, "MemHandleResize");
  if (record == nullptr) return fail(hostErrBadHandle);
  if (newSize == 0) return fail(hostErrBadArgument);
  if (record->pins > 0) return fail(hostErrRecordPinned);
  if (record->database->writers == 0)
    return misuse(hostErrNotWritable, "MemHandleResize: record of '" + record->database->name +
                                          "', which is not open for writing");
  if (Status refused = mayChange(*record->database)) return refused;
  if (!store.resizeRecord(*record, newSize)) return fail(hostErrNoStorage);
  return 0;
}

void* Host::MemPtrAllocate(uint32_t size) {
  if (size == 0) return failNull(hostErrBadArgument);
  if (size > kMaxPointerChunk) return failNull(hostErrNoMemory);
  PointerChunk chunk;
  chunk.bytes.reset(new (std::nothrow) uint8_t[size]);
  if (chunk.bytes == nullptr) return failNull(hostErrNoMemory);
  std::memset(chunk.bytes.get(), kFreshChunkByte, size);
  chunk.size = size;
  chunk.owner = kApplicationOwner;
  void* p = chunk.bytes.get();
  pointerChunks.emplace(p, std::move(chunk));
  return p;
}

Status Host::MemPtrDispose(void* p) {
  // Only chunks handed out here are freed: anything else stays untouched.
  if (pointerChunks.erase(p) == 0)
    return misuse(hostErrBadArgument, "MemPtrDispose: not a pointer chunk");
  return 0;
}

Status Host::MemPtrChangeOwner(void* p, uint16_t owner) {
  auto chunk = pointerChunks.find(p);
  if (chunk == pointerChunks.end())
    return misuse(hostErrBadArgument, "MemPtrChangeOwner: not a pointer chunk");
  if (owner > kMaxOwner) return fail(hostErrBadArgument);
  chunk->second.owner = owner;
  return 0;
}

Status Host::MemFill(void* dst, uint32_t count, uint8_t value) {
  if (count == 0) return 0;
  if (dst == nullptr) return misuse(hostErrBadArgument, "MemFill: null destination");
  if (pins.overlapping(dst, count) != nullptr)
    return misuse(hostErrNotWritable,
                  "MemFill: into a record chunk, which only DmWriteRecordBytes may write");
  std::memset(dst, value, count);
  return 0;
}

// Larger copies, and those the way through could not clear at once: with
// every pin the hint's, the hint alone is looked at.
Status Host::copyChecked(void* dst, const void* src, uint32_t count) {
  if (count != 0 && dst != nullptr && src != nullptr && pins.surelyClear(dst, count))
      [[likely]] {
    std::memmove(dst, src, count);
    return 0;
  }
  return copyWalked(dst, src, count);
}

// With other records pinned than the hint, every one is looked at; and
// every refusal.
Status Host::copyWalked(void* dst, const void* src, uint32_t count) {
  if (count == 0) return 0;
  if (dst == nullptr || src == nullptr)
    return misuse(hostErrBadArgument, "MemCopy: null pointer");
  if (pins.overlapping(dst, count) != nullptr)
    return misuse(hostErrNotWritable,
                  "MemCopy: into a record chunk, which only DmWriteRecordBytes may write");
  std::memmove(dst, src, count);
  return 0;
}

}  // namespace vantle::host
