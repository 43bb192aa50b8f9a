// StreamSeek and StreamTruncate: the origins, growth by seek on writable
// streams and refusal elsewhere, which status bits each leaves, the bounds of
// a truncation and the refusals in destructive-read mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "TableCase.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

// Drives StreamSeek and StreamTruncate against a simulated host and checks the descriptor's
// fields, the reported messages and the records themselves after each call. Stream builds a
// database and a descriptor with chosen state bits; it fills content_ and id_, so it has to run
// before a test reads either. The table tests set the offset, start the trace and then make the
// call under test, so that host calls from the setup are not counted. Other tests make a chosen
// host call fail, or cap the storage, to see what a half-finished growth or cut leaves. Faults the
// simulator has collected by the end fail the test in TearDown, even when the returned statuses
// were right.
class SeekTruncateTest : public LibraryTest {
 protected:
  void TearDown() override { EXPECT_TRUE(sim.hostFaults().empty()) << FaultsText(sim); }

  // Goes round StreamOpen, so a test can start from state bits that no open mode has to produce.
  // The bytes stay in content_, which lets a cut be compared with a prefix of the original. The
  // tests here end with a matching Detach.
  FileDescriptor* Stream(size_t size, uint16_t flags) {
    content_ = Pattern(size, 4);
    id_ = MakeStreamDb("file", content_);
    return Attach(id_, flags);
  }
  // Slots called since the trace started, other than the error reporter.
  std::vector<uint16_t> HostCallsBesidesReports() const {
    // Reports travel through a host slot too. Without this erase, a refusal that changes nothing
    // but reports its reason would look like one that touched the records.
    std::vector<uint16_t> slots = TracedSlots();
    std::erase(slots, kSlotErrReportAt);
    return slots;
  }

  Bytes content_;
  HostDbId id_ = 0;
};

// From a 12-byte file standing at 5.
struct SeekCase {
  const char* name;
  uint16_t flags;  // besides stateEOF, which every case starts with
  int32_t offset;
  uint32_t origin;
  Status err;
  // A refused seek leaves both as they were, so the refusing rows say 5 and 12.
  int32_t curOffset, fileSize;  // afterwards
  // Expected state of stateIOError. A position out of bounds sets the bit, while an unknown origin
  // is an argument error and does not.
  bool ioError;
  const char* report;  // the one report, or none
};

class Seek : public SeekTruncateTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(Seek, MovesOrRefuses) {
  const SeekCase& c = GetParam();
  FileDescriptor* s = Stream(12, c.flags | stateEOF);
  s->curOffset = 5;
  StartTrace();
  EXPECT_EQ(StreamSeek(s, c.offset, c.origin), c.err);
  EXPECT_EQ(s->lastError, c.err);
  EXPECT_EQ(s->curOffset, c.curOffset);
  EXPECT_EQ(s->fileSize, c.fileSize);
  EXPECT_EQ((s->stateFlags & stateIOError) != 0, c.ioError);
  // Only a successful seek clears the end-of-file bit.
  EXPECT_EQ((s->stateFlags & stateEOF) != 0, c.err != 0);
  EXPECT_EQ(ReportMessages(),
            c.report != nullptr ? std::vector<std::string>{c.report} : std::vector<std::string>{});
  if (c.fileSize == 12) {
    // Inside the file a seek touches no record.
    EXPECT_TRUE(HostCallsBesidesReports().empty());
  } else {
    // Growth from 12 to 13 or 15 bytes stays inside block 0, so that record's data size equals the
    // whole file size and no block is added.
    EXPECT_EQ(DataSizeOf(id_, 0), static_cast<uint32_t>(c.fileSize));
    EXPECT_EQ(s->blockCount, 1);
  }
  Detach(s);
}

constexpr uint16_t kW = stateWritable;

