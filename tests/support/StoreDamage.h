// Damage made to a store file behind its back, for tests of what the store
// does with it: where a record's bytes lie, and changes to them or to the
// catalogue that keep SQLite's own pages sound.
#ifndef VANTLE_TEST_STORE_DAMAGE_H
#define VANTLE_TEST_STORE_DAMAGE_H

#include <cstdint>
#include <string>

namespace vantle::test {

// Where the bytes of record `index` of database `name` lie: in the data file
// (`inData`, at `offset`, `bytes` long) or in the catalogue row of the
// record (its head).
struct RecordPlace {
  bool found = false;
  bool inData = false;
  uint64_t offset = 0;
  uint32_t bytes = 0;
};
RecordPlace PlaceOfRecord(const std::string& store, const std::string& name, size_t index);

// Flips the bits of one byte of a file.
void FlipByte(const std::string& file, uint64_t offset);

// The bytes of record `index` of `name` changed so that they no longer
// match their checksum (the first byte of them flipped), wherever they lie.
// False when there is no such record.
bool DamageRecord(const std::string& store, const std::string& name, size_t index);

// Record `index` of `name` holds `bytes` (of its size) from now on, with a
// checksum, an entry and a catalogue row that match: what a writer that
// wrote them would have kept. For damage the store cannot see, that the
// library must find. False when there is no such record or the size differs.
bool ForgeRecord(const std::string& store, const std::string& name, size_t index,
                 const std::string& bytes);

// Removes a store file and the files beside it that are its own.
void RemoveStore(const std::string& store);

// Runs SQL on the store file through the store's page checks, so that what
// it changes is read back as written (its checks of rows still see it).
// Empty on success, else SQLite's words.
std::string ChangeStoreFile(const std::string& store, const std::string& sql);

}  // namespace vantle::test

#endif
