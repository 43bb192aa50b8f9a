// Block store upkeep: computing and verifying the size, appending blocks,
// setting data sizes, growing and cutting the file and compacting its last
// record, with the host calls each makes and what a failure part-way leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BlockStoreTest.h"
#include "TableCase.h"

namespace vantle::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;
using Sizes = std::vector<uint32_t>;

constexpr int32_t kB = kBlockDataBytes;
constexpr uint16_t kCompressedWritable = stateWritable | stateCompressed;
const uint32_t kNotABlock = VANTLE_FOURCC('D', 'B', 'L', 'X');

std::string Str(int i) { return std::to_string(i); }

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One PrvAppendBlock making block `index`, with block `flushed` held for
// writing before it (-1: the cache was empty).
Calls AppendCalls(int index, int flushed) {
  Calls calls = {"add 4104", "pin", "write 0+8"};
  if (flushed >= 0) {
    calls.insert(calls.end(), {"peek " + Str(flushed), "return " + Str(flushed) + " dirty"});
  }
  calls.insert(calls.end(), {"peek " + Str(index), "unpin"});
  return calls;
}

// One PrvSetBlockDataSize on block `index` with nothing cached.
Calls SetSizeCalls(int index) {
  return {"get " + Str(index), "peek " + Str(index), "pin", "write 4+4", "unpin"};
}

// A read-only lock of block `index` with nothing cached, or with `flushed`
// cached for reading.
Calls PeekCalls(int index, int flushed = -1) {
  Calls calls;
  if (flushed >= 0) calls.push_back("peek " + Str(flushed));
  calls.insert(calls.end(), {"peek " + Str(index), "peek " + Str(index), "pin", "unpin"});
  return calls;
}

class BlockUpkeepTest : public BlockStoreTest {};

// ---- Size at open, and the whole-file check ---------------------------------------

struct InitCase {
  const char* name;
  std::vector<Bytes> records;
  uint16_t flags;
  int32_t fileSize;
  std::vector<std::string> reports;  // of the check inside
};

const InitCase kInitCases[] = {
    {"ThreeBlocks", StreamRecords(Pattern(2 * kB + 10), false), stateWritable, 2 * kB + 10, {}},
    {"NoRecords", {}, stateWritable, 0, {}},
    {"CompactedLast", StreamRecords(Pattern(kB + 100), true), kCompressedWritable, kB + 100, {}},
    {"EmptyLastBlock", {Block(kB), Block(0)}, 0, kB, {}},
    // A fault only the check finds does not fail the routine.
    {"ShortMiddleBlock", {Block(kB), Block(4000), Block(10)}, 0, 2 * kB + 10,
     {kMsgInvalidBlockDataSize}},
};

class UpkeepInitFileSize : public BlockStoreTest,
                           public ::testing::WithParamInterface<InitCase> {};

TEST_P(UpkeepInitFileSize, SizesTheFileFromTheLastBlock) {
  const InitCase& c = GetParam();
  FileDescriptor* s = OpenRecords(c.records, c.flags);
  s->fileSize = 0;  // as a fresh descriptor holds them
  s->blockCount = 0;
  StartTrace();
  EXPECT_EQ(PrvInitFileSize(s), 0u);
  EXPECT_EQ(s->fileSize, c.fileSize);
  EXPECT_EQ(s->blockCount, static_cast<int32_t>(c.records.size()));
  EXPECT_THAT(ReportMessages(), ElementsAreArray(c.reports));
  int last = static_cast<int>(c.records.size()) - 1;
  Calls calls = RecordCalls(sim);
  if (last < 0) {
    EXPECT_THAT(calls, ElementsAre("count", "count"));
  } else {
    // The count and the last block, then the check from block 0.
    Calls first = Join({{"count"}, PeekCalls(last), {"count"}});
    ASSERT_GE(calls.size(), first.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + first.size()), first);
  }
  EXPECT_EQ(s->stateFlags, c.flags);
  if (c.reports.empty()) {
    EXPECT_EQ(CacheOf(s), last < 0 ? "empty" : "read " + Str(last));
    EXPECT_SOUND(s);
  }
}

INSTANTIATE_TEST_SUITE_P(Upkeep, UpkeepInitFileSize, ::testing::ValuesIn(kInitCases), CaseName());

TEST_F(BlockUpkeepTest, InitFileSizeWithAnUnusableLastBlockWritesNothing) {
  FileDescriptor* s = OpenRecords({Block(kB), Block(10, kBlockRecordBytes, kNotABlock)});
  s->fileSize = kB;  // sentinels that a computed size would replace
  s->blockCount = 1;
  StartTrace();
  EXPECT_EQ(PrvInitFileSize(s), fileErrDamaged);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgBadBlockSignature, kMsgLockReadOnlyFailed));
  EXPECT_EQ(s->fileSize, kB);
  EXPECT_EQ(s->blockCount, 1);
  EXPECT_EQ(CacheOf(s), "empty");
  EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
}

struct VerifyCase {
  const char* name;
  std::vector<Bytes> records;
  int32_t fileSizeChange, blockCountChange;  // against the records
  Status result;
  std::vector<std::string> reports;
  int lastBlockLooked;  // no block past it is asked for
};

