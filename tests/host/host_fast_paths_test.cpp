// The host answers the reference, peek and pin it saw last without a lookup,
// finds handles through the slots they name, keeps pins as counts and copies
// small objects itself, and reuses the bytes of removed records: none of this
// may let a closed reference, a removed record, a moved chunk, a record of a
// closed database or a second pinned record be taken for what it is not.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "HostCall.h"

namespace vantle::test {
namespace {

class HostFastPaths : public HostTest {
 protected:
  void SetUp() override {
    id = MakeDbWithRecords("fast", {16});
    writer = Open(id, dbModeReadWrite);
  }

  HostDbId id = 0;
  DmOpenRef writer = nullptr;
};

TEST_F(HostFastPaths, AReferenceUsedLastIsRefusedOnceClosed) {
  EXPECT_EQ(host.DmRecordCount(writer), 1u);
  ASSERT_EQ(host.DmCloseDatabase(writer), 0u);
  EXPECT_EQ(host.DmRecordCount(writer), 0u);
  EXPECT_LAST_ERROR(host, hostErrBadReference);
  EXPECT_EQ(host.DmPeekRecord(writer, 0), nullptr);
  EXPECT_EQ(FaultsMentioning("not an open reference"), 2u);
}

TEST_F(HostFastPaths, ARemovedRecordIsForgottenThoughANewOneTakesItsBytes) {
  MemHandle old = host.DmGetRecord(writer, 0);
  auto* oldBytes = static_cast<uint8_t*>(host.MemHandlePin(old));
  ASSERT_NE(oldBytes, nullptr);
  ASSERT_EQ(host.MemPtrUnpin(oldBytes), 0u);
  ASSERT_EQ(host.DmReturnRecord(writer, 0, 1), 0u);
  ASSERT_EQ(host.DmRemoveRecord(writer, 0), 0u);

  // The handle and address answered last belong to no record now.
  EXPECT_EQ(host.MemHandlePin(old), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadHandle);
  EXPECT_EQ(host.MemPtrChunkSize(oldBytes), 0u);
  EXPECT_EQ(FaultsMentioning("not a record handle"), 1u);

  // A record of the same size may get the same bytes: they start zeroed,
  // and the old handle stays refused.
  uint16_t index = 0xFFFE;
  MemHandle fresh = host.DmAddRecord(writer, &index, 16);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, old);
  auto* bytes = static_cast<uint8_t*>(host.MemHandlePin(fresh));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(host.MemPtrChunkSize(bytes), 16u);
  EXPECT_EQ(host.MemHandlePin(old), nullptr);
  EXPECT_EQ(host.MemPtrUnpin(bytes), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, 0, 1), 0u);
  EXPECT_EQ(FaultsMentioning("not a record handle"), 2u);
}

TEST_F(HostFastPaths, AResizedRecordIsKnownAtItsNewAddressOnly) {
  MemHandle handle = host.DmPeekRecord(writer, 0);
  void* before = host.MemHandlePin(handle);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(host.MemPtrChunkSize(before), 16u);
  ASSERT_EQ(host.MemPtrUnpin(before), 0u);

  ASSERT_EQ(host.DmSizeRecord(writer, 0, 40), handle);
  void* after = host.MemHandlePin(handle);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(host.MemPtrChunkSize(after), 40u);
  EXPECT_EQ(host.MemPtrChunkSize(before), 0u);
  EXPECT_EQ(FaultsMentioning("MemPtrChunkSize"), 1u);
  EXPECT_EQ(host.MemPtrUnpin(after), 0u);
}

using Bytes = std::vector<uint8_t>;

