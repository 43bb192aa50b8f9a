// StreamWrite: where the bytes go, when the file grows first and when the
// last block grows in place, what a failed growth or lock leaves, and the
// refusals. Ends with round trips through a close and a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include "LibraryFixture.h"
#include "TableCase.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

// Checks StreamWrite by its result, by the descriptor and by the bytes found in the simulated
// host's records. Streams come either from Open, which goes through StreamOpen, or from a
// descriptor attached to a prepared database with chosen state bits. Counts of traced host calls
// tell apart paths that end in the same file contents, such as growing a block in place and
// growing the file first. Growth is stopped by failing a chosen host call, by capping the storage
// or by reaching the largest stream size. The round trips at the end also use StreamReadInto, so
// they cover both directions.
class WriteTest : public LibraryTest {
 protected:
  void TearDown() override { EXPECT_TRUE(sim.hostFaults().empty()) << FaultsText(sim); }

  // Uses EXPECT because the ASSERT macros need a function that returns void. A failed open is
  // therefore recorded, but the test goes on with the handle it got.
  StreamHandle Open(const std::string& name, uint32_t mode) {
    Status err = 1;
    StreamHandle s = StreamOpen(name.c_str(), 0, kTestCreator, mode, &err);
    EXPECT_NE(s, nullptr) << name;
    EXPECT_EQ(err, 0u) << name;
    return s;
  }
  HostDbId Id(const std::string& name) const { return sim.findDatabase(name).value(); }

  // Bytes written with objectSize 1 since the trace started: the copy loop's
  // writes, which land past the 8-byte header.
  uint64_t DataBytesWritten() const {
    // The offset alone decides what counts: of the writes {0, 8} and {8, 10}, the first is a
    // header and adds nothing, the second adds 10.
    uint64_t total = 0;
    for (const RecordWrite& w : RecordWrites(sim))
      if (w.offset >= kBlockHeaderBytes) total += w.count;
    return total;
  }
};

TEST_F(WriteTest, TenBytesIntoAnEmptyFileMakeBlockZero) {
  StreamHandle s = Open("ten", fileModeReplace);
  Bytes data = Pattern(10);
  StartTrace();
  Status err = 1;
  EXPECT_EQ(StreamWrite(s, data.data(), 10, 1, &err), 1);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(s->fileSize, 10);
  EXPECT_EQ(s->curOffset, 10);
  EXPECT_EQ(s->blockCount, 1);
  auto adds = CallsOf(sim, kSlotDmAddRecord);
  ASSERT_EQ(adds.size(), 1u);
  // The record is made at full block size even for ten bytes, so that later writes can extend the
  // data without resizing it.
  EXPECT_EQ(adds[0].args[2], uint64_t{kBlockRecordBytes});
  // The new block's header already holds size 10: the copy writes no header.
  EXPECT_EQ(RecordWrites(sim), (std::vector<RecordWrite>{{0, 8}, {8, 10}}));
  EXPECT_EQ(DataSizeOf(Id("ten"), 0), 10u);
  EXPECT_EQ(Content(Id("ten")), data);
  EXPECT_EQ(StreamClose(s), 0u);
}

// One full-size record holding `initial` bytes; a write of `count` bytes at
// `at`. Shows when the file is grown first and when the copy raises the last
// block's data size by itself.
struct GrowthCase {
  const char* name;
  size_t initial;
  bool compressed;  // stateCompressed, with the last record compacted
  int32_t at;
  int32_t count;
  // Records added, records resized, and writes of a block's data-size field. Together they show
  // which path the write took.
  size_t adds, resizes, sizeFieldWrites;
  int32_t blocksAfter;
};

class WriteGrowth : public WriteTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(WriteGrowth, GrowsFirstOnlyOutsideTheShortcut) {
  const GrowthCase& c = GetParam();
  Bytes expected = Pattern(c.initial, 1);
  HostDbId id = MakeStreamDb("grow", expected, c.compressed);
  // stateEOF is set to show that a write leaves it alone.
  FileDescriptor* s = Attach(id, stateWritable | stateEOF | (c.compressed ? stateCompressed : 0));
  // The offset is set directly, as a successful seek would clear stateEOF.
  s->curOffset = c.at;
  Bytes data = Pattern(static_cast<size_t>(c.count), 2);
  int32_t end = c.at + c.count;
  // Builds the expected file: the old bytes, extended if the write ends past them, with the new
  // bytes laid over from the write's offset.
  expected.resize(std::max(expected.size(), static_cast<size_t>(end)));
  std::copy(data.begin(), data.end(), expected.begin() + c.at);

