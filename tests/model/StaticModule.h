// Binds the statically linked module to a simulator, as a host binds the
// loaded one: its tables into the module's host-table array. The simulator
// becomes the active one, so that its direct access and its services agree.
#ifndef VANTLE_TEST_STATIC_MODULE_H
#define VANTLE_TEST_STATIC_MODULE_H

#include "Simulator.h"
#include "Vantle.h"

namespace vantle::test {

inline void BindStaticModule(host::Simulator& sim) {
  sim.activate();
  __SetPreloadedDispatchTable(0, sim.table0());
  __SetPreloadedDispatchTable(1, sim.table1());
}

}  // namespace vantle::test

#endif
