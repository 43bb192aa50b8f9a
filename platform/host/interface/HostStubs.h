// The module's stubs into the host's service table 1. Each stub reads the
// current table address at every call, so a table handed in later takes
// effect at the next service call.
#ifndef VANTLE_HOST_STUBS_H
#define VANTLE_HOST_STUBS_H

#include "HostTypes.h"

// Host-table array of the loading convention: slot 1 holds table 1.
extern const HostServiceFn* gHostTables[kHostTableSlots];

#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args)           \
  inline result name params {                                           \
    using Fn = result(*) params;                                        \
    return reinterpret_cast<Fn>(gHostTables[1][slot]) args;             \
  }
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE

#endif
