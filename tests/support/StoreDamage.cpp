// Built where the persistent store is, with SQLite.
#if VANTLE_PERSISTENT_STORE

#include "StoreDamage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "HostTypes.h"

#include "PageChecksums.h"
#include "StoreFormat.h"

namespace vantle::test {

// Opens the file with SQLite's default VFS, not the one named by checkedVfsName. The -1 stays when
// the open, the prepare or the first step fails, so a query whose true answer may be -1 cannot be
// told from a failure. Only the first column of the first row is read, and a NULL there comes back
// as 0.
int64_t QueryStore(const std::string& store, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW)
      value = sqlite3_column_int64(query, 0);
    // Finalizing a null statement does nothing, so this also fits a failed prepare.
    sqlite3_finalize(query);
  }
  // sqlite3_open_v2 normally leaves a handle even when it fails, so the close belongs to both
  // outcomes.
  sqlite3_close(db);
  return value;
}

// Counts `index` from 0 in the order of seq, through OFFSET, so an index past the last record
// gives no row and `found` stays false.
RecordPlace PlaceOfRecord(const std::string& store, const std::string& name, size_t index) {
  RecordPlace place;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, host::checkedVfsName()) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return place;
  }
  sqlite3_stmt* query = nullptr;
  // If this prepare fails, `query` stays null; the binds and the step then return an error, and
  // the place is reported as not found.
  sqlite3_prepare_v2(db,
                     "SELECT r.slot, r.size, length(r.head) FROM records r JOIN databases d ON"
                     " d.id = r.db WHERE d.name = ?1 ORDER BY r.seq LIMIT 1 OFFSET ?2",
                     -1, &query, nullptr);
  sqlite3_bind_text(query, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(query, 2, static_cast<sqlite3_int64>(index));
  if (sqlite3_step(query) == SQLITE_ROW) {
    place.found = true;
    auto slot = static_cast<uint64_t>(sqlite3_column_int64(query, 0));
    auto size = static_cast<uint32_t>(sqlite3_column_int64(query, 1));
    auto head = static_cast<uint32_t>(sqlite3_column_int64(query, 2));
    // Slot 0 marks a record with nothing in the data file. For any other slot the row holds the
    // first `head` bytes and the data file the rest: a size of 5000 with a head of 100 gives 4900
    // bytes, starting at slot * kSlotBytes. With slot 0 the offset is 0 and the length is that of
    // the head.
    place.inData = slot != 0;
    place.offset = slot * host::format::kSlotBytes;
    place.bytes = place.inData ? size - head : head;
  }
  sqlite3_finalize(query);
  sqlite3_close(db);
  return place;
}

// Opening for both input and output keeps the file's content and does not create a missing file.
// The complement changes all eight bits, so the byte is sure to differ (0x0F becomes 0xF0), and a
// second call with the same offset puts it back.
void FlipByte(const std::string& file, uint64_t offset) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  stream.read(&byte, 1);
  byte = static_cast<char>(~byte);
  // The read moved the position one byte on, and a file stream needs a seek between reading and
  // writing.
  stream.seekp(static_cast<std::streamoff>(offset));
  stream.write(&byte, 1);
}

// Opens through the checked VFS, unlike QueryStore, because pages are written here. Several
// statements may be given; sqlite3_exec stops at the first that fails.
std::string ChangeStoreFile(const std::string& store, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string problem;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, host::checkedVfsName()) ==
      SQLITE_OK) {
    char* message = nullptr;
    // An error may come without a message; the fixed word keeps the result from being empty, which
    // callers such as DamageRecord take for success.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      problem = message != nullptr ? message : "failed";
    sqlite3_free(message);
  } else {
    // The message belongs to the connection, so it is copied before the close.
    problem = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return problem;
}

// Needs an SQLite built with the dbstat virtual table; without it the prepare fails and the list
// is empty. Whatever dbstat does not call "internal" gets `interior` false, which takes in
// overflow pages as well as leaves.
std::vector<StorePage> PagesOf(const std::string& store) {
  std::vector<StorePage> pages;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, pageno, pagetype FROM dbstat", -1, &query,
                           nullptr) == SQLITE_OK)
      while (sqlite3_step(query) == SQLITE_ROW)
        pages.push_back(
            {reinterpret_cast<const char*>(sqlite3_column_text(query, 0)),
             static_cast<uint32_t>(sqlite3_column_int64(query, 1)),
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 2))) ==
                 "internal"});
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return pages;
}

