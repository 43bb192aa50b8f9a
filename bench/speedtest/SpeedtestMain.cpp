// SQLite's speedtest1 with the "vantle" VFS registered over a host simulator
// with the loaded module: `--vfs vantle` runs it on Vantle streams; without
// it, SQLite's own VFSes and `--memdb` work as in the original. The streams
// are in the simulator's memory, or with `--vantle-store FILE` (taken off
// the arguments before speedtest1 sees them) in a persistent store there,
// saved and claimed as the sqlite3 shell's extension does.
// speedtest1.c is SQLite's own program, fetched by scripts/speedtest.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "Loader.h"
#include "PersistentStore.h"
#include "Simulator.h"
#include "VantleVfsDesktop.h"
#include "SimulatorStore.h"

extern "C" int speedtest1_main(int argc, char** argv);

namespace {
constexpr const char* kStoreOption = "--vantle-store";
}

int main(int argc, char** argv) {
  try {
    std::vector<char*> args(argv, argv + argc);
    const char* storePath = nullptr;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      if (std::strcmp(args[i], kStoreOption) == 0) {
        storePath = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        break;
      }
    }
    std::unique_ptr<vantle::host::Simulator> sim;
    if (storePath != nullptr) {
      vantle::host::StoreOptions options;
      options.wait = std::chrono::milliseconds(0);
      std::unique_ptr<vantle::host::PersistentStore> store;
      vantle::host::StoreStatus opened = vantle::host::PersistentStore::open(storePath, options, &store);
      if (!opened.isOk()) {
        std::fprintf(stderr, "%s\n", opened.message().c_str());
        return 1;
      }
      sim = std::make_unique<vantle::host::Simulator>(std::move(store));
      sim->setStorageCapacity(SIZE_MAX);
      sim->setRecordCacheLimit(vantle::vfs::kRecordCacheBytes);
    } else {
      sim = std::make_unique<vantle::host::Simulator>();
    }
    vantle::host::Module module;
    module.bind(sim->table0(), sim->table1(), 1);
    std::unique_ptr<vantle::vfs::SimulatorStore> callbacks;
    VantleVfsConfig config = vantle::vfs::desktopConfig(module.dispatchTable(), VANTLE_VFS_CREATOR);
    if (storePath != nullptr) {
      callbacks = std::make_unique<vantle::vfs::SimulatorStore>(*sim);
      config.store = callbacks->callbacks();
    }
    if (VantleVfsRegister(&config, 0) != SQLITE_OK) {
      std::fprintf(stderr, "cannot register the %s VFS\n", VANTLE_VFS_NAME);
      return 1;
    }
    args.push_back(nullptr);
    int rc = speedtest1_main(static_cast<int>(args.size()) - 1, args.data());
    if (!sim->reports().empty() || !sim->hostFaults().empty()) {
      std::fprintf(stderr, "%zu library reports, %zu host faults\n", sim->reports().size(),
                   sim->hostFaults().size());
      rc = rc != 0 ? rc : 1;
    }
    VantleVfsUnregister();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