// The target is the origin's base (0, 5 or 12) plus the offset: from the current position, 5 + 10
// = 15 grows a writable file to 15 bytes and is refused on a read-only one. 5 + INT32_MAX does not
// fit in 32 bits, and the expected report is the underflow one even on a writable stream, so such
// a sum must not be taken for a request to grow. INT32_MIN + 5 does fit and is plainly negative. A
// target of exactly 12 is inside the file and needs no write access.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    ::testing::Values(
        SeekCase{"FromStart", 0, 0, seekFromStart, 0, 0, 12, false, nullptr},
        SeekCase{"FromStartToTheEnd", 0, 12, seekFromStart, 0, 12, 12, false, nullptr},
        SeekCase{"ForwardFromCurrent", 0, 3, seekFromCurrent, 0, 8, 12, false, nullptr},
        SeekCase{"BackFromCurrent", 0, -5, seekFromCurrent, 0, 0, 12, false, nullptr},
        SeekCase{"ToTheEnd", 0, 0, seekFromEnd, 0, 12, 12, false, nullptr},
        SeekCase{"BackFromTheEnd", 0, -12, seekFromEnd, 0, 0, 12, false, nullptr},
        SeekCase{"KeepsIOError", stateIOError, 3, seekFromStart, 0, 3, 12, true, nullptr},
        SeekCase{"BeforeTheStart", 0, -1, seekFromStart, fileErrBeyondBounds, 5, 12, true,
                 kMsgPositionUnderflow},
        SeekCase{"BeforeTheStartFromTheEnd", kW, -13, seekFromEnd, fileErrBeyondBounds, 5, 12,
                 true, kMsgPositionUnderflow},
        SeekCase{"PastTheEndReadOnly", 0, 10, seekFromCurrent, fileErrBeyondBounds, 5, 12, true,
                 kMsgPositionOverflow},
        SeekCase{"PastTheEndWritableGrows", kW, 10, seekFromCurrent, 0, 15, 15, false, nullptr},
        SeekCase{"OnePastTheEndWritable", kW, 1, seekFromEnd, 0, 13, 13, false, nullptr},
        // Sums outside the 32-bit range lie before any file, writable or not.
        SeekCase{"SumOverflowsReadOnly", 0, INT32_MAX, seekFromCurrent, fileErrBeyondBounds, 5,
                 12, true, kMsgPositionUnderflow},
        SeekCase{"SumOverflowsWritable", kW, INT32_MAX, seekFromEnd, fileErrBeyondBounds, 5, 12,
                 true, kMsgPositionUnderflow},
        SeekCase{"FarBeforeTheStart", kW, INT32_MIN, seekFromCurrent, fileErrBeyondBounds, 5, 12,
                 true, kMsgPositionUnderflow},
        SeekCase{"OriginZero", kW, 0, 0, fileErrBadArgument, 5, 12, false, kMsgInvalidOrigin},
        SeekCase{"OriginFour", 0, 0, 4, fileErrBadArgument, 5, 12, false, kMsgInvalidOrigin}),
    CaseName());

// A seek is not undone when its growth fails: the bytes gained stay in the file, but the position
// does not move and the end-of-file bit survives, since the seek did not succeed.
TEST_F(SeekTruncateTest, FailedGrowthKeepsWhatGrewAndThePosition) {
  FileDescriptor* s = Stream(12, stateWritable | stateEOF);
  s->curOffset = 5;
  // Offset 5000 lies in the second block (4096 + 904). Block 0 exists already, so the first record
  // to be added is block 1, and that is the call that fails.
  sim.failCall(kSlotDmAddRecord, 1, hostErrNoStorage);
  EXPECT_EQ(StreamSeek(s, 5000, seekFromStart), fileErrNoMemory);
  EXPECT_EQ(s->lastError, fileErrNoMemory);
  EXPECT_EQ(s->stateFlags, stateWritable | stateEOF | stateIOError);
  EXPECT_EQ(s->curOffset, 5);
  // Block 0 was filled before the second block could not be made.
  EXPECT_EQ(s->fileSize, 4096);
  EXPECT_EQ(s->blockCount, 1);
  EXPECT_EQ(sim.recordCount(id_), 1u);
  Detach(s);
}

TEST_F(SeekTruncateTest, SeekToTheEndThenReadEndsTheFile) {
  FileDescriptor* s = Stream(12, 0);
  Bytes out(12);
  // Asks for one object of 13 bytes from a 12-byte file. No whole object can be read, so the
  // result is 0 and stateEOF is set, which the seek below has to clear.
  ASSERT_EQ(StreamReadInto(s, out.data(), 0, 0, 13, 1, nullptr), 0);
  ASSERT_NE(s->stateFlags & stateEOF, 0);
  EXPECT_EQ(StreamSeek(s, 0, seekFromEnd), 0u);
  EXPECT_EQ(s->curOffset, 12);
  // Standing at the end is not the same as having hit it: the bit stays clear until a read comes
  // up short.
  EXPECT_EQ(s->stateFlags & stateEOF, 0);
  Status err = 0;
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, 1, &err), 0);
  EXPECT_EQ(err, fileErrEndOfFile);
  EXPECT_NE(s->stateFlags & stateEOF, 0);
  Detach(s);
}

