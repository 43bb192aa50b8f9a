// A store for tests that break the file system beneath it: the simulator
// over the store with the linked module bound, its files saved aside
// (`pristine`) and put back before each try, and every stream read back
// whole to compare states.
#ifndef VANTLE_TEST_STORE_SWEEP_H
#define VANTLE_TEST_STORE_SWEEP_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "Simulator.h"
#include "StaticModule.h"

namespace vantle::test {

// Each stream's bytes, by name.
using StoreState = std::map<std::string, Bytes>;

class StoreSweepTest : public ::testing::Test {
 public:
  StoreSweepTest() {
    std::string pattern = ::testing::TempDir() + "vantle-sweep-XXXXXX";
    dir = mkdtemp(pattern.data());
    path = dir + "/store.db";
    pristine = dir + "/pristine.db";
  }
  ~StoreSweepTest() override {
    sim.reset();
    std::filesystem::remove_all(dir);
  }
  // `cacheLimit` 0: the default record cache.
  void Open(size_t cacheLimit = 0) {
    auto backend = std::make_unique<host::PersistentStore>(path);
    store = backend.get();
    sim = std::make_unique<host::Simulator>(std::move(backend));
    sim->setStorageCapacity(SIZE_MAX);
    if (cacheLimit != 0) sim->setRecordCacheLimit(cacheLimit);
    BindStaticModule(*sim);
  }
  void Close() {
    sim.reset();
    store = nullptr;
  }
  StoreState Read() {
    StoreState state;
    for (HostDbId id : sim->databases()) {
      Bytes content;
      for (size_t i = 0; i < sim->recordCount(id); ++i) {
        Bytes record = sim->recordBytes(id, i);
        content.insert(content.end(), record.begin(), record.end());
      }
      state[sim->name(id)] = content;
    }
    return state;
  }
  // The store's files, closed, saved aside; and put back as they were, with
  // nothing of what processes left beside them.
  void SaveAside() {
    for (const char* suffix : {"", "-data"}) {
      std::filesystem::remove(pristine + suffix);
      std::filesystem::copy_file(path + suffix, pristine + suffix);
    }
  }
  void Restore() {
    for (const char* suffix : {"", "-wal", "-shm", "-data", "-lock"})
      std::filesystem::remove(path + suffix);
    for (const char* suffix : {"", "-data"})
      std::filesystem::copy_file(pristine + suffix, path + suffix);
  }

  std::string dir, path, pristine;
  std::unique_ptr<host::Simulator> sim;
  host::PersistentStore* store = nullptr;
};

}  // namespace vantle::test

#endif