const VerifyCase kVerifyCases[] = {
    {"Sound", {Block(kB), Block(kB), Block(10)}, 0, 0, 0, {}, 2},
    {"ShortMiddleBlockStopsTheWalk", {Block(kB), Block(4000), Block(10), Block(5)}, 0, 0,
     fileErrDamaged, {kMsgInvalidBlockDataSize}, 1},
    {"UnusableBlockStopsTheWalk",
     {Block(kB), Block(kB, kBlockRecordBytes, kNotABlock), Block(10)}, 0, 0, fileErrDamaged,
     {kMsgBadBlockSignature, kMsgLockReadOnlyFailed}, 1},
    {"FileSizeOneTooLarge", {Block(kB), Block(10)}, +1, 0, fileErrBadDescriptor,
     {kMsgBadDescriptorFileSize}, 1},
    {"BlockCountOneTooLarge", {Block(kB), Block(10)}, 0, +1, fileErrBadDescriptor,
     {kMsgBadDescriptorBlockCount}, 1},
    {"BothWrong", {Block(kB), Block(10)}, -1, +1, fileErrBadDescriptor,
     {kMsgBadDescriptorFileSize, kMsgBadDescriptorBlockCount}, 1},
};

class UpkeepVerify : public BlockStoreTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(UpkeepVerify, ComparesEveryBlockWithTheDescriptor) {
  const VerifyCase& c = GetParam();
  FileDescriptor* s = OpenRecords(c.records);
  s->fileSize += c.fileSizeChange;
  s->blockCount += c.blockCountChange;
  const FileDescriptor before = *s;
  StartTrace();
  EXPECT_EQ(PrvVerifyFile(s), c.result);
  EXPECT_THAT(ReportMessages(), ElementsAreArray(c.reports));
  const Calls calls = RecordCalls(sim);
  for (int i = c.lastBlockLooked + 1; i < static_cast<int>(c.records.size()); ++i) {
    EXPECT_THAT(calls, Not(Contains("peek " + Str(i))));
  }
  EXPECT_EQ(s->fileSize, before.fileSize);
  EXPECT_EQ(s->blockCount, before.blockCount);
  EXPECT_EQ(s->stateFlags, before.stateFlags);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
}

INSTANTIATE_TEST_SUITE_P(Upkeep, UpkeepVerify, ::testing::ValuesIn(kVerifyCases), CaseName());

TEST_F(BlockUpkeepTest, VerifyLocksEachBlockOnceAndKeepsAReusedWriteBlock) {
  FileDescriptor* two = OpenContent(Pattern(kB + 10));
  StartTrace();
  EXPECT_EQ(PrvVerifyFile(two), 0u);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(Join({{"count"}, PeekCalls(0), PeekCalls(1, 0)})));
  EXPECT_EQ(CacheOf(two), "read 1");

  FileDescriptor* one = OpenContent(Pattern(10));
  Hold(one, Held::kForWrite, 0);
  StartTrace();
  EXPECT_EQ(PrvVerifyFile(one), 0u);
  EXPECT_THAT(RecordCalls(sim), ElementsAre("count", "peek 0", "pin", "unpin"));
  EXPECT_EQ(CacheOf(one), "write 0");
  EXPECT_THAT(ReportMessages(), IsEmpty());
}

// ---- Appending, and setting and getting data sizes ------------------------------------