// A 10000-byte file (blocks of 4096, 4096 and 1808), every case starting
// with stateEOF set, which no truncation touches.
struct TruncateCase {
  const char* name;
  uint16_t flags;
  int32_t curOffset;
  int32_t newSize;
  Status err;
  int32_t fileSize, curOffsetAfter;
  // Expected data size of each record after the call. The length of the list doubles as the
  // expected block count.
  std::vector<uint32_t> dataSizes;
  // Number of calls that remove a record, which shows that a cut within the last block removes
  // none.
  size_t removed;
  bool ioError;
  const char* report;  // the one report, or none
};

class Truncate : public SeekTruncateTest, public ::testing::WithParamInterface<TruncateCase> {};

TEST_P(Truncate, CutsOrRefuses) {
  const TruncateCase& c = GetParam();
  FileDescriptor* s = Stream(10000, c.flags | stateEOF);
  // Set straight in the descriptor, because a seek would clear the stateEOF that the test wants to
  // find untouched.
  s->curOffset = c.curOffset;
  StartTrace();
  EXPECT_EQ(StreamTruncate(s, c.newSize), c.err);
  EXPECT_EQ(s->lastError, c.err);
  EXPECT_EQ(s->fileSize, c.fileSize);
  EXPECT_EQ(s->curOffset, c.curOffsetAfter);
  EXPECT_EQ(s->blockCount, static_cast<int32_t>(c.dataSizes.size()));
  EXPECT_EQ((s->stateFlags & stateIOError) != 0, c.ioError);
  EXPECT_NE(s->stateFlags & stateEOF, 0);
  EXPECT_EQ(sim.traceCount(kSlotDmRemoveRecord), c.removed);
  ASSERT_EQ(sim.recordCount(id_), c.dataSizes.size());
  for (size_t i = 0; i < c.dataSizes.size(); ++i)
    EXPECT_EQ(DataSizeOf(id_, i), c.dataSizes[i]) << "block " << i;
  // A cut must leave the bytes before the new end as they were. For the refusals fileSize is
  // 10000, so this compares the whole file.
  EXPECT_EQ(Content(id_), Bytes(content_.begin(), content_.begin() + c.fileSize));
  EXPECT_EQ(ReportMessages(),
            c.report != nullptr ? std::vector<std::string>{c.report} : std::vector<std::string>{});
  // A size that changes nothing, and every refusal, leave the records alone.
  if (c.fileSize == 10000) {
    EXPECT_TRUE(HostCallsBesidesReports().empty());
  }
  Detach(s);
}

const std::vector<uint32_t> kWhole = {4096, 4096, 1808};

// A cut to a block boundary keeps an empty block after the last full one: 4096 gives {4096, 0}
// with one removal. A cut to 0 removes all three records and keeps none. 5000 gives 4096 + 904,
// and an offset of 9000 is pulled back to 5000, while an offset of 100 stays. Size -1 on a
// read-only stream answers fileErrNotPermitted, so access is checked before the size. A bad size
// leaves stateIOError as it was; missing access sets it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Truncate,
    ::testing::Values(
        TruncateCase{"ToOneFullBlock", kW, 100, 4096, 0, 4096, 100, {4096, 0}, 1, false, nullptr},
        TruncateCase{"BelowTheOffset", kW, 9000, 5000, 0, 5000, 5000, {4096, 904}, 1, false,
                     nullptr},
        TruncateCase{"OneByteLess", kW, 10000, 9999, 0, 9999, 9999, {4096, 4096, 1807}, 0,
                     false, nullptr},
        TruncateCase{"ToZero", kW, 9000, 0, 0, 0, 0, {}, 3, false, nullptr},
        TruncateCase{"ToTheSameSize", kW, 100, 10000, 0, 10000, 100, kWhole, 0, false, nullptr},
        TruncateCase{"OnePastTheEnd", kW, 100, 10001, fileErrBadArgument, 10000, 100, kWhole, 0,
                     false, kMsgTruncationTooBig},
        TruncateCase{"Negative", kW, 100, -1, fileErrBadArgument, 10000, 100, kWhole, 0, false,
                     kMsgInvalidFileSizePassed},
        TruncateCase{"KeepsIOError", kW | stateIOError, 100, -1, fileErrBadArgument, 10000, 100,
                     kWhole, 0, true, kMsgInvalidFileSizePassed},
        TruncateCase{"ReadOnly", 0, 100, 5000, fileErrNotPermitted, 10000, 100, kWhole, 0, true,
                     kMsgTruncateWithoutAccess},
        TruncateCase{"ReadOnlyWhateverTheSize", 0, 100, -1, fileErrNotPermitted, 10000, 100,
                     kWhole, 0, true, kMsgTruncateWithoutAccess}),
    CaseName());

