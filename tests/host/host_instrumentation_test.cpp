// Watching and breaking the host: injected faults, call counts, the trace,
// the accounting of what is held, calls of slots that are no service, and
// several simulators side by side.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostCall.h"

namespace vantle::test {
namespace {

using host::FaultMode;
using Bytes = std::vector<uint8_t>;

// Handed to each rule armed in these tests, so an answer, trace entry or last error equal to it
// came from the rule and not from a refusal by the host itself.
constexpr Status kInjected = 0x8000FA11;

// Each test starts with database "db" of two 16-byte records and one read-write reference to it.
// The numbers expected below rest on that: an unfaulted DmRecordCount answers 2, one open
// reference is outstanding before a test takes more, and record 0 starts with byte 1.
class HostInstrumentation : public HostTest {
 protected:
  void SetUp() override {
    id = MakeDbWithRecords("db", {16, 16});
    ref = Open(id, dbModeReadWrite);
  }
  HostDbId id = 0;
  DmOpenRef ref = nullptr;
};

// One faultable service per kind of answer: how to call it, and whether the
// answer is the failure a fault with kInjected must give.
struct FaultCase {
  const char* name;
  // Must be the slot that the case's lambda calls, since the rule is armed here and the lambda is
  // what runs into it.
  uint16_t slot;
  // Any cleanup inside goes through another slot, so the nth run of the lambda is the nth call the
  // rule counts.
  std::function<bool(HostCall&, DmOpenRef, HostDbId)> failed;  // makes one call
};

const std::vector<FaultCase>& FaultCases() {
  static const std::vector<FaultCase> cases = {
      {"status", kSlotDmDatabaseInfo,
       [](HostCall& h, DmOpenRef, HostDbId id) {
         // Starts at zero and must still be zero after a fault, which shows that the failed call
         // wrote nothing through the request.
         uint32_t type = 0;
         DbInfoRequest request{};
         request.typeP = &type;
         Status result = h.DmDatabaseInfo(id, &request);
         return result == kInjected && type == 0;
       }},
      {"pointer", kSlotMemPtrAllocate,
       [](HostCall& h, DmOpenRef, HostDbId) {
         void* p = h.MemPtrAllocate(8);
         // Given back at once, because the first test ends by checking that no pointer chunk is
         // left over.
         if (p != nullptr) h.MemPtrDispose(p);
         return p == nullptr;
       }},
      {"handle", kSlotDmPeekRecord,
       [](HostCall& h, DmOpenRef ref, HostDbId) { return h.DmPeekRecord(ref, 0) == nullptr; }},
      {"open reference", kSlotDmAttachDatabase,
       [](HostCall& h, DmOpenRef, HostDbId id) {
         DmOpenRef reader = h.DmAttachDatabase(id, dbModeRead);
         // Closed again so that the fixture's own reference stays the one open reference.
         if (reader != nullptr) h.DmCloseDatabase(reader);
         return reader == nullptr;
       }},
      {"database id", kSlotDmLookupDatabase,
       [](HostCall& h, DmOpenRef, HostDbId) {
         // The name must be the one SetUp made. An unknown name would answer 0 without any fault
         // and pass for a failure.
         return h.DmLookupDatabase("db", 0, dbSearchByName, nullptr) == 0;
       }},
      {"unit database id", kSlotDmLookupDatabaseOnUnit,
       [](HostCall& h, DmOpenRef, HostDbId) { return h.DmLookupDatabaseOnUnit(0, "db") == 0; }},
      {"record count", kSlotDmRecordCount,
       [](HostCall& h, DmOpenRef ref, HostDbId) { return h.DmRecordCount(ref) == 0; }},
      {"copy", kSlotMemCopy,
       [](HostCall& h, DmOpenRef, HostDbId) {
         uint8_t from = 1, to = 0;
         return h.MemCopy(&to, &from, 1) == kInjected && to == 0;
       }},
  };
  return cases;
}

TEST_F(HostInstrumentation, AFaultOnceFailsOnlyTheNthCallAndSetsTheLastError) {
  for (const FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.name);
    sim.clearFaults();
    // Arms the third call: of five runs, the pattern must be false, false, true, false, false.
    sim.failCall(c.slot, 3, kInjected);
    std::vector<bool> failed;
    for (int call = 0; call < 5; ++call) {
      failed.push_back(c.failed(host, ref, id));
      // Looked at straight after the third call, before the fourth and fifth can touch the last
      // error.
      if (call == 2) {
        EXPECT_LAST_ERROR(host, kInjected);
      }
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, false, true, false, false}));
  }
  // The one reference is the fixture's. Chunks and readers handed out by the unfaulted runs were
  // given back, and the faulted runs left nothing held.
  EXPECT_TRUE(sim.outstanding().pointerChunks == 0 && sim.outstanding().openRefs == 1);
}

