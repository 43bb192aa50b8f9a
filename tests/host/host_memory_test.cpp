// The host's memory and system services, called through the service table:
// pinning, pointer chunks, filling and copying, the running application,
// the error reporter and the stored byte order.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "HostCall.h"

namespace vantle::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets database "memory" open for writing, with a 32-byte record filled with 1 and a
// 64-byte record filled with 2. Their handles come from peeking, so neither record is busy, and
// they can be pinned only while the database stays open.
class HostMemory : public HostTest {
 protected:
  void SetUp() override {
    id = MakeDbWithRecords("memory", {32, 64});
    ref = Open(id, dbModeReadWrite);
    first = host.DmPeekRecord(ref, 0);
    second = host.DmPeekRecord(ref, 1);
  }

  HostDbId id = 0;
  DmOpenRef ref = nullptr;
  MemHandle first = nullptr;
  MemHandle second = nullptr;
};

TEST_F(HostMemory, PinAnswersTheRecordBytesAtOneAddressUntilUnpinned) {
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(first));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 32), Bytes(32, 1));
  // Pinning again answers the same address and raises the record's pin count to 2, while the
  // outstanding figure counts the record once.
  EXPECT_EQ(host.MemHandlePin(first), p);
  EXPECT_EQ(sim.pinCount(id, 0), 2);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 1u);
  void* q = host.MemHandlePin(second);
  EXPECT_NE(q, p);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 2u);

  // Each pin needs its own unpin. The record leaves the outstanding figure when the last one is
  // undone.
  ASSERT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(sim.pinCount(id, 0), 1);
  ASSERT_EQ(host.MemPtrUnpin(p), 0u);
  ASSERT_EQ(host.MemPtrUnpin(q), 0u);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);

  // One unpin too many is misuse: it is refused and logged, and the count stays at 0 instead of
  // running below it.
  EXPECT_EQ(host.MemPtrUnpin(p), hostErrNotPinned);
  EXPECT_LAST_ERROR(host, hostErrNotPinned);
  EXPECT_EQ(FaultsMentioning("MemPtrUnpin"), 1u);
  EXPECT_EQ(sim.pinCount(id, 0), 0);
}

TEST_F(HostMemory, UnpinRefusesWhatIsNoPinnedRecordAddress) {
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(first));
  void* chunk = host.MemPtrAllocate(8);
  int local = 0;
  // An address inside the record, a pointer chunk, a local variable, null and the handle itself:
  // only the exact address that pinning answered is accepted.
  for (void* bad : {static_cast<void*>(p + 1), chunk, static_cast<void*>(&local),
                    static_cast<void*>(nullptr), static_cast<void*>(first)}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
    sim.clearHostFaults();
    EXPECT_EQ(host.MemPtrUnpin(bad), hostErrNotPinned);
    EXPECT_EQ(FaultsMentioning("MemPtrUnpin: not a pinned record address"), 1u);
  }
  // The five refusals left the one real pin alone, so it can still be undone.
  EXPECT_EQ(sim.pinCount(id, 0), 1);
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.MemPtrDispose(chunk), 0u);
}

TEST_F(HostMemory, PinRefusesWhatIsNoLiveRecordHandle) {
  int local = 0;
  // Null, the address of a local variable and an open reference, which is a host object but no
  // record handle.
  for (MemHandle bad : {MemHandle{nullptr}, reinterpret_cast<MemHandle>(&local),
                        reinterpret_cast<MemHandle>(ref)}) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(bad));
    sim.clearHostFaults();
    EXPECT_EQ(host.MemHandlePin(bad), nullptr);
    EXPECT_LAST_ERROR(host, hostErrBadHandle);
    EXPECT_EQ(host.MemHandleResize(bad, 4), hostErrBadHandle);
    // One fault from the pin and one from the resize.
    EXPECT_EQ(FaultsMentioning("not a record handle"), 2u);
  }
  EXPECT_EQ(local, 0);
}

