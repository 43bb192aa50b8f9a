// The floor driver's operations, built as a library of their own so that
// their service calls cross the same distance to the host's code as the
// module's do.
#include "FloorDriver.h"

namespace vantle::bench {
namespace {

void Read(Driver* driver, int32_t pos, uint8_t* destination, int32_t count) {
  driver->read(pos, destination, count);
}
void Write(Driver* driver, int32_t pos, const uint8_t* source, int32_t count) {
  driver->write(pos, source, count);
}

}  // namespace

FloorEntries Entries() { return {&Read, &Write}; }

}  // namespace vantle::bench