  StartTrace();
  Status err = 1;
  // One-byte objects make the returned object count equal to the byte count.
  EXPECT_EQ(StreamWrite(s, data.data(), 1, c.count, &err), c.count);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(sim.traceCount(kSlotDmAddRecord), c.adds);
  EXPECT_EQ(sim.traceCount(kSlotDmSizeRecord), c.resizes);
  EXPECT_EQ(DataSizeFieldWrites(sim), c.sizeFieldWrites);
  EXPECT_EQ(DataBytesWritten(), static_cast<uint64_t>(c.count));
  // The data must go straight from the caller's buffer into the record, without a temporary one.
  EXPECT_EQ(sim.traceCount(kSlotMemPtrAllocate), 0u);
  EXPECT_EQ(s->curOffset, end);
  EXPECT_EQ(s->fileSize, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(s->blockCount, c.blocksAfter);
  EXPECT_EQ(sim.recordCount(id), static_cast<size_t>(c.blocksAfter));
  EXPECT_EQ(Content(id), expected);
  // Growing the last block brings its record back to full size first.
  bool grew = end > static_cast<int32_t>(c.initial);
  EXPECT_EQ((s->stateFlags & stateCompressed) != 0, c.compressed && !grew);
  // A compacted record is just the 8-byte header and its data, 1008 bytes for 1000. It keeps that
  // size if the write ends within the old data and becomes a full block record if the file grew.
  size_t recordSize = grew || !c.compressed ? size_t{kBlockRecordBytes} : 8 + c.initial;
  EXPECT_EQ(sim.recordSize(id, 0), recordSize);
  EXPECT_EQ(s->stateFlags & (stateIOError | stateEOF), stateEOF);
  Detach(s);
}

// Offset 1 plus 4095 fills block 0 to 4096 in place and adds nothing. Offset 0 plus 4096 ends at
// the same byte but takes the growing path, which adds an empty trailing block, so blocksAfter is
// 2. Offset 4096 on a full block belongs to block 1, which has yet to be made. The compacted
// overwrite ends at 200 + 800 = 1000, exactly the old end, so it is no growth and the record stays
// compacted.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteGrowth,
    ::testing::Values(
        GrowthCase{"InBlockShortcut", 1000, false, 1000, 100, 0, 0, 1, 1},
        GrowthCase{"InBlockCompressedGrowsFirst", 1000, true, 1000, 100, 0, 1, 1, 1},
        GrowthCase{"FillsTheBlockFromOffset1", 1, false, 1, 4095, 0, 0, 1, 1},
        GrowthCase{"WholeBlockNeverTakesTheShortcut", 1, false, 0, 4096, 1, 0, 1, 2},
        GrowthCase{"PastTheBlockFromOffset1", 1, false, 1, 4096, 1, 0, 1, 2},
        GrowthCase{"AtABlockMultiple", 4096, false, 4096, 10, 1, 0, 1, 2},
        GrowthCase{"OverwriteInside", 1000, false, 200, 500, 0, 0, 0, 1},
        GrowthCase{"OverwriteInsideCompressed", 1000, true, 200, 800, 0, 0, 0, 1}),
    CaseName());

// The stream keeps its block between calls: five writes need one fetch and no return of the
// record. The data size is still written on each of the five calls, so the record is right after
// every one of them.
TEST_F(WriteTest, RunOfSmallWritesFetchesTheRecordOnce) {
  HostDbId id = MakeStreamDb("run", Pattern(10));
  FileDescriptor* s = Attach(id, stateWritable);
  s->curOffset = 10;
  Bytes data = Pattern(50, 3);
  StartTrace();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(StreamWrite(s, data.data() + 10 * i, 10, 1, nullptr), 1);
  EXPECT_EQ(sim.traceCount(kSlotDmGetRecord), 1u);
  EXPECT_EQ(sim.traceCount(kSlotDmReturnRecord), 0u);
  EXPECT_EQ(DataSizeFieldWrites(sim), 5u);
  EXPECT_EQ(s->fileSize, 60);
  Detach(s);
}

struct AppendCase {
  const char* name;
  bool destructive;
};

class WriteAppend : public WriteTest, public ::testing::WithParamInterface<AppendCase> {};

