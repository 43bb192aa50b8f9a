// A seat's table holds the plain entries of the services while its simulator
// watches nothing, the instrumented ones while it counts, traces or injects
// faults, and the stray ones while no simulator sits there. Each switch must
// take effect at the next call through the table the module already holds.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostCall.h"
#include "TableCase.h"

namespace vantle::test {
namespace {

// One kind of watching: how to turn it on and off, and whether it saw a
// DmRecordCount call made while it was on.
struct Watch {
  std::string name;
  std::function<void(host::Simulator&, bool)> set;
  std::function<bool(host::Simulator&, uint16_t answer)> saw;
};

const std::vector<Watch>& Watches() {
  static const std::vector<Watch> watches = {
      {"Counting", [](host::Simulator& sim, bool on) { sim.setCounting(on); },
       [](host::Simulator& sim, uint16_t) { return sim.callCount(kSlotDmRecordCount) == 1; }},
      {"Tracing",
       [](host::Simulator& sim, bool on) {
         sim.setTracing(on);
         if (on) sim.clearTrace();
       },
       [](host::Simulator& sim, uint16_t) { return sim.traceCount(kSlotDmRecordCount) == 1; }},
      {"FaultInjection",
       [](host::Simulator& sim, bool on) {
         if (on)
           sim.failCall(kSlotDmRecordCount, 1, 0, host::FaultMode::FromThenOn);
         else
           sim.clearFaults();
       },
       [](host::Simulator&, uint16_t answer) { return answer == 0; }},
  };
  return watches;
}

class ServiceEntries : public HostTest, public ::testing::WithParamInterface<Watch> {};

TEST_P(ServiceEntries, AWatchSeesTheCallsMadeWhileItIsOnAndNoneAfter) {
  const Watch& watch = GetParam();
  HostDbId id = MakeDbWithRecords("watched", {8, 8});
  DmOpenRef ref = Open(id);
  ASSERT_EQ(host.DmRecordCount(ref), 2u);

  watch.set(sim, true);
  uint16_t answer = host.DmRecordCount(ref);
  EXPECT_TRUE(watch.saw(sim, answer)) << "the call made while watching";
  watch.set(sim, false);
  sim.resetCounts();
  sim.clearTrace();

  // Plain again: the real answer, nothing counted or traced.
  EXPECT_EQ(host.DmRecordCount(ref), 2u);
  EXPECT_EQ(sim.callCount(kSlotDmRecordCount), 0u);
  EXPECT_EQ(sim.traceCount(kSlotDmRecordCount), 0u);
  EXPECT_EQ(host.DmCloseDatabase(ref), 0u);
}

INSTANTIATE_TEST_SUITE_P(Watches, ServiceEntries, ::testing::ValuesIn(Watches()), CaseName());

TEST(ServiceEntrySeats, ATableWithoutItsSimulatorAnswersNothingAndTheNextSimulatorServesPlainly) {
  const HostServiceFn* table = nullptr;
  {
    auto first = std::make_unique<host::Simulator>();
    first->setTracing(true);
    first->setCounting(true);
    table = first->table1();
  }
  // No simulator sits there: every service answers its failure value.
  HostCall stray(table);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(stray.FromStoredOrder32(0x01020304u), 0u);
  EXPECT_EQ(stray.DmLookupDatabaseOnUnit(0, "none"), 0u);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("after its simulator was destroyed"), std::string::npos) << printed;

  // The next simulator in that seat watches nothing, whatever the last one did.
  host::Simulator second;
  ASSERT_EQ(second.table1(), table);
  HostCall call(table);
  constexpr bool kLittle = std::endian::native == std::endian::little;
  EXPECT_EQ(call.FromStoredOrder32(0x01020304u), kLittle ? 0x04030201u : 0x01020304u);
  ASSERT_EQ(call.DmMakeDatabase("plain", kCreator, kType, 0), 0u);
  EXPECT_TRUE(second.findDatabase("plain"));
  EXPECT_TRUE(second.trace().empty());
  EXPECT_EQ(second.totalCalls(), 0u);
}

}  // namespace
}  // namespace vantle::test
