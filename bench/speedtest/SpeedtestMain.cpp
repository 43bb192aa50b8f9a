// SQLite's speedtest1 with the "vantle" VFS registered over an in-memory host
// simulator with the loaded module: `--vfs vantle` runs it on Vantle streams;
// without it, SQLite's own VFSes and `--memdb` work as in the original.
// speedtest1.c is SQLite's own program, fetched by scripts/speedtest.
#include <cstdio>
#include <exception>

#include "Loader.h"
#include "Simulator.h"
#include "VantleVfsDesktop.h"

extern "C" int speedtest1_main(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    vantle::host::Simulator sim;
    vantle::host::Module module;
    module.bind(sim.table0(), sim.table1(), 1);
    VantleVfsConfig config = vantle::vfs::desktopConfig(module.dispatchTable(), VANTLE_VFS_CREATOR);
    if (VantleVfsRegister(&config, 0) != SQLITE_OK) {
      std::fprintf(stderr, "cannot register the %s VFS\n", VANTLE_VFS_NAME);
      return 1;
    }
    int rc = speedtest1_main(argc, argv);
    if (!sim.reports().empty() || !sim.hostFaults().empty()) {
      std::fprintf(stderr, "%zu library reports, %zu host faults\n", sim.reports().size(),
                   sim.hostFaults().size());
      rc = rc != 0 ? rc : 1;
    }
    VantleVfsUnregister();
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
