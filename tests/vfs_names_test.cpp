// How paths become databases: every spelling of a path is one database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VfsHarness.h"

namespace vantle::test {
namespace {

class Names : public ::testing::Test {
 protected:
  std::string fullPathname(const std::string& path, int* rc = nullptr) {
    std::vector<char> out(static_cast<size_t>(vfs_->mxPathname) + 1, '\x7f');
    int code = vfs_->xFullPathname(vfs_, path.c_str(), static_cast<int>(out.size()), out.data());
    if (rc != nullptr) *rc = code;
    return code == SQLITE_OK ? std::string(out.data()) : std::string();
  }

  void TearDown() override { EXPECT_EQ(host_.problems(), ""); }

  VfsHost host_;
  sqlite3_vfs* vfs_ = sqlite3_vfs_find(VANTLE_VFS_NAME);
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

}  // namespace
}  // namespace vantle::test