TEST_F(BlockUpkeepTest, AppendBlockAddsAFullRecordAndKeepsItForWriting) {
  struct Row {
    const char* name;
    Bytes content;
    Held before;  // block 0
    int32_t size;
  };
  const Row rows[] = {
      {"empty block after a full one", Pattern(kB), Held::kForWrite, 0},
      {"first block", {}, Held::kNothing, 904},
      {"after a read-cached block", Pattern(kB), Held::kForRead, kB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileDescriptor* s = OpenContent(row.content);
    const int index = static_cast<int>(sim.recordCount(db));
    Hold(s, row.before, 0);
    StartTrace();
    EXPECT_EQ(PrvAppendBlock(s, row.size), 0u);
    Calls expected = AppendCalls(index, row.before == Held::kForWrite ? 0 : -1);
    if (row.before == Held::kForRead) expected.insert(expected.end() - 2, "peek 0");
    EXPECT_THAT(RecordCalls(sim), ElementsAreArray(expected));
    EXPECT_THAT(ReportMessages(), IsEmpty());
    EXPECT_EQ(s->blockCount, index + 1);
    EXPECT_EQ(s->fileSize, static_cast<int32_t>(row.content.size()) + row.size);
    EXPECT_EQ(sim.recordSize(db, index), static_cast<size_t>(kBlockRecordBytes));
    EXPECT_EQ(DataSizeOf(db, index), static_cast<uint32_t>(row.size));
    EXPECT_EQ(CacheOf(s), "write " + Str(index));
    // Given back once, marked dirty, at the next flush.
    StartTrace();
    PrvFlushBlockCache(s);
    EXPECT_THAT(RecordCalls(sim),
                ElementsAre("peek " + Str(index), "return " + Str(index) + " dirty"));
    EXPECT_SOUND(s);
  }
}

TEST_F(BlockUpkeepTest, AppendBlockThatTheHostCannotMakeChangesNothing) {
  FileDescriptor* s = OpenContent(Pattern(kB));
  Hold(s, Held::kForWrite, 0);
  sim.failCall(kSlotDmAddRecord, 1, hostErrNoStorage);
  StartTrace();
  EXPECT_EQ(PrvAppendBlock(s, 0), fileErrNoMemory);
  EXPECT_THAT(RecordCalls(sim), ElementsAre("add 4104 failed"));
  EXPECT_EQ(s->fileSize, kB);
  EXPECT_EQ(s->blockCount, 1);
  EXPECT_EQ(sim.recordCount(db), 1u);
  EXPECT_EQ(CacheOf(s), "write 0");
  EXPECT_SOUND(s);
}

TEST_F(BlockUpkeepTest, SetBlockDataSizeWritesOnlyTheSizeField) {
  FileDescriptor* s = OpenContent(Pattern(10000));
  const Bytes before = sim.recordBytes(db, 2);
  int32_t oldSize = -1;
  StartTrace();
  EXPECT_EQ(PrvSetBlockDataSize(s, 2, 100, &oldSize, 0), 0u);
  EXPECT_EQ(oldSize, 1808);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(SetSizeCalls(2)));
  EXPECT_EQ(DataSizeOf(db, 2), 100u);
  Bytes after = sim.recordBytes(db, 2);
  EXPECT_EQ(Bytes(after.begin() + kBlockHeaderBytes, after.end()),
            Bytes(before.begin() + kBlockHeaderBytes, before.end()));
  EXPECT_EQ(s->fileSize, 10000) << "the callers keep fileSize";
  EXPECT_EQ(CacheOf(s), "write 2");

  // Without an out-pointer, into the block still held.
  StartTrace();
  EXPECT_EQ(PrvSetBlockDataSize(s, 2, 0, nullptr, 0), 0u);
  EXPECT_THAT(RecordCalls(sim), ElementsAre("peek 2", "pin", "write 4+4", "unpin"));
  EXPECT_EQ(DataSizeOf(db, 2), 0u);
  EXPECT_THAT(ReportMessages(), IsEmpty());
  s->fileSize = 2 * kB;
  EXPECT_SOUND(s);
}

TEST_F(BlockUpkeepTest, SetBlockDataSizeGrowsTheCompactedLastRecordBack) {
  FileDescriptor* s = OpenContent(Pattern(100), kCompressedWritable, true);
  int32_t oldSize = -1;
  StartTrace();
  EXPECT_EQ(PrvSetBlockDataSize(s, 0, 3000, &oldSize, 1), 0u);
  EXPECT_EQ(oldSize, 100);
  EXPECT_THAT(RecordCalls(sim),
              ElementsAreArray(Join({{"count", "size 0 4104"}, SetSizeCalls(0)})));
  EXPECT_EQ(sim.recordSize(db, 0), static_cast<size_t>(kBlockRecordBytes));
  EXPECT_EQ(s->stateFlags, stateWritable);
  s->fileSize = 3000;
  EXPECT_SOUND(s);
}

