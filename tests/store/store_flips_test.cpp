// Single-byte flips in a closed store, swept: no command serves damaged
// bytes or facts as good, and verify fails for every flip that changes what
// a read returns.
//
// Each trial flips one byte of a store (one stream; many small streams;
// with VANTLE_LONG_TESTS, a stream of 60,000 blocks), runs `vantle cat` of
// every stream and `vantle ls -l`, compares them with what the store held,
// then puts the byte back. Kinds of flips:
//   - file, data: any byte of the store file (its pages checked by their
//     checksums) or of its data file;
//   - row, entry, name index, interior, row header: a byte of a catalogue
//     row, of a record's entry, of the index of names, of an interior page
//     of any tree, of the header of a row or an entry; each page then given
//     a checksum that matches, so that the damage passes the page checks
//     (as a fault below SQLite's pages would) and the store's own checks
//     and SQLite's are what must find it.
// Counted per kind: flips whose reads all gave the bytes and facts before
// (harmless), flips that a read refused, flips served as good data (a cat
// that exits 0 with other bytes, or a listing that exits 0 with other facts
// that it does not call damaged; must be 0), and flips that changed what a
// read returns while `vantle verify` exited 0 (must be 0).
//
// VANTLE_STORE_FLIPS sets the flips of each kind on each store (default
// 12); scripts/store-flips runs it long.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTest.h"
#include "Pattern.h"
#include "Programs.h"
#include "StoreDamage.h"
#include "StoreFormat.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kPage = host::format::kPageBytes;
constexpr uint32_t kUsable = kPage - host::format::kPageSumBytes;

// ---- The trials.

enum class Kind { File, Data, Row, Entry, NameIndex, Interior, RowHeader };
const std::vector<std::pair<Kind, const char*>> kKinds = {
    {Kind::File, "file"},          {Kind::Data, "data"},         {Kind::Row, "row"},
    {Kind::Entry, "entry"},        {Kind::NameIndex, "name index"},
    {Kind::Interior, "interior"},  {Kind::RowHeader, "row header"},
};

struct Counts {
  long harmless = 0, refused = 0, served = 0, unverified = 0;
  Counts& operator+=(const Counts& other) {
    harmless += other.harmless;
    refused += other.refused;
    served += other.served;
    unverified += other.unverified;
    return *this;
  }
};

// The lines of a listing, each as its words (the columns' widths follow
// the widest entry).
std::multiset<std::string> Lines(const std::string& listing) {
  std::multiset<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string words;
    for (std::string word; fields >> word;) words += word + " ";
    lines.insert(words);
  }
  return lines;
}

class StoreFlipsTest : public CommandTest {
 protected:
  StoreFlipsTest() : CommandTest("flips") {}

