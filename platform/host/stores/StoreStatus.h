// How a store call went: a kind, the system's code where one caused it, and
// a message for people. Every backend call answers one of these instead of
// throwing, so that nothing is thrown through the module's frames, and the
// host can tell "no room" from "damaged" from "in use" when it answers the
// module and its own callers.
#ifndef VANTLE_HOST_STORE_STATUS_H
#define VANTLE_HOST_STORE_STATUS_H

#include <string>
#include <utility>

namespace vantle::host {

class StoreStatus {
 public:
  enum class Kind {
    Ok,
    NotFound,    // no such database (or no store where one was looked for)
    Exists,      // the name is taken
    NoRoom,      // the store's room cannot hold it: passes once space is freed
    InUse,       // another process holds what is asked for: passes once it is done
    Changed,     // another process saved the database since this one read it
    Damaged,     // what the store holds does not check out
    NotAStore,   // the file is no store of this kind
    Unusable,    // cannot be opened or used here (permissions, format, folder)
    IoError,     // the system failed a read or write
  };

  StoreStatus() = default;
  static StoreStatus ok() { return {}; }
  static StoreStatus notFound(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static StoreStatus exists(std::string message) { return {Kind::Exists, std::move(message)}; }
  static StoreStatus noRoom(std::string message) { return {Kind::NoRoom, std::move(message)}; }
  static StoreStatus inUse(std::string message) { return {Kind::InUse, std::move(message)}; }
  static StoreStatus changed(std::string message) { return {Kind::Changed, std::move(message)}; }
  static StoreStatus damaged(std::string message) { return {Kind::Damaged, std::move(message)}; }
  static StoreStatus notAStore(std::string message) { return {Kind::NotAStore, std::move(message)}; }
  static StoreStatus unusable(std::string message) { return {Kind::Unusable, std::move(message)}; }
  static StoreStatus ioError(std::string message) { return {Kind::IoError, std::move(message)}; }

  bool isOk() const { return kind_ == Kind::Ok; }
  explicit operator bool() const { return isOk(); }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The same failure, its message led by what was being done.
  StoreStatus within(const std::string& what) const {
    if (isOk()) return *this;
    return {kind_, what + ": " + message_};
  }
  // Failures that pass on their own: the same call may succeed later.
  bool passes() const {
    return kind_ == Kind::NoRoom || kind_ == Kind::InUse || kind_ == Kind::Changed;
  }

 private:
  StoreStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_ = Kind::Ok;
  std::string message_;
};

// Runs `step` and returns its status when it failed, from a function that
// answers a StoreStatus.
#define VANTLE_TRY(step)                                \
  do {                                                  \
    ::vantle::host::StoreStatus vantle_status_ = (step); \
    if (!vantle_status_.isOk()) return vantle_status_;   \
  } while (false)

}  // namespace vantle::host

#endif