TEST_F(BlockUpkeepTest, SetBlockDataSizeWritesNothingWhenTheLockFails) {
  struct Row {
    const char* name;
    uint16_t faultSlot;
    Calls calls;
    size_t recordSize;
    bool stillCompressed;
    std::vector<std::string> reports;
  };
  const Row rows[] = {
      // Grown back, then not given.
      {"record not given", kSlotDmGetRecord, {"count", "size 0 4104", "get 0 failed"},
       kBlockRecordBytes, false, {kMsgDataBlockMissing}},
      {"record not grown back", kSlotDmSizeRecord, {"count", "size 0 4104 failed"}, 108, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileDescriptor* s = OpenContent(Pattern(100), kCompressedWritable, true);
    sim.failCall(row.faultSlot, 1, hostErrNoStorage);
    int32_t oldSize = -1;
    StartTrace();
    EXPECT_EQ(PrvSetBlockDataSize(s, 0, 200, &oldSize, 1), fileErrDamaged);
    EXPECT_THAT(RecordCalls(sim), ElementsAreArray(row.calls));
    EXPECT_THAT(ReportMessages(), ElementsAreArray(row.reports));
    EXPECT_EQ(oldSize, -1);
    EXPECT_EQ(DataSizeOf(db, 0), 100u);
    EXPECT_EQ(sim.recordSize(db, 0), row.recordSize);
    EXPECT_EQ((s->stateFlags & stateCompressed) != 0, row.stillCompressed);
    EXPECT_EQ(CacheOf(s), "empty");
    EXPECT_SOUND(s);
  }
}

// The unlock that ends an append or a size change reports a block or a
// descriptor gone bad as the general unlock does, once per check, and still
// unpins the block.
TEST_F(BlockUpkeepTest, AppendAndSetSizeUnlockReportsWhatTheyFind) {
  enum class Step { kAppend, kSetSize };
  struct Row {
    const char* name;
    Step step;
    uint16_t faultSlot;  // 0: no fault
    uint64_t nth;
    uint32_t result;
    bool offsetPastEnd;  // the descriptor's offset past its file
    std::vector<std::string> reports;
  };
  // Calls of the slots below: an append's unlock reads the record size (1)
  // and the signature (1); a size change of a block not cached, without the
  // old size asked, locks it (size 1, header 1 and 2), then unlocks it (size
  // 2, header 3 and 4).
  const Row rows[] = {
      {"append, record looks short", Step::kAppend, kSlotMemPtrChunkSize, 1, 4, false,
       {kMsgInvalidBlockRecSize}},
      {"append, signature broken", Step::kAppend, kSlotFromStoredOrder32, 1, 0, false,
       {kMsgBadBlockSignature}},
      {"append, offset past the end", Step::kAppend, 0, 0, 0, true,
       {kMsgInvalidFileOffset, kMsgInvalidFileOffset}},
      {"set size, record looks short", Step::kSetSize, kSlotMemPtrChunkSize, 2, 4, false,
       {kMsgInvalidBlockRecSize}},
      {"set size, signature broken", Step::kSetSize, kSlotFromStoredOrder32, 3, 0, false,
       {kMsgBadBlockSignature}},
      {"set size, offset past the end", Step::kSetSize, 0, 0, 0, true,
       {kMsgInvalidFileOffset, kMsgInvalidFileOffset}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An append follows full blocks; the size change is of the last block.
    FileDescriptor* s = OpenContent(Pattern(row.step == Step::kAppend ? 2 * kB : 10000));
    const int32_t offset = s->curOffset;
    if (row.offsetPastEnd) s->curOffset = s->fileSize + 1;
    if (row.faultSlot != 0) sim.failCall(row.faultSlot, row.nth, row.result);
    StartTrace();
    if (row.step == Step::kAppend) {
      EXPECT_EQ(PrvAppendBlock(s, 0), 0u);
      EXPECT_THAT(RecordCalls(sim), ElementsAreArray(AppendCalls(2, -1)));
    } else {
      EXPECT_EQ(PrvSetBlockDataSize(s, 2, 100, nullptr, 0), 0u);
      EXPECT_THAT(RecordCalls(sim), ElementsAreArray(SetSizeCalls(2)));
    }
    EXPECT_THAT(ReportMessages(), ElementsAreArray(row.reports));
    sim.clearFaults();
    sim.clearReports();
    s->curOffset = offset;
    if (row.step == Step::kSetSize) s->fileSize = 2 * kB + 100;
    EXPECT_SOUND(s);
  }
}

TEST_F(BlockUpkeepTest, GetDataBlockSizeReadsBothSizes) {
  FileDescriptor* s = OpenContent(Pattern(kB + 100), kCompressedWritable, true);
  int32_t size = -1;
  uint32_t recSize = 0;
  StartTrace();
  EXPECT_EQ(PrvGetDataBlockSize(s, 1, &size, &recSize), 0u);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(recSize, 108u);
  EXPECT_EQ(PrvGetDataBlockSize(s, 0, &size, &recSize), 0u);
  EXPECT_EQ(size, kB);
  EXPECT_EQ(recSize, static_cast<uint32_t>(kBlockRecordBytes));
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(Join({PeekCalls(1), PeekCalls(0, 1)})));
  EXPECT_THAT(ReportMessages(), IsEmpty());
  EXPECT_EQ(CacheOf(s), "read 0");
  EXPECT_SOUND(s);
}

TEST_F(BlockUpkeepTest, GetDataBlockSizeStoresNothingThroughNullOrAfterAFailedLock) {
  FileDescriptor* s = OpenContent(Pattern(100));
  int32_t size = -1;
  uint32_t recSize = 0;
  StartTrace();
  EXPECT_EQ(PrvGetDataBlockSize(s, 0, nullptr, &recSize), 0u);
  EXPECT_EQ(recSize, static_cast<uint32_t>(kBlockRecordBytes));
  EXPECT_EQ(PrvGetDataBlockSize(s, 0, &size, nullptr), 0u);
  EXPECT_EQ(size, 100);
  EXPECT_EQ(PrvGetDataBlockSize(s, 0, nullptr, nullptr), 0u);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgNullSizeP, kMsgNullSizeP, kMsgNullSizeP));
  EXPECT_SOUND(s);

  FileDescriptor* bad = OpenRecords({Block(10, kBlockRecordBytes, kNotABlock)});
  size = -1;
  recSize = 0;
  StartTrace();
  EXPECT_EQ(PrvGetDataBlockSize(bad, 0, &size, &recSize), fileErrDamaged);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(recSize, 0u);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgBadBlockSignature));
}

// ---- Growth ----------------------------------------------------------------------------

struct ExtendCase {
  const char* name;
  std::vector<Bytes> records;
  uint16_t flags;
  Held before;  // block 0
  int32_t pos;
  Sizes dataSizes;  // of every record afterwards
  Calls calls;
  const char* cacheAfter;
  std::vector<std::string> reports;
};

const Bytes k100 = Pattern(100);
const std::vector<Bytes> k100Records = StreamRecords(k100, false);
const std::vector<Bytes> k10000Records = StreamRecords(Pattern(10000), false);

