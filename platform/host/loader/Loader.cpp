// dlopen-based loading of the module.
#include "Loader.h"

#include <dlfcn.h>

#include <utility>

namespace vantle::host {
namespace {

// Reading the pending message also clears it, so dlerror is called once and its answer kept; a
// null answer gets the fallback text.
std::string dlerrorText() {
  const char* text = dlerror();
  return text != nullptr ? text : "no further detail";
}

template <class Fn>
Fn asFunction(void* address) {
  return reinterpret_cast<Fn>(address);
}

}  // namespace

Module::Module(const std::string& path) : path_(path) {
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // the module's symbols from resolving references in objects loaded later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw LoadError("cannot load module " + path + ": " + dlerrorText());
  try {
    libMain_ = asFunction<VantleLibMainFn>(symbol("VantleLibMain"));
    getRefNum_ = asFunction<__GetRefNumFn>(symbol("__GetRefNum"));
    setRefNum_ = asFunction<__SetRefNumFn>(symbol("__SetRefNum"));
    sysGetRefNum_ = asFunction<SysGetRefNumFn>(symbol("SysGetRefNum"));
    setPreloaded_ =
        asFunction<__SetPreloadedDispatchTableFn>(symbol("__SetPreloadedDispatchTable"));
    exportDispatch_ = asFunction<__ExportDispatchTableFn>(symbol("__ExportDispatchTable"));
  } catch (...) {
    // A constructor that throws never reaches the destructor, so the handle has to be closed here.
    release();
    throw;
  }
}

Module::~Module() { release(); }

// Taking the handle out of the source leaves one owner to close it. The source keeps its export
// pointers, but its null handle and dispatch table make bind and entry throw.
Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      libMain_(other.libMain_),
      getRefNum_(other.getRefNum_),
      setRefNum_(other.setRefNum_),
      sysGetRefNum_(other.sysGetRefNum_),
      setPreloaded_(other.setPreloaded_),
      exportDispatch_(other.exportDispatch_),
      dispatch_(std::exchange(other.dispatch_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    // The module held so far is let go before its handle is overwritten; the self check keeps an
    // object from closing its own.
    release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    libMain_ = other.libMain_;
    getRefNum_ = other.getRefNum_;
    setRefNum_ = other.setRefNum_;
    sysGetRefNum_ = other.sysGetRefNum_;
    setPreloaded_ = other.setPreloaded_;
    exportDispatch_ = other.exportDispatch_;
    dispatch_ = std::exchange(other.dispatch_, nullptr);
  }
  return *this;
}

// May run repeatedly: a null handle is skipped.
void Module::release() noexcept {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
  dispatch_ = nullptr;
}

void* Module::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  // A null address counts as a missing export, even if dlsym reported no error.
  if (address == nullptr)
    throw LoadError("module " + path_ + " lacks the export " + name + ": " + dlerrorText());
  return address;
}

void Module::bind(const HostServiceFn* table0, const HostServiceFn* table1, uint32_t refNum) {
  if (handle_ == nullptr) throw std::logic_error("vantle loader: the module was moved from");
  // Each call must answer with the slot it was given, 0 and then 1. A throw from here on leaves
  // dispatch_ as it was.
  if (setPreloaded_(0, table0) != 0 || setPreloaded_(1, table1) != 1)
    throw LoadError("module " + path_ + " refused the host tables");
  setRefNum_(refNum);
  void* table = nullptr;
  void** answered = exportDispatch_(&table);
  // The export must return the very address it was passed and have filled in the table.
  if (answered != &table || table == nullptr)
    throw LoadError("module " + path_ + " gave no dispatch table");
  dispatch_ = static_cast<void* const*>(table);
}

void* Module::entry(size_t position) const {
  if (dispatch_ == nullptr) throw std::logic_error("vantle loader: the module is not bound");
  if (position >= kVantleEntryCount)
    throw std::out_of_range("vantle loader: no entry " + std::to_string(position));
  return dispatch_[position];
}

}  // namespace vantle::host