// Records go from the end. The first removal takes block 2 and the second fails, so blocks 0 and 1
// remain with 8192 bytes. The size becomes what those blocks hold, not the 0 that was asked for,
// and the offset comes down from 9000 to 8192.
TEST_F(SeekTruncateTest, FailedRemovalSetsIOErrorAndKeepsToTheBlocksLeft) {
  FileDescriptor* s = Stream(10000, stateWritable);
  s->curOffset = 9000;
  sim.failCall(kSlotDmRemoveRecord, 2, hostErrRecordBusy);
  EXPECT_EQ(StreamTruncate(s, 0), fileErrDamaged);
  EXPECT_EQ(s->lastError, fileErrDamaged);
  EXPECT_NE(s->stateFlags & stateIOError, 0);
  EXPECT_EQ(Reports(kMsgRemoveRecordFailed), 1u);
  EXPECT_EQ(s->blockCount, 2);
  EXPECT_EQ(sim.recordCount(id_), 2u);
  EXPECT_EQ(s->fileSize, 2 * kBlockDataBytes);
  EXPECT_EQ(s->curOffset, 2 * kBlockDataBytes);
  EXPECT_EQ(Content(id_), Bytes(content_.begin(), content_.begin() + 2 * kBlockDataBytes));
  Detach(s);
}

// A growth that storage stops, then cuts whose removals fail: after every
// call the descriptor states no more bytes than its blocks can hold and no
// offset past them, and the file it leaves verifies when it is opened again.
TEST_F(SeekTruncateTest, FailuresNeverLeaveMoreBytesThanTheBlocksHold) {
  constexpr int32_t kWritten = 33900;  // 8 full blocks and 1132 bytes
  constexpr size_t kBlocksRoom = 72;   // records the storage can hold in all
  // Starts as nonzero so that the check for 0 proves the call wrote a status.
  Status err = 1;
  StreamHandle s = StreamOpen("bounded", 0, kTestCreator, fileModeReplace, &err);
  ASSERT_EQ(err, 0u);
  // The rule that has to hold after success and failure alike. The product is taken in 64 bits so
  // that the check itself cannot overflow. The database is looked up by name, since this stream
  // was opened rather than attached.
  auto expectWithinBlocks = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_GE(s->fileSize, 0);
    EXPECT_LE(int64_t{s->fileSize}, int64_t{kBlockDataBytes} * s->blockCount);
    EXPECT_GE(s->curOffset, 0);
    EXPECT_LE(s->curOffset, s->fileSize);
    const HostDbId id = sim.findDatabase("bounded").value();
    EXPECT_EQ(static_cast<size_t>(s->blockCount), sim.recordCount(id));
  };
  Bytes content = Pattern(kWritten, 11);
  ASSERT_EQ(StreamWrite(s, content.data(), kWritten, 1, &err), 1);
  ASSERT_EQ(s->blockCount, 9);
  // The 9 blocks written are already part of storageUsed, so this leaves room for 63 more, 72 in
  // all.
  sim.setStorageCapacity(sim.storageUsed() + (kBlocksRoom - 9) * kBlockRecordBytes);

  // The growth fills the last block and adds blocks up to the 72nd.
  EXPECT_EQ(StreamSeek(s, 400000, seekFromEnd), fileErrNoMemory);
  // The seek aimed at 33900 + 400000 = 433900, which takes 106 blocks. The 72 that fit hold 294912
  // bytes, and the descriptor must state that number.
  EXPECT_EQ(s->blockCount, 72);
  EXPECT_EQ(s->fileSize, 72 * kBlockDataBytes);
  expectWithinBlocks("the seek");

  // The last record goes, the one before it stays: 71 full blocks remain.
  sim.clearReports();
  sim.failCall(kSlotDmRemoveRecord, 2, hostErrRecordBusy);
  // 15486 bytes would need 4 blocks, so many removals are due when the second one fails.
  EXPECT_EQ(StreamTruncate(s, 15486), fileErrDamaged);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgRemoveRecordFailed});
  EXPECT_NE(s->stateFlags & stateIOError, 0);
  EXPECT_EQ(s->blockCount, 71);
  EXPECT_EQ(s->fileSize, 71 * kBlockDataBytes);
  // The failed seek left the offset where the write ended. 33900 is past the requested 15486 but
  // inside the 290816 bytes that remain, so it stays.
  EXPECT_EQ(s->curOffset, kWritten);
  expectWithinBlocks("the first cut");

  // A cut to what the descriptor once stated is past what the blocks hold.
  sim.clearReports();
  // 294872 lies between the 290816 bytes of 71 blocks and the 294912 of 72. A check against the
  // size from before the first cut would let it through.
  EXPECT_EQ(StreamTruncate(s, 294872), fileErrBadArgument);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgTruncationTooBig});
  EXPECT_EQ(s->fileSize, 71 * kBlockDataBytes);
  expectWithinBlocks("the second cut");

  sim.clearReports();
  // The failures above must not carry over: the blocks verify, and the close returns 0 without a
  // report.
  EXPECT_EQ(PrvVerifyFile(s), 0u);
  EXPECT_EQ(StreamClose(s), 0u);
  EXPECT_TRUE(ReportMessages().empty()) << ::testing::PrintToString(ReportMessages());
  s = StreamOpen("bounded", 0, 0, fileModeRead, &err);
  ASSERT_EQ(err, 0u);
  EXPECT_TRUE(ReportMessages().empty()) << ::testing::PrintToString(ReportMessages());
  int32_t size = 0;
  StreamTell(s, &size, nullptr);
  EXPECT_EQ(size, 71 * kBlockDataBytes);
  // Compares the written part alone; the rest of the 290816 bytes came from the seek's growth.
  Bytes back(kWritten);
  EXPECT_EQ(StreamReadInto(s, back.data(), 0, 0, kWritten, 1, &err), 1);
  EXPECT_EQ(back, content);
  EXPECT_EQ(StreamClose(s), 0u);
}