// Both variants stand at offset 10 of a 5000-byte file before they write. If the append bit were
// ignored, the data would replace bytes 10 to 109 instead of following byte 4999.
TEST_P(WriteAppend, GoesToTheEndWhateverTheOffset) {
  Bytes content = Pattern(5000, 1);
  HostDbId id = MakeStreamDb("append", content, true);
  StreamHandle s = Open("append", fileModeAtEnd);
  Bytes head(10);
  if (GetParam().destructive) {
    ASSERT_EQ(StreamControl(fileOpEnterDestructiveRead, s, nullptr, nullptr), 0u);
    // Destructive-read mode refuses seeks, so the offset is moved by reading.
    ASSERT_EQ(StreamReadInto(s, head.data(), 0, 0, 1, 10, nullptr), 10);
  } else {
    ASSERT_EQ(StreamSeek(s, 10, seekFromStart), 0u);
  }
  Bytes data = Pattern(100, 2);
  Status err = 1;
  EXPECT_EQ(StreamWrite(s, data.data(), 100, 1, &err), 1);
  EXPECT_EQ(err, 0u);
  int32_t size = 0;
  // A queue's reader keeps its place; a plain appender stands after its data.
  EXPECT_EQ(StreamTell(s, &size, nullptr), GetParam().destructive ? 10 : 5100);
  EXPECT_EQ(size, 5100);
  content.insert(content.end(), data.begin(), data.end());
  EXPECT_EQ(Content(id), content);
  EXPECT_EQ(StreamClose(s), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteAppend,
                         ::testing::Values(AppendCase{"Plain", false},
                                           AppendCase{"DestructiveRead", true}),
    CaseName());

// Five objects of 1000 bytes into an empty file whose growth fails at the
// nth record added.
struct FailedGrowthCase {
  const char* name;
  // Which call to add a record fails, counted from 1.
  uint64_t failingAdd;
  // Whole objects written, which is what StreamWrite returns; the bytes that got in are in size.
  int32_t result;
  int32_t size;
};

class WriteFailedGrowth : public WriteTest,
                          public ::testing::WithParamInterface<FailedGrowthCase> {};

TEST_P(WriteFailedGrowth, WritesWhatFitsAndCountsWholeObjects) {
  const FailedGrowthCase& c = GetParam();
  StreamHandle s = Open("short", fileModeReplace);
  Bytes data = Pattern(5000);
  sim.failCall(kSlotDmAddRecord, c.failingAdd, hostErrNoStorage);
  Status err = 0;
  EXPECT_EQ(StreamWrite(s, data.data(), 1000, 5, &err), c.result);
  EXPECT_EQ(err, fileErrNoMemory);
  EXPECT_EQ(s->lastError, fileErrNoMemory);
  EXPECT_NE(s->stateFlags & stateIOError, 0);
  // The offset counts bytes, including those of an object that was cut short, so it can be further
  // on than the returned count suggests.
  EXPECT_EQ(s->curOffset, c.size);
  EXPECT_EQ(s->fileSize, c.size);
  EXPECT_EQ(Content(Id("short")), Bytes(data.begin(), data.begin() + c.size));
  EXPECT_EQ(StreamClose(s), 0u);
}

// With block 0 in place 4096 bytes fit: four whole objects of 1000 and 96 bytes of the fifth,
// hence result 4 and size 4096. If the first record cannot be added, nothing is written.
INSTANTIATE_TEST_SUITE_P(Cases, WriteFailedGrowth,
                         ::testing::Values(FailedGrowthCase{"AfterBlockZero", 2, 4, 4096},
                                           FailedGrowthCase{"AtOnce", 1, 0, 0}),
    CaseName());

// The growth's own code when a damaged block stopped it; the short write's
// fileErrNoMemory when storage did. On a 10-byte file, a 5000-byte write at
// its end, nothing of which fits.
struct GrowthFailureCase {
  const char* name;
  BlockSpec block;
  bool compressed;   // the last record in compacted form, as after an open
  uint16_t slot;     // fails its first call; 0: none
  Status err;
  int32_t grownTo;   // fileSize and curOffset afterwards
};

class WriteGrowthFailure : public WriteTest,
                           public ::testing::WithParamInterface<GrowthFailureCase> {};

// The single object of 5000 bytes never gets in whole, so the result is 0 in every row, even where
// part of it was written. The status has to tell the causes apart.
TEST_P(WriteGrowthFailure, GivesTheCauseOfTheShortWrite) {
  const GrowthFailureCase& c = GetParam();
  HostDbId id = MakeDb("grow", {MakeRecord(c.block)});
  FileDescriptor* s = Attach(id, c.compressed ? stateWritable | stateCompressed : stateWritable);
  s->curOffset = 10;
  // The host gives the same code in each row that fails a call. The expected status still differs,
  // because it follows from the step that failed: fetching a record gives fileErrDamaged, resizing
  // or adding one gives fileErrNoMemory.
  if (c.slot != 0) sim.failCall(c.slot, 1, hostErrNoStorage);
  Bytes data = Pattern(5000, 3);
  Status err = 0;
  EXPECT_EQ(StreamWrite(s, data.data(), 5000, 1, &err), 0);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(s->lastError, c.err);
  EXPECT_NE(s->stateFlags & stateIOError, 0);
  EXPECT_EQ(s->fileSize, c.grownTo);
  EXPECT_EQ(s->curOffset, c.grownTo);
  EXPECT_EQ(sim.recordCount(id), 1u);
  EXPECT_EQ(DataSizeOf(id, 0), static_cast<uint32_t>(c.grownTo));
  Detach(s);
}

// The first three rows stop before any byte is added, so size and offset stay at 10. In the last
// one block 0 is filled from 10 to 4096 before the next block is refused, and those 4086 bytes
// stay in the file. The compacted record is 18 bytes long: the 8-byte header and 10 of data.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteGrowthFailure,
    ::testing::Values(
        GrowthFailureCase{"RecordRefused", {Pattern(10), std::nullopt, std::nullopt},
                          false, kSlotDmGetRecord, fileErrDamaged, 10},
        GrowthFailureCase{"BlockCheckFails", {Pattern(10), std::nullopt, std::nullopt, 0}, false,
                          0, fileErrDamaged, 10},
        GrowthFailureCase{"LastRecordNotGrownBack", {Pattern(10), 18, std::nullopt}, true,
                          kSlotDmSizeRecord, fileErrNoMemory, 10},
        // Block 0 is filled, then no block can be added.
        GrowthFailureCase{"NoBlockAdded", {Pattern(10), std::nullopt, std::nullopt}, false,
                          kSlotDmAddRecord, fileErrNoMemory, kBlockDataBytes}),
    CaseName());

