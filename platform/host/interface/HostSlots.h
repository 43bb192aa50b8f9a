// Named slot numbers of the host services, from the one slot list.
#ifndef VANTLE_HOST_SLOTS_H
#define VANTLE_HOST_SLOTS_H

#include "HostTypes.h"

enum HostSlot : uint16_t {
#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args) kSlot##name = slot,
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE
};

#endif