// Takes seven bits from each byte, highest first, going on while the top bit is set. The bytes
// 0x81 0x48 give (1 << 7) | 0x48 = 200 and a length of 2. The caller must make sure that the
// varint lies within `bytes`.
uint32_t ReadVarint(const std::string& bytes, uint32_t at, uint64_t* value) {
  *value = 0;
  for (uint32_t i = 0; i < 9; ++i) {
    auto byte = static_cast<uint8_t>(bytes[at + i]);
    // Eight bytes have given 56 bits by now; the ninth gives all its eight, which makes 64, and
    // has no continuation bit.
    if (i == 8) {
      *value = (*value << 8) | byte;
      return 9;
    }
    *value = (*value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) return i + 1;
  }
  return 9;
}

namespace {

constexpr uint32_t kPage = host::format::kPageBytes;
// The checksum takes the end of the page, and SQLite lays out its cells in what is left, so the
// limits on cell sizes are computed from this and not from kPage.
constexpr uint32_t kUsable = kPage - host::format::kPageSumBytes;

}  // namespace

// Walks the page's array of cell pointers, so the cells come in key order, not in the order of
// their places. `file` is the whole store file and `number` counts pages from 1.
std::vector<StoreCell> CellsOf(const std::string& file, uint32_t number) {
  std::vector<StoreCell> cells;
  std::string page = file.substr(size_t{number - 1} * kPage, kPage);
  // Page 1 starts with the 100-byte database header, which pushes the page's own header back. Cell
  // pointers still count from the start of the page.
  uint32_t header = number == 1 ? 100 : 0;
  auto type = static_cast<uint8_t>(page[header]);
  bool table = type == 13;
  // Type 13 is a table leaf and 10 an index leaf; a page of another type yields no cells.
  if (type != 13 && type != 10) return cells;
  uint32_t count = (uint32_t{static_cast<uint8_t>(page[header + 3])} << 8) |
                   static_cast<uint8_t>(page[header + 4]);
  // The most a leaf keeps of a payload before it spills into overflow pages.
  uint32_t most = table ? kUsable - 35 : (kUsable - 12) * 64 / 255 - 23;
  for (uint32_t i = 0; i < count; ++i) {
    // A leaf's header is 8 bytes long, with two-byte big-endian pointers after it. The third cell
    // of page 1 (i = 2) has its pointer at 100 + 8 + 4 = 112.
    uint32_t pointer = header + 8 + 2 * i;
    uint32_t at = (uint32_t{static_cast<uint8_t>(page[pointer])} << 8) |
                  static_cast<uint8_t>(page[pointer + 1]);
    uint64_t payload = 0, key = 0, recordHeader = 0;
    uint32_t length = ReadVarint(page, at, &payload);
    // In a table leaf the row's key follows the payload size; in an index leaf the payload comes
    // at once.
    if (table) length += ReadVarint(page, at + length, &key);
    // Skips a payload that spills, and one that would run past the usable part. With 4096 usable
    // bytes the limit would be 4061 in a table and 1002 in an index.
    if (payload > most || at + length + payload > kUsable) continue;
    ReadVarint(page, at + length, &recordHeader);
    // A record header starts with its own length, that varint included, so the header length leads
    // to the first value. A table cell with payload 50, key 7 and a record header of 5 has two
    // one-byte varints before the payload: 52 bytes, header 7.
    cells.push_back({number, at, length + static_cast<uint32_t>(payload),
                     length + static_cast<uint32_t>(recordHeader)});
  }
  return cells;
}

// The page's number goes into the sum ahead of its content, as four little-endian bytes (258 gives
// 02 01 00 00), so the same content under another number has another sum. Call it after the last
// change to the page.
void SealPage(std::string* file, uint32_t number) {
  char* page = file->data() + size_t{number - 1} * kPage;
  uint8_t numberBytes[4];
  for (int i = 0; i < 4; ++i) numberBytes[i] = static_cast<uint8_t>(number >> (8 * i));
  uint32_t sum = host::format::crc32(page, kUsable,
                                     host::format::crc32(numberBytes, sizeof numberBytes));
  // Stored little-endian just past kUsable, outside the bytes that were summed.
  for (int i = 0; i < 4; ++i) page[kUsable + i] = static_cast<char>(sum >> (8 * i));
}

// Works on the main file's plain bytes, past SQLite, so a page whose newest copy lies in the -wal
// file is not reached there. PagesOf has closed its connection before anything is written.
bool ChangeInTree(const std::string& store, const std::string& tree, const PageFinder& find,
                  const std::string& bytes) {
  std::ifstream in(store, std::ios::binary);
  std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const StorePage& page : PagesOf(store)) {
    if (page.tree != tree || page.interior) continue;
    std::optional<uint32_t> at = find(file, page.number);
    if (!at) continue;
    // Overwrites as many bytes as it puts in, so nothing after them moves. The place found must
    // leave room for `bytes` before the page's checksum, which the sealing writes over.
    file.replace(size_t{page.number - 1} * kPage + *at, bytes.size(), bytes);
    SealPage(&file, page.number);
    // Input mode beside output keeps the file from being truncated; the whole image is written
    // over it from the start. The temporary stream closes at the end of the statement, so the
    // change is handed to the system before the return.
    std::ofstream(store, std::ios::binary | std::ios::in | std::ios::out)
        .write(file.data(), static_cast<std::streamsize>(file.size()));
    return true;
  }
  return false;
}

