// Questions asked of a simulator: the calls its trace holds for one slot, the
// record writes among them by where they wrote, and the misuse it saw.
#ifndef VANTLE_TEST_TRACE_QUERY_H
#define VANTLE_TEST_TRACE_QUERY_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "HostSlots.h"
#include "Simulator.h"

namespace vantle::test {

inline std::vector<host::TraceEntry> CallsOf(const host::Simulator& sim, uint16_t slot) {
  std::vector<host::TraceEntry> calls;
  for (const host::TraceEntry& entry : sim.trace())
    if (entry.slot == slot) calls.push_back(entry);
  return calls;
}

// DmWriteRecordBytes calls as (record offset, count), in order.
struct RecordWrite {
  uint64_t offset;
  uint64_t count;
  bool operator==(const RecordWrite&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const RecordWrite& write) {
  return out << "{" << write.offset << ", " << write.count << "}";
}

inline std::vector<RecordWrite> RecordWrites(const host::Simulator& sim) {
  std::vector<RecordWrite> writes;
  for (const host::TraceEntry& entry : CallsOf(sim, kSlotDmWriteRecordBytes))
    writes.push_back({entry.args[1], entry.args[3]});
  return writes;
}

// Writes of the 4-byte data-size field of a block header.
inline size_t DataSizeFieldWrites(const host::Simulator& sim) {
  size_t n = 0;
  for (const RecordWrite& write : RecordWrites(sim))
    if (write.offset == 4 && write.count == 4) ++n;
  return n;
}

// A pointer as the trace records it.
inline uint64_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The host's misuse reports, one a line, for a failure message.
inline std::string FaultsText(const host::Simulator& sim) {
  std::string text;
  for (const std::string& fault : sim.hostFaults()) text += fault + "\n";
  return text;
}

}  // namespace vantle::test

#endif
