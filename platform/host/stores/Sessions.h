// What the processes sharing a store keep for each other, in the lock file
// beside it (mapped into each process, never synced: it only tells of live
// processes, and a restart of the machine ends them all):
//
// - a session per process: a slot of the file that the process holds an
//   open-file-description lock on for its life, so that a process that died
//   (killed, or in another PID namespace) is told apart from a live one by
//   the lock alone, and a number the slot was taken with;
// - each session's snapshot mark: the oldest state of the store it still
//   reads from, below which no save's freed space may be reused;
// - the claims: which session may change which database now. They are
//   changed only under the store's write lock (an SQLite write
//   transaction), and read without it.
#ifndef VANTLE_HOST_SESSIONS_H
#define VANTLE_HOST_SESSIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "HostTypes.h"
#include "StoreStatus.h"

namespace vantle::host {

class Sessions {
 public:
  Sessions() = default;
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Opens the lock file (making it when missing, or when no live process
  // uses one that is damaged or another store's) and takes a session.
  StoreStatus open(const std::string& path, const std::string& storeId);
  bool isOpen() const { return map_ != nullptr; }

  // This process's session: never 0.
  uint64_t id() const { return id_; }
  // Whether a session's process is alive (always for this one's).
  bool alive(uint64_t session) const;
  // The process id a live session gave, for messages (0 when not known).
  uint32_t pidOf(uint64_t session) const;

  // ---- Snapshots. Saves are numbered; the latest one published, and the
  // latest known to be on the disk (so that space freed by a save that a
  // power cut could undo is never written over).
  uint64_t latest() const;
  uint64_t durable() const;
  void published(uint64_t seq, bool durable);
  // A read is about to begin: until the matching release, nothing freed by
  // a save after the latest published one is reused. Counted.
  void hold();
  void release();
  // Between reads of a process that reads only under locks of its own: the
  // mark goes while the holds stay counted (what it read may be written
  // over), and comes back, as of the latest save, with resume() or the next
  // hold().
  void pause();
  void resume();
  // The oldest save any live session may still read from (all saves up to
  // it may reuse what they freed): UINT64_MAX when none reads.
  uint64_t oldestRead() const;
  // The same, of the other sessions alone.
  uint64_t oldestReadElsewhere() const;

  // ---- Claims, under the store's write lock. The live session other than
  // this one that holds the database (0 when none; one found dead is
  // dropped).
  uint64_t holderOf(HostDbId db);
  // False when every entry is taken.
  bool take(HostDbId db);
  // This session's claim goes (no lock needed: only this session clears it).
  void drop(HostDbId db);
  bool holds(HostDbId db) const;

 private:
  struct Header;
  struct Entry;
  struct Claim;
  Header* header() const;
  Entry* entry(size_t slot) const;
  Claim* claim(size_t index) const;
  bool lockHeld(size_t slot) const;  // by another open file description
  StoreStatus prepare(const std::string& storeId);

  int fd_ = -1;
  void* map_ = nullptr;
  size_t mapBytes_ = 0;
  size_t slot_ = 0;
  uint64_t id_ = 0;
  size_t holds_ = 0;
  bool paused_ = false;
};

// Held by the one process that upgrades a store of an older format: a byte
// of the lock file that no session locks, so that of several processes that
// find the old format at once one upgrades it and the others wait (out of
// the store file, which the upgrade must have alone) and then find it
// upgraded. Let go when the process ends, or at release.
class UpgradeLock {
 public:
  UpgradeLock() = default;
  ~UpgradeLock() { release(); }
  UpgradeLock(const UpgradeLock&) = delete;
  UpgradeLock& operator=(const UpgradeLock&) = delete;

  // Waits up to `wait` for another process that holds it; InUse after.
  StoreStatus take(const std::string& path, std::chrono::milliseconds wait);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

}  // namespace vantle::host

#endif