TEST_F(HostFastPaths, APeekAnsweredBeforeHoldsOnlyWhileTheRecordsStayInPlace) {
  MemHandle first = host.DmPeekRecord(writer, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(host.DmPeekRecord(writer, 0), first);

  // A record put in front moves the first one to index 1.
  uint16_t index = 0;
  MemHandle front = host.DmAddRecord(writer, &index, 8);
  ASSERT_NE(front, nullptr);
  ASSERT_EQ(host.DmReturnRecord(writer, 0, 1), 0u);
  EXPECT_EQ(host.DmPeekRecord(writer, 0), front);
  EXPECT_EQ(host.DmPeekRecord(writer, 1), first);

  // Removing it moves the first one back; a direct append changes nothing
  // before it.
  ASSERT_EQ(host.DmPeekRecord(writer, 0), front);
  ASSERT_EQ(host.DmRemoveRecord(writer, 0), 0u);
  EXPECT_EQ(host.DmPeekRecord(writer, 0), first);
  EXPECT_EQ(host.DmPeekRecord(writer, 1), nullptr);
  EXPECT_LAST_ERROR(host, hostErrIndexOutOfRange);
  sim.appendRecord(id, Bytes(4, 7));
  EXPECT_EQ(host.DmPeekRecord(writer, 0), first);
  EXPECT_NE(host.DmPeekRecord(writer, 1), nullptr);

  // The same peek through another reference is answered for that one, and
  // through the closed one not at all.
  DmOpenRef reader = Open(id, dbModeRead);
  ASSERT_EQ(host.DmPeekRecord(reader, 0), first);
  ASSERT_EQ(host.DmCloseDatabase(reader), 0u);
  EXPECT_EQ(host.DmPeekRecord(reader, 0), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadReference);
  EXPECT_EQ(FaultsMentioning("DmPeekRecord: not an open reference"), 1u);
  EXPECT_EQ(host.DmPeekRecord(writer, 0), first);
}

TEST_F(HostFastPaths, EveryHandleFindsItsRecordAndNoStaleOrMadeUpOneDoes) {
  // More records than the first slots hold, removed and made again: each
  // new record may take a slot an old one had.
  constexpr uint16_t kRecords = 300;
  std::vector<MemHandle> old;
  for (uint16_t i = 0; i < kRecords; ++i) {
    uint16_t index = dmAppendIndex;
    old.push_back(host.DmAddRecord(writer, &index, 4));
    ASSERT_NE(old.back(), nullptr);
    ASSERT_EQ(host.DmReturnRecord(writer, index, 0), 0u);
  }
  for (uint16_t i = 0; i < kRecords; ++i) ASSERT_EQ(host.DmRemoveRecord(writer, 1), 0u);
  std::vector<MemHandle> fresh;
  for (uint16_t i = 0; i < kRecords; ++i) {
    uint16_t index = dmAppendIndex;
    fresh.push_back(host.DmAddRecord(writer, &index, 4));
    ASSERT_EQ(host.DmReturnRecord(writer, index, 0), 0u);
    EXPECT_EQ(host.DmPeekRecord(writer, index), fresh.back());
  }
  for (uint16_t i = 0; i < kRecords; ++i) {
    void* p = host.MemHandlePin(fresh[i]);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(host.MemPtrChunkSize(p), 4u);
    EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  }
  EXPECT_TRUE(sim.hostFaults().empty());
  for (MemHandle stale : old) {
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), stale), 0);
    EXPECT_EQ(host.MemHandlePin(stale), nullptr);
  }
  EXPECT_EQ(FaultsMentioning("MemHandlePin: not a record handle"), size_t{kRecords});

  // Words that are no handle, a reference among them.
  sim.clearHostFaults();
  for (uintptr_t word : {uintptr_t{0}, uintptr_t{1}, uintptr_t{4}, ~uintptr_t{0},
                         reinterpret_cast<uintptr_t>(writer)}) {
    EXPECT_EQ(host.MemHandlePin(reinterpret_cast<MemHandle>(word)), nullptr) << word;
    EXPECT_LAST_ERROR(host, hostErrBadHandle);
  }
  EXPECT_EQ(FaultsMentioning("MemHandlePin: not a record handle"), 5u);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
}

// One slot taken over and over, past the uses a 32-bit handle can tell
// apart: no handle comes twice, and none but the live one pins.
TEST_F(HostFastPaths, AHandleIsNeverHandedOutTwice) {
  constexpr int kRounds = 2100;
  std::vector<MemHandle> seen;
  for (int i = 0; i < kRounds; ++i) {
    uint16_t index = dmAppendIndex;
    MemHandle made = host.DmAddRecord(writer, &index, 4);
    ASSERT_NE(made, nullptr) << i;
    seen.push_back(made);
    ASSERT_EQ(host.DmReturnRecord(writer, index, 0), 0u);
    ASSERT_EQ(host.DmRemoveRecord(writer, index), 0u);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  uint16_t index = dmAppendIndex;
  MemHandle live = host.DmAddRecord(writer, &index, 4);
  ASSERT_NE(live, nullptr);
  for (MemHandle stale : seen) ASSERT_EQ(host.MemHandlePin(stale), nullptr);
  EXPECT_EQ(FaultsMentioning("MemHandlePin: not a record handle"), size_t{kRounds});
  void* p = host.MemHandlePin(live);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, index, 0), 0u);
}