// A truncation of a 3000-byte file to 1000 whose final data-size write fails:
// the block still says 3000, and so does the descriptor, so that the writes
// after it stay inside the file and a reopen finds what they left.
TEST_F(SeekTruncateTest, TruncationWhoseLastSizeCannotBeSetKeepsToTheRecords) {
  struct Row {
    const char* name;
    int32_t writeBytes;
    int32_t sizeAfter;
  };
  // After the failed cut the offset is 1000. Writing 10 bytes ends at 1010, inside the old 3000,
  // so the size stays; writing 5000 ends at 6000 and grows the file.
  const Row rows[] = {{"tenbytes", 10, 3000}, {"pastend", 5000, 6000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status err = 1;
    StreamHandle s = StreamOpen(row.name, 0, kTestCreator, fileModeReplace, &err);
    ASSERT_EQ(err, 0u);
    Bytes content = Pattern(3000, 9);
    ASSERT_EQ(StreamWrite(s, content.data(), 3000, 1, &err), 1);
    // 1000 bytes stay in block 0, so no record has to go, and the one step left is to fetch that
    // block and lower its data size. This makes the fetch fail.
    sim.failCall(kSlotDmGetRecord, 1, hostErrRecordBusy);
    sim.clearReports();
    EXPECT_EQ(StreamTruncate(s, 1000), fileErrDamaged);
    EXPECT_EQ(s->lastError, fileErrDamaged);
    EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgDataBlockMissing});
    const HostDbId id = sim.findDatabase(row.name).value();
    EXPECT_EQ(DataSizeOf(id, 0), 3000u);
    EXPECT_EQ(s->fileSize, 3000);
    // The offset is moved to the requested size although the cut failed, so the next write starts
    // at 1000 and not at 3000.
    EXPECT_EQ(s->curOffset, 1000);

    Bytes data = Pattern(static_cast<size_t>(row.writeBytes), 10);
    sim.clearReports();
    EXPECT_EQ(StreamWrite(s, data.data(), row.writeBytes, 1, &err), 1);
    EXPECT_EQ(err, 0u);
    EXPECT_TRUE(ReportMessages().empty()) << ::testing::PrintToString(ReportMessages());
    EXPECT_EQ(s->curOffset, 1000 + row.writeBytes);
    EXPECT_EQ(s->fileSize, row.sizeAfter);
    EXPECT_EQ(StreamClose(s), 0u);

    // The first 1000 old bytes, then the new data, then whatever old bytes lie beyond it: after
    // the 10-byte write, old bytes 1010 to 2999 are still there.
    Bytes expected(content.begin(), content.begin() + 1000);
    expected.insert(expected.end(), data.begin(), data.end());
    if (expected.size() < content.size())
      expected.insert(expected.end(), content.begin() + static_cast<ptrdiff_t>(expected.size()),
                      content.end());
    EXPECT_EQ(Content(id), expected);
    s = StreamOpen(row.name, 0, 0, fileModeRead, &err);
    ASSERT_EQ(err, 0u);
    int32_t size = 0;
    StreamTell(s, &size, nullptr);
    EXPECT_EQ(size, row.sizeAfter);
    EXPECT_EQ(StreamClose(s), 0u);
  }
}

