// A host program of another project, built against an installed Vantle as
// docs/binding.md shows: it loads the installed module,
// binds it to a simulator, writes a stream and reads it back. The store is in
// memory, or the SQLite file STORE when one is given (where the persistent
// store is installed); there the bytes are read back by a second simulator
// over the file, after the first one let it go.
//
//   consumer [STORE]
//
// Prints what it read; on a failure, the step and the code, and exits 1.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "Loader.h"
#include "Simulator.h"
#if __has_include("PersistentStore.h")
#include "PersistentStore.h"
#define CONSUMER_PERSISTENT_STORE 1
#endif

#ifndef VANTLE_MODULE_PATH
#error "build with VANTLE_MODULE_PATH defined as the installed module's file"
#endif

using namespace vantle::host;

namespace {

constexpr uint32_t kCreator = VANTLE_FOURCC('c', 'n', 's', 'm');
const std::string kText = "hello from an installed host";

std::unique_ptr<Simulator> MakeSimulator(const char* store) {
  if (store == nullptr) return std::make_unique<Simulator>();
#ifdef CONSUMER_PERSISTENT_STORE
  return std::make_unique<Simulator>(std::make_unique<PersistentStore>(store));
#else
  throw std::runtime_error("no persistent store installed");
#endif
}

bool Failed(const char* step, Status err) {
  if (err == 0) return false;
  std::fprintf(stderr, "consumer: %s: error 0x%04x\n", step, static_cast<unsigned>(err));
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  const char* store = argc > 1 ? argv[1] : nullptr;
  Module module(VANTLE_MODULE_PATH);
  Status err = 0;
  std::unique_ptr<Simulator> sim = MakeSimulator(store);
  module.bind(sim->table0(), sim->table1(), /*refNum=*/1);
  StreamHandle w = module.StreamOpen("notes", 0u, kCreator, fileModeReplace, &err);
  if (Failed("open for writing", err)) return 1;
  module.StreamWrite(w, kText.data(), 1, static_cast<int32_t>(kText.size()), &err);
  if (Failed("write", err) || Failed("close", module.StreamClose(w))) return 1;
  if (store != nullptr) {
    sim.reset();
    sim = MakeSimulator(store);
    module.bind(sim->table0(), sim->table1(), /*refNum=*/1);
  }
  StreamHandle s = module.StreamOpen("notes", 0u, kCreator, fileModeRead, &err);
  if (Failed("open for reading", err)) return 1;
  int32_t size = 0;
  module.StreamTell(s, &size, &err);
  if (Failed("tell", err)) return 1;
  std::string read(static_cast<size_t>(size), '\0');
  int32_t got = module.StreamReadInto(s, read.data(), 0, 0, 1, size, &err);
  if (Failed("read", err) || Failed("close", module.StreamClose(s))) return 1;
  read.resize(static_cast<size_t>(got));
  std::printf("%s: %s\n", store != nullptr ? "store" : "memory", read.c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "consumer: %s\n", e.what());
  return 1;
}