TEST_F(HostFastPaths, TheRecordPinnedLastIsRefusedOnceItsDatabaseClosed) {
  MemHandle handle = host.DmPeekRecord(writer, 0);
  void* p = host.MemHandlePin(handle);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(host.MemPtrUnpin(p), 0u);
  ASSERT_EQ(host.DmCloseDatabase(writer), 0u);
  EXPECT_EQ(host.MemHandlePin(handle), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadHandle);
  EXPECT_EQ(FaultsMentioning("which is not open"), 1u);
  EXPECT_EQ(sim.pinCount(id, 0), 0u);

  writer = Open(id, dbModeRead);
  EXPECT_EQ(host.MemHandlePin(handle), p);
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
}

TEST_F(HostFastPaths, EveryPinnedRecordIsKeptFromCopiesWhicheverWasPinnedLast) {
  sim.appendRecord(id, Bytes(16, 2));
  sim.appendRecord(id, Bytes(16, 3));
  auto* a = static_cast<uint8_t*>(host.MemHandlePin(host.DmPeekRecord(writer, 0)));
  auto* b = static_cast<uint8_t*>(host.MemHandlePin(host.DmPeekRecord(writer, 1)));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(host.MemHandlePin(host.DmPeekRecord(writer, 1)), b);  // b twice
  const Bytes source(16, 0x42);
  Bytes out(16, 0);
  for (uint32_t count : {1u, 4u, 16u, 17u}) {
    EXPECT_EQ(host.MemCopy(a + 16 - 1, source.data(), count), hostErrNotWritable) << count;
    EXPECT_EQ(host.MemCopy(b, source.data(), count), hostErrNotWritable) << count;
    EXPECT_EQ(host.MemCopy(out.data(), a, count > 16 ? 16 : count), 0u);
  }
  EXPECT_EQ(host.MemCopy(a - 1, source.data(), 2), hostErrNotWritable);
  EXPECT_EQ(host.MemCopy(a - 1, source.data(), 1), 0u);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 2u);
  EXPECT_EQ(host.MemPtrChunkSize(a), 16u);
  EXPECT_EQ(host.MemPtrChunkSize(b), 16u);

  // Let go of once each: a is no longer pinned, b still is.
  ASSERT_EQ(host.MemPtrUnpin(a), 0u);
  ASSERT_EQ(host.MemPtrUnpin(b), 0u);
  EXPECT_EQ(host.MemCopy(b + 8, source.data(), 8), hostErrNotWritable);
  EXPECT_EQ(host.MemPtrUnpin(a), hostErrNotPinned);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 1u);
  ASSERT_EQ(host.MemPtrUnpin(b), 0u);
  EXPECT_EQ(host.MemPtrUnpin(b), hostErrNotPinned);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
  EXPECT_EQ(sim.recordBytes(id, 0), Bytes(16, 1));
  EXPECT_EQ(sim.recordBytes(id, 1), Bytes(16, 2));
  EXPECT_EQ(FaultsMentioning("DmWriteRecordBytes may write"), 10u);
  EXPECT_EQ(FaultsMentioning("MemPtrUnpin: not a pinned record address"), 2u);
}