// With room for one block only, a growth to a block boundary has all its
// bytes but no room for the trailing empty block: the call succeeds, says
// nothing, and the stream stays sound until a later growth adds the block.
TEST_F(WriteTest, GrowthToABoundaryWithoutRoomForTheTrailingBlockSucceeds) {
  for (bool bySeek : {false, true}) {
    SCOPED_TRACE(bySeek ? "seek" : "write");
    const std::string name = bySeek ? "seeks" : "writes";
    StreamHandle s = Open(name, fileModeReplace);
    // Set after the open, so that what the new database itself uses is already counted and room
    // for exactly one block record remains.
    sim.setStorageCapacity(sim.storageUsed() + kBlockRecordBytes);
    Bytes data = Pattern(kBlockDataBytes, 5);
    sim.clearReports();
    Status err = 1;
    if (bySeek) {
      EXPECT_EQ(StreamSeek(s, kBlockDataBytes, seekFromStart), 0u);
    } else {
      EXPECT_EQ(StreamWrite(s, data.data(), kBlockDataBytes, 1, &err), 1);
      EXPECT_EQ(err, 0u);
    }
    EXPECT_TRUE(ReportMessages().empty()) << ::testing::PrintToString(ReportMessages());
    EXPECT_EQ(s->lastError, 0u);
    EXPECT_EQ(s->stateFlags & stateIOError, 0);
    EXPECT_EQ(s->fileSize, kBlockDataBytes);
    EXPECT_EQ(s->curOffset, kBlockDataBytes);
    EXPECT_EQ(s->blockCount, 1);
    // A full last block with no empty block after it must pass as a valid file.
    EXPECT_EQ(PrvVerifyFile(s), 0u);
    if (!bySeek) {
      // Skipped for the seek, which was given no data to compare with.
      EXPECT_EQ(Content(Id(name)), data);
    }
    EXPECT_EQ(StreamClose(s), 0u);

    s = Open(name, fileModeModify);
    int32_t size = 0;
    // fileModeModify opens at the start of the file, so the test has to seek to the end before it
    // appends.
    EXPECT_EQ(StreamTell(s, &size, nullptr), 0);
    EXPECT_EQ(size, kBlockDataBytes);
    // With room again, the next growth adds the trailing block.
    sim.setStorageCapacity(sim.storageUsed() + kBlockRecordBytes);
    Bytes more = Pattern(10, 6);
    // The target equals the file size, so this seek does not grow the file and the missing block
    // is left for the write to add.
    ASSERT_EQ(StreamSeek(s, 0, seekFromEnd), 0u);
    EXPECT_EQ(StreamWrite(s, more.data(), 10, 1, &err), 1);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(s->blockCount, 2);
    EXPECT_EQ(s->fileSize, kBlockDataBytes + 10);
    EXPECT_TRUE(ReportMessages().empty()) << ::testing::PrintToString(ReportMessages());
    EXPECT_EQ(StreamClose(s), 0u);
    EXPECT_EQ(sim.recordCount(Id(name)), 2u);
    Bytes content = Content(Id(name));
    ASSERT_EQ(content.size(), size_t{kBlockDataBytes} + 10);
    EXPECT_EQ(Bytes(content.begin() + kBlockDataBytes, content.end()), more);
    if (!bySeek) {
      EXPECT_EQ(Bytes(content.begin(), content.begin() + kBlockDataBytes), data);
    }
  }
}

// The largest stream: 65,535 full blocks, indexes 0 to 0xFFFE. From a file
// one block short of it, seeks and writes just inside and just past its end,
// on a host with the device's record limit and on one with none, where only
// the library keeps the 16-bit indexes from wrapping.
struct LargestStreamCase {
  const char* name;
  bool bySeek;
  int32_t end;  // where the seek or the write ends
  Status err;
};

// Each case runs once per record limit. The tuple holds the limit first and the case second.
class LargestStream : public WriteTest,
                      public ::testing::WithParamInterface<std::tuple<size_t, LargestStreamCase>> {
 protected:
  // One block short of the maximum: 65,534 full blocks, so exactly one more fits.
  static constexpr int32_t kStart = kMaxStreamBytes - kBlockDataBytes;

  void SetUp() override {
    sim.setRecordLimit(std::get<0>(GetParam()));
    // Room for 65,536 block records and 1 MiB besides, one record more than a stream may have. A
    // refusal therefore comes from a limit on size or records and not from a lack of storage.
    sim.setStorageCapacity(size_t{kMaxBlockIndex + 2} * kBlockRecordBytes + (size_t{1} << 20));
    id_ = sim.createDatabase("largest", kDefaultFileType, kTestCreator, dbAttrIsStream);
    // Built once and appended 65,534 times, since the content of the earlier blocks plays no part
    // in the test.
    const Bytes record = MakeRecord({Pattern(kBlockDataBytes, 7), std::nullopt, std::nullopt});
    for (int32_t i = 0; i < kStart / kBlockDataBytes; ++i) sim.appendRecord(id_, record);
  }

  HostDbId id_ = 0;
};

