/*
 * Runs SQLite on a VFS whose files are streams of a simulated host. VfsHost builds the simulator,
 * binds the module to its tables and registers the VFS with itself as the context, so each
 * callback finds its way back through hostOf to the desktop's configuration or the store.
 * Connection wraps one database handle and turns unexpected SQLite errors into test failures.
 * Connections must be closed before their VfsHost goes, since its destructor expects the VFS to
 * have no open file.
 */
#include "VfsHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "VantleVfsDesktop.h"

namespace vantle::test {
namespace {

// The desktop's callbacks, reached through the host, with its sync hook.
VfsHost& hostOf(void* context) { return *static_cast<VfsHost*>(context); }

// The desktop's function gets the desktop's own context, not the VfsHost that was passed in; the
// next two callbacks do the same.
int currentTime(void* context, sqlite3_int64* ms) {
  const VantleVfsConfig& base = hostOf(context).desktop();
  return base.currentTime(base.context, ms);
}
void randomness(void* context, int n, char* bytes) {
  const VantleVfsConfig& base = hostOf(context).desktop();
  base.randomness(base.context, n, bytes);
}
int sleepFor(void* context, int us) {
  const VantleVfsConfig& base = hostOf(context).desktop();
  return base.sleep(base.context, us);
}
// A nonzero code from onSave is returned in place of saving, so a test can make a save fail with
// the store untouched, or just watch the names that go into it.
int saveHook(void* context, const char* const* names, int count, int durable) {
  VfsHost& host = hostOf(context);
  if (host.onSave) {
    if (int rc = host.onSave(std::vector<std::string>(names, names + count), durable != 0); rc != 0)
      return rc;
  }
  return host.store().save(names, count, durable != 0);
}

}  // namespace

VfsHost::VfsHost(std::unique_ptr<host::StoreBackend> backend)
    : sim_(backend ? std::make_unique<host::Simulator>(std::move(backend))
                   : std::make_unique<host::Simulator>()) {
  module_.bind(sim_->table0(), sim_->table1(), 1);
  desktop_ = vfs::desktopConfig(module_.dispatchTable(), kVfsCreator);
  // A copy, so that desktop_ keeps the original functions for the callbacks above to call. Changed
  // in place, they would call themselves without end.
  VantleVfsConfig config = desktop_;
  // The registered VFS holds this pointer, so the object must stay where it is until it is
  // unregistered.
  config.context = this;
  config.currentTime = currentTime;
  config.randomness = randomness;
  config.sleep = sleepFor;
  if (sim_->storeBackend() != nullptr) {
    store_ = std::make_unique<vfs::SimulatorStore>(*sim_);
    callbacks_ = *store_->callbacks();
    // With the context now the VfsHost, a callback copied from the store would take it for its
    // own, so those that use the context are replaced here by ones that go through hostOf.
    callbacks_.context = this;
    callbacks_.save = saveHook;
    // The rest straight to the desktop's.
    callbacks_.claim = [](void* c, const char* name, int* busy) { return hostOf(c).store().claim(name, busy); };
    callbacks_.claimedElsewhere = [](void* c, const char* name) {
      return hostOf(c).store().claimedElsewhere(name) ? 1 : 0;
    };
    callbacks_.changes = [](void* c, const char* name, int latest, sqlite3_uint64* counter) {
      return hostOf(c).store().changes(name, latest != 0, counter);
    };
    callbacks_.discard = [](void* c, const char* name) { return hostOf(c).store().discard(name); };
    callbacks_.hold = [](void* c, const char* name, int* busy) { return hostOf(c).store().hold(name, busy); };
    callbacks_.release = [](void* c, const char* name) { hostOf(c).store().release(name); };
    callbacks_.idle = [](void* c, int idle) { hostOf(c).store().idle(idle != 0); };
    config.store = &callbacks_;
  }
  int rc = VantleVfsRegister(&config, 0);
  // Throwing from the constructor means the destructor does not run, so a failed registration is
  // not followed by an unregistering.
  if (rc != SQLITE_OK) throw std::runtime_error("VantleVfsRegister: " + std::to_string(rc));
}

VfsHost::~VfsHost() {
  int rc = VantleVfsUnregister();
  EXPECT_EQ(rc, SQLITE_OK) << "a file of the VFS is still open";
}

// False means that the stream could not be opened. A short read or a failed close is reported as a
// test failure, and the result is still true.
bool VfsHost::readStream(const std::string& name, std::vector<uint8_t>& bytes) const {
  Status err = 0;
  StreamHandle s = module_.StreamOpen(name.c_str(), 0u, 0u, fileModeRead, &err);
  if (s == nullptr) return false;
  int32_t size = 0;
  module_.StreamTell(s, &size, &err);
  bytes.assign(static_cast<size_t>(size), 0);
  // An empty stream is not read at all, and 0 then matches its size.
  int32_t got = size > 0 ? module_.StreamReadInto(s, bytes.data(), 0, 0, 1, size, &err) : 0;
  EXPECT_EQ(got, size) << name;
  EXPECT_EQ(module_.StreamClose(s), 0u) << name;
  return true;
}

void VfsHost::writeStream(const std::string& name, const std::vector<uint8_t>& bytes) const {
  Status err = 0;
  StreamHandle s = module_.StreamOpen(name.c_str(), 0u, kVfsCreator, fileModeReplace, &err);
  // ASSERT_NE returns from the function on failure, which GoogleTest allows only in one that
  // returns void.
  ASSERT_NE(s, nullptr) << name << " " << std::hex << err;
  if (!bytes.empty()) {
    int32_t n = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(module_.StreamWrite(s, bytes.data(), 1, n, &err), n);
  }
  EXPECT_EQ(module_.StreamClose(s), 0u);
}

bool VfsHost::streamExists(const std::string& name) const {
  return sim_->findDatabase(name).has_value();
}

// Empty when nothing was reported, so a test can compare it with an empty string and see the
// messages on a mismatch.
std::string VfsHost::problems() const {
  std::ostringstream out;
  for (const host::Report& r : sim_->reports()) out << "report: " << r.message << "\n";
  for (const std::string& f : sim_->hostFaults()) out << "host fault: " << f << "\n";
  return out.str();
}

Connection::Connection(const std::string& path, const char* vfs, int flags) {
  openCode_ = sqlite3_open_v2(path.c_str(), &db_, flags, vfs);
  // With extended codes, later calls give the exact error, such as SQLITE_IOERR_READ instead of
  // plain SQLITE_IOERR.
  if (openCode_ == SQLITE_OK) sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ != nullptr) {
    // sqlite3_close fails while a statement is unfinalized, so a leaked one shows up here.
    // Clearing db_ afterwards lets the destructor call close again without effect.
    EXPECT_EQ(sqlite3_close(db_), SQLITE_OK);
  }
  db_ = nullptr;
}