TEST_F(HostMemory, APinLeftTooLongIsCaught) {
  void* p = nullptr;
  // Takes every pin the limit allows; p ends up as the address they all share.
  for (uint16_t i = 0; i < host::kMaxPins; ++i) p = host.MemHandlePin(first);
  ASSERT_NE(p, nullptr);
  // The pin past kMaxPins is refused and not counted, so exactly kMaxPins unpins balance the
  // record afterwards.
  EXPECT_EQ(host.MemHandlePin(first), nullptr);
  EXPECT_LAST_ERROR(host, hostErrPinLimit);
  EXPECT_EQ(FaultsMentioning("pinned too often"), 1u);
  EXPECT_EQ(sim.pinCount(id, 0), host::kMaxPins);
  for (uint16_t i = 0; i < host::kMaxPins; ++i) ASSERT_EQ(host.MemPtrUnpin(p), 0u);
}

TEST_F(HostMemory, RecordsOfAClosedDatabaseCannotBePinned) {
  ASSERT_EQ(host.DmCloseDatabase(ref), 0u);
  // The handle was good when it was peeked; closing the database's only reference is what makes
  // pinning it fail.
  EXPECT_EQ(host.MemHandlePin(first), nullptr);
  EXPECT_LAST_ERROR(host, hostErrBadHandle);
  EXPECT_EQ(FaultsMentioning("which is not open"), 1u);
}

TEST_F(HostMemory, ChunkSizeAnswersPinnedRecordsAndPointerChunks) {
  void* p = host.MemHandlePin(second);
  void* chunk = host.MemPtrAllocate(300);
  // The answer is the size asked for or stored: 64 for the second record and 300 for the chunk.
  EXPECT_EQ(host.MemPtrChunkSize(p), 64u);
  EXPECT_EQ(host.MemPtrChunkSize(chunk), 300u);
  EXPECT_TRUE(sim.hostFaults().empty());

  int local = 0;
  // Being within a pinned record is not enough; the address must be its start. Local memory and
  // null are refused too.
  for (const void* bad : {static_cast<const void*>(static_cast<uint8_t*>(p) + 4),
                          static_cast<const void*>(&local), static_cast<const void*>(nullptr)}) {
    sim.clearHostFaults();
    EXPECT_EQ(host.MemPtrChunkSize(bad), 0u);
    EXPECT_EQ(FaultsMentioning("MemPtrChunkSize"), 1u);
  }
  ASSERT_EQ(host.MemPtrUnpin(p), 0u);
  sim.clearHostFaults();
  EXPECT_EQ(host.MemPtrChunkSize(p), 0u);  // unpinned: its address means nothing now
  EXPECT_EQ(FaultsMentioning("MemPtrChunkSize"), 1u);
  EXPECT_EQ(host.MemPtrDispose(chunk), 0u);
}

TEST_F(HostMemory, ResizingARecordNeedsItsDatabaseOpenForWriting) {
  HostDbId other = MakeDbWithRecords("readonly", {8});
  DmOpenRef reader = Open(other, dbModeRead);
  MemHandle handle = host.DmPeekRecord(reader, 0);
  // The call names no open reference, just the handle, so the host has to judge by how the
  // record's database is open.
  EXPECT_EQ(host.MemHandleResize(handle, 16), hostErrNotWritable);
  EXPECT_EQ(FaultsMentioning("not open for writing"), 1u);
  EXPECT_EQ(sim.recordSize(other, 0), 8u);
  EXPECT_EQ(host.DmCloseDatabase(reader), 0u);
}

// ---- Pointer chunks.

