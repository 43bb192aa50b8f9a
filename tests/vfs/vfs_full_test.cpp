// Running out of room: a store with a capacity limit and the largest stream
// the library can hold. Either way SQLite must see SQLITE_FULL, keep what was
// committed, roll the failing transaction back and go on working.
#include <gtest/gtest.h>

#include <string>

#include "VfsHarness.h"

namespace vantle::test {
namespace {

class Full : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Connection>("full.db", VANTLE_VFS_NAME);
    ASSERT_EQ(db_->openCode(), SQLITE_OK);
    db_->run("PRAGMA page_size = 4096; PRAGMA cache_size = 50;"
             "CREATE TABLE kept(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
             "INSERT INTO kept(v) SELECT printf('%.*c', 100 + i, 'k') FROM n;"
             "CREATE TABLE big(b BLOB);");
    committed_ = db_->rows(kSummary);
  }

  // Inserts blobs of `bytes` in one transaction until a statement fails;
  // the code it failed with. `inserted` counts the blobs that went in.
  int fillInOneTransaction(int bytes, int most) {
    db_->run("BEGIN");
    int rc = SQLITE_OK;
    std::string insert = "INSERT INTO big VALUES (zeroblob(" + std::to_string(bytes) + "))";
    for (inserted_ = 0; inserted_ < most; ++inserted_)
      if ((rc = db_->exec(insert)) != SQLITE_OK) break;
    return rc;
  }
  int inserted_ = 0;

  void expectRolledBackAndUsable() {
    EXPECT_EQ(sqlite3_get_autocommit(db_->handle()), 1) << "the failed transaction is still open";
    EXPECT_EQ(db_->rows(kSummary), committed_);
    EXPECT_EQ(db_->one("SELECT count(*) FROM big"), "0");
    EXPECT_EQ(db_->one("PRAGMA integrity_check"), "ok");
    db_->run("INSERT INTO kept(v) VALUES ('after'); INSERT INTO big VALUES (zeroblob(10000));");
    EXPECT_EQ(db_->one("SELECT count(*) FROM kept"), "301");
    EXPECT_EQ(db_->one("PRAGMA integrity_check"), "ok");
    db_->close();
    EXPECT_EQ(host_.problems(), "");
  }

  static constexpr const char* kSummary = "SELECT count(*), sum(length(v)), max(id) FROM kept";
  VfsHost host_;
  std::unique_ptr<Connection> db_;
  Rows committed_;
};

TEST_F(Full, StoreWithACapacityLimit) {
  constexpr int kRoom = 3 * 1024 * 1024, kBlob = 256 * 1024;
  host_.sim().setStorageCapacity(host_.sim().storageUsed() + kRoom);
  EXPECT_EQ(fillInOneTransaction(kBlob, 100), SQLITE_FULL);
  // Room for no more blobs than fit, and most of them got in.
  EXPECT_LE(inserted_, kRoom / kBlob);
  EXPECT_GE(inserted_, kRoom / kBlob - 2);
  EXPECT_EQ(VantleVfsLastError(), fileErrNoMemory);
  host_.sim().setStorageCapacity(host_.sim().storageUsed() + 8 * 1024 * 1024);
  expectRolledBackAndUsable();
}

TEST_F(Full, LargestStream) {
  // Blobs of 16 MiB, in pages of 4096 bytes: the sixteenth no longer fits.
  constexpr int kBlob = 16 * 1024 * 1024;
  EXPECT_EQ(fillInOneTransaction(kBlob, 20), SQLITE_FULL);
  EXPECT_TRUE(VantleVfsLastError() == fileErrBeyondBounds || VantleVfsLastError() == fileErrNoMemory)
      << std::hex << VantleVfsLastError();
  // Overflow pages of 4096 bytes carry 4092 of a blob: the stream was full
  // when the next blob no longer fitted.
  EXPECT_EQ(inserted_, static_cast<int>(int64_t{kMaxStreamBytes} * 4092 / 4096 / kBlob));
  expectRolledBackAndUsable();
}

}  // namespace
}  // namespace vantle::test
