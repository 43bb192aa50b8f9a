// How paths become databases and stream names: every spelling of a path is
// one database, a long path's hashed name never splits a UTF-8 character, and
// a stream named by the former rule, which did, is still found by its path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VfsHarness.h"

namespace vantle::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The rule streams were named by before: the first 13 bytes, '~', the FNV-1a
// hash of the path in hex and the last 9 bytes, wherever those cuts fell.
std::string formerName(const std::string& path) {
  uint32_t hash = 2166136261u;
  for (char c : path) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", hash);
  return path.substr(0, 13) + "~" + hex + path.substr(path.size() - 9);
}

// Well-formed UTF-8: every lead byte followed by as many continuation bytes
// as it announces, and no continuation byte on its own.
bool validUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<uint8_t>(text[i]);
    size_t more = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                                   : (lead & 0xF8) == 0xF0 ? 3 : 4;
    if (more == 4 || i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

TEST(Utf8Check, TellsCutCharactersApart) {
  EXPECT_TRUE(validUtf8("plain"));
  EXPECT_TRUE(validUtf8("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(validUtf8("cut \xC3"));
  EXPECT_FALSE(validUtf8("\xA9 alone"));
  EXPECT_FALSE(validUtf8("\xE2\x82 short"));
}

const std::string kE = "\xC3\xA9";               // é, 2 bytes
const std::string kEuro = "\xE2\x82\xAC";        // €, 3 bytes
const std::string kFace = "\xF0\x9F\x98\x80";    // 😀, 4 bytes

TEST(StreamNames, HashedNamesCutBetweenCharacters) {
  const std::string filler(20, 'm');
  struct Case {
    const char* what;
    std::string path;
    size_t head;  // bytes of the path's start kept
    size_t tail;  // bytes of its end kept
  } cases[] = {
      {.what = "ascii", .path = "abcdefghijklm" + filler + "123456789", .head = 13, .tail = 9},
      {.what = "a character ends at the cut", .path = "abcdefghijk" + kE + filler + "123456789",
       .head = 13, .tail = 9},
      {.what = "2 bytes across the head's cut", .path = "abcdefghijkl" + kE + filler + "123456789",
       .head = 12, .tail = 9},
      {.what = "3 bytes across it", .path = "abcdefghijk" + kEuro + filler + "123456789",
       .head = 11, .tail = 9},
      {.what = "4 bytes across it", .path = "abcdefghij" + kFace + filler + "123456789",
       .head = 10, .tail = 9},
      {.what = "2 bytes across the tail's cut", .path = "abcdefghijklm" + filler + kE + "12345678",
       .head = 13, .tail = 8},
      {.what = "4 bytes across it, 2 of them in", .path = "abcdefghijklm" + filler + kFace + "1234567",
       .head = 13, .tail = 7},
      {.what = "4 bytes across it, 3 of them in", .path = "abcdefghijklm" + filler + kFace + "123456",
       .head = 13, .tail = 6},
      {.what = "a character begins the tail", .path = "abcdefghijklm" + filler + kE + "1234567",
       .head = 13, .tail = 9},
      {.what = "all two-byte characters", .path = [] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\xC3\xBC";
         return s;
       }(),
       .head = 12, .tail = 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(validUtf8(c.path));
    std::string name = streamName(c.path);
    EXPECT_TRUE(validUtf8(name)) << name;
    EXPECT_LE(name.size(), 31u);
    std::string former = formerName(c.path);
    // The same hash as ever, between the kept bytes.
    EXPECT_EQ(name, c.path.substr(0, c.head) + former.substr(13, 9) +
                        c.path.substr(c.path.size() - c.tail));
    // Where no character was cut the name is the one it always was.
    EXPECT_EQ(name == former, c.head == 13 && c.tail == 9);
    EXPECT_EQ(validUtf8(former), name == former);
  }
}

class Names : public ::testing::Test {
 protected:
  std::string fullPathname(const std::string& path, int* rc = nullptr) {
    std::vector<char> out(static_cast<size_t>(vfs_->mxPathname) + 1, '\x7f');
    int code = vfs_->xFullPathname(vfs_, path.c_str(), static_cast<int>(out.size()), out.data());
    if (rc != nullptr) *rc = code;
    return code == SQLITE_OK ? std::string(out.data()) : std::string();
  }

  // A database made with SQLite's own VFS, its bytes.
  Bytes realDatabase(const std::string& sql) {
    std::string file = folder_.file("made.db");
    {
      Connection real(file, nullptr);
      real.run(sql);
    }
    Bytes bytes = readFile(file);
    std::remove(file.c_str());
    return bytes;
  }

  void TearDown() override { EXPECT_EQ(host_.problems(), ""); }

  VfsHost host_;
  sqlite3_vfs* vfs_ = sqlite3_vfs_find(VANTLE_VFS_NAME);
  TempFolder folder_;
};

TEST_F(Names, FullPathnamesArePlain) {
  struct Case {
    const char* path;
    const char* plain;
  } cases[] = {
      {"app.db", "app.db"},
      {"./app.db", "app.db"},
      {"././app.db", "app.db"},
      {"data//app.db", "data/app.db"},
      {"data/./app.db", "data/app.db"},
      {"data/old/../app.db", "data/app.db"},
      {"data/app.db/", "data/app.db"},
      {"a/b/../../app.db", "app.db"},
      {"../app.db", "../app.db"},
      {"a/../../app.db", "../app.db"},
      {"../../app.db", "../../app.db"},
      {"/srv//data/./app.db", "/srv/data/app.db"},
      {"/../app.db", "/app.db"},
      {"//app.db", "/app.db"},
      {"/", "/"},
      {"a/..", "."},
      {"./", "."},
      // Names that only look like "." and "..".
      {".app.db", ".app.db"},
      {"..app.db", "..app.db"},
      {"data/.../app.db", "data/.../app.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int rc = -1;
    EXPECT_EQ(fullPathname(c.path, &rc), c.plain);
    EXPECT_EQ(rc, SQLITE_OK);
  }
  // What does not fit is refused; what fits once plain is not.
  const std::string longest(static_cast<size_t>(vfs_->mxPathname), 'x');
  int rc = -1;
  EXPECT_EQ(fullPathname(longest, &rc), longest);
  EXPECT_EQ(fullPathname(longest + "y", &rc), "");
  EXPECT_EQ(rc, SQLITE_CANTOPEN);
  std::string detour;
  for (int i = 0; i < 300; ++i) detour += "./";
  EXPECT_EQ(fullPathname(detour + "app.db", &rc), "app.db");
  EXPECT_EQ(rc, SQLITE_OK);
}

TEST_F(Names, EverySpellingOfAPathIsOneDatabase) {
  {
    Connection made("./app.db", VANTLE_VFS_NAME);
    made.run("PRAGMA journal_mode = PERSIST; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  }
  for (const char* spelling : {"app.db", ".//app.db", "old/../app.db"}) {
    SCOPED_TRACE(spelling);
    Connection c(spelling, VANTLE_VFS_NAME);
    // Each connection's journal beside the one database: one stream of it kept.
    c.run("PRAGMA journal_mode = PERSIST; INSERT INTO t VALUES (1);");
  }
  Connection check("app.db", VANTLE_VFS_NAME);
  EXPECT_EQ(check.one("SELECT count(*) FROM t"), "4");
  check.close();
  // One database and its journal, under the plain name; a folder's own is another.
  EXPECT_TRUE(host_.streamExists("app.db"));
  EXPECT_TRUE(host_.streamExists("app.db-journal"));
  EXPECT_EQ(host_.sim().databases().size(), 2u);
  Connection other("sub/app.db", VANTLE_VFS_NAME);
  EXPECT_EQ(other.exec("SELECT count(*) FROM t"), SQLITE_ERROR);  // no such table
  other.close();
  EXPECT_TRUE(host_.streamExists("sub/app.db"));
  // A path too long even in its plain form does not open.
  Connection tooLong(std::string(600, 'x'), VANTLE_VFS_NAME);
  EXPECT_EQ(tooLong.openCode(), SQLITE_CANTOPEN);
}

TEST_F(Names, AStreamOfTheFormerNameIsStillFound) {
  // A path whose 13-byte head ends inside a character, and whose database the
  // former rule named.
  const std::string path = "comptes-de-l" + kE + "t" + kE + "-2024-principal.db";
  const std::string former = formerName(path);
  ASSERT_FALSE(validUtf8(former));
  host_.writeStream(former, realDatabase("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
  EXPECT_EQ(streamName(path), former);
  {
    Connection c(path, VANTLE_VFS_NAME);
    EXPECT_EQ(c.one("SELECT sum(x) FROM t"), "3");
    c.run("INSERT INTO t VALUES (3)");
  }
  Connection again(path, VANTLE_VFS_NAME);
  EXPECT_EQ(again.one("SELECT sum(x) FROM t"), "6");
  EXPECT_EQ(again.one("PRAGMA integrity_check"), "ok");
  again.close();
  // The database stayed where it was: no stream of the new name was made
  // (the journal is gone after each commit).
  ASSERT_EQ(host_.sim().databases().size(), 1u);
  EXPECT_EQ(host_.sim().name(host_.sim().databases().front()), former);
  // Once a stream of the new name exists, that is the one.
  std::string mine = path.substr(0, 12) + former.substr(13, 9) + path.substr(path.size() - 9);
  host_.writeStream(mine, realDatabase("CREATE TABLE u(y);"));
  EXPECT_EQ(streamName(path), mine);
  Connection now(path, VANTLE_VFS_NAME);
  EXPECT_EQ(now.one("SELECT count(*) FROM u"), "0");
}

TEST_F(Names, NewDatabasesTakeTheNewNames) {
  const std::string path = "abcdefghijkl" + kE + "-with-a-long-name-" + kFace + "1234.db";
  {
    Connection c(path, VANTLE_VFS_NAME);
    c.run("PRAGMA journal_mode = PERSIST; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  }
  std::string name = streamName(path), journal = streamName(path + "-journal");
  EXPECT_TRUE(validUtf8(name)) << name;
  EXPECT_TRUE(validUtf8(journal)) << journal;
  EXPECT_NE(name, formerName(path));
  EXPECT_TRUE(host_.streamExists(name));
  EXPECT_TRUE(host_.streamExists(journal));
  EXPECT_EQ(host_.sim().databases().size(), 2u);
  for (HostDbId id : host_.sim().databases()) EXPECT_TRUE(validUtf8(host_.sim().name(id)));
}

}  // namespace
}  // namespace vantle::test
