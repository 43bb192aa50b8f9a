// The host's record services, called through the service table: busy and
// pinned records, adding, removing and resizing, storage capacity, and the
// one way into a record's bytes, DmWriteRecordBytes.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "HostCall.h"

namespace vantle::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps two references to one database open, a writer and a reader, so that tests can show what
// each may do and that a change made through one is seen through the other. Since each record is
// filled with its own number, a test can tell after any change which record sits at which index.
class HostRecords : public HostTest {
 protected:
  // Three records of 8, 16 and 24 bytes, filled with 1, 2 and 3.
  void SetUp() override {
    id = MakeDbWithRecords("records", {8, 16, 24});
    writer = Open(id, dbModeReadWrite);
    reader = Open(id, dbModeRead);
  }

  // The first byte of each record, which tells them apart.
  std::vector<uint8_t> Order() const {
    std::vector<uint8_t> order;
    // Reads past the service table, so looking at the order takes no record busy and pins nothing.
    // Each record must hold at least one byte.
    for (size_t i = 0; i < sim.recordCount(id); ++i) order.push_back(sim.recordBytes(id, i)[0]);
    return order;
  }

  HostDbId id = 0;
  DmOpenRef writer = nullptr;
  DmOpenRef reader = nullptr;
};

TEST_F(HostRecords, GetTakesTheRecordBusyUntilItIsReturned) {
  MemHandle handle = host.DmGetRecord(writer, 1);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(sim.isBusy(id, 1));
  EXPECT_EQ(sim.outstanding().busyRecords, 1u);

  // Even the reference that holds the record cannot get it a second time.
  EXPECT_EQ(host.DmGetRecord(writer, 1), nullptr);
  EXPECT_LAST_ERROR(host, hostErrRecordBusy);
  // Being busy does not hinder peeking, through either reference, and the handle is the same one.
  EXPECT_EQ(host.DmPeekRecord(writer, 1), handle);
  EXPECT_EQ(host.DmPeekRecord(reader, 1), handle);

  ASSERT_EQ(host.DmReturnRecord(writer, 1, 1), 0u);
  EXPECT_FALSE(sim.isBusy(id, 1));
  // Returned records can be got again under the same handle. The last argument of DmReturnRecord
  // is 1 above and 0 below, and both end the hold.
  EXPECT_EQ(host.DmGetRecord(writer, 1), handle);
  EXPECT_EQ(host.DmReturnRecord(writer, 1, 0), 0u);
  EXPECT_TRUE(sim.outstanding().busyRecords == 0 && sim.hostFaults().empty());
}