TEST_F(HostMemory, PointerChunksAreCountedUntilDisposed) {
  void* a = host.MemPtrAllocate(1);
  // The largest size that is still granted; one byte more is refused in a later test.
  void* b = host.MemPtrAllocate(host::kMaxPointerChunk);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_EQ(sim.outstanding().pointerChunks, 2u);
  std::memset(b, 0, host::kMaxPointerChunk);  // all of it is ours to use
  EXPECT_EQ(host.MemPtrDispose(a), 0u);
  EXPECT_EQ(sim.outstanding().pointerChunks, 1u);
  EXPECT_EQ(host.MemPtrDispose(b), 0u);
  EXPECT_EQ(sim.outstanding().pointerChunks, 0u);
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostMemory, FreshPointerChunksAreNotZeroed) {
  auto* p = static_cast<uint8_t*>(host.MemPtrAllocate(64));
  ASSERT_NE(p, nullptr);
  // Callers must fill a chunk before reading it: what they find there is 0xA5 in each byte, not
  // zero.
  EXPECT_EQ(Bytes(p, p + 64), Bytes(64, 0xA5));
  EXPECT_EQ(host.MemPtrDispose(p), 0u);
}

TEST_F(HostMemory, AllocateRefusesEmptyAndHugeChunks) {
  // Size zero is a bad argument, while one byte above the limit and the largest 32-bit size are
  // both answered as lack of memory.
  const struct {
    uint32_t size;
    Status code;
  } cases[] = {{0, hostErrBadArgument},
               {host::kMaxPointerChunk + 1, hostErrNoMemory},
               {0xFFFFFFFF, hostErrNoMemory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(host.MemPtrAllocate(c.size), nullptr);
    EXPECT_LAST_ERROR(host, c.code);
  }
  EXPECT_EQ(sim.outstanding().pointerChunks, 0u);
}

TEST_F(HostMemory, DisposeTouchesOnlyChunksItHandedOut) {
  auto* chunk = static_cast<uint8_t*>(host.MemPtrAllocate(16));
  void* pinned = host.MemHandlePin(first);
  int local = 0;
  // The inside of a live chunk, a local variable, a pinned record and null.
  for (void* bad : {static_cast<void*>(chunk + 1), static_cast<void*>(&local), pinned,
                    static_cast<void*>(nullptr)}) {
    sim.clearHostFaults();
    EXPECT_EQ(host.MemPtrDispose(bad), hostErrBadArgument);
    EXPECT_EQ(FaultsMentioning("MemPtrDispose: not a pointer chunk"), 1u);
  }
  EXPECT_EQ(host.MemPtrDispose(chunk), 0u);
  sim.clearHostFaults();
  // After the first disposal the address is no longer a chunk, so the second is refused like any
  // foreign address.
  EXPECT_EQ(host.MemPtrDispose(chunk), hostErrBadArgument);  // twice
  EXPECT_EQ(FaultsMentioning("MemPtrDispose"), 1u);
  // Trying to dispose of the pinned record did not undo its pin.
  EXPECT_EQ(sim.pinCount(id, 0), 1);
  EXPECT_EQ(host.MemPtrUnpin(pinned), 0u);
}

TEST_F(HostMemory, ChunksBelongToTheApplicationUntilGivenAway) {
  void* chunk = host.MemPtrAllocate(16);
  EXPECT_EQ(sim.pointerOwner(chunk), host::kApplicationOwner);
  EXPECT_EQ(host.MemPtrChangeOwner(chunk, 0), 0u);
  EXPECT_EQ(sim.pointerOwner(chunk), 0);
  // Owner 16 is refused and the owner set before stays in place.
  EXPECT_EQ(host.MemPtrChangeOwner(chunk, 16), hostErrBadArgument);
  EXPECT_EQ(sim.pointerOwner(chunk), 0);
  int local = 0;
  EXPECT_EQ(host.MemPtrChangeOwner(&local, 0), hostErrBadArgument);
  // Two changes were refused, but just one of them is logged as misuse.
  EXPECT_EQ(FaultsMentioning("MemPtrChangeOwner"), 1u);
  EXPECT_EQ(host.MemPtrDispose(chunk), 0u);
  EXPECT_FALSE(sim.pointerOwner(chunk));
}

// ---- Filling and copying.

TEST_F(HostMemory, FillAndCopyTouchExactlyTheBytesAsked) {
  Bytes buffer(16, 0);
  // The count comes before the value, unlike in memset. Five bytes from offset 2 are offsets 2 to
  // 6, and the neighbours on both sides must stay zero.
  ASSERT_EQ(host.MemFill(buffer.data() + 2, 5, 0xCC), 0u);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes source{1, 2, 3, 4};
  // Takes three of the four source bytes, so the 4 must not show up at offset 13.
  ASSERT_EQ(host.MemCopy(buffer.data() + 10, source.data(), 3), 0u);
  EXPECT_EQ(buffer, (Bytes{0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0, 0, 0, 1, 2, 3, 0, 0, 0}));
  // Overlapping copies move the bytes as they were.
  ASSERT_EQ(host.MemCopy(buffer.data() + 11, buffer.data() + 10, 3), 0u);
  // The bytes 1, 2, 3 at offsets 10 to 12 land on 11 to 13. Copying front to back one byte at a
  // time would have spread the 1 and given 1, 1, 1, 1.
  EXPECT_EQ(buffer, (Bytes{0, 0, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0, 0, 0, 1, 1, 2, 3, 0, 0}));
}

TEST_F(HostMemory, FillAndCopyRefuseNullPointersUnlessThereIsNothingToDo) {
  Bytes buffer(4, 9);
  // With a count of zero no pointer is looked at, so null is no misuse.
  EXPECT_EQ(host.MemFill(nullptr, 0, 1), 0u);
  EXPECT_EQ(host.MemCopy(nullptr, nullptr, 0), 0u);
  EXPECT_TRUE(sim.hostFaults().empty());
  EXPECT_EQ(host.MemFill(nullptr, 1, 1), hostErrBadArgument);
  EXPECT_EQ(host.MemCopy(nullptr, buffer.data(), 1), hostErrBadArgument);
  EXPECT_EQ(host.MemCopy(buffer.data(), nullptr, 1), hostErrBadArgument);
  // One for each refused call; the valid buffer is left as it was.
  EXPECT_EQ(sim.hostFaults().size(), 3u);
  EXPECT_EQ(buffer, Bytes(4, 9));
}

TEST_F(HostMemory, RecordBytesAreWrittenOnlyThroughTheRecordService) {
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(second));
  const Bytes source(8, 0x42);
  // Pinning gives an address to read from. Even in a database open for writing, plain copies and
  // fills into it are refused.
  EXPECT_EQ(host.MemCopy(p, source.data(), 8), hostErrNotWritable);
  // Bytes 60 to 67 of a 64-byte record: only four lie inside, and that is enough to refuse the
  // whole copy.
  EXPECT_EQ(host.MemCopy(p + 60, source.data(), 8), hostErrNotWritable);
  EXPECT_EQ(host.MemFill(p + 10, 1, 0), hostErrNotWritable);
  EXPECT_EQ(FaultsMentioning("DmWriteRecordBytes may write"), 3u);
  EXPECT_EQ(sim.recordBytes(id, 1), Bytes(64, 2));
  // Reading from a record is fine.
  Bytes out(8, 0);
  EXPECT_EQ(host.MemCopy(out.data(), p + 56, 8), 0u);
  EXPECT_EQ(out, Bytes(8, 2));
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
}

