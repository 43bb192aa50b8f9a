// Where a user's store lives when no program names one: $VANTLE_STORE, else
// the per-user data folder ($XDG_DATA_HOME/vantle/store.db, or
// ~/.local/share/vantle/store.db). The vantle command and the SQLite
// extension both take it from here, so they open the same store.
#ifndef VANTLE_HOST_STORE_PATH_H
#define VANTLE_HOST_STORE_PATH_H

#include <stdexcept>
#include <string>

namespace vantle::host {

class StorePathError : public std::runtime_error {
 public:
  // NoHome: neither $VANTLE_STORE nor a home folder to keep the store in.
  enum class Kind { NoHome, NoFolder };
  StorePathError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// With `makeFolder`, makes the data folder when it is missing (for a host
// that will make the store; one that only reads makes nothing). Throws
// StorePathError when there is no home to put it in or the folder cannot be
// made.
std::string defaultStorePath(bool makeFolder = true);

}  // namespace vantle::host

#endif
