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
// ($XDG_DATA_HOME/vantle/store.db or ~/.local/share/vantle/store.db).
std::string storePath(const GlobalOptions& options);

// The tool's application database is named after its creator.
std::string applicationName(uint32_t creator);
bool isApplicationDatabase(host::Simulator& sim, HostDbId id);

class Session {
 public:
  // Throws Failure when the store or the module cannot be had.
  explicit Session(const GlobalOptions& options);
  ~Session();

  host::Simulator& sim() { return *sim_; }
  const host::Module& module() const { return *module_; }
  host::PersistentStore* store() const { return store_; }
  // The database with this name, if any.
  std::optional<HostDbId> find(const std::string& name) const;

  // Makes the tool's application database, whose creator new streams take,
  // the running application's, creating it when needed.
  void useApplication();

  // The failure of a library call: the store's own failure when it has one
  // (the library then only saw a refusal), else the code in words.
  [[noreturn]] void fail(const std::string& context, uint32_t code) const;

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
