/*
 * Sets up what a command works on and turns errors of the module into Failure exceptions. A
 * Session opens the store, gives it to a simulator, then loads the module and binds it to the
 * simulator's tables. A Stream wraps one handle of that module and sends its errors through
 * Session::fail, which prefers the store's own account of the trouble to the bare code. A Stream
 * refers to its Session, which must outlive it.
 */
#include "Session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Errors.h"
#include "Module.h"
#include "StorePath.h"

namespace vantle::cli {
namespace {

constexpr uint32_t kApplicationType = VANTLE_FOURCC('a', 'p', 'p', 'l');
constexpr uint32_t kRefNum = 1;

}  // namespace

std::string applicationName(uint32_t creator) {
  std::string code = formatCode(creator);
  // A code that comes back in single quotes is stripped to the four characters inside, so 'demo'
  // gives Vantle-demo; other forms are used whole.
  if (code.front() == '\'') code = code.substr(1, 4);
  return "Vantle-" + code;
}

// The expected name is worked out from the database's own creator, so this recognises application
// databases of any creator, not just the one in the options.
bool isApplicationDatabase(host::Simulator& sim, HostDbId id) {
  return sim.type(id) == kApplicationType && sim.name(id) == applicationName(sim.creator(id));
}

std::string storePath(const GlobalOptions& options) {
  // An explicit option wins and the default path is then not looked up, so a missing home
  // directory does no harm.
  if (options.store) return *options.store;
  try {
    return host::defaultStorePath();
  } catch (const host::StorePathError& error) {
    if (error.kind() == host::StorePathError::Kind::NoHome)
      throw Failure("no store: give --store FILE, or set VANTLE_STORE or HOME");
    throw Failure(error.what());
  }
}

Session::Session(const GlobalOptions& options) : options_(options) {
  // Found first: without a module no store is made.
  std::string modulePath = options.module ? *options.module : findModule();
  if (options.memory) {
    sim_ = std::make_unique<host::Simulator>();
  } else {
    std::unique_ptr<host::PersistentStore> store;
    host::StoreOptions storeOptions;
    if (options.wait)
      storeOptions.wait = std::chrono::milliseconds(static_cast<int64_t>(*options.wait * 1000));
    std::string path = storePath(options);
    if (isatty(STDERR_FILENO)) {
      double seconds = static_cast<double>(storeOptions.wait.count()) / 1000;
      // Captures copies, because the callback is kept in the options and called after this block's
      // locals are gone.
      storeOptions.onWait = [path, seconds] {
        std::fprintf(stderr, "vantle: store %s is in use; waiting up to %g s\n", path.c_str(),
                     seconds);
      };
    }
    try {
      store = std::make_unique<host::PersistentStore>(path, storeOptions);
    } catch (const host::StoreError& error) {
      throw Failure(error.what());
    }
    // Must be taken before the move below, which leaves `store` empty. The pointer stays usable as
    // long as the simulator owns the store, and remains null for a memory run.
    store_ = store.get();
    try {
      sim_ = std::make_unique<host::Simulator>(std::move(store));
    } catch (const host::StoreError& error) {
      throw Failure(error.what());
    }
  }
  // A file store holds what its file system holds, unless told otherwise.
  if (options.capacity)
    sim_->setStorageCapacity(static_cast<size_t>(std::min<uint64_t>(*options.capacity, SIZE_MAX)));
  else if (store_ != nullptr)
    sim_->setStorageCapacity(SIZE_MAX);
  sim_->setPrintReports(options.verbose);
  try {
    module_ = std::make_unique<host::Module>(modulePath);
    // The module works against the simulator's tables from here on, so the simulator has to exist
    // first.
    module_->bind(sim_->table0(), sim_->table1(), kRefNum);
  } catch (const host::LoadError& error) {
    throw Failure(error.what());
  }
  // Only looks the database up; a run that never calls useApplication does not create it.
  std::optional<HostDbId> application = find(applicationName(options.creator));
  if (application) sim_->setRunningAppDatabase(*application);
}

// Members go in reverse order of declaration: the module first, while the simulator it is bound to
// still exists, then the simulator with its store.
Session::~Session() = default;

std::optional<HostDbId> Session::find(const std::string& name) const {
  return sim_->findDatabase(name);
}

void Session::useApplication() {
  std::string name = applicationName(options_.creator);
  std::optional<HostDbId> application = find(name);
  try {
    if (!application)
      application = sim_->createDatabase(name, kApplicationType, options_.creator);
  } catch (const std::exception& error) {
    throw Failure("cannot make the application database " + name + ": " + error.what());
  }
  // A database found by name may belong to another creator. Making it the running one would give
  // new streams the wrong creator, so this is refused.
  if (sim_->creator(*application) != options_.creator)
    throw Failure("database " + name + " is not the application database of creator " +
                  formatCode(options_.creator));
  sim_->setRunningAppDatabase(*application);
}

void Session::fail(const std::string& context, uint32_t code) const {
  // The order decides which cause is reported: a store in use, then its failure, then its problem,
  // and the library's code only when the store has nothing to say. A memory run has no store and
  // goes straight to the code.
  if (store_ != nullptr && store_->inUse())
    throw Failure(context + ": store " + store_->path() + " is in use");
  if (store_ != nullptr && !store_->failure().empty())
    throw Failure(context + ": store " + store_->path() + ": " + store_->failure());
  if (store_ != nullptr && !store_->problem().empty())
    throw Failure(context + ": store " + store_->path() + ": " + store_->problem());
  throw Failure(context + ": " + describeError(code));
}

Stream::Stream(Session& session, std::string context, const std::string& name, uint32_t type,
               uint32_t mode)
    : session_(session), context_(std::move(context)) {
  Status err = 0;
  handle_ = session_.module().StreamOpen(name.c_str(), type, 0u, mode, &err);
  // A null handle with no code set still has to fail, so a general open error stands in.
  if (handle_ == nullptr) session_.fail(context_, err != 0 ? err : fileErrCannotOpen);
}

int32_t Stream::size() const {
  int32_t size = 0;
  Status err = 0;
  session_.module().StreamTell(handle_, &size, &err);
  if (err != 0) session_.fail(context_, err);
  return size;
}

int32_t Stream::offset() const {
  Status err = 0;
  // The position is the return value; the size, which size() asks for through the pointer, is not
  // wanted here.
  int32_t offset = session_.module().StreamTell(handle_, static_cast<int32_t*>(nullptr), &err);
  if (err != 0) session_.fail(context_, err);
  return offset;
}

int32_t Stream::read(void* buffer, int32_t count) {
  Status err = 0;
  int32_t got = session_.module().StreamReadInto(handle_, buffer, 0, Bool8{0}, 1, count, &err);
  // Reaching the end is not a failure: the count returned is then short, and callers must go by
  // it.
  if (err != 0 && err != fileErrEndOfFile) session_.fail(context_, err);
  return got;
}

void Stream::write(const void* data, int32_t count) {
  Status err = 0;
  int32_t put = session_.module().StreamWrite(handle_, data, 1, count, &err);
  if (err != 0) session_.fail(context_, err);
  // A short write without an error code is reported as lack of memory, so a caller never takes
  // part of the data for the whole.
  if (put != count) session_.fail(context_, fileErrNoMemory);
}

void Stream::truncate(int32_t size) {
  Status err = session_.module().StreamTruncate(handle_, size);
  if (err != 0) session_.fail(context_, err);
}

void Stream::seek(int32_t offset, uint32_t origin) {
  Status err = session_.module().StreamSeek(handle_, offset, origin);
  if (err != 0) session_.fail(context_, err);
}

void Stream::control(uint32_t op) {
  Status err = session_.module().StreamControl(op, handle_, static_cast<void*>(nullptr),
                                               static_cast<int32_t*>(nullptr));
  if (err != 0) session_.fail(context_, err);
}

void Stream::close() {
  Status err = session_.module().StreamClose(handle_);
  if (err != 0) session_.fail(context_, err);
  // Reached only on success, as fail throws. The other methods pass handle_ on unchecked, so close
  // must be the last call on the object.
  handle_ = nullptr;
}

}  // namespace vantle::cli