TEST_F(HostInstrumentation, AFaultFromThenOnFailsEveryCallFromTheNth) {
  for (const FaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.name);
    sim.clearFaults();
    // With FromThenOn the rule is not used up by its first hit, so runs two to five all fail.
    sim.failCall(c.slot, 2, kInjected, FaultMode::FromThenOn);
    std::vector<bool> failed;
    for (int call = 0; call < 5; ++call) failed.push_back(c.failed(host, ref, id));
    EXPECT_EQ(failed, (std::vector<bool>{false, true, true, true, true}));
    // Such a rule ends when it is cleared, which the sixth run proves by succeeding.
    sim.clearFaults();
    EXPECT_FALSE(c.failed(host, ref, id));
  }
}

TEST_F(HostInstrumentation, CallsAreCountedFromWhenTheRuleIsArmed) {
  // Four calls go by before the rule exists. Were they counted, the next would be the fifth and a
  // rule for call 1 would miss it.
  for (int i = 0; i < 4; ++i) ASSERT_NE(host.DmRecordCount(ref), 0);
  sim.failCall(kSlotDmRecordCount, 1, kInjected);
  EXPECT_EQ(host.DmRecordCount(ref), 0);
  // The rule was for one call and is spent, so the true count of 2 is back.
  EXPECT_EQ(host.DmRecordCount(ref), 2);
}

TEST_F(HostInstrumentation, RulesOnOneSlotCountTogetherAndOtherSlotsAreUntouched) {
  // Both rules watch one shared count of calls, and a failed call advances it too. Had the failure
  // at call 2 not counted for the second rule, that rule would strike at call 5 instead of call 4.
  sim.failCall(kSlotDmRecordCount, 2, kInjected);
  sim.failCall(kSlotDmRecordCount, 4, kInjected);
  std::vector<uint16_t> counts;
  for (int call = 0; call < 5; ++call) {
    counts.push_back(host.DmRecordCount(ref));
    // Peeks run between the counted calls; they neither fail nor push the record count's rules
    // forward.
    EXPECT_NE(host.DmPeekRecord(ref, 0), nullptr);
  }
  EXPECT_EQ(counts, (std::vector<uint16_t>{2, 0, 2, 0, 2}));
}

TEST_F(HostInstrumentation, AFailedCallDoesNothing) {
  sim.failCall(kSlotDmAddRecord, 1, kInjected);
  sim.failCall(kSlotDmRemoveRecord, 1, kInjected);
  sim.failCall(kSlotMemHandlePin, 1, kInjected);
  sim.failCall(kSlotDmWriteRecordBytes, 1, kInjected);
  // A successful add would overwrite this with the new record's index, so finding it unchanged
  // shows that the failed add never wrote it.
  uint16_t index = 0xFFFE;
  EXPECT_EQ(host.DmAddRecord(ref, &index, 8), nullptr);
  EXPECT_EQ(index, 0xFFFE);
  EXPECT_EQ(host.DmRemoveRecord(ref, 0), kInjected);
  EXPECT_EQ(sim.recordCount(id), 2u);
  MemHandle handle = host.DmGetRecord(ref, 0);
  // This uses up the pin rule. The record must not be left pinned, and the same call below then
  // succeeds and gives the address needed for the writes.
  EXPECT_EQ(host.MemHandlePin(handle), nullptr);
  EXPECT_EQ(sim.pinCount(id, 0), 0);
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(handle));
  const uint8_t byte = 0xEE;
  EXPECT_EQ(host.DmWriteRecordBytes(p, 0, &byte, 1), kInjected);
  // Still the fill byte of record 0: the faulted write changed nothing, while the identical call
  // after it stores 0xEE.
  EXPECT_EQ(sim.recordBytes(id, 0)[0], 1);
  EXPECT_EQ(host.DmWriteRecordBytes(p, 0, &byte, 1), 0u);
  EXPECT_EQ(sim.recordBytes(id, 0)[0], 0xEE);
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmReturnRecord(ref, 0, 1), 0u);
  // Injected failures are not misuse by the caller, so they leave no entry among the host faults.
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostInstrumentation, TheReporterCannotBeMadeToFail) {
  // Arming the rule is accepted without a throw, but it has no effect: both reports are kept.
  sim.failCall(kSlotErrReportAt, 1, kInjected, FaultMode::FromThenOn);
  host.ErrReportAt("x.cpp", 1, "kept");
  host.ErrReportAt("x.cpp", 2, "kept");
  EXPECT_EQ(sim.reportCount("kept"), 2u);
}