// Leaves the result to the caller, for statements that may fail; run is for those that must
// succeed.
int Connection::exec(const std::string& sql) const {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

void Connection::run(const std::string& sql) const {
  int rc = exec(sql);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
}

// Gives values as text, blobs as hex literals and SQL NULL as the word NULL. Only the first
// statement in `sql` runs, and one that does not compile fails the test and gives no rows.
Rows Connection::rows(const std::string& sql) const {
  Rows out;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
  if (rc != SQLITE_OK) return out;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // The type is asked for before sqlite3_column_text, which may convert the value. The bytes
      // 0x0A 0xFF become x'0aff'.
      if (sqlite3_column_type(stmt, i) == SQLITE_BLOB) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        for (int j = 0; j < sqlite3_column_bytes(stmt, i); ++j) {
          hex += kHex[p[j] >> 4];
          hex += kHex[p[j] & 15];
        }
        row.push_back("x'" + hex + "'");
      } else {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
      }
    }
    out.push_back(std::move(row));
  }
  // The loop ends on anything but a row, so this tells a complete result from one cut short by an
  // error.
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return out;
}

// "(none)" marks a missing row, apart from a row that holds NULL.
std::string Connection::one(const std::string& sql) const {
  Rows r = rows(sql);
  return r.empty() || r[0].empty() ? std::string("(none)") : r[0][0];
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantle-vfs-XXXXXX").string();
  // mkdtemp writes the name it chose over the X's, so `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // The overload with an error code does not throw for a file system error, which a destructor
  // must not let out.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vantle::test