const ExtendCase kExtendCases[] = {
    {"FromEmptyTo5000", {}, stateWritable, Held::kNothing, 5000, {4096, 904},
     Join({AppendCalls(0, -1), AppendCalls(1, 0)}), "write 1", {}},
    {"ToTheEndChangesNothing", k100Records, stateWritable, Held::kNothing, 100, {100}, {},
     "empty", {}},
    {"100To4096", k100Records, stateWritable, Held::kNothing, kB, {4096, 0},
     Join({SetSizeCalls(0), AppendCalls(1, 0)}), "write 1", {}},
    // A full single block gets an empty block after it.
    {"Exact4096To4096", {Block(kB)}, stateWritable, Held::kNothing, kB, {4096, 0},
     Join({SetSizeCalls(0), AppendCalls(1, 0)}), "write 1", {}},
    {"EmptyLastBlockAlreadyThere", {Block(kB), Block(0)}, stateWritable, Held::kNothing, kB,
     {4096, 0}, {}, "empty", {}},
    {"BelowTheEndTouchesNothing", k10000Records, stateWritable, Held::kForRead, 5000,
     {4096, 4096, 1808}, {}, "read 0", {}},
    {"NegativeIsReportedAndChangesNothing", k100Records, stateWritable, Held::kForWrite, -1,
     {100}, {}, "write 0", {kMsgInvalidFilePos}},
    {"WithinTheLastBlock", k10000Records, stateWritable, Held::kNothing, 10001,
     {4096, 4096, 1809}, SetSizeCalls(2), "write 2", {}},
    {"FillsTheLastBlockThenAppends", k100Records, stateWritable, Held::kNothing, 3 * kB + 1,
     {4096, 4096, 4096, 1},
     Join({SetSizeCalls(0), AppendCalls(1, 0), AppendCalls(2, 1), AppendCalls(3, 2)}), "write 3",
     {}},
    {"GrowsTheCompactedLastRecordBack", StreamRecords(k100, true), kCompressedWritable,
     Held::kNothing, 200, {200},
     Join({{"count", "size 0 4104"}, SetSizeCalls(0)}), "write 0", {}},
};

class UpkeepExtend : public BlockStoreTest, public ::testing::WithParamInterface<ExtendCase> {};

TEST_P(UpkeepExtend, GrowsToThePosition) {
  const ExtendCase& c = GetParam();
  FileDescriptor* s = OpenRecords(c.records, c.flags);
  const Bytes content = Content(db);
  Hold(s, c.before, 0);
  StartTrace();
  EXPECT_EQ(PrvExtendFile(s, c.pos), 0u);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(c.calls));
  EXPECT_THAT(ReportMessages(), ElementsAreArray(c.reports));
  EXPECT_THAT(DataSizes(), ElementsAreArray(c.dataSizes));
  int32_t total = 0;
  for (uint32_t size : c.dataSizes) total += static_cast<int32_t>(size);
  EXPECT_EQ(s->fileSize, total);
  EXPECT_EQ(s->blockCount, static_cast<int32_t>(c.dataSizes.size()));
  EXPECT_EQ(s->curOffset, 0) << "growth does not move the offset";
  // Growth writes headers only: the bytes already there stay.
  Bytes grown = Content(db);
  ASSERT_GE(grown.size(), content.size());
  EXPECT_EQ(Bytes(grown.begin(), grown.begin() + static_cast<ptrdiff_t>(content.size())), content);
  if (!c.calls.empty()) {
    EXPECT_THAT(RecordSizes(), testing::Each(static_cast<size_t>(kBlockRecordBytes)));
    EXPECT_EQ(s->stateFlags & stateCompressed, 0);
  }
  EXPECT_EQ(CacheOf(s), c.cacheAfter);
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Upkeep, UpkeepExtend, ::testing::ValuesIn(kExtendCases), CaseName());

struct ExtendFailure {
  const char* name;
  Bytes content;
  uint16_t flags;
  int32_t pos;
  uint16_t faultSlot;
  uint64_t nth;
  Status result;
  Sizes dataSizes;  // the blocks grown so far, which stay
  const char* cacheAfter;
  std::vector<std::string> reports;
};

const ExtendFailure kExtendFailures[] = {
    {"ThirdAppendFails", {}, stateWritable, 3 * kB + 5, kSlotDmAddRecord, 3, fileErrNoMemory,
     {4096, 4096}, "write 1", {}},
    {"AppendAfterTheFillFails", k100, stateWritable, 9000, kSlotDmAddRecord, 1, fileErrNoMemory,
     {4096}, "write 0", {}},
    {"LastBlockNotGiven", k100, stateWritable, 5000, kSlotDmGetRecord, 1, fileErrDamaged, {100},
     "empty", {kMsgDataBlockMissing}},
    {"LastRecordNotGrownBack", k100, kCompressedWritable, 5000, kSlotDmSizeRecord, 1,
     fileErrDamaged, {100}, "empty", {}},
};

class UpkeepExtendFailure : public BlockStoreTest,
                            public ::testing::WithParamInterface<ExtendFailure> {};