TEST_F(HostInstrumentation, FaultsAreArmedOnlyOnServiceSlotsFromTheFirstCall) {
  // Slot 5 of this table is no service, and kTable1Slots is one past the last index. Calls are
  // numbered from 1, so a rule for call 0 is refused as well.
  EXPECT_THROW(sim.failCall(5, 1, kInjected), std::out_of_range);
  EXPECT_THROW(sim.failCall(host::kTable1Slots, 1, kInjected), std::out_of_range);
  EXPECT_THROW(sim.failCall(kSlotDmRecordCount, 0, kInjected), std::invalid_argument);
  // None of the refused rules may linger; the count is answered as usual.
  EXPECT_EQ(host.DmRecordCount(ref), 2);
}

TEST_F(HostInstrumentation, DirectAccessIsNeitherFaultedCountedNorTraced) {
  // Would fail every DmAddRecord, yet appendRecord below gets through, because the simulator's own
  // methods do not pass through the service tables.
  sim.failCall(kSlotDmAddRecord, 1, kInjected, FaultMode::FromThenOn);
  sim.setCounting(true);
  sim.setTracing(true);
  HostDbId other = MakeDb("direct");
  sim.appendRecord(other, Bytes(4, 7));
  sim.setRecordBytes(other, 0, Bytes(6, 8));
  EXPECT_EQ(sim.recordBytes(other, 0), Bytes(6, 8));
  EXPECT_EQ(sim.totalCalls(), 0u);
  EXPECT_TRUE(sim.trace().empty());
}

// ---- Counting.

TEST_F(HostInstrumentation, CountingCountsEachSlotOnlyWhileOn) {
  // Made before counting is switched on, so it must stay out of the total.
  host.DmRecordCount(ref);
  EXPECT_EQ(sim.callCount(kSlotDmRecordCount), 0u);
  sim.setCounting(true);
  for (int i = 0; i < 3; ++i) host.DmRecordCount(ref);
  host.DmPeekRecord(ref, 0);
  host.DmPeekRecord(ref, 9);  // refused calls count too
  // Slot 5 is no service; see the total below.
  host.Raw(5);
  EXPECT_EQ(sim.callCount(kSlotDmRecordCount), 3u);
  EXPECT_EQ(sim.callCount(kSlotDmPeekRecord), 2u);
  EXPECT_EQ(sim.callCount(kSlotDmGetRecord), 0u);
  // Three record counts and two peeks. The raw call of slot 5 adds nothing.
  EXPECT_EQ(sim.totalCalls(), 5u);
  // Switching off stops the counting but keeps the figures; resetCounts is what zeroes them.
  sim.setCounting(false);
  host.DmRecordCount(ref);
  EXPECT_EQ(sim.callCount(kSlotDmRecordCount), 3u);
  sim.resetCounts();
  EXPECT_EQ(sim.totalCalls(), 0u);
}

// ---- Trace.

