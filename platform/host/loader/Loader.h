// Loading the Vantle module the way the device does: open the shared object,
// find its six exports, hand it the host's tables and fetch its dispatch
// table, through which the eleven entries are called.
//
// The module's state (its reference number and tables) lives in the loaded
// object: two Modules of the same file share it, and it starts afresh only
// once every Module of that file is gone.
#ifndef VANTLE_HOST_LOADER_H
#define VANTLE_HOST_LOADER_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "HostTypes.h"
#include "LoadError.h"
#include "ModuleFinder.h"
#include "Vantle.h"

namespace vantle::host {

class Module {
 public:
  // Throws LoadError naming the file, and the export when one is missing;
  // without a path, the module findModule finds (ModuleNotFound).
  explicit Module(const std::string& path = findModule());
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const { return path_; }

  // Hands table 0 into slot 0 and table 1 into slot 1, sets the reference
  // number and fetches the dispatch table. A module may be bound again: the
  // new tables take effect at its next service call.
  void bind(const HostServiceFn* table0, const HostServiceFn* table1, uint32_t refNum);
  bool bound() const { return dispatch_ != nullptr; }
  void* const* dispatchTable() const { return dispatch_; }

  // ---- The exports.
  VantleLibMainFn libMain() const { return libMain_; }
  __GetRefNumFn getRefNum() const { return getRefNum_; }
  __SetRefNumFn setRefNum() const { return setRefNum_; }
  SysGetRefNumFn sysGetRefNum() const { return sysGetRefNum_; }
  __SetPreloadedDispatchTableFn setPreloadedDispatchTable() const { return setPreloaded_; }
  __ExportDispatchTableFn exportDispatchTable() const { return exportDispatch_; }

  // ---- The entries, by their place in the dispatch table: `StreamTellEntry()`
  // is the typed function, `StreamTell(...)` calls it. Throw std::logic_error
  // before bind.
#define VANTLE_LOADER_ENTRY(position, result, name, params)                   \
  name##Fn name##Entry() const { return reinterpret_cast<name##Fn>(entry(position)); } \
  template <class... A>                                                       \
  result name(A... a) const {                                                 \
    return name##Entry()(a...);                                               \
  }
  VANTLE_ENTRIES(VANTLE_LOADER_ENTRY)
#undef VANTLE_LOADER_ENTRY

  void* entry(size_t position) const;

 private:
  void* symbol(const char* name) const;
  void release() noexcept;

  std::string path_;
  void* handle_ = nullptr;
  VantleLibMainFn libMain_ = nullptr;
  __GetRefNumFn getRefNum_ = nullptr;
  __SetRefNumFn setRefNum_ = nullptr;
  SysGetRefNumFn sysGetRefNum_ = nullptr;
  __SetPreloadedDispatchTableFn setPreloaded_ = nullptr;
  __ExportDispatchTableFn exportDispatch_ = nullptr;
  void* const* dispatch_ = nullptr;
};

}  // namespace vantle::host

#endif