// Copies above the few bytes the service entry moves itself: with one record
// pinned, every range that touches a byte of it is refused and one that ends
// just before it is not (the bytes in front of a record chunk are spare).
TEST_F(HostMemory, LargerCopiesIntoTheOnePinnedRecordAreRefusedToTheByte) {
  auto* p = static_cast<uint8_t*>(host.MemHandlePin(second));
  ASSERT_NE(p, nullptr);
  // As long as the largest count in the cases, so an accepted copy would never read past it.
  const Bytes source(200, 0x42);
  struct Case {
    const char* what;
    // Counted from the record's start, negative for bytes in front of it. The range ends at offset
    // plus count: -24 and 24 end at 0 and miss the record, -24 and 25 end at 1 and touch its first
    // byte, 63 and 17 touch just its last.
    ptrdiff_t offset;
    uint32_t count;
    bool refused;
  } cases[] = {
      {"ending just before", -24, 24, false},
      {"ending on its first byte", -24, 25, true},
      {"inside", 8, 40, true},
      {"from its last byte on", 63, 17, true},
      {"over all of it", -8, 80, true},
      {"from in front past its end", -24, 200, true},
  };
  // The faults are not cleared between cases, so the expected number grows with each refusal and
  // stays put for the accepted copy.
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host.MemCopy(p + c.offset, source.data(), c.count),
              c.refused ? hostErrNotWritable : 0u);
    refusals += c.refused ? 1 : 0;
    EXPECT_EQ(FaultsMentioning("DmWriteRecordBytes may write"), refusals);
  }
  // The refused copies wrote no part of their range, not even the bytes that overlap the record.
  EXPECT_EQ(sim.recordBytes(id, 1), Bytes(64, 2));
  // Out of the record into caller memory, whatever its size.
  Bytes out(64, 0);
  EXPECT_EQ(host.MemCopy(out.data(), p, 64), 0u);
  EXPECT_EQ(out, Bytes(64, 2));
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
}