TEST_P(UpkeepExtendFailure, KeepsWhatGrewAndDescribesIt) {
  const ExtendFailure& f = GetParam();
  FileDescriptor* s = OpenContent(f.content, f.flags, (f.flags & stateCompressed) != 0);
  sim.failCall(f.faultSlot, f.nth, hostErrNoStorage);
  StartTrace();
  EXPECT_EQ(PrvExtendFile(s, f.pos), f.result);
  EXPECT_THAT(ReportMessages(), ElementsAreArray(f.reports));
  EXPECT_THAT(DataSizes(), ElementsAreArray(f.dataSizes));
  int32_t total = 0;
  for (uint32_t size : f.dataSizes) total += static_cast<int32_t>(size);
  EXPECT_EQ(s->fileSize, total);
  EXPECT_EQ(s->blockCount, static_cast<int32_t>(f.dataSizes.size()));
  EXPECT_EQ(CacheOf(s), f.cacheAfter);
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Upkeep, UpkeepExtendFailure, ::testing::ValuesIn(kExtendFailures),
                         CaseName());

// ---- Cutting ------------------------------------------------------------------------------

struct TruncateCase {
  const char* name;
  Held before;  // the last block
  int32_t curOffset;
  int32_t newSize;
  Sizes dataSizes;
  int32_t curOffsetAfter;
  std::optional<Calls> calls;
};

const TruncateCase kTruncateCases[] = {
    // The held block goes back before any record is removed.
    {"To4096", Held::kForWrite, 0, kB, {4096, 0}, 0,
     Join({{"peek 2", "return 2 dirty", "remove 2"}, SetSizeCalls(1),
           {"count", "peek 1", "return 1 dirty"}, PeekCalls(0), PeekCalls(1, 0)})},
    {"ToZero", Held::kForRead, 10000, 0, {}, 0,
     Calls{"peek 2", "remove 2", "remove 1", "remove 0", "count"}},
    {"LowersTheOffset", Held::kNothing, 9000, 5000, {4096, 904}, 5000, std::nullopt},
    {"KeepsAnOffsetInside", Held::kNothing, 100, 5000, {4096, 904}, 100, std::nullopt},
    {"WithinTheLastBlock", Held::kNothing, 10000, 9000, {4096, 4096, 808}, 9000,
     Join({SetSizeCalls(2), {"count", "peek 2", "return 2 dirty"}, PeekCalls(0),
           PeekCalls(1, 0), PeekCalls(2, 1)})},
};

class UpkeepTruncate : public BlockStoreTest, public ::testing::WithParamInterface<TruncateCase> {};

TEST_P(UpkeepTruncate, CutsToTheSize) {
  const TruncateCase& c = GetParam();
  const Bytes content = Pattern(10000);
  FileDescriptor* s = OpenContent(content);
  Hold(s, c.before, 2);
  s->curOffset = c.curOffset;
  StartTrace();
  EXPECT_EQ(PrvTruncateFile(s, c.newSize), 0u);
  if (c.calls) {
    EXPECT_THAT(RecordCalls(sim), ElementsAreArray(*c.calls));
  }
  EXPECT_THAT(ReportMessages(), IsEmpty());
  EXPECT_THAT(DataSizes(), ElementsAreArray(c.dataSizes));
  EXPECT_EQ(s->fileSize, c.newSize);
  EXPECT_EQ(s->blockCount, static_cast<int32_t>(c.dataSizes.size()));
  EXPECT_EQ(s->curOffset, c.curOffsetAfter);
  EXPECT_EQ(Content(db), Bytes(content.begin(), content.begin() + c.newSize));
  EXPECT_EQ(s->stateFlags, stateWritable);
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Upkeep, UpkeepTruncate, ::testing::ValuesIn(kTruncateCases), CaseName());

TEST_F(BlockUpkeepTest, TruncateRefusalsAndNoOpsTouchNothing) {
  struct Row {
    const char* name;
    int32_t newSize;
    Status result;
    std::vector<std::string> reports;
  };
  const Row rows[] = {
      {"one past the size", 10001, fileErrBadArgument, {kMsgTruncationTooBig}},
      {"negative", -1, fileErrBadArgument, {kMsgInvalidFileSizePassed}},
      {"the size itself", 10000, 0, {}},
  };
  FileDescriptor* s = OpenContent(Pattern(10000));
  Hold(s, Held::kForWrite, 2);
  s->curOffset = 10000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartTrace();
    EXPECT_EQ(PrvTruncateFile(s, row.newSize), row.result);
    EXPECT_THAT(ReportMessages(), ElementsAreArray(row.reports));
    EXPECT_THAT(RecordCalls(sim), IsEmpty());
    EXPECT_EQ(s->fileSize, 10000);
    EXPECT_EQ(s->blockCount, 3);
    EXPECT_EQ(s->curOffset, 10000);
    EXPECT_EQ(s->stateFlags, stateWritable);
    EXPECT_THAT(DataSizes(), ElementsAre(4096, 4096, 1808));
    EXPECT_EQ(CacheOf(s), "write 2");
  }
  EXPECT_SOUND(s);
}