// Small copies are made by the host itself: every length, forwards and
// backwards over their own bytes, must move what memmove would.
// A record left on the pin list after its last unpin (it stays there until
// the list is next walked) that the store then lets go, whether a service
// removed it or the store dropped it with its database: its place on the
// list goes with it, so that the record made next, which may be the same
// memory, is not taken for two pinned records.
TEST_F(HostFastPaths, ARecordTheStoreLetsGoLeavesThePinList) {
  struct Case {
    const char* name;
    bool destroyDatabase;
  };
  for (const Case& c : {Case{.name = "removed", .destroyDatabase = false},
                        Case{.name = "destroyed with its database", .destroyDatabase = true}}) {
    SCOPED_TRACE(c.name);
    HostDbId otherId = MakeDbWithRecords(c.name, {16, 16});
    DmOpenRef other = Open(otherId);
    void* gone = host.MemHandlePin(host.DmPeekRecord(other, 0));
    void* kept = host.MemHandlePin(host.DmPeekRecord(writer, 0));  // `gone` is listed
    ASSERT_NE(gone, nullptr);
    ASSERT_NE(kept, nullptr);
    // Unpinned so that no walk of the list takes `gone` off it.
    ASSERT_EQ(host.MemPtrUnpin(kept), 0u);
    ASSERT_EQ(host.MemPtrUnpin(gone), 0u);
    if (c.destroyDatabase) {
      ASSERT_EQ(host.DmCloseDatabase(other), 0u);
      ASSERT_EQ(host.DmDestroyDatabase(otherId), 0u);
    } else {
      ASSERT_EQ(host.DmRemoveRecord(other, 0), 0u);
      ASSERT_EQ(host.DmCloseDatabase(other), 0u);
    }

    uint16_t index = dmAppendIndex;
    MemHandle made = host.DmAddRecord(writer, &index, 16);
    ASSERT_NE(made, nullptr);
    void* fresh = host.MemHandlePin(made);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(host.MemHandlePin(host.DmPeekRecord(writer, 0)), kept);  // `fresh` is listed
    EXPECT_EQ(sim.outstanding().pinnedRecords, 2u);
    ASSERT_EQ(host.MemPtrUnpin(fresh), 0u);
    EXPECT_EQ(host.MemPtrUnpin(fresh), hostErrNotPinned);
    ASSERT_EQ(host.MemPtrUnpin(kept), 0u);
    EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
    ASSERT_EQ(host.DmReturnRecord(writer, index, 0), 0u);
  }
  EXPECT_EQ(FaultsMentioning("MemPtrUnpin: not a pinned record address"), 2u);
}

TEST_F(HostFastPaths, SmallCopiesMoveWhatMemmoveWould) {
  for (uint32_t count = 1; count <= 20; ++count) {
    for (int shift : {-9, -3, -1, 0, 1, 3, 9, 40}) {
      Bytes buffer(128);
      std::iota(buffer.begin(), buffer.end(), uint8_t{1});
      Bytes expected = buffer;
      uint8_t* src = buffer.data() + 32;
      std::memmove(expected.data() + 32 + shift, expected.data() + 32, count);
      ASSERT_EQ(host.MemCopy(src + shift, src, count), 0u);
      EXPECT_EQ(buffer, expected) << count << " bytes moved by " << shift;
    }
  }
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostFastPaths, SmallRecordWritesStayInsideTheRecord) {
  MemHandle handle = host.DmGetRecord(writer, 0);
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(handle));
  ASSERT_NE(p, nullptr);
  Bytes expected(16, 1);
  for (uint32_t count = 1; count <= 16; ++count) {
    Bytes source(count);
    std::iota(source.begin(), source.end(), static_cast<uint8_t>(count * 16));
    uint32_t offset = 16 - count;
    ASSERT_EQ(host.DmWriteRecordBytes(p, offset, source.data(), count), 0u) << count;
    std::copy(source.begin(), source.end(), expected.begin() + offset);
    EXPECT_EQ(host.DmWriteRecordBytes(p, offset + 1, source.data(), count), hostErrBadArgument);
    EXPECT_EQ(host.DmWriteRecordBytes(p + 1, 0, source.data(), count), hostErrBadArgument);
    EXPECT_EQ(host.DmWriteRecordBytes(p, 0, nullptr, count), hostErrBadArgument);
  }
  EXPECT_EQ(Bytes(p, p + 16), expected);
  EXPECT_EQ(FaultsMentioning("DmWriteRecordBytes"), 48u);
  ASSERT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmWriteRecordBytes(p, 0, expected.data(), 1), hostErrNotPinned);
  ASSERT_EQ(host.DmReturnRecord(writer, 0, 1), 0u);
  EXPECT_EQ(sim.recordBytes(id, 0), expected);
}

}  // namespace
}  // namespace vantle::test