TEST_P(LargestStream, EndsAtItsLastByteAndNoFurther) {
  const LargestStreamCase& c = std::get<1>(GetParam());
  const bool refused = c.err != 0;
  StreamHandle s = Open("largest", fileModeModify);
  ASSERT_EQ(StreamSeek(s, 0, seekFromEnd), 0u);
  // Taken after the open and the seek, so a difference later on can come only from the call under
  // test.
  const size_t records = sim.recordCount(id_);
  const size_t used = sim.storageUsed();
  // 4096 bytes for the cases that end at the limit, 4097 for those that go one byte past it.
  Bytes data = Pattern(static_cast<size_t>(c.end - kStart), 8);
  sim.clearReports();

  Status err = 1;
  if (c.bySeek) {
    err = StreamSeek(s, c.end, seekFromStart);
  } else {
    const int32_t written = StreamWrite(s, data.data(), c.end - kStart, 1, &err);
    // The 4097-byte write is refused whole, although 4096 of its bytes would fit. This differs
    // from a growth that storage stops, which keeps what it managed to add.
    EXPECT_EQ(written, refused ? 0 : 1);
  }
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(s->lastError, c.err);
  EXPECT_EQ((s->stateFlags & stateIOError) != 0, refused);
  // The report must be the library's own and the same under both record limits, which shows that
  // the host's refusal is not what stopped the call.
  EXPECT_EQ(ReportMessages(), refused ? std::vector<std::string>{kMsgStreamTooLarge}
                                      : std::vector<std::string>{});
  if (refused) {
    // Nothing grew and nothing was written.
    EXPECT_EQ(s->fileSize, kStart);
    EXPECT_EQ(s->curOffset, kStart);
    EXPECT_EQ(sim.recordCount(id_), records);
    EXPECT_EQ(sim.storageUsed(), used);
  } else {
    EXPECT_EQ(s->fileSize, kMaxStreamBytes);
    EXPECT_EQ(s->curOffset, kMaxStreamBytes);
    EXPECT_EQ(s->blockCount, kMaxBlockIndex + 1);
    EXPECT_EQ(sim.recordCount(id_), size_t{kMaxBlockIndex} + 1);
    EXPECT_EQ(DataSizeOf(id_, kMaxBlockIndex), uint32_t{kBlockDataBytes});
    if (!c.bySeek) {
      // Looks at the last record alone, as that is the block the write added.
      Bytes last = sim.recordBytes(id_, kMaxBlockIndex);
      EXPECT_EQ(Bytes(last.begin() + kBlockHeaderBytes, last.end()), data);
    }
    // The full stream takes no byte more.
    EXPECT_EQ(StreamWrite(s, data.data(), 1, 1, &err), 0);
    // Offset and size are now at the maximum, so even one byte would need a block with an index
    // past kMaxBlockIndex.
    EXPECT_EQ(err, fileErrNoMemory);
    EXPECT_EQ(sim.recordCount(id_), size_t{kMaxBlockIndex} + 1);
  }
  EXPECT_EQ(StreamClose(s), 0u);
  s = Open("largest", fileModeRead);
  int32_t size = 0;
  StreamTell(s, &size, nullptr);
  // Reopening shows that the size was not just a number in the descriptor: it is found again from
  // the records.
  EXPECT_EQ(size, refused ? kStart : kMaxStreamBytes);
  EXPECT_EQ(StreamClose(s), 0u);
}

// The second limit, 1,048,576 records, is far above the 65,535 blocks of a full stream, so the
// host would not object and the library has to stop by itself.
INSTANTIATE_TEST_SUITE_P(
    Limits, LargestStream,
    ::testing::Combine(
        ::testing::Values(host::kMaxRecords, size_t{1} << 20),
        ::testing::Values(
            LargestStreamCase{"SeekToTheEnd", true, kMaxStreamBytes, 0},
            LargestStreamCase{"SeekPastTheEnd", true, kMaxStreamBytes + 1, fileErrNoMemory},
            LargestStreamCase{"WriteToTheEnd", false, kMaxStreamBytes, 0},
            LargestStreamCase{"WritePastTheEnd", false, kMaxStreamBytes + 1, fileErrNoMemory})),
    [](const ::testing::TestParamInfo<std::tuple<size_t, LargestStreamCase>>& info) {
      // Puts the limit into the test name, as the same case name occurs under both limits and test
      // names must be unique within a suite.
      return std::string(std::get<0>(info.param) == host::kMaxRecords ? "RecordLimit_"
                                                                        : "NoRecordLimit_") +
             std::get<1>(info.param).name;
    });

