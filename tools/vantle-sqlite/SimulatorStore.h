// The store's side of the "vantle" VFS on the desktop: saves, claims, change
// counters and holds of a host simulator's databases, reached by stream name,
// as VantleVfsStore's callbacks, for the extension and the programs that
// run the VFS over a persistent store (the speedtest, the tests).
#ifndef VANTLE_SQLITE_SIMULATOR_STORE_H
#define VANTLE_SQLITE_SIMULATOR_STORE_H

#include <map>
#include <string>

#include "Simulator.h"
#include "VantleVfs.h"

namespace vantle::vfs {

// Bytes of records a host of SQLite keeps in memory (the store's default is
// 8 MiB): SQLite reads its pages again and again, and a database a little
// larger than the cache was read back from the data file at every pass.
inline constexpr size_t kRecordCacheBytes = size_t{32} << 20;

class SimulatorStore {
 public:
  // Over `sim`, which outlives this. Claims and holds are taken without
  // waiting whatever the store's own wait: SQLite's busy handler waits.
  explicit SimulatorStore(host::Simulator& sim);
  SimulatorStore(const SimulatorStore&) = delete;
  SimulatorStore& operator=(const SimulatorStore&) = delete;

  // For VantleVfsConfig::store; handed to the VFS, which copies it.
  const VantleVfsStore* callbacks() const { return &callbacks_; }
  host::Simulator& sim() const { return sim_; }

  // The callbacks' work, also for a host that wraps them.
  int save(const char* const* names, int count, bool durable);
  int claim(const char* name, int* busy);
  bool claimedElsewhere(const char* name);
  int changes(const char* name, bool latest, sqlite3_uint64* counter);
  int discard(const char* name);
  int hold(const char* name, int* busy);
  void release(const char* name);
  void idle(bool idle);

 private:
  host::Simulator& sim_;
  VantleVfsStore callbacks_{};
  // The names held, each once however often asked.
  std::map<std::string, int> holds_;
  // The latest change counter of each stream asked for, and the store's
  // latest save when it was asked: asked again only once that moved.
  struct Latest {
    uint64_t save;
    uint64_t changes;
  };
  std::map<std::string, Latest, std::less<>> latest_;
};

}  // namespace vantle::vfs

#endif
