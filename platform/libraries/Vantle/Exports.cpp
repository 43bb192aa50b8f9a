// The module's exports, its reference number, the host-table array and the
// dispatch table. Loading the module runs nothing: all of this is constant or
// zero-initialised data.
#include "VantleInternal.h"

#define VANTLE_EXPORT_ATTR extern "C" __attribute__((visibility("default")))

const HostServiceFn* gHostTables[kHostTableSlots];

namespace {

uint32_t gRefNum;

#define VANTLE_ENTRY_ADDRESS(position, result, name, params) reinterpret_cast<void*>(&name),
void* const kDispatchTable[kVantleEntryCount] = {VANTLE_ENTRIES(VANTLE_ENTRY_ADDRESS)};
#undef VANTLE_ENTRY_ADDRESS

}  // namespace

VANTLE_EXPORT_ATTR uint32_t VantleLibMain(uint16_t) { return 0; }

VANTLE_EXPORT_ATTR uint32_t __GetRefNum(void) { return 0xFFFFFFFFu; }

VANTLE_EXPORT_ATTR uint32_t __SetRefNum(uint32_t refNum) {
  gRefNum = refNum;
  return refNum;
}

VANTLE_EXPORT_ATTR uint32_t SysGetRefNum(void) { return gRefNum; }

VANTLE_EXPORT_ATTR uint32_t __SetPreloadedDispatchTable(uint32_t slot, const void* table) {
  // A slot outside the array is the caller's fault; ignore it rather than
  // write past the array.
  if (slot < kHostTableSlots) gHostTables[slot] = static_cast<const HostServiceFn*>(table);
  return slot;
}

VANTLE_EXPORT_ATTR void** __ExportDispatchTable(void** tableP) {
  if (tableP != nullptr) *tableP = const_cast<void**>(kDispatchTable);
  return tableP;
}