// The 6000 bytes lie inside the 10000-byte file, so nothing grows and the failure comes in the
// copy loop. The first chunk of 4096 bytes is in and makes four whole objects of 1000; the offset
// stops at 4096.
TEST_F(WriteTest, LockFailureInTheLoopKeepsTheChunksWritten) {
  Bytes content = Pattern(10000, 1);
  HostDbId id = MakeStreamDb("lock", content);
  FileDescriptor* s = Attach(id, stateWritable);
  Bytes data = Pattern(6000, 2);
  sim.failCall(kSlotDmGetRecord, 2, hostErrRecordBusy);  // block 1's
  sim.clearReports();
  Status err = 0;
  EXPECT_EQ(StreamWrite(s, data.data(), 1000, 6, &err), 4);
  EXPECT_EQ(err, fileErrDamaged);
  // Unlike a failed growth, a failed lock does not set stateIOError.
  EXPECT_EQ(s->stateFlags & stateIOError, 0);
  EXPECT_EQ(s->curOffset, 4096);
  EXPECT_EQ(s->fileSize, 10000);
  EXPECT_EQ(Reports(kMsgLockForWriteFailed), 1u);
  // The cause and its effect are reported separately: first the lock that failed, then the short
  // write.
  EXPECT_EQ(Reports(kMsgNotEnoughWritten), 1u);
  std::copy(data.begin(), data.begin() + 4096, content.begin());
  EXPECT_EQ(Content(id), content);
  Detach(s);
}

// Calls refused or ended before anything is written, on a 100-byte file.
struct RefusedWrite {
  const char* name;
  uint16_t flags;
  // Offset before the call, and also after it, since a refused write must not move it.
  int32_t at;
  bool nullData;
  int32_t objectSize, objectCount;
  Status err;
  // Refusals over access set stateIOError; bad arguments and empty writes do not.
  bool setsIOError;
  const char* report;  // reported at least once, when not null
};

class WriteRefused : public WriteTest, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(WriteRefused, WritesNothing) {
  const RefusedWrite& c = GetParam();
  Bytes content = Pattern(100);
  HostDbId id = MakeStreamDb("refuse", content);
  FileDescriptor* s = Attach(id, c.flags);
  s->curOffset = c.at;
  // A leftover error, so that the zero-byte rows prove that a successful call resets lastError to
  // 0.
  s->lastError = fileErrDamaged;
  Bytes data = Pattern(256);
  StartTrace();
  Status err = 1;
  EXPECT_EQ(StreamWrite(s, c.nullData ? nullptr : data.data(), c.objectSize, c.objectCount, &err),
            0);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(s->lastError, c.err);
  // Compares the whole flag word, so a refusal cannot set or clear some other bit unnoticed.
  EXPECT_EQ(s->stateFlags, c.flags | (c.setsIOError ? stateIOError : 0));
  if (c.report != nullptr) {
    // At least once, not exactly once: the call may report the same message again.
    EXPECT_GE(Reports(c.report), 1u) << c.report;
  }
  EXPECT_EQ(s->curOffset, c.at);
  EXPECT_EQ(s->fileSize, 100);
  EXPECT_EQ(s->blockCount, 1);
  EXPECT_EQ(sim.traceCount(kSlotDmWriteRecordBytes), 0u);
  EXPECT_EQ(sim.traceCount(kSlotDmAddRecord), 0u);
  // Not even a fetch is allowed: the refusal has to come before the stream touches its block.
  EXPECT_EQ(sim.traceCount(kSlotDmGetRecord), 0u);
  EXPECT_EQ(Content(id), content);
  Detach(s);
}

constexpr uint16_t kW = stateWritable;
constexpr uint16_t kDR = stateDestructiveRead;
constexpr uint16_t kAp = stateAppend;

// The products show why a 32-bit result cannot be trusted: 0x10000 * 0x8000 is 2^31 and turns
// negative, 0x10000 * 0x10000 is 2^32 and turns to 0, which would pass as an empty write, and
// 0x10001 * 0x10000 turns into a harmless-looking 65536. From offset 100, INT32_MAX - 50 bytes end
// 50 past the range. In the appending row, offset 10 plus that count would still fit; it is
// refused because the write starts at the end, 100. An empty write with null data succeeds but is
// still reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteRefused,
    ::testing::Values(
        RefusedWrite{"ZeroCount", kW, 0, false, 10, 0, 0, false, nullptr},
        RefusedWrite{"ZeroSize", kW, 0, false, 0, 10, 0, false, nullptr},
        RefusedWrite{"ZeroCountNullData", kW, 0, true, 10, 0, 0, false, kMsgNullDataP},
        // The access checks come before the byte count.
        RefusedWrite{"ZeroCountReadOnly", 0, 0, false, 10, 0, fileErrNotPermitted, true,
                     kMsgWriteWithoutAccess},
        RefusedWrite{"ZeroCountDestructive", kW | kDR, 0, false, 10, 0, fileErrNotPermitted,
                     true, kMsgWriteInDestructiveRead},
        RefusedWrite{"ReadOnly", 0, 0, false, 1, 10, fileErrNotPermitted, true,
                     kMsgWriteWithoutAccess},
        RefusedWrite{"DestructiveWithoutAppend", kW | kDR, 0, false, 1, 10, fileErrNotPermitted,
                     true, kMsgWriteInDestructiveRead},
        // ...and after the argument checks.
        RefusedWrite{"NegativeCountReadOnly", 0, 0, false, 1, -1, fileErrBadArgument, false,
                     kMsgInvalidObjectCount},
        RefusedWrite{"NegativeSize", kW, 0, false, -1, 1, fileErrBadArgument, false,
                     kMsgInvalidObjectSize},
        RefusedWrite{"NullData", kW, 0, true, 1, 10, fileErrBadArgument, false, kMsgNullDataP},
        RefusedWrite{"ProductNegative", kW, 0, false, 0x10000, 0x8000, fileErrBadArgument,
                     false, kMsgBytesToWriteOverflow},
        RefusedWrite{"ProductWrapsToZero", kW, 0, false, 0x10000, 0x10000, fileErrBadArgument,
                     false, kMsgBytesToWriteOverflow},
        RefusedWrite{"ProductWrapsPositive", kW, 0, false, 0x10001, 0x10000,
                     fileErrBadArgument, false, kMsgBytesToWriteOverflow},
        RefusedWrite{"EndPastTheRange", kW, 100, false, 1, INT32_MAX - 50, fileErrBadArgument,
                     false, kMsgNewFileSizeUnderflow},
        // The append position is given back along with the refusal.
        RefusedWrite{"EndPastTheRangeAppending", kW | kAp, 10, false, 1, INT32_MAX - 50,
                     fileErrBadArgument, false, kMsgNewFileSizeUnderflow}),
    CaseName());

