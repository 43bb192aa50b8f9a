// A store backend that fails on demand: every call goes to a real backend
// beneath it unless the test has set a failure, which then answers in its
// place: a StoreStatus of a kind, or an exception thrown (what a defect or a
// host out of memory lets out). For proving that no failure of a store
// crosses the module's frames, and that one that passes does not stay; and
// for running another process's step between two of this one's.
#ifndef VANTLE_TEST_FAULTY_BACKEND_H
#define VANTLE_TEST_FAULTY_BACKEND_H

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "StoreBackend.h"
#include "StoreStatus.h"

namespace vantle::test {

enum class BackendFailure { None, NoRoom, InUse, Damaged, IoError, OutOfMemory, Defect };

class FaultyBackend final : public host::StoreBackend {
 public:
  explicit FaultyBackend(std::unique_ptr<host::StoreBackend> real) : real_(std::move(real)) {}

  // Every call from now on fails so.
  void set(BackendFailure failure) {
    failure_ = failure;
    nth_ = 0;
  }
  // Only the nth call from now on (counted from 1) fails so.
  void failCall(uint64_t nth, BackendFailure failure) {
    failure_ = failure;
    nth_ = nth;
    calls_ = 0;
  }
  // Calls counted since failCall, and calls that failed.
  uint64_t calls() const { return calls_; }
  int failed() const { return failed_; }
  // The call that failed last.
  const std::string& failedCall() const { return failedCall_; }
  // Runs once, right after the next look-up by name answers: what another
  // process does in that moment.
  std::function<void()> afterLookUp;

  host::StoreStatus findByName(std::string_view name,
                               std::optional<host::CatalogueRow>* row) override {
    host::StoreStatus status = checked("findByName", [&] { return real_->findByName(name, row); });
    if (afterLookUp) std::exchange(afterLookUp, nullptr)();
    return status;
  }
  host::StoreStatus findById(HostDbId id, std::optional<host::CatalogueRow>* row) override {
    return checked("findById", [&] { return real_->findById(id, row); });
  }
  host::StoreStatus listAll(std::vector<host::CatalogueRow>* rows) override {
    return checked("listAll", [&] { return real_->listAll(rows); });
  }
  host::StoreStatus holdSnapshot() override {
    return checked("holdSnapshot", [&] { return real_->holdSnapshot(); });
  }
  void releaseSnapshot() noexcept override { real_->releaseSnapshot(); }
  void pauseSnapshot() noexcept override { real_->pauseSnapshot(); }
  void resumeSnapshot() noexcept override { real_->resumeSnapshot(); }
  host::StoreStatus loadRecords(host::Store& store, host::Database& database) override {
    return checked("loadRecords", [&] { return real_->loadRecords(store, database); });
  }
  host::StoreStatus loadBytes(const host::Record& record, uint8_t* into) override {
    return checked("loadBytes", [&] { return real_->loadBytes(record, into); });
  }
  bool readsBack(const host::Record& record) const noexcept override { return real_->readsBack(record); }
  host::StoreStatus create(std::string_view name, uint32_t type, uint32_t creator,
                           uint16_t attributes, HostDbId replacing, HostDbId* id) override {
    return checked("create",
                   [&] { return real_->create(name, type, creator, attributes, replacing, id); });
  }
  host::StoreStatus claim(host::Database& database,
                          std::optional<host::CatalogueRow>* latest) override {
    return checked("claim", [&] { return real_->claim(database, latest); });
  }
  void unclaim(host::Database& database) noexcept override { real_->unclaim(database); }
  bool claimedElsewhere(HostDbId id) const noexcept override { return real_->claimedElsewhere(id); }
  host::StoreStatus makeRoom(host::Record& record) override {
    return checked("makeRoom", [&] { return real_->makeRoom(record); });
  }
  void giveRoom(host::Record& record) noexcept override { real_->giveRoom(record); }
  host::StoreStatus writeBack(host::Record& record) override {
    return checked("writeBack", [&] { return real_->writeBack(record); });
  }
  host::StoreStatus save(std::span<host::Database* const> databases,
                         std::span<host::Database* const> destroyed, bool durable) override {
    return checked("save", [&] { return real_->save(databases, destroyed, durable); });
  }
  host::StoreStatus destroy(host::Database& database) override {
    return checked("destroy", [&] { return real_->destroy(database); });
  }
  host::StoreStatus hide(host::Database& database) override {
    return checked("hide", [&] { return real_->hide(database); });
  }
  host::StoreStatus rename(host::Database& database, std::string_view name,
                           host::Database* replaced, const host::FileAttributes* file) override {
    return checked("rename", [&] { return real_->rename(database, name, replaced, file); });
  }
  void forgetNew(host::Database& database) noexcept override { real_->forgetNew(database); }
  uint64_t room() noexcept override { return real_->room(); }
  uint64_t usedBytes() noexcept override { return real_->usedBytes(); }
  uint64_t latestSave() const noexcept override { return real_->latestSave(); }

 private:
  template <class Call>
  host::StoreStatus checked(const char* what, Call call) {
    using host::StoreStatus;
    std::string why = std::string(what) + " failed on purpose";
    calls_ += 1;
    BackendFailure failure = nth_ == 0 || calls_ == nth_ ? failure_ : BackendFailure::None;
    if (failure != BackendFailure::None) failedCall_ = what;
    switch (failure) {
      case BackendFailure::None:
        return call();
      case BackendFailure::NoRoom:
        ++failed_;
        return StoreStatus::noRoom(why);
      case BackendFailure::InUse:
        ++failed_;
        return StoreStatus::inUse(why);
      case BackendFailure::Damaged:
        ++failed_;
        return StoreStatus::damaged(why);
      case BackendFailure::IoError:
        ++failed_;
        return StoreStatus::ioError(why);
      case BackendFailure::OutOfMemory:
        ++failed_;
        throw std::bad_alloc();
      case BackendFailure::Defect:
        ++failed_;
        throw std::logic_error(why);
    }
    return call();
  }

  std::unique_ptr<host::StoreBackend> real_;
  BackendFailure failure_ = BackendFailure::None;
  uint64_t nth_ = 0;
  uint64_t calls_ = 0;
  int failed_ = 0;
  std::string failedCall_;
};

}  // namespace vantle::test

#endif