TEST_F(HostInstrumentation, TheTraceHoldsSlotArgumentsAndResultOfEachCall) {
  sim.setTracing(true);
  void* p = host.MemPtrAllocate(24);
  host.MemFill(p, 24, 0x3C);
  const char* name = "traced";
  host.DmMakeDatabaseOnUnit(0, name, 0xC0FFEE, 0x7E57, 1);
  sim.failCall(kSlotDmRecordCount, 1, kInjected);
  host.DmRecordCount(ref);
  host.MemPtrDispose(p);

  const auto& trace = sim.trace();
  // Allocate, fill, make, count and dispose. Arming the fault in between is no service call and
  // leaves no entry.
  ASSERT_EQ(trace.size(), 5u);
  EXPECT_EQ(trace[0].slot, kSlotMemPtrAllocate);
  EXPECT_EQ(trace[0].args[0], 24u);
  // Argument places the service does not use read as zero.
  EXPECT_EQ(trace[0].args[1], 0u);
  EXPECT_EQ(trace[0].result, reinterpret_cast<uintptr_t>(p));
  EXPECT_EQ(trace[1].slot, kSlotMemFill);
  EXPECT_EQ(trace[1].args[0], reinterpret_cast<uintptr_t>(p));
  EXPECT_EQ(trace[1].args[1], 24u);
  EXPECT_EQ(trace[1].args[2], 0x3Cu);
  EXPECT_EQ(trace[2].slot, kSlotDmMakeDatabaseOnUnit);
  EXPECT_EQ(trace[2].args[0], 0u);
  // The trace keeps the address of the string and not its text, which is why the name sits in a
  // variable that can be compared.
  EXPECT_EQ(trace[2].args[1], reinterpret_cast<uintptr_t>(name));
  EXPECT_EQ(trace[2].args[2], 0xC0FFEEu);
  EXPECT_EQ(trace[2].args[3], 0x7E57u);
  EXPECT_EQ(trace[2].result, 0u);
  EXPECT_EQ(trace[3].slot, kSlotDmRecordCount);
  EXPECT_EQ(trace[3].args[0], reinterpret_cast<uintptr_t>(ref));
  // The entry holds what the caller was given, and a failed count is 0. The code kInjected appears
  // as a result just where the service answers a status.
  EXPECT_EQ(trace[3].result, 0u);  // the injected failure
  EXPECT_EQ(trace[4].slot, kSlotMemPtrDispose);
  EXPECT_EQ(sim.traceCount(kSlotMemPtrDispose), 1u);
  EXPECT_EQ(sim.traceCount(kSlotDmGetRecord), 0u);

  // As with counting, switching off keeps the entries until clearTrace.
  sim.setTracing(false);
  host.DmRecordCount(ref);
  EXPECT_EQ(sim.trace().size(), 5u);
  sim.clearTrace();
  EXPECT_TRUE(sim.trace().empty());
}

TEST_F(HostInstrumentation, TheTraceShowsStatusFailuresAsTheirCode) {
  sim.setTracing(true);
  host.DmDestroyDatabase(id);  // open
  // Even DmLastError can be faulted, and its entry then shows the injected code.
  sim.failCall(kSlotDmLastError, 1, kInjected);
  host.DmLastError();
  host.ErrReportAt("f.cpp", 7, "m");
  ASSERT_EQ(sim.trace().size(), 3u);
  EXPECT_EQ(sim.trace()[0].result, hostErrDatabaseOpen);
  EXPECT_EQ(sim.trace()[1].result, kInjected);
  EXPECT_EQ(sim.trace()[2].args[1], 7u);
  EXPECT_EQ(sim.trace()[2].result, 0u);
}

// ---- Accounting.

TEST_F(HostInstrumentation, OutstandingFollowsWhatIsTakenAndGivenBack) {
  // Puts the four figures in a fixed order: pointer chunks, open references, busy records, pinned
  // records.
  auto held = [&] {
    host::Outstanding o = sim.outstanding();
    return std::vector<size_t>{o.pointerChunks, o.openRefs, o.busyRecords, o.pinnedRecords};
  };
  EXPECT_EQ(held(), (std::vector<size_t>{0, 1, 0, 0}));
  void* chunk = host.MemPtrAllocate(4);
  DmOpenRef reader = Open(id, dbModeRead);
  MemHandle handle = host.DmGetRecord(ref, 1);
  uint16_t index = 0xFFFE;
  MemHandle added = host.DmAddRecord(ref, &index, 4);
  void* p = host.MemHandlePin(handle);
  // A second pin on the same record. The last figure counts pinned records and not pins, so it
  // stays at 1; the two busy records are the one got and the one added.
  host.MemHandlePin(handle);
  EXPECT_EQ(held(), (std::vector<size_t>{1, 2, 2, 1}));
  EXPECT_FALSE(sim.outstanding().empty());

  host.MemPtrUnpin(p);
  // One of the two pins is still there, so the record still counts as pinned.
  EXPECT_EQ(held(), (std::vector<size_t>{1, 2, 2, 1}));
  host.MemPtrUnpin(p);
  host.DmReturnRecord(ref, 1, 1);
  // DmAddRecord wrote the real position into index, which here replaces the 0xFFFE it was given.
  host.DmReturnRecord(ref, index, 1);
  host.DmCloseDatabase(reader);
  host.MemPtrDispose(chunk);
  EXPECT_EQ(held(), (std::vector<size_t>{0, 1, 0, 0}));
  // Closes the fixture's own reference too; until then something is always outstanding.
  host.DmCloseDatabase(ref);
  EXPECT_TRUE(sim.outstanding().empty());
  EXPECT_NE(added, nullptr);
  EXPECT_TRUE(sim.hostFaults().empty());
}

