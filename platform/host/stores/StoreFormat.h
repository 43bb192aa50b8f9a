// The persistent store's file format, version 3: its constants, its schema,
// where a record's bytes lie, and the sums that every row carries. Written
// down for another implementation in docs/store-format.md.
#ifndef VANTLE_HOST_STORE_FORMAT_H
#define VANTLE_HOST_STORE_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "StoreBackend.h"

namespace vantle::host::format {

inline constexpr const char* kFormatName = "vantle-store";
inline constexpr int kVersion = 3;
// Versions read and upgraded in place.
inline constexpr int kOldestReadable = 1;

// The files beside the store file: record bytes in slots, and the state
// that processes sharing the store keep for each other (not kept across a
// restart of the machine).
inline constexpr const char* kDataSuffix = "-data";
inline constexpr const char* kLockSuffix = "-lock";

// The catalogue's pages: small, so that a small change writes little; the
// last bytes of each hold its checksum.
inline constexpr int kPageBytes = 4096;
inline constexpr int kPageSumBytes = 8;

// Record bytes live in slots of the data file, one block a slot.
inline constexpr uint32_t kSlotBytes = 4096;
// Records up to this size live whole in their entry; so do the first bytes
// of a record of whole slots and a few more (a stream block's header).
inline constexpr uint32_t kInlineRecordBytes = 512;
inline constexpr uint32_t kInlineHeadBytes = 8;
// Slot 0 is the data file's header.
inline constexpr uint64_t kFirstSlot = 1;
// The holder of the store's reserve among the data file's leased slots:
// space held on the disk, given back to it when a change that frees space
// finds the disk full, so that such a change always goes through. Session
// numbers stay below it.
inline constexpr uint64_t kReserveLease = uint64_t{1} << 63;

// The bytes of a record kept in its entry, and after them the slots.
inline uint32_t inlineBytes(uint32_t size) {
  if (size <= kInlineRecordBytes) return size;
  uint32_t rest = size % kSlotBytes;
  return rest <= kInlineHeadBytes ? rest : 0;
}
inline uint32_t bodyBytes(uint32_t size) { return size - inlineBytes(size); }
inline uint64_t bodySlots(uint32_t size) {
  return (uint64_t{bodyBytes(size)} + kSlotBytes - 1) / kSlotBytes;
}

// Catalogue row states: saved; being made by a process (its owner) and not
// saved yet; deleted while its owner keeps it open (or, nameless, made to
// take the place of one its owner destroyed, with its first save).
enum RowState : int { kSaved = 0, kBeingMade = 1, kHidden = 2 };

// The schema of a new file.
extern const char* const kSchema;

// ---- Sums. A sum is 64-bit FNV-1a over each field in order (an integer
// as its 8 bytes, least significant first; bytes as their count so, then
// the bytes), ended by the finalizer of splitmix64.
class Sum {
 public:
  Sum& add(uint64_t value);
  Sum& add(int64_t value) { return add(static_cast<uint64_t>(value)); }
  Sum& add(std::string_view bytes);
  Sum& add(const uint8_t* bytes, size_t count);
  uint64_t value() const;

 private:
  void byte(uint8_t b) { hash_ = (hash_ ^ b) * 0x100000001b3ull; }
  uint64_t hash_ = 0xcbf29ce484222325ull;
};

// A record's entry as the index states it; the database's digest is the sum
// (modulo 2^64) of its entries' sums, so that adding or taking an entry away
// changes it without reading the others.
uint64_t entrySum(uint64_t db, uint64_t key, int64_t seq, uint32_t size, uint32_t crc,
                  uint64_t slot, const uint8_t* head, uint32_t headSize);
// A catalogue row, over every field.
struct RowFields {
  const CatalogueRow* row;
  int state;
  uint64_t owner;
  bool named;  // a hidden row has no name
};
uint64_t rowSum(const RowFields& fields);
uint64_t stateSum(uint64_t nextId, uint64_t seq, uint64_t used, uint64_t slotsEnd);
uint64_t spaceSum(uint64_t first, uint64_t count, uint64_t lease, uint64_t freed,
                  bool punched);

// The CRC-32 of zlib (and of gzip and PNG).
uint32_t crc32(const void* bytes, size_t count, uint32_t seed = 0);
uint32_t zeroCrc32(uint32_t count);

// SQLite stores integers signed: unsigned 64-bit values go in as their bits.
inline int64_t asStored(uint64_t value) { return static_cast<int64_t>(value); }
inline uint64_t fromStored(int64_t value) { return static_cast<uint64_t>(value); }

}  // namespace vantle::host::format

#endif
