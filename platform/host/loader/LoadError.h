// What the loader throws when a module cannot be found or loaded.
#ifndef VANTLE_HOST_LOAD_ERROR_H
#define VANTLE_HOST_LOAD_ERROR_H

#include <stdexcept>

namespace vantle::host {

class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vantle::host

#endif