// In destructive-read mode both entries are refused before anything else.
struct DestructiveCall {
  const char* name;
  // A plain function pointer is enough, because the lambdas in the table capture nothing.
  Status (*call)(StreamHandle);
  const char* report;
};

class RefusedInDestructiveRead : public SeekTruncateTest,
                                 public ::testing::WithParamInterface<DestructiveCall> {};

TEST_P(RefusedInDestructiveRead, SetsIOError) {
  Bytes content = Pattern(5000);
  HostDbId id = MakeStreamDb("queue", content, true);
  Status err = 1;
  StreamHandle s = StreamOpen("queue", 0, kTestCreator, fileModeModify, &err);
  ASSERT_EQ(err, 0u);
  ASSERT_EQ(StreamControl(fileOpEnterDestructiveRead, s, nullptr, nullptr), 0u);
  Bytes out(10);
  // Moves the offset to 10, so that a seek or a cut to 0 that got through would show in the checks
  // below.
  ASSERT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, 10, nullptr), 10);
  StartTrace();
  EXPECT_EQ(GetParam().call(s), fileErrNotPermitted);
  EXPECT_EQ(s->lastError, fileErrNotPermitted);
  EXPECT_NE(s->stateFlags & stateIOError, 0);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{GetParam().report});
  EXPECT_EQ(s->curOffset, 10);
  EXPECT_EQ(s->fileSize, 5000);
  EXPECT_EQ(Content(id), content);
  EXPECT_EQ(StreamClose(s), 0u);
}

// Origin 9 and size -1 also give fileErrNotPermitted, not fileErrBadArgument, so the mode is
// checked before the arguments. Even a seek that would move nothing is refused.
INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedInDestructiveRead,
    ::testing::Values(
        DestructiveCall{"SeekNowhere",
                        [](StreamHandle s) { return StreamSeek(s, 0, seekFromCurrent); },
                        kMsgSeekInDestructiveRead},
        DestructiveCall{"SeekFromStart",
                        [](StreamHandle s) { return StreamSeek(s, 0, seekFromStart); },
                        kMsgSeekInDestructiveRead},
        DestructiveCall{"SeekBadOrigin", [](StreamHandle s) { return StreamSeek(s, 0, 9); },
                        kMsgSeekInDestructiveRead},
        DestructiveCall{"TruncateToZero", [](StreamHandle s) { return StreamTruncate(s, 0); },
                        kMsgTruncateInDestructiveRead},
        DestructiveCall{"TruncateNegative", [](StreamHandle s) { return StreamTruncate(s, -1); },
                        kMsgTruncateInDestructiveRead}),
    CaseName());

TEST_F(SeekTruncateTest, RefusedHandleChangesNothing) {
  EXPECT_EQ(StreamSeek(nullptr, 0, seekFromStart), fileErrBadDescriptor);
  EXPECT_EQ(StreamTruncate(nullptr, 0), fileErrBadDescriptor);
  FileDescriptor* s = Stream(100, stateWritable);
  s->signature = 0;
  // A marker: a call that wrote its own status into a descriptor with a wrong signature would
  // replace it.
  s->lastError = fileErrDamaged;
  // The stream is writable, so with a valid signature this seek would grow the file from 100 to
  // 500 bytes.
  EXPECT_EQ(StreamSeek(s, 500, seekFromStart), fileErrBadDescriptor);
  EXPECT_EQ(StreamTruncate(s, 0), fileErrBadDescriptor);
  EXPECT_EQ(s->lastError, fileErrDamaged);
  EXPECT_EQ(s->fileSize, 100);
  EXPECT_EQ(s->curOffset, 0);
  EXPECT_EQ(sim.recordCount(id_), 1u);
  // Put back before the descriptor is handed to Detach.
  s->signature = kFileSignature;
  Detach(s);
}

}  // namespace
}  // namespace vantle::test