// ---- Slots that are no service.

TEST_F(HostInstrumentation, CallingASlotThatIsNoServiceIsMisuseNamingTableAndSlot) {
  struct Case {
    int table;
    uint16_t slot;
  } cases[] = {{1, 0}, {1, 5}, {1, 60}, {1, 192}, {1, 981}, {0, 0}, {0, 58}, {0, 222}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.table) + ":" + std::to_string(c.slot));
    // Cleared for each case so that exactly one fault can be expected after the call.
    sim.clearHostFaults();
    HostCall table(c.table == 0 ? sim.table0() : sim.table1());
    // The call must come back with 0 and be logged, for example as "table 1 slot 981 called".
    EXPECT_EQ(table.Raw(c.slot), 0u);
    ASSERT_EQ(sim.hostFaults().size(), 1u);
    EXPECT_EQ(FaultsMentioning("table " + std::to_string(c.table) + " slot " +
                               std::to_string(c.slot) + " called"),
              1u);
  }
}

// ---- Several simulators.

TEST(HostSimulators, EachSimulatorServesThroughItsOwnTables) {
  host::Simulator a;
  host::Simulator b;
  EXPECT_NE(a.table1(), b.table1());
  EXPECT_NE(a.table0(), b.table0());
  HostCall callA(a.table1()), callB(b.table1());
  ASSERT_EQ(callA.DmMakeDatabase("onlyA", kCreator, kType, 0), 0u);
  ASSERT_EQ(callB.DmMakeDatabase("onlyB", kCreator, kType, 0), 0u);
  EXPECT_TRUE(a.findDatabase("onlyA") && !a.findDatabase("onlyB"));
  EXPECT_TRUE(b.findDatabase("onlyB") && !b.findDatabase("onlyA"));
  // Slot 7 is no service here, so the call is logged as misuse, and only in the simulator whose
  // table was used.
  callB.Raw(7);
  EXPECT_TRUE(a.hostFaults().empty());
  EXPECT_EQ(b.hostFaults().size(), 1u);
  callA.DmLookupDatabaseOnUnit(0, "none");
  EXPECT_EQ(a.lastError(), hostErrNotFound);
  // The last error is kept per simulator: the failed lookup in a leaves b at 0.
  EXPECT_EQ(b.lastError(), 0u);
}

TEST(HostSimulators, ASimulatorMadeLaterTakesOverTheTablesOfOneThatIsGone) {
  const HostServiceFn* table = nullptr;
  {
    host::Simulator first;
    // Kept beyond the life of its simulator. It may be called again only once another simulator
    // has taken the table over.
    table = first.table1();
  }
  host::Simulator second;
  EXPECT_EQ(second.table1(), table);
  // Goes through the old pointer and must land in the second simulator.
  ASSERT_EQ(HostCall(table).DmMakeDatabase("later", kCreator, kType, 0), 0u);
  EXPECT_TRUE(second.findDatabase("later"));
}

TEST(HostSimulators, OnlySoManyCanLiveAtOnce) {
  std::vector<std::unique_ptr<host::Simulator>> alive;
  for (size_t i = 0; i < host::kMaxSimulators; ++i)
    alive.push_back(std::make_unique<host::Simulator>());
  EXPECT_THROW(host::Simulator(), std::runtime_error);
  // Destroying one frees its place, so the next construction succeeds.
  alive.pop_back();
  EXPECT_NO_THROW(host::Simulator());
}

TEST(HostSimulators, TheLatestMadeOrActivatedIsActiveUntilItGoes) {
  host::Simulator a;
  EXPECT_EQ(host::Simulator::active(), &a);
  {
    host::Simulator b;
    EXPECT_EQ(host::Simulator::active(), &b);
    a.activate();
    EXPECT_EQ(host::Simulator::active(), &a);
    // Makes b the active one again before it is destroyed.
    b.activate();
  }
  // When the active simulator goes, none is active. The role does not fall back to a, although a
  // is still alive.
  EXPECT_EQ(host::Simulator::active(), nullptr);
}

}  // namespace
}  // namespace vantle::test
