/*
 * Sets up what a command works with and gives it streams to use. The Session constructor opens the
 * store (or keeps one in memory), builds the simulator over it, then loads the module and binds it
 * to the simulator's tables, so that later stream calls reach the store through both. A Stream
 * holds one handle of the module and passes each call on to it. Errors leave as Failure
 * exceptions, worded in Session::fail, where a failure of the store takes precedence over the
 * module's own code.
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
#include "SharedStream.h"
#include "StorePath.h"

namespace vantle::cli {
namespace {

constexpr uint32_t kApplicationType = VANTLE_FOURCC('a', 'p', 'p', 'l');
constexpr uint32_t kRefNum = 1;

}  // namespace

std::string applicationName(uint32_t creator) {
  std::string code = formatCode(creator);
  // A code that comes back in quotes loses them: 'abcd' gives Vantle-abcd.
  if (code.front() == '\'') code = code.substr(1, 4);
  return "Vantle-" + code;
}

bool isApplicationDatabase(host::Simulator& sim, HostDbId id) {
  // Type and name must both fit; the name is worked out from the database's own creator, not from
  // the session's options.
  return sim.type(id) == kApplicationType && sim.name(id) == applicationName(sim.creator(id));
}

bool isApplicationDatabase(const host::DatabaseFacts& facts) {
  return facts.type == kApplicationType && facts.name == applicationName(facts.creator);
}

std::string storePath(const GlobalOptions& options, bool makeFolder) {
  // A store named by the user is taken as it stands; makeFolder matters for the default path
  // alone.
  if (options.store) return *options.store;
  try {
    return host::defaultStorePath(makeFolder);
  } catch (const host::StorePathError& error) {
    if (error.kind() == host::StorePathError::Kind::NoHome)
      throw Failure("no store: give --store FILE, or set VANTLE_STORE or HOME");
    throw Failure(error.what());
  }
}

namespace {

// A store's failure in words for people, with what to do where it helps.
std::string storeWords(const host::StoreStatus& status) {
  using Kind = host::StoreStatus::Kind;
  const std::string& message = status.message();
  switch (status.kind()) {
    case Kind::InUse:
      return message + "; try again once it is done, or wait longer with --wait SECONDS";
    case Kind::Changed:
      return message + "; run the command again";
    case Kind::NoRoom:
      return message + "; free some space (vantle rm removes streams) and try again";
    case Kind::Damaged:
      return message + "; 'vantle verify' tells what is damaged";
    default:
      return message;
  }
}

}  // namespace

Session::Session(const GlobalOptions& options, StoreUse use) : options_(options) {
  // Only Makes may create a store or the default folder; every use but Reads may upgrade one.
  bool makes = use == StoreUse::Makes;
  // Found first: without a module no store is made.
  std::string modulePath = options.module ? *options.module : findModule();
  if (options.memory) {
    sim_ = std::make_unique<host::Simulator>();
  } else {
    host::StoreOptions storeOptions;
    storeOptions.create = makes;
    storeOptions.upgrade = use != StoreUse::Reads;
    storeOptions.readsOnly = use == StoreUse::Reads;
    if (options.wait)
      storeOptions.wait = std::chrono::milliseconds(static_cast<int64_t>(*options.wait * 1000));
    std::string path = storePath(options, makes);
    if (isatty(STDERR_FILENO)) {
      // Worked out from storeOptions.wait rather than from the option, so the message also fits
      // when no wait was given. The callback copies path and seconds, as it can run during open(),
      // after this block has ended.
      double seconds = static_cast<double>(storeOptions.wait.count()) / 1000;
      storeOptions.onWait = [path, seconds] {
        std::fprintf(stderr, "vantle: store %s is in use; waiting up to %g s\n", path.c_str(),
                     seconds);
      };
    }
    std::unique_ptr<host::PersistentStore> store;
    host::StoreStatus opened = host::PersistentStore::open(path, storeOptions, &store);
    if (!opened.isOk()) throw Failure(storeWords(opened));
    // The plain pointer is taken before the move hands ownership to the simulator. It stays null
    // for a store in memory, which other methods test for.
    store_ = store.get();
    sim_ = std::make_unique<host::Simulator>(std::move(store));
  }
  // A file store holds what its file system holds, unless told otherwise.
  if (options.capacity)
    sim_->setStorageCapacity(static_cast<size_t>(std::min<uint64_t>(*options.capacity, SIZE_MAX)));
  else if (store_ != nullptr)
    sim_->setStorageCapacity(SIZE_MAX);
  sim_->setPrintReports(options.verbose);
  try {
    // Comes after the simulator, whose two tables bind() needs.
    module_ = std::make_unique<host::Module>(modulePath);
    module_->bind(sim_->table0(), sim_->table1(), kRefNum);
  } catch (const host::LoadError& error) {
    throw Failure(error.what());
  }
  // A missing application database is no error here and is not made; useApplication() does that
  // for commands that need one.
  std::optional<HostDbId> application = find(applicationName(options.creator));
  if (application) sim_->setRunningAppDatabase(*application);
}

Session::~Session() = default;

std::optional<HostDbId> Session::find(const std::string& name) const {
  try {
    return sim_->findDatabase(name);
  } catch (const std::runtime_error& error) {
    // fail() throws, so nothing needs returning here. The store's own status is used when it holds
    // a failure; otherwise the exception's text is wrapped as an I/O error.
    fail("cannot look up " + name, sim_->storeStatus().isOk()
                                        ? host::StoreStatus::ioError(error.what())
                                        : sim_->storeStatus());
  }
}

std::optional<HostDbId> Session::application() const {
  return find(applicationName(options_.creator));
}

void Session::useApplication() {
  std::string name = applicationName(options_.creator);
  std::optional<HostDbId> application;
  try {
    // Of several commands on a new store, one makes it.
    application = sim_->ensureDatabase(name, kApplicationType, options_.creator);
  } catch (const std::exception& error) {
    throw Failure("cannot make the application database " + name + ": " + error.what());
  }
  // A fitting name does not prove the creator, so this is checked before the database becomes the
  // running application.
  if (sim_->creator(*application) != options_.creator)
    throw Failure("database " + name + " is not the application database of creator " +
                  formatCode(options_.creator));
  sim_->setRunningAppDatabase(*application);
}

void Session::claim(const std::string& context, const std::string& name) {
  host::StoreStatus claimed = sim_->claimName(name);
  if (!claimed.isOk()) fail(context, claimed);
}

// Neither overload returns: both end in a throw. A failed store is reported in place of the code,
// which may be no more than its consequence.
void Session::fail(const std::string& context, uint32_t code) const {
  const host::StoreStatus& store = sim_->storeStatus();
  if (!store.isOk()) fail(context, store);
  throw Failure(context + ": " + describeError(code));
}

void Session::fail(const std::string& context, const host::StoreStatus& status) const {
  // A full disk is the store's: which one, where the command names none.
  if (status.kind() == host::StoreStatus::Kind::NoRoom && store_ != nullptr &&
      status.message().find(store_->path()) == std::string::npos)
    throw Failure(context + ": store " + store_->path() + ": " + storeWords(status));
  throw Failure(context + ": " + storeWords(status));
}

Stream::Stream(Session& session, std::string context, const std::string& name, uint32_t type,
               uint32_t mode)
    : session_(session), context_(std::move(context)) {
  // A database deleted by another process between the open's look-up and
  // its attach is looked up again: the open then answers as of the save
  // that deleted it (or of the one that made it anew).
  constexpr int kTries = 5;
  Status err = 0;
  for (int attempt = 0; attempt < kTries && handle_ == nullptr; ++attempt) {
    // Cleared before each try, or a NotFound left from an earlier call would pass for this one's
    // and cause a needless retry.
    session_.sim().clearStoreStatus();
    err = 0;
    handle_ = session_.module().StreamOpen(name.c_str(), type, 0u, mode, &err);
    // Only NotFound is worth another look-up; any other outcome, a plain missing stream included,
    // ends the loop.
    if (session_.sim().storeStatus().kind() != host::StoreStatus::Kind::NotFound) break;
  }
  if (handle_ == nullptr && err == fileErrNoSuchFile && session_.sim().storeStatus().isOk())
    throw Failure(context_ + ": " + describeStreamError(fileErrNoSuchFile, name));
  // Covers a failed store, NotFound after the last try included, and other codes. An open that
  // gave neither handle nor code is reported as fileErrCannotOpen.
  if (handle_ == nullptr) session_.fail(context_, err != 0 ? err : fileErrCannotOpen);
}

int32_t Stream::size() const {
  int32_t size = 0;
  Status err = 0;
  // The size comes back through the pointer; the return value, the position, is not needed here.
  // offset() does the opposite and passes null for the size.
  session_.module().StreamTell(handle_, &size, &err);
  if (err != 0) session_.fail(context_, err);
  return size;
}

int32_t Stream::offset() const {
  Status err = 0;
  int32_t offset = session_.module().StreamTell(handle_, static_cast<int32_t*>(nullptr), &err);
  if (err != 0) session_.fail(context_, err);
  return offset;
}

int32_t Stream::read(void* buffer, int32_t count) {
  Status err = 0;
  int32_t got = session_.module().StreamReadInto(handle_, buffer, 0, Bool8{0}, 1, count, &err);
  // Reaching the end is not a failure: the caller gets the count read so far and has to expect
  // fewer bytes than it asked for.
  if (err != 0 && err != fileErrEndOfFile) session_.fail(context_, err);
  return got;
}

void Stream::write(const void* data, int32_t count) {
  Status err = 0;
  int32_t put = session_.module().StreamWrite(handle_, data, 1, count, &err);
  if (err != 0) session_.fail(context_, err);
  // A short write that carries no error code is still a failure, reported as lack of room.
  if (put != count) session_.fail(context_, fileErrNoMemory);
}

void Stream::truncate(int32_t size) {
  Status err = session_.module().StreamTruncate(handle_, size);
  if (err != 0) session_.fail(context_, err);
}

void Stream::resize(int32_t size) {
  // Entry table and SharedStream are built for this one call and only borrow the handle, which
  // stays with this Stream.
  VantleEntries call;
  VantleEntriesFromTable(session_.module().dispatchTable(), &call);
  SharedStream file;
  file.call = &call;
  file.handle = handle_;
  // The parameter hides the method of the same name, hence this->. The current size is set before
  // sharedResize() is given the new one.
  file.size = this->size();
  file.writable = true;
  Status err = sharedResize(&file, size);
  if (err != 0) session_.fail(context_, err);
}

void Stream::seek(int32_t offset, uint32_t origin) {
  Status err = session_.module().StreamSeek(handle_, offset, origin);
  if (err != 0) session_.fail(context_, err);
}

void Stream::control(uint32_t op) {
  // Passes no data and no length, so this suits only operations that need neither.
  Status err = session_.module().StreamControl(op, handle_, static_cast<void*>(nullptr),
                                               static_cast<int32_t*>(nullptr));
  if (err != 0) session_.fail(context_, err);
}

void Stream::close() {
  Status err = session_.module().StreamClose(handle_);
  if (err != 0) session_.fail(context_, err);
  // Reached only after a close without error; when fail() throws, handle_ keeps its value.
  handle_ = nullptr;
}

}  // namespace vantle::cli