TEST_F(WriteTest, RefusedHandleIsLeftAlone) {
  Status err = 0;
  EXPECT_EQ(StreamWrite(nullptr, "x", 1, 1, &err), 0);
  EXPECT_EQ(err, fileErrBadDescriptor);
  EXPECT_EQ(Reports(kMsgNullStream), 1u);

  HostDbId id = MakeStreamDb("sig", Pattern(10));
  FileDescriptor* s = Attach(id, stateWritable);
  s->signature = 0;
  // A marker to show that a descriptor with a wrong signature is not written to; the status
  // reaches the caller through err alone.
  s->lastError = fileErrDamaged;
  StartTrace();
  EXPECT_EQ(StreamWrite(s, "abc", 1, 3, &err), 0);
  EXPECT_EQ(err, fileErrBadDescriptor);
  EXPECT_EQ(s->lastError, fileErrDamaged);
  EXPECT_EQ(s->fileSize, 10);
  EXPECT_EQ(sim.traceCount(kSlotDmWriteRecordBytes), 0u);
  // Restored before Detach takes the descriptor back.
  s->signature = kFileSignature;
  Detach(s);
}

// Written in objects of one size, closed, reopened and read back in objects
// of another; every call alternates between one object of many bytes and
// many objects of one byte.
struct RoundTripCase {
  size_t size;
  int32_t writeObject;
  int32_t readObject;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundTripCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  *out << c.size << " bytes, written in " << c.writeObject << ", read in " << c.readObject;
}

class WriteRoundTrip : public WriteTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(WriteRoundTrip, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  Bytes data = Pattern(c.size, static_cast<uint32_t>(c.size) + 7);
  StreamHandle s = Open("trip", fileModeReplace);
  size_t pos = 0;
  for (int i = 0; pos < c.size; ++i) {
    // The last piece is cut to what is left: 4097 bytes in objects of 100 end with one of 97.
    int32_t n = static_cast<int32_t>(std::min<size_t>(c.writeObject, c.size - pos));
    Status err = 1;
    if (i % 2 == 0)
      ASSERT_EQ(StreamWrite(s, data.data() + pos, n, 1, &err), 1) << "at " << pos;
    else
      ASSERT_EQ(StreamWrite(s, data.data() + pos, 1, n, &err), n) << "at " << pos;
    ASSERT_EQ(err, 0u);
    pos += static_cast<size_t>(n);
  }
  int32_t size = -1;
  EXPECT_EQ(StreamTell(s, &size, nullptr), static_cast<int32_t>(c.size));
  EXPECT_EQ(size, static_cast<int32_t>(c.size));
  ASSERT_EQ(StreamClose(s), 0u);

  HostDbId id = Id("trip");
  EXPECT_EQ(Content(id), data);
  // Leaves out the last record, the one that may be partly filled or empty. A gap in an earlier
  // block would shift the data after it.
  for (size_t i = 0; i + 1 < sim.recordCount(id); ++i)
    EXPECT_EQ(DataSizeOf(id, i), uint32_t{kBlockDataBytes}) << "block " << i;

  s = Open("trip", fileModeRead);
  // One byte more than the file, set to 0xEE, to catch a read that writes past the end of the
  // data.
  Bytes out(c.size + 1, 0xEE);
  size_t done = 0;
  // Has no end condition of its own: it stops at the first read that gets less than it asked for.
  // If the bytes run out exactly at the end of a read, one more read follows, expects 0 bytes and
  // ends the loop.
  for (int k = 0;; ++k) {
    int32_t count = 1 + k % 3;
    size_t asked = static_cast<size_t>(count) * static_cast<size_t>(c.readObject);
    size_t expect = std::min(asked, c.size - done);
    Status err = 1;
    int32_t got = StreamReadInto(s, out.data(), static_cast<int32_t>(done), 0, c.readObject,
                                 count, &err);
    // The return value counts whole objects, while the offset checked below counts bytes. With
    // 10000 bytes in objects of 3000, the reads ask for 3000, 6000 and 9000; the last gets the
    // remaining 1000 bytes, returns 0 and still moves the offset to 10000.
    ASSERT_EQ(got, static_cast<int32_t>(expect / static_cast<size_t>(c.readObject)));
    done += expect;
    ASSERT_EQ(StreamTell(s, nullptr, nullptr), static_cast<int32_t>(done));
    if (expect < asked) {
      EXPECT_EQ(err, fileErrEndOfFile);
      break;
    }
    ASSERT_EQ(err, 0u);
  }
  EXPECT_EQ(done, c.size);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.size)), data);
  EXPECT_EQ(out[c.size], 0xEE);
  EXPECT_EQ(StreamClose(s), 0u);
}