TEST_F(BlockUpkeepTest, TruncateWhoseRemovalFailsStopsThere) {
  FileDescriptor* s = OpenContent(Pattern(10000));
  s->curOffset = 9000;
  sim.failCall(kSlotDmRemoveRecord, 2, hostErrRecordBusy);
  StartTrace();
  EXPECT_EQ(PrvTruncateFile(s, 0), fileErrDamaged);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgRemoveRecordFailed));
  // Nothing after the failed removal: no size set, no check.
  EXPECT_THAT(RecordCalls(sim), ElementsAre("remove 2", "remove 1 failed"));
  EXPECT_EQ(s->stateFlags, stateWritable | stateIOError);
  EXPECT_EQ(s->blockCount, 2);
  EXPECT_EQ(sim.recordCount(db), 2u);
  // The two full blocks left hold 8192 bytes: size and offset come down to them.
  EXPECT_EQ(s->fileSize, 2 * kBlockDataBytes);
  EXPECT_EQ(s->curOffset, 2 * kBlockDataBytes);
  EXPECT_EQ(CacheOf(s), "empty");
  EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
}

// The records behind the new last block are gone, but its data size still
// says what it held: the descriptor keeps to what the records hold.
TEST_F(BlockUpkeepTest, TruncateWhoseLastSizeCannotBeSetKeepsWhatTheRecordsHold) {
  struct Row {
    const char* name;
    int32_t content, curOffset, newSize;
    int32_t fileSize, blockCount, offsetAfter;
  };
  const Row rows[] = {
      {"record removed, kept block full", 10000, 9000, 5000, 8192, 2, 5000},
      {"nothing removed, one block", 3000, 3000, 1000, 3000, 1, 1000},
      {"offset below the cut stays", 10000, 100, 4097, 8192, 2, 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileDescriptor* s = OpenContent(Pattern(static_cast<size_t>(row.content)));
    s->curOffset = row.curOffset;
    sim.failCall(kSlotDmGetRecord, 1, hostErrNoStorage);
    StartTrace();
    EXPECT_EQ(PrvTruncateFile(s, row.newSize), fileErrDamaged);
    EXPECT_THAT(ReportMessages(), ElementsAre(kMsgDataBlockMissing));
    EXPECT_EQ(s->fileSize, row.fileSize);
    EXPECT_EQ(s->blockCount, row.blockCount);
    EXPECT_EQ(s->curOffset, row.offsetAfter);
    EXPECT_SOUND(s);
  }
}

// ---- Headers that say less than the descriptor counted ---------------------------------------

// Whatever a header says, the descriptor never states more bytes than its
// blocks can hold: 4096 each.
void ExpectWithinBlocks(const FileDescriptor* s) {
  EXPECT_LE(int64_t{s->fileSize}, int64_t{kB} * s->blockCount);
  EXPECT_LE(s->curOffset, s->fileSize);
}

// A 10000-byte file whose last header was cut to 808 behind the descriptor's
// back: the growth counts the last block as filled, not from its header.
TEST_F(BlockUpkeepTest, GrowthFromALastHeaderThatSaysLessEndsAtThePosition) {
  FileDescriptor* s = OpenRecords(k10000Records);
  sim.setRecordBytes(db, 2, Block(808));
  EXPECT_EQ(PrvExtendFile(s, 20000), 0u);
  EXPECT_THAT(DataSizes(), ElementsAre(4096, 4096, 4096, 4096, 3616));
  EXPECT_EQ(s->fileSize, 20000);
  EXPECT_EQ(s->blockCount, 5);
  ExpectWithinBlocks(s);
  EXPECT_SOUND(s);
}

// Block 0 says 100 bytes, block 1 is full: the descriptor counts 8192. A
// write that raises block 0's header grows nothing the descriptor did not
// count, whichever path takes it.
TEST_F(BlockUpkeepTest, WriteRaisingAHeaderThatSaysLessCountsNoMoreThanTheBlocks) {
  struct Row {
    const char* name;
    bool general;  // the general write rather than the entry
    int32_t bytes;
  };
  const Row rows[] = {
      {"in one block", false, 3996},
      {"in one block, general", true, 3996},
      {"across both blocks", false, 8000},
      {"across both blocks, general", true, 8000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileDescriptor* s = OpenRecords({Block(100), Block(kB)});
    ASSERT_EQ(s->fileSize, 2 * kB);
    s->curOffset = 100;
    Bytes data = Pattern(static_cast<size_t>(row.bytes), 3);
    Status err = 1;
    int32_t written = row.general ? PrvWrite(s, data.data(), row.bytes, 1, &err)
                                  : StreamWrite(s, data.data(), row.bytes, 1, &err);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(DataSizeOf(db, 0), uint32_t{kB});
    EXPECT_EQ(s->fileSize, 2 * kB);
    EXPECT_EQ(s->curOffset, 100 + row.bytes);
    ExpectWithinBlocks(s);
    EXPECT_SOUND(s);
  }
}

// The same file read destructively: block 0 goes with its 100 bytes, and
// the one block left holds no more than 4096.
TEST_F(BlockUpkeepTest, DestructiveReadOfAHeaderThatSaysLessLeavesWhatTheBlockHolds) {
  FileDescriptor* s = OpenRecords({Block(100), Block(kB)}, stateWritable | stateDestructiveRead);
  Bytes out(100);
  Status err = 1;
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 100, 1, &err), 1);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(sim.recordCount(db), 1u);
  EXPECT_EQ(s->blockCount, 1);
  EXPECT_EQ(s->fileSize, kB);
  EXPECT_EQ(s->curOffset, 0);
  ExpectWithinBlocks(s);
  EXPECT_SOUND(s);
}

