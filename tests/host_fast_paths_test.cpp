// The host answers the reference, handle and address it saw last without a
// lookup, and reuses the bytes of removed records: none of this may let a
// closed reference, a removed record or a moved chunk be taken for live.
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

}  // namespace
}  // namespace vantle::test
