/*
 * Holds the SQL that lays out a new store, and the functions that reduce record entries, catalogue
 * rows, the state row and space rows to checksums. Each row function feeds its fields one by one
 * into a running Sum and ends with value(), so the order and width of the add calls are part of
 * the file format: change either and sums already stored no longer match. Raw record bytes get a
 * CRC-32 from libdeflate instead. Nothing is kept from one call to the next.
 */
#include "StoreFormat.h"

#include <libdeflate.h>

#include <algorithm>

namespace vantle::host::format {

// Rows carry their sum last; a record's entry keeps its bytes in the data
// file (or, when few, in `head`), so that a database's record list is a run
// of small rows read in one pass of its primary key.
const char* const kSchema = R"sql(
CREATE TABLE vantle_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE vantle_state (
  one       INTEGER PRIMARY KEY CHECK (one = 1),
  next_id   INTEGER NOT NULL,
  seq       INTEGER NOT NULL,
  used      INTEGER NOT NULL,
  slots_end INTEGER NOT NULL,
  sum       INTEGER NOT NULL
);
CREATE TABLE databases (
  id         INTEGER PRIMARY KEY,
  name       TEXT UNIQUE,
  type       INTEGER NOT NULL,
  creator    INTEGER NOT NULL,
  attributes INTEGER NOT NULL,
  state      INTEGER NOT NULL,
  owner      INTEGER NOT NULL,
  version    INTEGER NOT NULL,
  records    INTEGER NOT NULL,
  bytes      INTEGER NOT NULL,
  digest     INTEGER NOT NULL,
  last_size  INTEGER NOT NULL,
  last_head  BLOB NOT NULL,
  mode       INTEGER NOT NULL,
  uid        INTEGER NOT NULL,
  gid        INTEGER NOT NULL,
  atime      INTEGER NOT NULL,
  mtime      INTEGER NOT NULL,
  ctime      INTEGER NOT NULL,
  long_name  TEXT NOT NULL,
  sum        INTEGER NOT NULL
);
CREATE INDEX databases_held ON databases(owner) WHERE state != 0;
CREATE TABLE records (
  db   INTEGER NOT NULL,
  key  INTEGER NOT NULL,
  seq  INTEGER NOT NULL,
  size INTEGER NOT NULL,
  crc  INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  head BLOB NOT NULL,
  sum  INTEGER NOT NULL,
  PRIMARY KEY (db, key)
) WITHOUT ROWID;
CREATE TABLE space (
  first   INTEGER PRIMARY KEY,
  count   INTEGER NOT NULL,
  lease   INTEGER NOT NULL,
  freed   INTEGER NOT NULL,
  punched INTEGER NOT NULL,
  sum     INTEGER NOT NULL
);
CREATE VIEW listing AS
  SELECT d.name,
         char((d.type >> 24) & 255, (d.type >> 16) & 255, (d.type >> 8) & 255, d.type & 255)
           AS type,
         char((d.creator >> 24) & 255, (d.creator >> 16) & 255, (d.creator >> 8) & 255,
              d.creator & 255) AS creator,
         printf('0x%04X', d.attributes) AS attributes,
         (d.attributes & 128) != 0 AS stream,
         d.records AS records,
         d.bytes AS record_bytes
  FROM databases d WHERE d.state = 0 ORDER BY d.id;
)sql";

Sum& Sum::add(uint64_t value) {
  // Shifting instead of copying memory gives the same sum on hosts of either byte order: 0x0102
  // goes in as 02, 01, then six zeros.
  for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(value >> (8 * i)));
  return *this;
}

Sum& Sum::add(const uint8_t* bytes, size_t count) {
  // The count keeps neighbouring fields apart: "ab" then "c" sums differently from "a" then "bc".
  // An empty field still adds its count of 0, and `bytes` is then not read.
  add(uint64_t{count});
  for (size_t i = 0; i < count; ++i) byte(bytes[i]);
  return *this;
}

Sum& Sum::add(std::string_view bytes) {
  return add(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Works on a copy of the hash, so more fields may be added afterwards. Each step can be undone, so
// two different hashes never end in the same value.
uint64_t Sum::value() const {
  uint64_t z = hash_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t entrySum(uint64_t db, uint64_t key, int64_t seq, uint32_t size, uint32_t crc,
                  uint64_t slot, const uint8_t* head, uint32_t headSize) {
  // The 32-bit fields are widened by hand because a bare uint32_t would fit both integer overloads
  // equally well and not compile.
  return Sum()
      .add(db)
      .add(key)
      .add(seq)
      .add(uint64_t{size})
      .add(uint64_t{crc})
      .add(slot)
      .add(head, headSize)
      .value();
}

uint64_t rowSum(const RowFields& fields) {
  const CatalogueRow& row = *fields.row;
  Sum sum;
  sum.add(uint64_t{row.id});
  // The flag tells a nameless row from one whose name is empty: the first adds just 0, the second
  // adds 1 and then a count of 0.
  if (fields.named)
    sum.add(uint64_t{1}).add(row.name);
  else
    sum.add(uint64_t{0});
  return sum.add(uint64_t{row.type})
      .add(uint64_t{row.creator})
      .add(uint64_t{row.attributes})
      .add(static_cast<uint64_t>(fields.state))
      .add(fields.owner)
      .add(row.version)
      .add(uint64_t{row.records})
      .add(row.bytes)
      .add(row.digest)
      .add(uint64_t{row.lastSize})
      .add(row.lastHead.data(), row.lastHead.size())
      .add(uint64_t{row.file.mode})
      .add(uint64_t{row.file.owner})
      .add(uint64_t{row.file.group})
      .add(row.file.accessed)
      .add(row.file.modified)
      .add(row.file.changed)
      .add(row.file.longName)
      .value();
}

// The row's `one` column is left out, as the schema holds it at 1.
uint64_t stateSum(uint64_t nextId, uint64_t seq, uint64_t used, uint64_t slotsEnd) {
  return Sum().add(nextId).add(seq).add(used).add(slotsEnd).value();
}

uint64_t spaceSum(uint64_t first, uint64_t count, uint64_t lease, uint64_t freed,
                  bool punched) {
  return Sum().add(first).add(count).add(lease).add(freed).add(uint64_t{punched}).value();
}

// To sum data in pieces, pass the result for the earlier bytes as `seed`.
uint32_t crc32(const void* bytes, size_t count, uint32_t seed) {
  return libdeflate_crc32(seed, bytes, count);
}

uint32_t zeroCrc32(uint32_t count) {
  static const uint8_t kZeros[4096] = {};
  // Carried from part to part, so 10000 zeros are summed as 4096, 4096 and 1808 without a buffer
  // of that size. A count of 0 skips the loop and gives 0, the CRC of no bytes.
  uint32_t sum = 0;
  for (uint32_t left = count; left > 0;) {
    uint32_t part = std::min<uint32_t>(left, sizeof kZeros);
    sum = libdeflate_crc32(sum, kZeros, part);
    left -= part;
  }
  return sum;
}

}  // namespace vantle::host::format
