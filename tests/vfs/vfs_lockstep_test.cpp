// The same SQL on the "vantle" VFS (over the in-memory simulator) and on
// SQLite's own VFS with real files, step by step: every query must give the
// same rows, every phase must leave a sound database, and the final database
// stream must hold the very bytes of the real file.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>

#include "PersistentStore.h"
#include "VfsHarness.h"

namespace vantle::test {
namespace {

struct Case {
  int pageSize;
  const char* journalMode;
  bool persistent = false;  // on the persistent store, with syncs that save
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.pageSize << " " << c.journalMode << (c.persistent ? " persistent" : "");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return "page" + std::to_string(info.param.pageSize) + "_" + info.param.journalMode +
         (info.param.persistent ? "_persistent" : "");
}

// Deterministic rows: text of varied length (long enough to need overflow
// pages at the small page sizes), a blob and a real.
std::string insertRows(int from, int to) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
         ") INSERT INTO t(a, b, c) SELECT printf('row-%06d-%s', i, substr('abcdefghij', 1 + i % 10)) || "
         "printf('%.*c', (i * 37) % 3000, 'x'), zeroblob(i % 200) || x'5a', i * 1.25 FROM n;";
}

const char* const kQueries[] = {
    "SELECT id, a, b, c FROM t ORDER BY id",
    "SELECT count(*), sum(length(a)), total(c), max(id) FROM t",
    "SELECT id, substr(a, 1, 20) FROM t WHERE a > 'row-000300' ORDER BY a LIMIT 40",
    "SELECT k, v FROM kv ORDER BY k",
};

class Lockstep : public ::testing::TestWithParam<Case> {
 protected:
  Lockstep()
      : host_(GetParam().persistent ? std::make_unique<host::PersistentStore>(folder_.file("store.db"))
                                    : nullptr) {}

  // Runs one phase on both databases, then compares them.
  void phase(const std::string& what, const std::string& sql) {
    SCOPED_TRACE(what);
    int onVantle = vantle_->exec(sql);
    int onFiles = files_->exec(sql);
    EXPECT_EQ(onVantle, onFiles) << sqlite3_errmsg(vantle_->handle());
    compare();
  }

  void compare() {
    for (const char* query : kQueries) EXPECT_EQ(vantle_->rows(query), files_->rows(query)) << query;
    EXPECT_EQ(vantle_->one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(files_->one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(host_.problems(), "");
  }

  TempFolder folder_;
  VfsHost host_;
  std::unique_ptr<Connection> vantle_;
  std::unique_ptr<Connection> files_;
};

TEST_P(Lockstep, SameRowsSoundDatabaseSameBytes) {
  const Case& c = GetParam();
  vantle_ = std::make_unique<Connection>("lockstep.db", VANTLE_VFS_NAME);
  files_ = std::make_unique<Connection>(folder_.file("lockstep.db"), nullptr);
  ASSERT_EQ(vantle_->openCode(), SQLITE_OK);
  ASSERT_EQ(files_->openCode(), SQLITE_OK);
  std::string setup = "PRAGMA page_size = " + std::to_string(c.pageSize) +
                      "; PRAGMA journal_mode = " + c.journalMode +
                      "; PRAGMA cache_size = 20;";  // small: pages spill mid-transaction
  EXPECT_EQ(vantle_->rows("PRAGMA journal_mode = " + std::string(c.journalMode)),
            files_->rows("PRAGMA journal_mode = " + std::string(c.journalMode)));
  phase("setup", setup +
                     "CREATE TABLE t(id INTEGER PRIMARY KEY, a TEXT, b BLOB, c REAL);"
                     "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;");
  EXPECT_EQ(vantle_->one("PRAGMA page_size"), std::to_string(c.pageSize));

  for (int i = 0; i < 4; ++i)
    phase("insert transaction " + std::to_string(i),
          "BEGIN;" + insertRows(i * 150 + 1, i * 150 + 150) +
              "INSERT INTO kv VALUES ('k" + std::to_string(i) + "', " + std::to_string(i * i) +
              "); COMMIT;");
  phase("indexes", "CREATE INDEX t_a ON t(a); CREATE INDEX t_c ON t(c DESC);");
  phase("updates", "BEGIN; UPDATE t SET a = a || '-u', c = -c WHERE id % 3 = 0;"
                   "UPDATE kv SET v = v + 100; COMMIT;");
  phase("deletes", "DELETE FROM t WHERE id % 5 = 1 OR id BETWEEN 200 AND 320;");
  phase("large transaction rolled back",
        "BEGIN;" + insertRows(1001, 4000) +
            "UPDATE t SET a = upper(a); DELETE FROM t WHERE id < 400; DROP INDEX t_c; ROLLBACK;");
  phase("vacuum", "VACUUM;");
  phase("after vacuum", "BEGIN;" + insertRows(5001, 5100) + "COMMIT;");

  vantle_->close();
  files_->close();
  std::vector<uint8_t> stream;
  ASSERT_TRUE(host_.readStream("lockstep.db", stream));
  std::vector<uint8_t> file = readFile(folder_.file("lockstep.db"));
  EXPECT_GT(file.size(), 0u);
  EXPECT_TRUE(stream == file) << "stream " << stream.size() << " bytes, file " << file.size();
  // One record for each block of data, and no empty one past them.
  std::optional<HostDbId> id = host_.sim().findDatabase("lockstep.db");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(host_.sim().recordCount(*id), (stream.size() + kBlockDataBytes - 1) / kBlockDataBytes);
  // Journals and temporary files are gone (or kept, empty, as the mode says).
  EXPECT_EQ(host_.streamExists("lockstep.db-journal"), std::string(c.journalMode) != "DELETE");
  EXPECT_TRUE(host_.sim().outstanding().empty());
  EXPECT_EQ(host_.problems(), "");
}

INSTANTIATE_TEST_SUITE_P(PageSizesAndJournals, Lockstep,
                         ::testing::Values(Case{1024, "DELETE"}, Case{1024, "TRUNCATE"},
                                           Case{1024, "PERSIST"}, Case{4096, "DELETE"},
                                           Case{4096, "TRUNCATE"}, Case{4096, "PERSIST"},
                                           Case{65536, "DELETE"}, Case{65536, "TRUNCATE"},
                                           Case{65536, "PERSIST"}, Case{4096, "DELETE", true},
                                           Case{1024, "PERSIST", true}),
                         caseName);

}  // namespace
}  // namespace vantle::test
