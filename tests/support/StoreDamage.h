// Damage made to a store file behind its back, for tests of what the store
// does with it, and what the file holds read the same way: where a record's bytes lie, and changes to them or to the
// catalogue that keep SQLite's own pages sound.
#ifndef VANTLE_TEST_STORE_DAMAGE_H
#define VANTLE_TEST_STORE_DAMAGE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// One number from a store file, read with a connection of its own (-1
// where there is none).
int64_t QueryStore(const std::string& store, const std::string& sql);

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

// ---- The store file's pages as SQLite lays them out, for damage aimed at
// its trees that passes its page checks.

// A page of a tree (table or index), by dbstat.
struct StorePage {
  std::string tree;
  uint32_t number;
  bool interior;
};
std::vector<StorePage> PagesOf(const std::string& store);

// A cell of a leaf page whose payload lies whole in it: where it starts
// within the page, its length, and the length of its header (the payload's
// size and the row's key before the values, and the record's header).
struct StoreCell {
  uint32_t page;
  uint32_t at;
  uint32_t bytes;
  uint32_t header;
};
std::vector<StoreCell> CellsOf(const std::string& file, uint32_t page);

// An SQLite varint at `at`: its value, and its length as the result.
uint32_t ReadVarint(const std::string& bytes, uint32_t at, uint64_t* value);

// Gives page `page` of a store file's bytes the checksum that matches
// them, as the store's page checks compute it.
void SealPage(std::string* file, uint32_t page);

// Where to change a page of a tree (given the file's bytes and the page's
// number): an offset within the page, or none for a page without it.
using PageFinder = std::function<std::optional<uint32_t>(const std::string& file, uint32_t page)>;
// Writes `bytes` there in the first leaf page of `tree` where `find` finds
// a place, and seals that page anew. False when none was found.
bool ChangeInTree(const std::string& store, const std::string& tree, const PageFinder& find,
                  const std::string& bytes);
// The place of some text in a page, `after` bytes on.
PageFinder TextInPage(const std::string& text, uint32_t after = 0);

// The id of a database, read from the catalogue's table (not its index of
// names); 0 when there is none.
int64_t IdOf(const std::string& store, const std::string& name);

// Removes a store file and the files beside it that are its own.
void RemoveStore(const std::string& store);

// Runs SQL on the store file through the store's page checks, so that what
// it changes is read back as written (its checks of rows still see it).
// Empty on success, else SQLite's words.
std::string ChangeStoreFile(const std::string& store, const std::string& sql);

}  // namespace vantle::test

#endif
