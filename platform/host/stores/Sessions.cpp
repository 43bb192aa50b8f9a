#include "Sessions.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vantle::host {
namespace {

constexpr char kMagic[8] = {'V', 'a', 'n', 't', 'l', 'e', 'L', 'k'};
constexpr uint32_t kLayout = 1;
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kSlots = 1024;
constexpr size_t kEntryBytes = 64;
constexpr size_t kClaims = 8192;
constexpr size_t kClaimBytes = 16;
constexpr size_t kSlotBits = 10;  // kSlots = 1 << kSlotBits
constexpr off_t kEntriesAt = kHeaderBytes;
constexpr off_t kClaimsAt = kEntriesAt + kSlots * kEntryBytes;
constexpr size_t kFileBytes = kClaimsAt + kClaims * kClaimBytes;
// Within an entry: the byte its holder keeps locked.
constexpr off_t kLockByte = 32;
// Within the header: the byte an upgrade from an older format holds (byte
// 0 is held while the file is made).
constexpr off_t kUpgradeByte = 1;

uint64_t load(const uint64_t& word) {
  return std::atomic_ref<const uint64_t>(word).load(std::memory_order_seq_cst);
}
void store(uint64_t& word, uint64_t value) {
  std::atomic_ref<uint64_t>(word).store(value, std::memory_order_seq_cst);
}

StoreStatus systemFailure(const std::string& what) {
  int error = errno;
  if (error == ENOSPC) return StoreStatus::noRoom(what + ": the disk is full");
  if (error == EACCES || error == EPERM || error == EROFS)
    return StoreStatus::unusable(what + ": " + std::strerror(error));
  return StoreStatus::ioError(what + ": " + std::strerror(error));
}

int lockRange(int fd, int command, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  int rc;
  do rc = fcntl(fd, command, &lock);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

struct Sessions::Header {
  char magic[8];
  uint32_t layout;
  uint32_t pad;
  char storeId[48];
  uint64_t latest;
  uint64_t durable;
};

struct Sessions::Entry {
  uint64_t session;
  uint64_t mark;  // the oldest save read from, plus one; 0: reads nothing
  uint64_t pid;
};

struct Sessions::Claim {
  uint64_t db;
  uint64_t session;
};

Sessions::Header* Sessions::header() const { return static_cast<Header*>(map_); }
Sessions::Entry* Sessions::entry(size_t slot) const {
  return reinterpret_cast<Entry*>(static_cast<char*>(map_) + kEntriesAt + slot * kEntryBytes);
}
Sessions::Claim* Sessions::claim(size_t index) const {
  return reinterpret_cast<Claim*>(static_cast<char*>(map_) + kClaimsAt + index * kClaimBytes);
}

Sessions::~Sessions() {
  if (map_ != nullptr) {
    if (holds_ > 0) store(entry(slot_)->mark, 0);
    // Its own claims only: an entry it gave back may be another's by now,
    // taken (under the write lock) while this one ends without it, and
    // such a taker writes the session before the database.
    for (size_t i = 0; i < kClaims; ++i)
      if (load(claim(i)->db) != 0 && load(claim(i)->session) == id_) store(claim(i)->db, 0);
    munmap(map_, mapBytes_);
  }
  // Closing the file lets the session's lock go.
  if (fd_ >= 0) ::close(fd_);
}

bool Sessions::lockHeld(size_t slot) const {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kEntriesAt + static_cast<off_t>(slot * kEntryBytes) + kLockByte;
  lock.l_len = 1;
  if (fcntl(fd_, F_OFD_GETLK, &lock) != 0) return true;  // when in doubt, alive
  return lock.l_type != F_UNLCK;
}

// Under the lock of the file's first byte: a file too short, damaged or of
// another store is made anew when no live process has a session in it.
StoreStatus Sessions::prepare(const std::string& storeId) {
  struct stat info {};
  if (fstat(fd_, &info) != 0) return systemFailure("cannot read the store's lock file");
  bool sound = false;
  if (static_cast<size_t>(info.st_size) == kFileBytes) {
    Header found{};
    if (pread(fd_, &found, sizeof found, 0) == static_cast<ssize_t>(sizeof found))
      sound = std::memcmp(found.magic, kMagic, sizeof kMagic) == 0 && found.layout == kLayout &&
              std::strncmp(found.storeId, storeId.c_str(), sizeof found.storeId) == 0;
  }
  if (sound) return StoreStatus::ok();
  // Any live session holds its lock: then the file is in use as it is.
  if (info.st_size > 0) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kEntriesAt;
    probe.l_len = static_cast<off_t>(kSlots * kEntryBytes);
    if (fcntl(fd_, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
      return StoreStatus::damaged(
          "the store's lock file is another store's or damaged, and in use");
  }
  if (ftruncate(fd_, 0) != 0 || ftruncate(fd_, static_cast<off_t>(kFileBytes)) != 0)
    return systemFailure("cannot make the store's lock file");
  Header made{};
  std::memcpy(made.magic, kMagic, sizeof kMagic);
  made.layout = kLayout;
  std::strncpy(made.storeId, storeId.c_str(), sizeof made.storeId - 1);
  if (pwrite(fd_, &made, sizeof made, 0) != static_cast<ssize_t>(sizeof made))
    return systemFailure("cannot make the store's lock file");
  return StoreStatus::ok();
}

StoreStatus Sessions::open(const std::string& path, const std::string& storeId) {
  // The store file's own permissions are the caller's to check; the lock
  // file takes those of a new file (shared by everyone who may write the
  // store).
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return systemFailure("cannot open the store's lock file " + path);
  if (lockRange(fd_, F_OFD_SETLKW, F_WRLCK, 0, 1) != 0)
    return systemFailure("cannot lock the store's lock file");
  StoreStatus prepared = prepare(storeId);
  lockRange(fd_, F_OFD_SETLK, F_UNLCK, 0, 1);
  if (!prepared.isOk()) return prepared;
  map_ = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    return systemFailure("cannot map the store's lock file");
  }
  mapBytes_ = kFileBytes;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    off_t at = kEntriesAt + static_cast<off_t>(slot * kEntryBytes) + kLockByte;
    if (lockRange(fd_, F_OFD_SETLK, F_WRLCK, at, 1) != 0) continue;
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
      nonce = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
              static_cast<uint64_t>(time(nullptr));
    slot_ = slot;
    // Below 2^63: the catalogue's space rows keep that for the store's reserve.
    id_ = ((nonce << kSlotBits) | slot) & ~(uint64_t{1} << 63);
    if (id_ == 0) id_ = uint64_t{1} << kSlotBits;
    store(entry(slot)->mark, 0);
    store(entry(slot)->pid, static_cast<uint64_t>(getpid()));
    store(entry(slot)->session, id_);
    return StoreStatus::ok();
  }
  return StoreStatus::inUse("too many processes use the store at once");
}

bool Sessions::alive(uint64_t session) const {
  if (session == 0) return false;
  if (session == id_) return true;
  size_t slot = session & (kSlots - 1);
  // A slot taken again since has another number: the session it had is gone.
  return load(entry(slot)->session) == session && lockHeld(slot);
}

uint32_t Sessions::pidOf(uint64_t session) const {
  if (!alive(session)) return 0;
  return static_cast<uint32_t>(load(entry(session & (kSlots - 1))->pid));
}

uint64_t Sessions::latest() const { return load(header()->latest); }
uint64_t Sessions::durable() const { return load(header()->durable); }

void Sessions::published(uint64_t seq, bool durable) {
  auto raise = [](uint64_t& word, uint64_t value) {
    std::atomic_ref<uint64_t> at(word);
    uint64_t now = at.load();
    while (now < value && !at.compare_exchange_weak(now, value)) {
    }
  };
  raise(header()->latest, seq);
  if (durable) raise(header()->durable, seq);
}

void Sessions::hold() {
  if (holds_++ > 0 && !paused_) return;
  paused_ = false;
  // A lower bound of what the read about to begin sees, published before it
  // begins: a save that frees space after this looks at the mark first.
  store(entry(slot_)->mark, latest() + 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Sessions::release() {
  if (holds_ == 0 || --holds_ > 0) return;
  paused_ = false;
  store(entry(slot_)->mark, 0);
}

void Sessions::pause() {
  if (holds_ == 0 || paused_) return;
  paused_ = true;
  store(entry(slot_)->mark, 0);
}

void Sessions::resume() {
  if (!paused_) return;
  paused_ = false;
  store(entry(slot_)->mark, latest() + 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

uint64_t Sessions::oldestRead() const {
  uint64_t mark = load(entry(slot_)->mark);
  uint64_t own = mark == 0 ? UINT64_MAX : mark - 1;
  return std::min(own, oldestReadElsewhere());
}

uint64_t Sessions::oldestReadElsewhere() const {
  uint64_t oldest = UINT64_MAX;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    if (slot == slot_) continue;
    uint64_t mark = load(entry(slot)->mark);
    if (mark == 0 || mark - 1 >= oldest) continue;
    if (!alive(load(entry(slot)->session))) continue;
    oldest = mark - 1;
  }
  return oldest;
}

uint64_t Sessions::holderOf(HostDbId db) {
  for (size_t i = 0; i < kClaims; ++i) {
    Claim* c = claim(i);
    if (load(c->db) != db) continue;
    uint64_t session = load(c->session);
    if (session == id_) continue;
    if (alive(session)) return session;
    store(c->db, 0);  // its process is gone
  }
  return 0;
}

bool Sessions::holds(HostDbId db) const {
  for (size_t i = 0; i < kClaims; ++i)
    if (load(claim(i)->db) == db && load(claim(i)->session) == id_) return true;
  return false;
}

bool Sessions::take(HostDbId db) {
  if (holds(db)) return true;
  for (size_t i = 0; i < kClaims; ++i) {
    Claim* c = claim(i);
    if (load(c->db) != 0 && alive(load(c->session))) continue;
    store(c->db, 0);
    store(c->session, id_);
    store(c->db, db);
    return true;
  }
  return false;
}

void Sessions::drop(HostDbId db) {
  for (size_t i = 0; i < kClaims; ++i)
    if (load(claim(i)->db) == db && load(claim(i)->session) == id_) store(claim(i)->db, 0);
}

StoreStatus UpgradeLock::take(const std::string& path, std::chrono::milliseconds wait) {
  release();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return systemFailure("cannot open the store's lock file " + path);
  auto started = std::chrono::steady_clock::now();
  while (lockRange(fd, F_OFD_SETLK, F_WRLCK, kUpgradeByte, 1) != 0) {
    if (errno != EAGAIN && errno != EACCES) {
      StoreStatus failed = systemFailure("cannot lock the store's lock file");
      ::close(fd);
      return failed;
    }
    if (std::chrono::steady_clock::now() - started >= wait) {
      ::close(fd);
      return StoreStatus::inUse("the store is being upgraded by another process");
    }
    usleep(2000);
  }
  fd_ = fd;
  return StoreStatus::ok();
}

void UpgradeLock::release() {
  // Closing the file lets the lock go.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vantle::host