constexpr size_t kMiB = size_t{1} << 20;

// The sizes sit on and around block boundaries: 4095, 4096, 4097 and 8192. Some objects are larger
// than a block, and the last row reads with an object one byte larger than the file, so no whole
// object is ever returned although all bytes arrive.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WriteRoundTrip,
    ::testing::Values(RoundTripCase{0, 1, 1}, RoundTripCase{1, 1, 3},
                      RoundTripCase{4095, 1, 4096}, RoundTripCase{4095, 4096, 1},
                      RoundTripCase{4096, 4096, 7}, RoundTripCase{4096, 1, 4096},
                      RoundTripCase{4097, 100, 4097}, RoundTripCase{4097, 4097, 2},
                      RoundTripCase{8192, 8192, 1000}, RoundTripCase{8192, 3, 8192},
                      RoundTripCase{10000, 1000, 3000}, RoundTripCase{10000, 4097, 10},
                      RoundTripCase{kMiB, static_cast<int32_t>(kMiB), 4096},
                      RoundTripCase{kMiB, 5000, 65536},
                      RoundTripCase{kMiB, 4095, static_cast<int32_t>(kMiB) + 1}),
    [](const auto& info) {
      // The three numbers make the name unique. Commas and spaces are avoided because test names
      // allow just letters, digits and underscores.
      return std::to_string(info.param.size) + "_W" + std::to_string(info.param.writeObject) +
             "_R" + std::to_string(info.param.readObject);
    });

TEST_F(WriteTest, RewriteInTheMiddleAndPastTheCompactedEnd) {
  Bytes content = Pattern(10000, 1);
  StreamHandle s = Open("middle", fileModeReplace);
  ASSERT_EQ(StreamWrite(s, content.data(), 1, 10000, nullptr), 10000);
  ASSERT_EQ(StreamClose(s), 0u);
  HostDbId id = Id("middle");
  // Closing compacted the last record: 10000 - 8192 = 1808 bytes of data after the header. The
  // second part of the test relies on this.
  ASSERT_EQ(sim.recordSize(id, 2), size_t{8 + 1808});

  s = Open("middle", fileModeModify);
  Bytes middle = Pattern(5000, 2);
  ASSERT_EQ(StreamSeek(s, 3000, seekFromStart), 0u);
  StartTrace();
  // Runs from 3000 to 8000, across the boundary at 4096 but inside the file, so no record is added
  // or resized and no data size changes.
  EXPECT_EQ(StreamWrite(s, middle.data(), 1000, 5, nullptr), 5);
  EXPECT_EQ(sim.traceCount(kSlotDmAddRecord) + sim.traceCount(kSlotDmSizeRecord), 0u);
  EXPECT_EQ(DataSizeFieldWrites(sim), 0u);
  EXPECT_EQ(StreamTell(s, nullptr, nullptr), 8000);
  std::copy(middle.begin(), middle.end(), content.begin() + 3000);

  // Past the end of the compacted last record: it is grown back first.
  Bytes tail = Pattern(2000, 3);
  ASSERT_EQ(StreamSeek(s, 9000, seekFromStart), 0u);
  StartTrace();
  EXPECT_EQ(StreamWrite(s, tail.data(), 2000, 1, nullptr), 1);
  // The write ends at 9000 + 2000 = 11000, still in block 2, which reaches to 12288. One resize to
  // full size is therefore enough and no block is added.
  EXPECT_EQ(sim.traceCount(kSlotDmSizeRecord), 1u);
  content.resize(11000);
  std::copy(tail.begin(), tail.end(), content.begin() + 9000);
  ASSERT_EQ(StreamClose(s), 0u);
  EXPECT_EQ(Content(id), content);
  // Closing compacts the record again, now with 11000 - 8192 = 2808 bytes of data.
  EXPECT_EQ(sim.recordSize(id, 2), size_t{8 + 11000 - 8192});
  EXPECT_TRUE(sim.outstanding().empty());
}

}  // namespace
}  // namespace vantle::test
