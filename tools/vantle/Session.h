// The host side of one run: the store, the simulator over it, the module
// loaded and bound to the simulator, and streams opened through the module.
#ifndef VANTLE_CLI_SESSION_H
#define VANTLE_CLI_SESSION_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Arguments.h"
#include "Loader.h"
#include "PersistentStore.h"
#include "Simulator.h"

namespace vantle::cli {

// --store FILE, else $VANTLE_STORE, else the per-user data folder
// ($XDG_DATA_HOME/vantle/store.db or ~/.local/share/vantle/store.db), which
// is made when `makeFolder` (a command that writes).
std::string storePath(const GlobalOptions& options, bool makeFolder = false);

// What a command does with the store: reads it (a missing store is "no
// store at PATH", an old format is read as it is), changes what is in it
// (an old format is upgraded), or may make it (a missing one is made).
enum class StoreUse { Reads, Changes, Makes };

// The tool's application database is named after its creator.
std::string applicationName(uint32_t creator);
bool isApplicationDatabase(host::Simulator& sim, HostDbId id);
bool isApplicationDatabase(const host::DatabaseFacts& facts);

class Session {
 public:
  // Throws Failure when the store or the module cannot be had.
  Session(const GlobalOptions& options, StoreUse use);
  ~Session();

  host::Simulator& sim() { return *sim_; }
  const host::Module& module() const { return *module_; }
  host::PersistentStore* store() const { return store_; }
  // The database with this name, if any.
  std::optional<HostDbId> find(const std::string& name) const;

  // Makes the tool's application database, whose creator new streams take,
  // the running application's, creating it when needed.
  void useApplication();
  // The tool's application database, if there is one.
  std::optional<HostDbId> application() const;

  // The failure of a library call: the store's own failure when it has one
  // (the library then only saw a refusal), else the code in words.
  [[noreturn]] void fail(const std::string& context, uint32_t code) const;
  // A failure of the store itself, in words, with what to do.
  [[noreturn]] void fail(const std::string& context, const host::StoreStatus& status) const;
  // Takes the right to change NAME before the module opens it (its claim,
  // or the name itself when there is no such database), waiting for
  // another process that holds it, so that of several writers one goes at a
  // time and each starts from the last one's save.
  void claim(const std::string& context, const std::string& name);

 private:
  GlobalOptions options_;
  host::PersistentStore* store_ = nullptr;  // owned by the simulator
  std::unique_ptr<host::Simulator> sim_;
  std::unique_ptr<host::Module> module_;
};

// A stream open through the module. Destroying it without close() leaves the
// stream open, so that nothing done to it since the open is saved.
class Stream {
 public:
  Stream(Session& session, std::string context, const std::string& name, uint32_t type,
         uint32_t mode);
  ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int32_t size() const;
  int32_t offset() const;
  // Up to `count` bytes; fewer only at the end.
  int32_t read(void* buffer, int32_t count);
  void write(const void* data, int32_t count);
  void truncate(int32_t size);
  // Cut to `size`, or grown to it with zeros.
  void resize(int32_t size);
  void seek(int32_t offset, uint32_t origin);
  void control(uint32_t op);
  void close();

 private:
  Session& session_;
  std::string context_;
  StreamHandle handle_ = nullptr;
};

}  // namespace vantle::cli

#endif