  ProgramResult Vantle(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {binary, "--store", store};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, dir, input);
  }

  // A new store of streams of these sizes, its log folded into the file.
  void Make(const std::vector<size_t>& sizes) {
    fs::remove_all(dir + "/store");
    fs::create_directory(dir + "/store");
    store = dir + "/store/store.db";
    contents.clear();
    names.clear();
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> bytes = Pattern(sizes[i], static_cast<uint32_t>(i + 1));
      std::string content(bytes.begin(), bytes.end());
      std::string name = "s" + std::to_string(i);
      std::string path = dir + "/input";
      WriteFile(path, content);
      ASSERT_EQ(Vantle({"put", name, path}).status, 0) << name;
      names.push_back(name);
      contents.push_back(std::move(content));
    }
    ASSERT_EQ(fs::file_size(store + "-wal"), 0u) << "the log is not folded into the file";
    ProgramResult listed = Vantle({"ls", "-l"});
    ASSERT_EQ(listed.status, 0);
    listing = listed.out;
    Map();
  }

  // The pages and cells of the store as made, where the aimed flips go.
  void Map() {
    pages = PagesOf(store);
    std::string file = ReadFile(store);
    cells.clear();
    for (const StorePage& page : pages)
      if (!page.interior)
        for (const StoreCell& cell : CellsOf(file, page.number)) cells[page.tree].push_back(cell);
  }

  // Runs one flip, and puts the byte back: false when there is nowhere to
  // put it.
  bool Trial(Kind kind, std::mt19937& random, Counts* counts) {
    std::string target = store;
    uint64_t offset = 0;
    std::optional<uint32_t> page;  // sealed anew
    if (kind == Kind::File || kind == Kind::Data) {
      if (kind == Kind::Data) target = store + "-data";
      offset = random() % fs::file_size(target);
    } else if (kind == Kind::Interior) {
      std::vector<uint32_t> interior;
      for (const StorePage& p : pages)
        if (p.interior) interior.push_back(p.number);
      if (interior.empty()) return false;
      page = interior[random() % interior.size()];
      offset = uint64_t{*page - 1} * kPage + random() % kUsable;
    } else {
      std::vector<StoreCell> chosen;
      auto add = [&](const char* tree) {
        chosen.insert(chosen.end(), cells[tree].begin(), cells[tree].end());
      };
      if (kind == Kind::Row || kind == Kind::RowHeader) add("databases");
      if (kind == Kind::Entry || kind == Kind::RowHeader) add("records");
      if (kind == Kind::NameIndex) add("sqlite_autoindex_databases_1");
      if (chosen.empty()) return false;
      const StoreCell& cell = chosen[random() % chosen.size()];
      uint32_t within = random() % (kind == Kind::RowHeader ? cell.header : cell.bytes);
      page = cell.page;
      offset = uint64_t{cell.page - 1} * kPage + cell.at + within;
    }
    const char* what = kKinds[static_cast<size_t>(kind)].second;
    std::string where = std::string(what) + " flip at " + std::to_string(offset) + " of " + target;
    std::string kept;
    if (page) {
      std::string file = ReadFile(store);
      kept = file.substr(size_t{*page - 1} * kPage, kPage);
      file[offset] = static_cast<char>(file[offset] ^ (1 << (random() % 8)));
      SealPage(&file, *page);
      WriteFile(store, file);
    } else {
      FlipByte(target, offset);
    }

    bool changed = false, served = false;
    std::vector<std::string> all = {"cat"};
    all.insert(all.end(), names.begin(), names.end());
    ProgramResult cat = Vantle(all);
    std::string whole;
    for (const std::string& content : contents) whole += content;
    if (cat.status == 0) {
      served = cat.out != whole;
      changed = served;
    } else {
      changed = true;
      // What came out before the damage is what the store held.
      if (names.size() == 1) served = whole.compare(0, cat.out.size(), cat.out) != 0;
    }
    ProgramResult listed = Vantle({"ls", "-l"});
    if (listed.status != 0 || listed.out != listing) {
      changed = true;
      // Each database as it was, or said to be damaged (under a name that
      // may be damaged too); none left out.
      if (listed.status == 0) {
        std::multiset<std::string> was = Lines(listing), now = Lines(listed.out);
        size_t damaged = 0, kept = 0;
        for (const std::string& line : now) {
          if (line.find("damaged") != std::string::npos) {
            damaged += 1;
          } else if (was.count(line) == 0) {
            served = true;
          } else {
            kept += 1;
          }
        }
        if (kept + damaged < was.size()) served = true;
      }
    }
    // What the commands said, for a failure: cat's status and words, and
    // the first line of the listing that differs.
    auto said = [&] {
      std::string line;
      std::istringstream got(listed.out), was(listing);
      for (std::string a, b; std::getline(got, a) || std::getline(was, b);) {
        std::getline(was, b);
        if (a != b) {
          line = "ls -l: '" + a + "' for '" + b + "'";
          break;
        }
      }
      return "cat: " + std::to_string(cat.status) + (cat.out == whole ? " (same bytes) " : " ") +
             cat.err + "ls -l: " + std::to_string(listed.status) + " " + listed.err + line;
    };
    if (served) {
      counts->served += 1;
      ADD_FAILURE() << "served as good: " << where << "\n" << said();
    }
    if (changed) {
      counts->refused += served ? 0 : 1;
      ProgramResult verify = Vantle({"verify"});
      if (verify.status == 0) {
        counts->unverified += 1;
        ADD_FAILURE() << "verify found nothing: " << where << "\n" << said();
      }
    } else {
      counts->harmless += 1;
    }
    if (page) {
      std::string file = ReadFile(store);
      file.replace(size_t{*page - 1} * kPage, kPage, kept);
      WriteFile(store, file);
    } else {
      FlipByte(target, offset);
    }
    return true;
  }

  std::vector<StorePage> pages;
  std::map<std::string, std::vector<StoreCell>> cells;
  std::vector<std::string> names, contents;
  std::string listing;
};

long FlipsOfEachKind() {
  const char* value = std::getenv("VANTLE_STORE_FLIPS");
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : 12;
}

TEST_F(StoreFlipsTest, NoFlipIsServedAsGoodAndVerifyFindsEveryOneAReadSees) {
  if (IsSkipped()) return;
  const long flips = FlipsOfEachKind();
  const char* longTests = std::getenv("VANTLE_LONG_TESTS");
  bool long_ = longTests != nullptr && *longTests != '\0' && std::string(longTests) != "0";
  struct Shape {
    const char* what;
    std::vector<size_t> sizes;
    long flips;
  };
  std::vector<size_t> many;
  for (size_t i = 0; i < 300; ++i) many.push_back((i * 2731) % 9000);
  std::vector<Shape> shapes = {
      {"one stream", {200 * 4096 + 1234}, flips},
      {"many small streams", many, flips},
  };
  if (long_) shapes.push_back({"a stream of 60,000 blocks", {60000u * 4096 - 77}, flips / 5 + 1});
  std::mt19937 random(20240601);
  std::map<Kind, Counts> totals;
  for (const Shape& shape : shapes) {
    Make(shape.sizes);
    if (HasFatalFailure()) return;
    for (const auto& [kind, name] : kKinds) {
      Counts counts;
      long placed = 0;
      for (long trial = 0; trial < shape.flips * 4 && placed < shape.flips; ++trial)
        placed += Trial(kind, random, &counts) ? 1 : 0;
      std::printf("%-26s %-11s flips %5ld: harmless %5ld, refused %5ld, served as good %ld,"
                  " missed by verify %ld\n",
                  shape.what, name, placed, counts.harmless, counts.refused, counts.served,
                  counts.unverified);
      totals[kind] += counts;
    }
  }
  for (const auto& [kind, counts] : totals) {
    std::printf("%-26s %-11s flips %5ld: harmless %5ld, refused %5ld, served as good %ld,"
                " missed by verify %ld\n",
                "all stores", kKinds[static_cast<size_t>(kind)].second,
                counts.harmless + counts.refused + counts.served, counts.harmless, counts.refused,
                counts.served, counts.unverified);
    EXPECT_EQ(counts.served, 0) << kKinds[static_cast<size_t>(kind)].second;
    EXPECT_EQ(counts.unverified, 0) << kKinds[static_cast<size_t>(kind)].second;
  }
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreFlips, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