// Captures by value, so the finder may outlive the arguments. It looks at the first occurrence
// within the page: text found at 300 with `after` 4 gives 304.
PageFinder TextInPage(const std::string& text, uint32_t after) {
  return [=](const std::string& file, uint32_t page) -> std::optional<uint32_t> {
    size_t at = file.substr(size_t{page - 1} * kPage, kPage).find(text);
    if (at == std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(at) + after;
  };
}

int64_t IdOf(const std::string& store, const std::string& name) {
  sqlite3* db = nullptr;
  int64_t id = 0;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    // NOT INDEXED keeps SQLite from looking the name up in an index, so the id is still right
    // after a test has changed the index.
    sqlite3_prepare_v2(db, "SELECT id FROM databases NOT INDEXED WHERE name = ?1", -1, &query,
                       nullptr);
    sqlite3_bind_text(query, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(query) == SQLITE_ROW) id = sqlite3_column_int64(query, 0);
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return id;
}

void RemoveStore(const std::string& store) {
  // The empty suffix stands for the store file itself. Files that are not there make std::remove
  // fail, which is ignored.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", host::format::kDataSuffix,
                             host::format::kLockSuffix})
    std::remove((store + suffix).c_str());
}

// Chooses by where the bytes lie: a spilled record is changed in the data file directly, one kept
// in its row through SQL, so that its page stays readable and the record's own checksum is what no
// longer fits.
bool DamageRecord(const std::string& store, const std::string& name, size_t index) {
  RecordPlace place = PlaceOfRecord(store, name, index);
  if (!place.found) return false;
  if (place.inData) {
    FlipByte(store + host::format::kDataSuffix, place.offset);
    return true;
  }
  // Kept in its entry: the head changed, its checksum left as it was.
  return ChangeStoreFile(store,
                         "UPDATE records SET head = randomblob(length(head)) WHERE (db, key) IN ("
                         "SELECT r.db, r.key FROM records r JOIN databases d ON d.id = r.db WHERE"
                         " d.name = '" + name + "' ORDER BY r.seq LIMIT 1 OFFSET " +
                         std::to_string(index) + ")")
      .empty();
}