// ---- System services.

TEST_F(HostMemory, RunningAppDatabaseAnswersWhatWasSet) {
  // Starts at 99 so that the 0 answered before any application is set can be seen to have been
  // written.
  HostDbId answer = 99;
  EXPECT_EQ(host.SysRunningAppDatabase(&answer), 0u);
  EXPECT_EQ(answer, 0u);
  sim.setRunningAppDatabase(id);
  EXPECT_EQ(host.SysRunningAppDatabase(&answer), 0u);
  EXPECT_EQ(answer, id);
  EXPECT_EQ(host.SysRunningAppDatabase(nullptr), hostErrBadArgument);
}

TEST_F(HostMemory, TheReporterKeepsEveryReportInOrder) {
  // With printing off the reports must still be kept.
  sim.setPrintReports(false);
  host.ErrReportAt("a.cpp", 10, "first");
  host.ErrReportAt("b.cpp", 20, "second");
  host.ErrReportAt("a.cpp", 30, "first");
  ASSERT_EQ(sim.reports().size(), 3u);
  EXPECT_EQ(sim.reports()[1].file, "b.cpp");
  EXPECT_EQ(sim.reports()[1].line, 20u);
  EXPECT_EQ(sim.reports()[1].message, "second");
  EXPECT_EQ(sim.reports()[2].line, 30u);
  EXPECT_EQ(sim.reportCount("first"), 2u);
  // Only whole messages match; the beginning of one does not.
  EXPECT_EQ(sim.reportCount("fir"), 0u);
  sim.clearReports();
  EXPECT_TRUE(sim.reports().empty());
}

TEST_F(HostMemory, StoredOrderIsBigEndian) {
  for (uint32_t value : {0x11223344u, 0x00000001u, 0xFF000000u, 0x80706050u}) {
    SCOPED_TRACE(value);
    uint32_t stored = host.ToStoredOrder32(value);
    uint8_t bytes[4];
    // Looks at the bytes as they lie in memory, so the check holds whatever the byte order of the
    // machine running the test. For 0x11223344 they must be 11, 22, 33, 44.
    std::memcpy(bytes, &stored, 4);
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(value >> 24));
    EXPECT_EQ(bytes[1], static_cast<uint8_t>(value >> 16));
    EXPECT_EQ(bytes[2], static_cast<uint8_t>(value >> 8));
    EXPECT_EQ(bytes[3], static_cast<uint8_t>(value));
    EXPECT_EQ(host.FromStoredOrder32(stored), value);
  }
}

}  // namespace
}  // namespace vantle::test
