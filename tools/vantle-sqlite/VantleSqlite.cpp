// The sqlite3 shell's extension: opens the persistent store ($VANTLE_STORE,
// else the store the vantle command uses by default) through the host
// simulator with the module loaded, and registers the "vantle" VFS over it.
//
// Two entry points:
// - sqlite3_vantlesqlite_init, which `.load libvantlesqlite` calls: the VFS
//   beside SQLite's own, reached by `.open file:app.db?vfs=vantle`;
// - sqlite3_vantlesqlite_session_init, which vantle-sqlite loads: the VFS as
//   the default, so that `.open app.db` opens a stream too.
// Both give every connection opened afterwards vantle_sqlite_check_open(),
// which fails unless the connection's main database is open on a file: a
// failed `.open` leaves the shell on an in-memory database, and vantle-sqlite
// stops there before the user's SQL runs on it.
//
// The module is the one the loader's finder finds, with this extension's own
// file as the anchor (libVantle.so beside it). The store is shared with other
// processes: the VFS saves each transaction's end and takes the store's claim
// as SQLite's write lock, without waiting (SQLite's busy_timeout waits), and
// the store holds what its room allows ($VANTLE_CAPACITY, else its file
// system).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "Loader.h"
#include "PersistentStore.h"
#include "Simulator.h"
#include "StorePath.h"
#include "Arguments.h"
#include "VantleVfsDesktop.h"
#include "SimulatorStore.h"

namespace {

constexpr uint32_t kRefNum = 1;
constexpr const char* kCheckOpenFunction = "vantle_sqlite_check_open";
constexpr const char* kNotOpen = "the database did not open: stopping before any SQL runs";
// The most record bytes the store may hold, as the vantle command's
// --capacity takes it.
constexpr const char* kCapacityVariable = "VANTLE_CAPACITY";

std::string modulePath() {
  try {
    return vantle::host::findModule(vantle::host::loadedFileOf(reinterpret_cast<const void*>(&modulePath)));
  } catch (const vantle::host::ModuleNotFound& error) {
    throw vantle::host::LoadError(std::string(error.what()) + ": set " + vantle::host::kModuleVariable);
  }
}

// What the VFS runs on, for the life of the process.
struct Binding {
  std::unique_ptr<vantle::host::Simulator> sim;
  vantle::host::Module module;
  std::unique_ptr<vantle::vfs::SimulatorStore> store;

  Binding() : sim(openStore()), module(modulePath()) {
    module.bind(sim->table0(), sim->table1(), kRefNum);
    store = std::make_unique<vantle::vfs::SimulatorStore>(*sim);
  }
  static std::unique_ptr<vantle::host::Simulator> openStore() {
    // SQLite waits for another process's claim itself, as long as its
    // busy_timeout says.
    vantle::host::StoreOptions options;
    options.wait = std::chrono::milliseconds(0);
    uint64_t capacity = SIZE_MAX;
    if (const char* text = std::getenv(kCapacityVariable); text != nullptr && *text != '\0') {
      try {
        capacity = vantle::cli::parseCapacity(text, kCapacityVariable);
      } catch (const std::exception& error) {
        throw std::runtime_error(std::string(kCapacityVariable) + ": " + error.what());
      }
    }
    std::unique_ptr<vantle::host::PersistentStore> store;
    vantle::host::StoreStatus opened =
        vantle::host::PersistentStore::open(vantle::host::defaultStorePath(), options, &store);
    if (!opened.isOk()) throw std::runtime_error(opened.message());
    auto sim = std::make_unique<vantle::host::Simulator>(std::move(store));
    // The store's room: its file system's, less its reserve, within the
    // capacity when one is set.
    sim->setStorageCapacity(static_cast<size_t>(std::min<uint64_t>(capacity, SIZE_MAX)));
    sim->setRecordCacheLimit(vantle::vfs::kRecordCacheBytes);
    return sim;
  }
  ~Binding() {
    // Files still open at exit keep what their last save kept, as after a
    // kill; the store is not closed under them.
    if (VantleVfsUnregister() == SQLITE_BUSY) {
      static_cast<void>(store.release());
      static_cast<void>(sim.release());
    }
  }
};

std::unique_ptr<Binding> gBinding;

// NULL while the main database is open on a file (a stream or a real file);
// an error on a database of no file, which is what a failed `.open` leaves.
void checkOpen(sqlite3_context* context, int, sqlite3_value**) {
  const char* file = sqlite3_db_filename(sqlite3_context_db_handle(context), "main");
  if (file == nullptr || file[0] == '\0') {
    sqlite3_result_error(context, kNotOpen, -1);
    return;
  }
  sqlite3_result_null(context);
}

int addFunctions(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, kCheckOpenFunction, 0, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr,
                                 checkOpen, nullptr, nullptr);
}

int load(sqlite3* db, char** error, bool makeDefault) {
  if (!gBinding) {
    try {
      auto binding = std::make_unique<Binding>();
      VantleVfsConfig config =
          vantle::vfs::desktopConfig(binding->module.dispatchTable(), VANTLE_VFS_CREATOR);
      config.store = binding->store->callbacks();
      int rc = VantleVfsRegister(&config, makeDefault ? 1 : 0);
      if (rc != SQLITE_OK) {
        *error = sqlite3_mprintf("cannot register the %s VFS (%d)", VANTLE_VFS_NAME, rc);
        return rc;
      }
      gBinding = std::move(binding);
    } catch (const std::exception& e) {
      *error = sqlite3_mprintf("vantle: %s", e.what());
      return SQLITE_ERROR;
    }
  } else if (makeDefault) {
    // Loaded before without being made the default.
    int rc = sqlite3_vfs_register(sqlite3_vfs_find(VANTLE_VFS_NAME), 1);
    if (rc != SQLITE_OK) {
      *error = sqlite3_mprintf("cannot make the %s VFS the default (%d)", VANTLE_VFS_NAME, rc);
      return rc;
    }
  }
  // Registering the same function again is a harmless no-op.
  int rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(addFunctions));
  if (rc == SQLITE_OK) rc = addFunctions(db, error, nullptr);
  if (rc != SQLITE_OK) {
    *error = sqlite3_mprintf("cannot add %s (%d)", kCheckOpenFunction, rc);
    return rc;
  }
  return SQLITE_OK_LOAD_PERMANENTLY;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_vantlesqlite_init(
    sqlite3* db, char** error, const sqlite3_api_routines*) {
  return load(db, error, false);
}

extern "C" __attribute__((visibility("default"))) int sqlite3_vantlesqlite_session_init(
    sqlite3* db, char** error, const sqlite3_api_routines*) {
  return load(db, error, true);
}