// Rewrites from the inside out: the record's bytes, then its crc and entry sum, then the catalogue
// row's digest and last head, then that row's sum. Each later value is computed from the earlier
// ones, so the order matters.
bool ForgeRecord(const std::string& store, const std::string& name, size_t index,
                 const std::string& bytes) {
  namespace format = host::format;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, host::checkedVfsName()) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  bool done = false;
  // Asks for the write lock before the first read, so that no other writer changes the rows
  // between reading and updating them.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* entry = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT r.db, r.key, r.seq, r.size, r.slot, r.sum FROM records r JOIN"
                     " databases d ON d.id = r.db WHERE d.name = ?1 ORDER BY r.seq LIMIT 1"
                     " OFFSET ?2",
                     -1, &entry, nullptr);
  sqlite3_bind_text(entry, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(entry, 2, static_cast<sqlite3_int64>(index));
  // The size must agree because neither the size column nor the row's byte total is rewritten, and
  // the slot was given for that size.
  if (sqlite3_step(entry) == SQLITE_ROW &&
      static_cast<size_t>(sqlite3_column_int64(entry, 3)) == bytes.size()) {
    auto id = static_cast<uint64_t>(sqlite3_column_int64(entry, 0));
    auto key = static_cast<uint64_t>(sqlite3_column_int64(entry, 1));
    int64_t seq = sqlite3_column_int64(entry, 2);
    auto size = static_cast<uint32_t>(bytes.size());
    auto slot = static_cast<uint64_t>(sqlite3_column_int64(entry, 4));
    auto oldSum = static_cast<uint64_t>(sqlite3_column_int64(entry, 5));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint32_t head = format::inlineBytes(size);
    uint32_t crc = format::crc32(data, size);
    uint64_t sum = format::entrySum(id, key, seq, size, crc, slot, data, head);
    // The crc covers the whole record, but the data file gets only what follows the head, at the
    // place PlaceOfRecord computes.
    if (slot != 0) {
      std::fstream file(store + format::kDataSuffix, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(slot * format::kSlotBytes));
      file.write(bytes.data() + head, static_cast<std::streamsize>(size - head));
    }
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(db, "UPDATE records SET crc = ?3, head = ?4, sum = ?5 WHERE db = ?1 AND key = ?2",
                       -1, &update, nullptr);
    sqlite3_bind_int64(update, 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_int64(update, 2, static_cast<sqlite3_int64>(key));
    sqlite3_bind_int64(update, 3, crc);
    sqlite3_bind_blob(update, 4, data, static_cast<int>(head), SQLITE_TRANSIENT);
    sqlite3_bind_int64(update, 5, format::asStored(sum));
    bool updated = sqlite3_step(update) == SQLITE_DONE;
    sqlite3_finalize(update);
    // The catalogue row: its digest and its head of the last record, and
    // its own sum over them.
    sqlite3_stmt* row = nullptr;
    // The row's sum is computed over these facts, so they are read even though few change. The
    // column numbers below follow this list; keep the two in step.
    sqlite3_prepare_v2(db,
                       "SELECT id, name, type, creator, attributes, state, owner, version,"
                       " records, bytes, digest, last_size, last_head, mode, uid, gid, atime,"
                       " mtime, ctime, long_name FROM databases WHERE id = ?1",
                       -1, &row, nullptr);
    sqlite3_bind_int64(row, 1, static_cast<sqlite3_int64>(id));
    if (updated && sqlite3_step(row) == SQLITE_ROW) {
      host::CatalogueRow facts;
      facts.id = static_cast<HostDbId>(sqlite3_column_int64(row, 0));
      facts.name = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
      facts.type = static_cast<uint32_t>(sqlite3_column_int64(row, 2));
      facts.creator = static_cast<uint32_t>(sqlite3_column_int64(row, 3));
      facts.attributes = static_cast<uint16_t>(sqlite3_column_int64(row, 4));
      int state = static_cast<int>(sqlite3_column_int64(row, 5));
      auto owner = static_cast<uint64_t>(sqlite3_column_int64(row, 6));
      facts.version = static_cast<uint64_t>(sqlite3_column_int64(row, 7));
      facts.records = static_cast<size_t>(sqlite3_column_int64(row, 8));
      facts.bytes = static_cast<uint64_t>(sqlite3_column_int64(row, 9));
      // The digest moves by the difference between the entry sums: 1000 with an old sum of 300 and
      // a new one of 450 becomes 1150. The arithmetic is unsigned and wraps, so an old sum larger
      // than the digest still works out.
      facts.digest = static_cast<uint64_t>(sqlite3_column_int64(row, 10)) - oldSum + sum;
      facts.lastSize = static_cast<uint32_t>(sqlite3_column_int64(row, 11));
      const auto* lastHead = static_cast<const uint8_t*>(sqlite3_column_blob(row, 12));
      facts.lastHead.assign(lastHead, lastHead + sqlite3_column_bytes(row, 12));
      // The row keeps up to 8 leading bytes of its last record, so they change only when that one
      // is forged: index 4 of 5 records.
      if (index + 1 == facts.records)
        facts.lastHead.assign(data, data + std::min<size_t>(size, 8));
      facts.file.mode = static_cast<uint32_t>(sqlite3_column_int64(row, 13));
      facts.file.owner = static_cast<uint32_t>(sqlite3_column_int64(row, 14));
      facts.file.group = static_cast<uint32_t>(sqlite3_column_int64(row, 15));
      facts.file.accessed = sqlite3_column_int64(row, 16);
      facts.file.modified = sqlite3_column_int64(row, 17);
      facts.file.changed = sqlite3_column_int64(row, 18);
      facts.file.longName = reinterpret_cast<const char*>(sqlite3_column_text(row, 19));
      sqlite3_stmt* write = nullptr;
      sqlite3_prepare_v2(db, "UPDATE databases SET digest = ?2, last_head = ?3, sum = ?4 WHERE id = ?1",
                         -1, &write, nullptr);
      sqlite3_bind_int64(write, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_int64(write, 2, format::asStored(facts.digest));
      sqlite3_bind_blob(write, 3, facts.lastHead.data(), static_cast<int>(facts.lastHead.size()),
                        SQLITE_TRANSIENT);
      // Must come after the new digest and last head are in `facts`, since the sum is taken over
      // them.
      sqlite3_bind_int64(write, 4, format::asStored(format::rowSum({&facts, state, owner, true})));
      done = sqlite3_step(write) == SQLITE_DONE;
      sqlite3_finalize(write);
    }
    sqlite3_finalize(row);
  }
  sqlite3_finalize(entry);
  // Commits only when both the entry and the catalogue row were updated. The statements are
  // finalized by now, as sqlite3_close refuses to close a connection that still has one.
  sqlite3_exec(db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return done;
}

}  // namespace vantle::test

#endif
