// `.load libvantlesqlite` in the sqlite3 shell: opens the persistent store
// ($VANTLE_STORE, else the store the vantle command uses by default) through
// the host simulator with the module loaded, and registers the "vantle" VFS,
// so that `.open file:app.db?vfs=vantle` keeps app.db as a stream of the store.
//
// The module is $VANTLE_MODULE, else libVantle.so beside this extension.
// Syncs close and reopen the stream, and complete the store's change, so that
// what SQLite synced is kept.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "Loader.h"
#include "PersistentStore.h"
#include "Simulator.h"
#include "StorePath.h"
#include "VantleVfsDesktop.h"

namespace {

constexpr uint32_t kRefNum = 1;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string modulePath() {
  std::string fromEnvironment = environment("VANTLE_MODULE");
  if (!fromEnvironment.empty()) return fromEnvironment;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&modulePath), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("cannot tell where the extension lies: set VANTLE_MODULE");
  return (std::filesystem::path(info.dli_fname).parent_path() / "libVantle.so").string();
}

// What the VFS runs on, for the life of the process.
struct Binding {
  std::unique_ptr<vantle::host::Simulator> sim;
  vantle::host::Module module;

  Binding() : sim(openStore()), module(modulePath()) {
    module.bind(sim->table0(), sim->table1(), kRefNum);
  }
  static std::unique_ptr<vantle::host::Simulator> openStore() {
    std::unique_ptr<vantle::host::PersistentStore> store;
    vantle::host::StoreStatus opened = vantle::host::PersistentStore::open(
        vantle::host::defaultStorePath(), vantle::host::StoreOptions{}, &store);
    if (!opened.isOk()) throw std::runtime_error(opened.message());
    auto sim = std::make_unique<vantle::host::Simulator>(std::move(store));
    // The store holds what its file system holds.
    sim->setStorageCapacity(SIZE_MAX);
    return sim;
  }
  ~Binding() {
    // Files still open at exit keep what their last sync saved, as after a
    // crash; the store is not closed under them.
    if (VantleVfsUnregister() == SQLITE_BUSY) {
      static_cast<void>(sim.release());
    }
  }
};

std::unique_ptr<Binding> gBinding;

// A sync is a durable point: the store completes its change there.
int syncStore(void*, const char*) { return gBinding && gBinding->sim->sync().isOk() ? 0 : 1; }

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_vantlesqlite_init(
    sqlite3*, char** error, const sqlite3_api_routines*) {
  if (gBinding) return SQLITE_OK_LOAD_PERMANENTLY;
  try {
    auto binding = std::make_unique<Binding>();
    VantleVfsConfig config = vantle::vfs::desktopConfig(binding->module.dispatchTable(), VANTLE_VFS_CREATOR);
    config.reopenOnSync = 1;
    config.sync = syncStore;
    int rc = VantleVfsRegister(&config, 0);
    if (rc != SQLITE_OK) {
      *error = sqlite3_mprintf("cannot register the %s VFS (%d)", VANTLE_VFS_NAME, rc);
      return rc;
    }
    gBinding = std::move(binding);
  } catch (const std::exception& e) {
    *error = sqlite3_mprintf("vantle: %s", e.what());
    return SQLITE_ERROR;
  }
  return SQLITE_OK_LOAD_PERMANENTLY;
}