TEST_F(HostRecords, GetAndPeekRefuseIndexesPastTheEnd) {
  // With three records, 3 is the first index past the end. The two highest values have no special
  // meaning here, unlike when adding.
  for (uint16_t index : {3, 4, 0xFFFE, 0xFFFF}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(host.DmGetRecord(writer, index), nullptr);
    EXPECT_LAST_ERROR(host, hostErrIndexOutOfRange);
    EXPECT_EQ(host.DmPeekRecord(reader, index), nullptr);
    EXPECT_LAST_ERROR(host, hostErrIndexOutOfRange);
  }
  // A wrong index is an ordinary failure and not logged as misuse, in contrast to returning a
  // record that is not there.
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostRecords, PeekNeitherTakesNorChangesTheRecord) {
  MemHandle first = host.DmPeekRecord(reader, 0);
  MemHandle second = host.DmPeekRecord(reader, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  // The handle belongs to the record, so peeking again answers the same one.
  EXPECT_EQ(host.DmPeekRecord(reader, 0), first);
  EXPECT_FALSE(sim.isBusy(id, 0));
  EXPECT_EQ(sim.outstanding().busyRecords, 0u);
}

TEST_F(HostRecords, ChangingRecordsNeedsAWriteReference) {
  uint16_t index = 0;
  EXPECT_EQ(host.DmGetRecord(reader, 0), nullptr);
  EXPECT_LAST_ERROR(host, hostErrNotWritable);
  EXPECT_EQ(host.DmAddRecord(reader, &index, 8), nullptr);
  EXPECT_LAST_ERROR(host, hostErrNotWritable);
  EXPECT_EQ(host.DmRemoveRecord(reader, 0), hostErrNotWritable);
  EXPECT_EQ(host.DmSizeRecord(reader, 0, 4), nullptr);
  EXPECT_LAST_ERROR(host, hostErrNotWritable);
  // Four refusals through the reader have changed neither the order nor the size of anything.
  EXPECT_EQ(Order(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(sim.recordSize(id, 0), 8u);
}

TEST_F(HostRecords, ReturningARecordThatIsNotHeldIsMisuse) {
  EXPECT_EQ(host.DmReturnRecord(writer, 0, 0), hostErrRecordNotBusy);
  EXPECT_EQ(FaultsMentioning("DmReturnRecord: record 0 is not busy"), 1u);
  // The index is checked too, and here an index past the end is logged.
  EXPECT_EQ(host.DmReturnRecord(writer, 3, 0), hostErrIndexOutOfRange);
  EXPECT_EQ(FaultsMentioning("DmReturnRecord: no record 3"), 1u);

  ASSERT_NE(host.DmGetRecord(writer, 2), nullptr);
  // The record was taken through the writer, so the reader cannot return it, and it stays busy
  // until the writer does.
  EXPECT_EQ(host.DmReturnRecord(reader, 2, 0), hostErrRecordNotBusy);
  EXPECT_EQ(FaultsMentioning("another reference"), 1u);
  EXPECT_TRUE(sim.isBusy(id, 2));
  EXPECT_EQ(host.DmReturnRecord(writer, 2, 0), 0u);
}

struct AddCase {
  // The index handed in; any value past the end means append.
  uint16_t requested;
  // The index handed back. With three records, requests for 3, 4, 0xFFFE and 0xFFFF all come back
  // as 3.
  uint16_t expected;
  std::vector<uint8_t> order;  // 0 is the new record
};

TEST_F(HostRecords, AddPutsANewBusyZeroFilledRecordWhereAskedAndAnswersTheIndex) {
  const AddCase cases[] = {
      {0, 0, {0, 1, 2, 3}},      {1, 1, {1, 0, 2, 3}},      {2, 2, {1, 2, 0, 3}},
      {3, 3, {1, 2, 3, 0}},      {4, 3, {1, 2, 3, 0}},      {0xFFFE, 3, {1, 2, 3, 0}},
      {0xFFFF, 3, {1, 2, 3, 0}},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.requested);
    // A copy, because the call overwrites the index with the position it really used.
    uint16_t index = c.requested;
    MemHandle handle = host.DmAddRecord(writer, &index, 40);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(index, c.expected);
    EXPECT_EQ(host.DmPeekRecord(writer, index), handle);
    EXPECT_TRUE(sim.isBusy(id, index));
    EXPECT_EQ(sim.recordBytes(id, index), Bytes(40, 0));
    EXPECT_EQ(Order(), c.order);
    // Puts the database back to its three records for the next case. The return has to come first,
    // since a busy record cannot be removed.
    ASSERT_EQ(host.DmReturnRecord(writer, index, 1), 0u);
    ASSERT_EQ(host.DmRemoveRecord(writer, index), 0u);
  }
}

TEST_F(HostRecords, AddedRecordsStartZeroedEvenWhereOthersWereFreed) {
  for (int round = 0; round < 4; ++round) {
    uint16_t index = 0xFFFE;
    MemHandle handle = host.DmAddRecord(writer, &index, 4096);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(sim.recordBytes(id, index), Bytes(4096, 0));
    // Dirties the record before it is freed, so that bytes reused for the next round's record
    // would show 0xEE if they were not cleared.
    sim.setRecordBytes(id, index, Bytes(4096, 0xEE));
    ASSERT_EQ(host.DmReturnRecord(writer, index, 1), 0u);
    ASSERT_EQ(host.DmRemoveRecord(writer, index), 0u);
  }
}

TEST_F(HostRecords, AddRefusesMissingArguments) {
  uint16_t index = 0;
  EXPECT_EQ(host.DmAddRecord(writer, nullptr, 8), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadArgument);
  // A record of size zero is refused in the same way as a missing index pointer.
  EXPECT_EQ(host.DmAddRecord(writer, &index, 0), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadArgument);
  EXPECT_EQ(sim.recordCount(id), 3u);
}

TEST_F(HostRecords, ADatabaseHoldsAtMost65535Records) {
  HostDbId full = MakeDb("full");
  // Filled through the simulator directly, which spares 65535 service calls.
  for (size_t i = 0; i < host::kMaxRecords; ++i) sim.appendRecord(full, Bytes(1, 0));
  // The direct way keeps to the same limit, but answers with an exception instead of an error
  // code.
  EXPECT_THROW(sim.appendRecord(full, Bytes(1, 0)), std::logic_error);
  DmOpenRef ref = Open(full, dbModeReadWrite);
  uint16_t index = 0xFFFE;
  EXPECT_EQ(host.DmAddRecord(ref, &index, 1), nullptr);
  EXPECT_LAST_ERROR(host, hostErrTooManyRecords);
  EXPECT_EQ(host.DmRecordCount(ref), 65535);
  // The last one is reached by the largest index.
  EXPECT_NE(host.DmPeekRecord(ref, 0xFFFE), nullptr);
  ASSERT_EQ(host.DmRemoveRecord(ref, 0), 0u);
  EXPECT_NE(host.DmAddRecord(ref, &index, 1), nullptr);
  // Removing one record left 65534, so the new one goes to index 65534, which is 0xFFFE.
  EXPECT_EQ(index, 0xFFFE);
}

TEST_F(HostRecords, RemoveMovesLaterRecordsDownOne) {
  ASSERT_EQ(host.DmRemoveRecord(writer, 0), 0u);
  EXPECT_EQ(Order(), (std::vector<uint8_t>{2, 3}));
  // Removed through the writer and seen at once by the reader.
  EXPECT_EQ(host.DmRecordCount(reader), 2);
  ASSERT_EQ(host.DmRemoveRecord(writer, 1), 0u);
  EXPECT_EQ(Order(), (std::vector<uint8_t>{2}));
  // One record is left, so index 1, valid a moment ago, is now past the end.
  EXPECT_EQ(host.DmRemoveRecord(writer, 1), hostErrIndexOutOfRange);
  // Only the 16-byte record remains, and the storage figure follows the sizes of the records
  // alone.
  EXPECT_EQ(sim.storageUsed(), 16u);
}

// Records kept in a ring: adds and removes at the front, the back and in
// between, past the ring's first capacity and with its start moved round,
// keep every record at the index a list would give it.
TEST_F(HostRecords, RecordsKeepTheirIndexesThroughAddsAndRemovesAnywhere) {
  // The plain list the host is compared with: each step is done to both.
  std::vector<uint8_t> model = Order();
  // 1 to 3 are taken by the fixture's records. The steps add 90 records in total, so the tags run
  // up to 93 and never wrap in a byte.
  uint8_t nextTag = 4;
  // Writes a fresh tag into each new record, since records start zeroed and could not be told
  // apart. An ASSERT that fails in here leaves only the lambda; the model is then not updated, and
  // the comparison after the step fails too.
  auto add = [&](uint16_t at) {
    uint16_t index = at;
    MemHandle handle = host.DmAddRecord(writer, &index, 8);
    ASSERT_NE(handle, nullptr);
    void* p = host.MemHandlePin(handle);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(host.DmWriteRecordBytes(p, 0, &nextTag, 1), 0u);
    ASSERT_EQ(host.MemPtrUnpin(p), 0u);
    ASSERT_EQ(host.DmReturnRecord(writer, index, 1), 0u);
    // Clamps the index as the host does, so 0xFFFE appends. The tag moves on only here, after its
    // value has been written to the record.
    model.insert(model.begin() + std::min<size_t>(at, model.size()), nextTag++);
  };
  // The index must be below the current count. The steps see to that: for instance, 40 is removed
  // six times when there are 68 records.
  auto remove = [&](uint16_t at) {
    ASSERT_EQ(host.DmRemoveRecord(writer, at), 0u);
    model.erase(model.begin() + at);
  };
  // From 3 records the count goes through 23, 13, 25, 28, 32, 29, 34, 30, 22, 52, 68 and 62 to 60.
  struct Step {
    bool adds;
    uint16_t index;
    int times;
  } steps[] = {
      {true, 0xFFFE, 20}, {false, 0, 10}, {true, 0xFFFE, 12}, {true, 0, 3},  {true, 2, 4},
      {false, 1, 3},      {true, 20, 5},  {false, 25, 4},     {false, 0, 8}, {true, 0xFFFE, 30},
      {true, 0, 16},      {false, 40, 6}, {false, 3, 2},
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      if (step.adds) add(step.index);
      else remove(step.index);
    }
    SCOPED_TRACE(std::to_string(step.adds) + " at " + std::to_string(step.index));
    // Compared after each whole step, not after each single add or remove.
    ASSERT_EQ(Order(), model);
    EXPECT_EQ(host.DmRecordCount(reader), model.size());
    EXPECT_EQ(sim.recordBytes(id, model.size() - 1)[0], model.back());
  }
  EXPECT_TRUE(sim.hostFaults().empty());
}

// The bytes of removed records are kept for new records of their own size
// only, whichever size was asked for last: a chunk handed out for a larger
// record would let its writes run past the chunk.
TEST_F(HostRecords, BytesOfRemovedRecordsComeBackOnlyAtTheirOwnSize) {
  // Sizes repeat and alternate, so a freed chunk of one size is likely to be at hand when another
  // size is asked for.
  const uint32_t sizes[] = {4104, 16, 4104, 24, 16, 4104};
  // The size each address was handed out with, remembered across rounds.
  std::map<const void*, uint32_t> sizeAt;
  // Answers the address of a new record at the end, or null if adding failed. The record is
  // returned but left pinned, which keeps its address good for the writes that follow.
  auto addPinned = [&](uint32_t size) -> uint8_t* {
    uint16_t index = 0xFFFE;
    MemHandle handle = host.DmAddRecord(writer, &index, size);
    if (handle == nullptr) return nullptr;
    auto* p = static_cast<uint8_t*>(host.MemHandlePin(handle));
    EXPECT_EQ(host.DmReturnRecord(writer, index, 1), 0u);
    return p;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t*> pinned;
    // Each round asks for the sizes in another order than the last left them.
    std::vector<uint32_t> order(std::begin(sizes), std::end(sizes));
    // Round 1, for example, asks for 16, 4104, 24, 16, 4104, 4104.
    std::rotate(order.begin(), order.begin() + round, order.end());
    for (uint32_t size : order) {
      uint8_t* p = addPinned(size);
      ASSERT_NE(p, nullptr);
      auto before = sizeAt.find(p);
      // Within a round all records stay pinned at addresses of their own, so a hit comes from an
      // earlier round: this is a reused chunk, and its size must match.
      if (before != sizeAt.end()) {
        EXPECT_EQ(before->second, size);
      }
      sizeAt[p] = size;
      EXPECT_EQ(host.MemPtrChunkSize(p), size);
      EXPECT_EQ(Bytes(p, p + size), Bytes(size, 0));
      // Leaves bytes that are not zero behind, so the zero check above catches a chunk reused in
      // the next round without being cleared.
      Bytes fill(size, static_cast<uint8_t>(0xA0 + round));
      ASSERT_EQ(host.DmWriteRecordBytes(p, 0, fill.data(), size), 0u);
      pinned.push_back(p);
    }
    // Unpinned first, because a pinned record cannot be removed. The removal then takes indexes 8
    // down to 3 and leaves the fixture's records.
    for (uint8_t* p : pinned) ASSERT_EQ(host.MemPtrUnpin(p), 0u);
    // Removed from the last back, as a closed stream's are.
    for (size_t i = std::size(sizes); i-- > 0;) ASSERT_EQ(host.DmRemoveRecord(writer, 3 + i), 0u);
    EXPECT_EQ(Order(), (std::vector<uint8_t>{1, 2, 3}));
  }
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostRecords, RemoveRefusesBusyAndPinnedRecords) {
  // Busy but not pinned, while record 1 below is pinned but not busy, so each state is shown to
  // block removal by itself.
  ASSERT_NE(host.DmGetRecord(writer, 0), nullptr);
  EXPECT_EQ(host.DmRemoveRecord(writer, 0), hostErrRecordBusy);
  EXPECT_LAST_ERROR(host, hostErrRecordBusy);
  void* p = host.MemHandlePin(host.DmPeekRecord(reader, 1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(host.DmRemoveRecord(writer, 1), hostErrRecordPinned);
  EXPECT_LAST_ERROR(host, hostErrRecordPinned);
  EXPECT_EQ(Order(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, 0, 0), 0u);
  // Both refusals are ordinary failures and not misuse.
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostRecords, AHandleOfARemovedRecordIsNoLongerAHandle) {
  MemHandle handle = host.DmPeekRecord(reader, 2);
  ASSERT_EQ(host.DmRemoveRecord(writer, 2), 0u);
  // Using the stale handle fails cleanly: pinning answers null, resizing an error, and both are
  // logged.
  EXPECT_EQ(host.MemHandlePin(handle), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadHandle);
  EXPECT_EQ(host.MemHandleResize(handle, 8), hostErrBadHandle);
  EXPECT_EQ(FaultsMentioning("not a record handle"), 2u);
}

TEST_F(HostRecords, SizeRecordKeepsTheBytesAndZeroFillsGrowth) {
  sim.setRecordBytes(id, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  MemHandle handle = host.DmPeekRecord(reader, 1);
  // Resizing through an index answers the record's handle, and that does not change.
  ASSERT_EQ(host.DmSizeRecord(writer, 1, 4), handle);
  EXPECT_EQ(sim.recordBytes(id, 1), (Bytes{1, 2, 3, 4}));
  // Bytes cut off do not come back when the record grows again.
  ASSERT_EQ(host.DmSizeRecord(writer, 1, 10), handle);
  EXPECT_EQ(sim.recordBytes(id, 1), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
  // The middle record counts with its present 10 bytes, not with the 16 it had at first.
  EXPECT_EQ(sim.storageUsed(), 8u + 10u + 24u);

  EXPECT_EQ(host.DmSizeRecord(writer, 3, 10), nullptr);
  EXPECT_LAST_ERROR(host, hostErrIndexOutOfRange);
  EXPECT_EQ(host.DmSizeRecord(writer, 1, 0), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadArgument);
}

TEST_F(HostRecords, HandleResizeKeepsTheBytesAndZeroFillsGrowth) {
  MemHandle handle = host.DmGetRecord(writer, 0);
  // This service answers a status and not a handle. Going from 8 bytes to 3 and then to 6 keeps
  // three bytes of the old fill and adds three zeros.
  ASSERT_EQ(host.MemHandleResize(handle, 3), 0u);
  ASSERT_EQ(host.MemHandleResize(handle, 6), 0u);
  EXPECT_EQ(sim.recordBytes(id, 0), (Bytes{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(host.MemHandleResize(handle, 0), hostErrBadArgument);
  EXPECT_EQ(host.DmReturnRecord(writer, 0, 1), 0u);
}

TEST_F(HostRecords, ResizingAPinnedRecordIsRefused) {
  MemHandle handle = host.DmGetRecord(writer, 0);
  void* p = host.MemHandlePin(handle);
  ASSERT_NE(p, nullptr);
  // The pinned address is in use by the caller, so neither way of resizing may go ahead.
  EXPECT_EQ(host.DmSizeRecord(writer, 0, 100), nullptr);
  EXPECT_LAST_ERROR(host, hostErrRecordPinned);
  EXPECT_EQ(host.MemHandleResize(handle, 100), hostErrRecordPinned);
  EXPECT_EQ(sim.recordSize(id, 0), 8u);
  EXPECT_EQ(host.MemHandlePin(handle), p);  // still where it was
  // Two unpins, because checking the address took a second pin.
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, 0, 0), 0u);
}

TEST_F(HostRecords, ResizingMovesTheBytes) {
  MemHandle handle = host.DmGetRecord(writer, 2);
  // Same size, growth and shrinking: in this host even resizing 24 bytes to 24 moves them.
  for (uint32_t size : {24u, 48u, 12u}) {
    SCOPED_TRACE(size);
    void* before = host.MemHandlePin(handle);
    // The pin is given up before resizing, as a pinned record would refuse it; the old address is
    // kept just for comparison.
    ASSERT_EQ(host.MemPtrUnpin(before), 0u);
    ASSERT_EQ(host.MemHandleResize(handle, size), 0u);
    void* after = host.MemHandlePin(handle);
    // An address must therefore never be kept over a resize. The record has to be pinned again to
    // learn the new one.
    EXPECT_NE(after, before);
    // The old address is no record's any more.
    EXPECT_EQ(host.MemPtrUnpin(before), hostErrNotPinned);
    ASSERT_EQ(host.MemPtrUnpin(after), 0u);
  }
  EXPECT_EQ(host.DmReturnRecord(writer, 2, 1), 0u);
}

TEST_F(HostRecords, GrowthPastTheStorageCapacityIsRefused) {
  // The records use 48 bytes, so the capacity is 148. Adding 60 leaves room for 40, and each of
  // the three ways to grow is then tried with 41.
  sim.setStorageCapacity(sim.storageUsed() + 100);
  uint16_t index = 0xFFFE;
  MemHandle grown = host.DmAddRecord(writer, &index, 60);
  ASSERT_NE(grown, nullptr);
  ASSERT_EQ(host.DmReturnRecord(writer, index, 1), 0u);
  EXPECT_EQ(host.DmAddRecord(writer, &index, 41), nullptr);
  EXPECT_LAST_ERROR(host, hostErrNoStorage);
  EXPECT_EQ(host.DmSizeRecord(writer, 0, 8 + 41), nullptr);
  EXPECT_LAST_ERROR(host, hostErrNoStorage);
  EXPECT_EQ(host.MemHandleResize(grown, 60 + 41), hostErrNoStorage);
  // The refused calls left neither a new record nor a changed size behind.
  EXPECT_EQ(sim.recordCount(id), 4u);
  EXPECT_EQ(sim.recordSize(id, 3), 60u);

  // Exactly full is allowed, and shrinking makes room again.
  EXPECT_EQ(host.MemHandleResize(grown, 100), 0u);
  // All 148 bytes are in use, so a single byte more is refused.
  EXPECT_EQ(host.DmSizeRecord(writer, 0, 9), nullptr);
  // Going from 24 to 4 bytes frees 20, which is just what record 0 needs to grow from 8 to 28.
  EXPECT_NE(host.DmSizeRecord(writer, 2, 4), nullptr);
  EXPECT_NE(host.DmSizeRecord(writer, 0, 28), nullptr);
  EXPECT_EQ(sim.storageUsed(), sim.storageCapacity());
  EXPECT_TRUE(sim.hostFaults().empty());
}

// ---- DmWriteRecordBytes.

struct WriteCase {
  // Counted from the start of the record.
  uint32_t offset;
  uint32_t count;
  // Whether the whole range lies in the record. If not, the call must be refused and logged, and
  // no byte written.
  bool inside;
};

TEST_F(HostRecords, WriteRecordBytesWritesOnlyInsideThePinnedRecord) {
  const uint32_t size = 24;
  // Writing nothing at offset 24, just behind the last byte, is allowed, but at 25 it is not. The
  // last three cases have sums that wrap in 32 bits: 1 plus 0xFFFFFFFF gives 0, so a check of
  // offset plus count alone would let them pass.
  const WriteCase cases[] = {
      {0, size, true},       {0, 0, true},          {size, 0, true},
      {size - 1, 1, true},   {5, 7, true},          {size - 1, 2, false},
      {size + 1, 0, false},  {0, size + 1, false},  {1, 0xFFFFFFFF, false},
      {0xFFFFFFFF, 2, false}, {0x80000000, 0x80000000, false},
  };
  MemHandle handle = host.DmGetRecord(writer, 2);
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(handle));
  ASSERT_NE(p, nullptr);
  // Two bytes longer than the record, which covers the count of 25. The huge counts must be
  // refused before the source is read at all.
  Bytes source(size + 2, 0x5A);
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    // Resets the record at its present size while it is pinned; p goes on being used after it.
    sim.setRecordBytes(id, 2, Bytes(size, 0));
    sim.clearHostFaults();
    Status result = host.DmWriteRecordBytes(p, c.offset, source.data(), c.count);
    Bytes expected(size, 0);
    if (c.inside) {
      EXPECT_EQ(result, 0u);
      std::fill_n(expected.begin() + c.offset, c.count, 0x5A);
      EXPECT_TRUE(sim.hostFaults().empty());
    } else {
      EXPECT_EQ(result, hostErrBadArgument);
      EXPECT_EQ(FaultsMentioning("DmWriteRecordBytes"), 1u);
    }
    // Compares the whole record, so a byte written outside the range or by a refused call would
    // show.
    EXPECT_EQ(sim.recordBytes(id, 2), expected);
  }
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, 2, 1), 0u);
}

TEST_F(HostRecords, WriteRecordBytesRefusesAnythingButAPinnedRecordStart) {
  MemHandle handle = host.DmGetRecord(writer, 1);
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(handle));
  ASSERT_NE(p, nullptr);
  auto* chunk = static_cast<uint8_t*>(host.MemPtrAllocate(16));
  uint8_t local[16] = {};
  const uint8_t byte = 0x77;
  // Pairs each wrong target with the text its fault must contain.
  struct Case {
    const char* what;
    void* target;
    const char* fault;
  } cases[] = {
      {"inside the record", p + 1, "not the pinned start"},
      {"a pointer chunk", chunk, "not the pinned start"},
      {"caller memory", local, "not the pinned start"},
      {"null", nullptr, "not the pinned start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.clearHostFaults();
    // Asks only that the call fails. The fault text is what is pinned down here, not the code.
    EXPECT_NE(host.DmWriteRecordBytes(c.target, 0, &byte, 1), 0u);
    EXPECT_EQ(FaultsMentioning(c.fault), 1u);
  }
  // The target is right this time, so it is the null source that gets refused.
  EXPECT_EQ(host.DmWriteRecordBytes(p, 0, nullptr, 1), hostErrBadArgument);
  EXPECT_EQ(FaultsMentioning("null source"), 1u);

  // Once unpinned, the record's address takes no writes either.
  ASSERT_EQ(host.MemPtrUnpin(p), 0u);
  // The same address took part in the checks above while pinned; without the pin it is refused
  // with a code and text of its own.
  EXPECT_EQ(host.DmWriteRecordBytes(p, 0, &byte, 1), hostErrNotPinned);
  EXPECT_EQ(FaultsMentioning("not pinned"), 1u);

  // None of the targets was touched: the record keeps its fill of 2, the local array its zeros and
  // the chunk the 0xA5 it was allocated with.
  EXPECT_EQ(sim.recordBytes(id, 1), Bytes(16, 2));
  EXPECT_EQ(local[0], 0);
  EXPECT_EQ(chunk[0], 0xA5);
  EXPECT_EQ(host.MemPtrDispose(chunk), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, 1, 0), 0u);
}

TEST_F(HostRecords, WriteRecordBytesNeedsTheDatabaseOpenForWriting) {
  HostDbId other = MakeDbWithRecords("readonly", {8});
  DmOpenRef ref = Open(other, dbModeRead);
  // Reading is open to a read-only database, so the pin succeeds and the address is a true record
  // start. It is the write that must be refused.
  void* p = host.MemHandlePin(host.DmPeekRecord(ref, 0));
  ASSERT_NE(p, nullptr);
  const uint8_t byte = 0x77;
  EXPECT_EQ(host.DmWriteRecordBytes(p, 0, &byte, 1), hostErrNotWritable);
  EXPECT_EQ(FaultsMentioning("not open for writing"), 1u);
  EXPECT_EQ(sim.recordBytes(other, 0), Bytes(8, 1));
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmCloseDatabase(ref), 0u);
}

TEST_F(HostRecords, WriteRecordBytesAcceptsASourceInsideTheSameRecord) {
  sim.setRecordBytes(id, 0, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  MemHandle handle = host.DmGetRecord(writer, 0);
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(handle));
  // Copies bytes 0 to 4 onto 2 to 6 of the same record. They must arrive as they were before the
  // call, giving 1, 2, 1, 2, 3, 4, 5, 8. A front-to-back byte copy would read bytes it had just
  // written and give 1, 2, 1, 2, 1, 2, 1, 8.
  ASSERT_EQ(host.DmWriteRecordBytes(p, 2, p, 5), 0u);
  EXPECT_EQ(sim.recordBytes(id, 0), (Bytes{1, 2, 1, 2, 3, 4, 5, 8}));
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmReturnRecord(writer, 0, 1), 0u);
}

}  // namespace
}  // namespace vantle::test
