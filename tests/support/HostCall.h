// Typed calls into a host service table, generated from the one slot list,
// and a fixture that calls a fresh simulator through its own table 1 just as
// the module does.
#ifndef VANTLE_TEST_HOST_CALL_H
#define VANTLE_TEST_HOST_CALL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HostSlots.h"
#include "HostTypes.h"
#include "Simulator.h"

namespace vantle::test {

class HostCall {
 public:
  explicit HostCall(const HostServiceFn* table) : table_(table) {}

#define VANTLE_HOST_SERVICE(slot, result, name, failure, params, args)       \
  result name params const {                                        \
    return reinterpret_cast<result(*) params>(table_[slot]) args;   \
  }
#include "HostServices.def"
#undef VANTLE_HOST_SERVICE

  // Any slot, as a function of no arguments answering a word.
  uintptr_t Raw(uint16_t slot) const { return reinterpret_cast<uintptr_t (*)()>(table_[slot])(); }

 private:
  const HostServiceFn* table_;
};

inline constexpr uint32_t kType = 0x64617461;     // 'data'
inline constexpr uint32_t kCreator = 0x74657374;  // 'test'

class HostTest : public ::testing::Test {
 protected:
  HostDbId MakeDb(const std::string& name = "db", uint16_t attributes = 0) {
    return sim.createDatabase(name, kType, kCreator, attributes);
  }

  // A database with records of the given sizes, each filled with its index + 1.
  HostDbId MakeDbWithRecords(const std::string& name, const std::vector<size_t>& sizes) {
    HostDbId id = MakeDb(name);
    for (size_t i = 0; i < sizes.size(); ++i)
      sim.appendRecord(id, std::vector<uint8_t>(sizes[i], static_cast<uint8_t>(i + 1)));
    return id;
  }

  DmOpenRef Open(HostDbId id, uint16_t mode = dbModeReadWrite) {
    DmOpenRef ref = host.DmAttachDatabase(id, mode);
    EXPECT_NE(ref, nullptr) << "attaching database " << id << " in mode " << mode;
    return ref;
  }

  // The host faults recorded so far that contain `text`.
  size_t FaultsMentioning(std::string_view text) const {
    const auto& faults = sim.hostFaults();
    return static_cast<size_t>(std::count_if(faults.begin(), faults.end(), [&](const auto& f) {
      return f.find(text) != std::string::npos;
    }));
  }

  host::Simulator sim;
  HostCall host{sim.table1()};
};

// A refusal: the code returned (or zero/null, checked by the caller) and the
// same code from DmLastError.
#define EXPECT_LAST_ERROR(host, code) EXPECT_EQ((host).DmLastError(), static_cast<Status>(code))

}  // namespace vantle::test

#endif