// ---- Compacting the last record -------------------------------------------------------------

struct CompressCase {
  const char* name;
  std::vector<Bytes> records;
  uint16_t flags;
  Held before;  // the last block
  uint16_t faultSlot;  // fails its first call; 0: none
  Calls calls;
  size_t lastRecordSize;
  bool compressedAfter;
  const char* cacheAfter;
  std::vector<std::string> reports;
  bool sound;  // the file is well formed afterwards
};

const Calls kShrinkLast1 = Join({PeekCalls(1), {"peek 1", "get 1", "resize 8", "return 1 clean"}});

const CompressCase kCompressCases[] = {
    {"FullLastBlockUntouched", {Block(kB)}, stateWritable, Held::kNothing, 0, PeekCalls(0),
     kBlockRecordBytes, false, "read 0", {}, true},
    {"EmptyLastBlockShrunkToItsHeader", {Block(kB), Block(0)}, stateWritable, Held::kNothing, 0,
     kShrinkLast1, 8, true, "empty", {}, true},
    // The block held for writing goes back dirty before it is taken again.
    {"PartLastBlockHeldForWrite", StreamRecords(Pattern(10000), false), stateWritable,
     Held::kForWrite, 0,
     {"peek 2", "pin", "unpin", "peek 2", "return 2 dirty", "get 2", "resize 1816",
      "return 2 clean"},
     1816, true, "empty", {}, true},
    {"AlreadyCompressed", StreamRecords(Pattern(100), true), kCompressedWritable, Held::kNothing,
     0, {}, 108, true, "empty", {}, true},
    {"NoRecords", {}, stateWritable, Held::kNothing, 0, {}, 0, false, "empty", {}, true},
    {"NotWritableIsReported", {Block(kB), Block(0)}, 0, Held::kNothing, 0, kShrinkLast1, 8, true,
     "empty", {kMsgCantCompress}, true},
    // Without the sizes there is nothing to shrink to.
    {"SizesUnknown", {Block(kB), Block(10, kBlockRecordBytes, kNotABlock)}, stateWritable,
     Held::kNothing, 0, Join({PeekCalls(1), {"peek 1"}}), kBlockRecordBytes, false, "empty",
     {kMsgBadBlockSignature, kMsgGetDataBlockSizeFailed}, false},
    // Nothing taken: nothing resized, nothing given back.
    {"RecordNotGiven", {Block(kB), Block(0)}, stateWritable, Held::kNothing, kSlotDmGetRecord,
     Join({PeekCalls(1), {"peek 1", "get 1 failed"}}), kBlockRecordBytes, false, "empty",
     {kMsgGetRecordFailed}, true},
    {"ResizeFails", {Block(kB), Block(0)}, stateWritable, Held::kNothing, kSlotMemHandleResize,
     Join({PeekCalls(1), {"peek 1", "get 1", "resize 8 failed", "return 1 clean"}}),
     kBlockRecordBytes, true, "empty", {kMsgHandleResizeFailed}, true},
};

class UpkeepCompress : public BlockStoreTest, public ::testing::WithParamInterface<CompressCase> {};

TEST_P(UpkeepCompress, ShrinksOnlyAShortLastRecord) {
  const CompressCase& c = GetParam();
  FileDescriptor* s = OpenRecords(c.records, c.flags);
  const int last = static_cast<int>(c.records.size()) - 1;
  const Bytes content = Content(db);
  Hold(s, c.before, last);
  if (c.faultSlot != 0) sim.failCall(c.faultSlot, 1, hostErrNoStorage);
  StartTrace();
  PrvCompressFile(s);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(c.calls));
  EXPECT_THAT(ReportMessages(), ElementsAreArray(c.reports));
  if (last >= 0) {
    EXPECT_EQ(sim.recordSize(db, static_cast<size_t>(last)), c.lastRecordSize);
  }
  EXPECT_EQ((s->stateFlags & stateCompressed) != 0, c.compressedAfter);
  EXPECT_EQ(CacheOf(s), c.cacheAfter);
  EXPECT_EQ(Content(db), content);
  EXPECT_EQ(s->fileSize, static_cast<int32_t>(content.size()));
  EXPECT_EQ(s->blockCount, last + 1);
  if (c.sound) {
    EXPECT_SOUND(s);
  } else {
    EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Upkeep, UpkeepCompress, ::testing::ValuesIn(kCompressCases), CaseName());

TEST_F(BlockUpkeepTest, CompactedLastRecordGrowsBackWhenTheFileGrows) {
  FileDescriptor* s = OpenContent(Pattern(kB + 10));
  PrvCompressFile(s);
  ASSERT_EQ(sim.recordSize(db, 1), 18u);
  EXPECT_SOUND(s);
  StartTrace();
  EXPECT_EQ(PrvExtendFile(s, kB + 20), 0u);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(Join({{"peek 1", "count", "size 1 4104"},
                                                       SetSizeCalls(1)})));
  EXPECT_EQ(sim.recordSize(db, 1), static_cast<size_t>(kBlockRecordBytes));
  EXPECT_EQ(s->fileSize, kB + 20);
  EXPECT_EQ(s->stateFlags, stateWritable);
  EXPECT_SOUND(s);
}

}  // namespace
}  // namespace vantle::test
