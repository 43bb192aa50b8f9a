// The one-block cache: what each lock, unlock and flush asks of the host, the
// checks made on every block, and locking by file position.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Opens a stream that may be written and whose last record may be shorter than a full block. In
// this suite a cleared stateCompressed bit means that record has been grown back.
constexpr uint16_t kCompressedWritable = stateWritable | stateCompressed;
// Stands in the signature field of a record that is otherwise well formed, so a refusal can come
// only from the signature check.
const uint32_t kNotABlock = VANTLE_FOURCC('D', 'B', 'L', 'X');

// ---- The cache's transitions, one per row ----------------------------------

struct Transition {
  const char* name;
  // The state is set up before tracing starts, so its own host calls do not appear in the expected
  // lists.
  Held before;  // how block 3 is held first
  int32_t block;
  // Passed to both the lock and the unlock, so each row is a matched pair. Unlocks that differ
  // from their lock have a separate test below.
  bool forWrite;
  Calls calls;  // of the lock and its unlock
  // Text that CacheOf gives after the unlock: the mode the block was fetched in, then its index.
  // The mode is not that of the latest lock: a read that reuses a write-held block still leaves
  // "write 3".
  const char* after;
  Calls flush;  // of the flush that follows
};

// Reading the lists: a fetch costs two calls, "peek, peek" for reading or "get, peek" for writing,
// while a reuse costs one peek. Changing block adds the old block's flush in front: one peek, plus
// "return 3 dirty" if it was held for writing. So WriteCachedOtherBlockForRead is 2 calls of
// flush, 2 of fetch, then pin and unpin.
const Transition kTransitions[] = {
    {"EmptyLockForRead", Held::kNothing, 3, false,
     {"peek 3", "peek 3", "pin", "unpin"}, "read 3", {"peek 3"}},
    {"EmptyLockForWrite", Held::kNothing, 3, true,
     {"get 3", "peek 3", "pin", "unpin"}, "write 3", {"peek 3", "return 3 dirty"}},
    {"ReadCachedReusedForRead", Held::kForRead, 3, false,
     {"peek 3", "pin", "unpin"}, "read 3", {"peek 3"}},
    {"WriteCachedReusedForRead", Held::kForWrite, 3, false,
     {"peek 3", "pin", "unpin"}, "write 3", {"peek 3", "return 3 dirty"}},
    {"WriteCachedReusedForWrite", Held::kForWrite, 3, true,
     {"peek 3", "pin", "unpin"}, "write 3", {"peek 3", "return 3 dirty"}},
    // Only peeked: dropped with nothing given back, then taken.
    {"ReadCachedTakenForWrite", Held::kForRead, 3, true,
     {"peek 3", "get 3", "peek 3", "pin", "unpin"}, "write 3", {"peek 3", "return 3 dirty"}},
    {"ReadCachedOtherBlockForRead", Held::kForRead, 1, false,
     {"peek 3", "peek 1", "peek 1", "pin", "unpin"}, "read 1", {"peek 1"}},
    {"ReadCachedOtherBlockForWrite", Held::kForRead, 1, true,
     {"peek 3", "get 1", "peek 1", "pin", "unpin"}, "write 1", {"peek 1", "return 1 dirty"}},
    {"WriteCachedOtherBlockForRead", Held::kForWrite, 1, false,
     {"peek 3", "return 3 dirty", "peek 1", "peek 1", "pin", "unpin"}, "read 1", {"peek 1"}},
    {"WriteCachedOtherBlockForWrite", Held::kForWrite, 1, true,
     {"peek 3", "return 3 dirty", "get 1", "peek 1", "pin", "unpin"}, "write 1",
     {"peek 1", "return 1 dirty"}},
};

// The fixture supplies the simulated host and the database. The parameter is one row, so a failure
// names the transition that broke.
class CacheTransition : public BlockStoreTest, public ::testing::WithParamInterface<Transition> {};

TEST_P(CacheTransition, MakesExactlyTheHostCallsOfItsRow) {
  const Transition& t = GetParam();
  FileDescriptor* s = OpenContent(Pattern(4 * kBlockDataBytes));
  // Must come before StartTrace, otherwise the fetch that prepares the cache would be counted
  // among the calls of the lock under test.
  Hold(s, t.before, 3);

  StartTrace();
  DataBlockHeader* blkP = PrvLockDataBlock(s, t.block, t.forWrite, 0);
  ASSERT_NE(blkP, nullptr);
  EXPECT_EQ(sim.pinCount(db, static_cast<size_t>(t.block)), 1u);
  // Together with the line above this shows that the requested block is the only one pinned: one
  // pin on it, and one pinned record in total.
  EXPECT_EQ(sim.outstanding().pinnedRecords, 1u);
  PrvUnlockDataBlock(s, blkP, t.block, t.forWrite);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(t.calls));
  // The unlock only unpins. The record stays cached, and a record taken for writing is still out
  // until the flush gives it back.
  EXPECT_EQ(CacheOf(s), t.after);
  EXPECT_THAT(ReportMessages(), IsEmpty());

  // Restarts the trace so that the flush is compared on its own, without the lock and unlock calls
  // already checked.
  StartTrace();
  PrvFlushBlockCache(s);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(t.flush));
  EXPECT_EQ(CacheOf(s), "empty");
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheTransition, ::testing::ValuesIn(kTransitions), CaseName());

class BlockCacheTest : public BlockStoreTest {};

// Checks the whole trace through TracedSlots and not only the record calls, so even a report from
// the flush would fail the test.
TEST_F(BlockCacheTest, FlushOfAnEmptyCacheCallsNothing) {
  FileDescriptor* s = OpenContent(Pattern(100));
  StartTrace();
  PrvFlushBlockCache(s);
  EXPECT_THAT(TracedSlots(), IsEmpty());
  EXPECT_EQ(CacheOf(s), "empty");
}

// A run of accesses to one block, as reads or writes at successive positions
// make them: one fetch, one give-back at the flush, one check per further lock.
class CacheLockRun : public BlockStoreTest, public ::testing::WithParamInterface<bool> {};

// Walks positions 4096 to 4159, which are offsets 0 to 63 of block 1, and builds the expected call
// list from the same count. For reading that is 2 fetch calls, 64 pin and unpin pairs, 63 checks
// and 1 flush peek, 194 in all; writing adds the give-back, 195.
TEST_P(CacheLockRun, FetchesTheRecordOnce) {
  const bool forWrite = GetParam();
  constexpr int kLocks = 64;
  // 10000 bytes make blocks of 4096, 4096 and 1808, so block 1 is a full block in the middle and
  // the whole run stays inside it.
  FileDescriptor* s = OpenContent(Pattern(10000));
  StartTrace();
  for (int32_t pos = kBlockDataBytes; pos < kBlockDataBytes + kLocks; ++pos) {
    DataBlockHeader* blkP = nullptr;
    int32_t block = -1, offset = -1;
    // An ASSERT, because a failed lock leaves no block pointer to hand to the unlock below.
    ASSERT_EQ(LockBlockByPos(s, pos, &blkP, &block, &offset, forWrite), 0u);
    PrvUnlockDataBlock(s, blkP, block, forWrite);
  }
  PrvFlushBlockCache(s);

  // The first lock's fetch. Its second call is already the peek before the pin, which is why the
  // loop adds a peek only from the second lock on.
  Calls expected = forWrite ? Calls{"get 1", "peek 1"} : Calls{"peek 1", "peek 1"};
  for (int i = 0; i < kLocks; ++i) {
    if (i > 0) expected.push_back("peek 1");
    expected.insert(expected.end(), {"pin", "unpin"});
  }
  // The flush peeks at the record in both modes, but only a record taken with "get" has to be
  // returned.
  expected.push_back("peek 1");
  if (forWrite) expected.push_back("return 1 dirty");
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(expected));
  EXPECT_THAT(ReportMessages(), IsEmpty());
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheLockRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Write" : "Read"; });

// ---- Growing the compressed last record back ---------------------------------

struct UncompressCase {
  const char* name;
  Held before;  // how the last block (2) is held first
  // The block to lock. It may differ from the one held first, which is block 2 in the rows that
  // hold one.
  int32_t block;
  bool uncompress;
  Calls calls;
  // Whether stateCompressed is still set afterwards. The bit describes the last record, so it goes
  // only when that record has been grown.
  bool stillCompressed;
  // Size of record 2 whichever block was locked: 108 is 100 data bytes plus the 8-byte header, and
  // kBlockRecordBytes is 4096 + 8 = 4104.
  size_t lastRecordSize;
};

// The growth is "count", to find the last record, and "size 2 4104"; the rest is an ordinary fetch
// for writing. Keep this above kUncompressCases: objects in one file are constructed in order, and
// that table copies this one while it is built.
const Calls kGrowAndTake = {"count", "size 2 4104", "get 2", "peek 2", "pin", "unpin"};
// Takes the first list by value and appends to that copy, so kGrowAndTake can be reused by several
// rows.
Calls After(Calls first, const Calls& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// The two rows that must not grow anything have no "count" in their lists either. For
// NotTheLastBlock this means the choice is made before the host is asked how many records there
// are.
const UncompressCase kUncompressCases[] = {
    {"EmptyCache", Held::kNothing, 2, true, kGrowAndTake, false, kBlockRecordBytes},
    // Even the very block, held for writing, goes back before it is resized.
    {"SameBlockCachedForWrite", Held::kForWrite, 2, true,
     After({"peek 2", "return 2 dirty"}, kGrowAndTake), false, kBlockRecordBytes},
    {"SameBlockCachedForRead", Held::kForRead, 2, true, After({"peek 2"}, kGrowAndTake), false,
     kBlockRecordBytes},
    {"NotTheLastBlock", Held::kNothing, 1, true, {"get 1", "peek 1", "pin", "unpin"}, true, 108},
    {"NotAsked", Held::kNothing, 2, false, {"get 2", "peek 2", "pin", "unpin"}, true, 108},
};

class CacheUncompress : public BlockStoreTest,
                        public ::testing::WithParamInterface<UncompressCase> {};

TEST_P(CacheUncompress, GrowsOnlyTheLastRecordWhenAsked) {
  const UncompressCase& c = GetParam();
  // 8292 bytes: blocks 0 and 1 are full and block 2 holds 100 bytes, which compactLast stores in a
  // record of 108.
  const Bytes content = Pattern(2 * kBlockDataBytes + 100);
  FileDescriptor* s = OpenContent(content, kCompressedWritable, /*compactLast=*/true);
  // Guards the setup. With a full-size last record, the rows that expect growth would prove
  // nothing.
  ASSERT_EQ(sim.recordSize(db, 2), 108u);
  Hold(s, c.before, 2);

  StartTrace();
  EXPECT_TRUE(Touch(s, c.block, true, c.uncompress));
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(c.calls));
  EXPECT_THAT(ReportMessages(), IsEmpty());
  EXPECT_EQ((s->stateFlags & stateCompressed) != 0, c.stillCompressed);
  EXPECT_EQ(sim.recordSize(db, 2), c.lastRecordSize);
  EXPECT_EQ(CacheOf(s), "write " + std::to_string(c.block));
  // Growing the record adds room, not data: the size in the header stays 100 while the record goes
  // from 108 to 4104 bytes.
  EXPECT_EQ(DataSizeOf(db, 2), 100u);
  EXPECT_EQ(Content(db), content);
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheUncompress, ::testing::ValuesIn(kUncompressCases), CaseName());

TEST_F(BlockCacheTest, FailedGrowBackLeavesTheRecordAndTheBitAndAnEmptyCache) {
  FileDescriptor* s = OpenContent(Pattern(2 * kBlockDataBytes + 100), kCompressedWritable, true);
  // Block 2 is held for writing so that the failure comes after the cached record has been given
  // back. The lock cannot fall back on the old cache entry, hence the empty cache at the end.
  Hold(s, Held::kForWrite, 2);
  sim.failCall(kSlotDmSizeRecord, 1, hostErrNoStorage);

  StartTrace();
  EXPECT_EQ(PrvLockDataBlock(s, 2, 1, 1), nullptr);
  // The list stops at the failed resize. No "get 2" follows, so no record is left out with the
  // caller.
  EXPECT_THAT(RecordCalls(sim),
              ElementsAre("peek 2", "return 2 dirty", "count", "size 2 4104 failed"));
  // The grow-back failed quietly: the block is not missing.
  EXPECT_THAT(ReportMessages(), IsEmpty());
  // The bit must survive the failure because the record is still 108 bytes. Clearing it would make
  // the short record look wrong to the size check in PrvValidateDataBlock.
  EXPECT_NE(s->stateFlags & stateCompressed, 0);
  EXPECT_EQ(sim.recordSize(db, 2), 108u);
  EXPECT_EQ(CacheOf(s), "empty");
  EXPECT_SOUND(s);
}

TEST_F(BlockCacheTest, UncompressFileOnItsOwn) {
  // No records: nothing to grow, and the bit still goes.
  FileDescriptor* empty = OpenRecords({}, kCompressedWritable);
  StartTrace();
  EXPECT_EQ(PrvUncompressFile(empty), 0u);
  // Compares the whole flag word, so stateWritable must survive while stateCompressed is cleared.
  EXPECT_EQ(empty->stateFlags, stateWritable);
  EXPECT_THAT(RecordCalls(sim), ElementsAre("count"));
  EXPECT_THAT(ReportMessages(), IsEmpty());

  // Not compressed: nothing to do, but a read-only stream is still reported.
  FileDescriptor* readOnly = OpenContent(Pattern(100), 0);
  StartTrace();
  EXPECT_EQ(PrvUncompressFile(readOnly), 0u);
  EXPECT_THAT(RecordCalls(sim), IsEmpty());
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgCantUncompress));

  // The last record is the host's last, whatever the descriptor counts, and
  // its header is kept.
  FileDescriptor* s = OpenContent(Pattern(kBlockDataBytes + 7), kCompressedWritable, true);
  // Makes the descriptor claim one full block while the host holds two records. Had the index come
  // from blockCount, the call would be "size 0 4104"; "size 1 4104" shows it comes from the host's
  // count.
  s->blockCount = 1;
  s->fileSize = kBlockDataBytes;
  StartTrace();
  EXPECT_EQ(PrvUncompressFile(s), 0u);
  EXPECT_THAT(RecordCalls(sim), ElementsAre("count", "size 1 4104"));
  EXPECT_THAT(ReportMessages(), IsEmpty());
  EXPECT_EQ(sim.recordSize(db, 1), static_cast<size_t>(kBlockRecordBytes));
  EXPECT_EQ(DataSizeOf(db, 1), 7u);
  EXPECT_EQ(s->stateFlags, stateWritable);
  // Puts back the true figures, two blocks and 4103 bytes, before the closing check of the
  // descriptor.
  s->blockCount = 2;
  s->fileSize = kBlockDataBytes + 7;
  EXPECT_SOUND(s);
}

TEST_F(BlockCacheTest, UncompressWithoutWriteIsReportedAndReadsPlainly) {
  FileDescriptor* s = OpenContent(Pattern(kBlockDataBytes + 100), kCompressedWritable, true);
  StartTrace();
  EXPECT_TRUE(Touch(s, 1, /*forWrite=*/false, /*uncompress=*/true));
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgInvalidUncompressArg));
  // The same four calls as a plain read of an uncached block. The uncompress request is dropped
  // after its report, with no "count" and no resize.
  EXPECT_THAT(RecordCalls(sim), ElementsAre("peek 1", "peek 1", "pin", "unpin"));
  EXPECT_NE(s->stateFlags & stateCompressed, 0);
  EXPECT_EQ(sim.recordSize(db, 1), 108u);
  EXPECT_EQ(CacheOf(s), "read 1");
  EXPECT_SOUND(s);
}

// ---- Locks that fail -----------------------------------------------------------

struct FailedLock {
  const char* name;
  Held before;
  // Means something only if a block is held; rows with kNothing put 0 here.
  int32_t heldBlock;
  int32_t block;
  bool forWrite;
  uint16_t faultSlot;  // fails the first call to it; 0: none
  Calls calls;
  // The reports in the order they are made. An index out of bounds gives two, since the bounds
  // report does not stop the lock and the fetch then fails as well.
  std::vector<std::string> reports;
};

// The file has blocks 0 to 3. The bounds check only reports, so the host is still called, with the
// index cut to 16 bits: -1 arrives as 65535, the same number as 0xFFFF. In the rows that hold a
// block, its flush comes first, so a failed fetch leaves nothing cached.
const FailedLock kFailedLocks[] = {
    {"PastTheLastRecordForRead", Held::kForWrite, 3, 4, false, 0,
     {"peek 3", "return 3 dirty", "peek 4 failed"}, {kMsgDataBlockMissing}},
    {"PastTheLastRecordForWrite", Held::kForRead, 3, 4, true, 0, {"peek 3", "get 4 failed"},
     {kMsgDataBlockMissing}},
    {"NegativeIndex", Held::kNothing, 0, -1, false, 0, {"peek 65535 failed"},
     {kMsgBlockIndexOutOfBounds, kMsgDataBlockMissing}},
    {"IndexAboveTheLimit", Held::kNothing, 0, 0xFFFF, true, 0, {"get 65535 failed"},
     {kMsgBlockIndexOutOfBounds, kMsgDataBlockMissing}},
    {"HostRefusesToGiveTheRecord", Held::kForWrite, 2, 3, true, kSlotDmGetRecord,
     {"peek 2", "return 2 dirty", "get 3 failed"}, {kMsgDataBlockMissing}},
};

class CacheLockFailure : public BlockStoreTest, public ::testing::WithParamInterface<FailedLock> {};

TEST_P(CacheLockFailure, LeavesTheCacheEmpty) {
  const FailedLock& f = GetParam();
  FileDescriptor* s = OpenContent(Pattern(4 * kBlockDataBytes));
  Hold(s, f.before, f.heldBlock);
  // Armed after Hold. In HostRefusesToGiveTheRecord the setup takes block 2 for writing, and that
  // fetch would otherwise use up the single fault meant for block 3.
  if (f.faultSlot != 0) sim.failCall(f.faultSlot, 1, hostErrNoStorage);
  StartTrace();
  EXPECT_EQ(PrvLockDataBlock(s, f.block, f.forWrite, 0), nullptr);
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(f.calls));
  EXPECT_THAT(ReportMessages(), ElementsAreArray(f.reports));
  EXPECT_EQ(CacheOf(s), "empty");
  EXPECT_SOUND(s);
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheLockFailure, ::testing::ValuesIn(kFailedLocks), CaseName());

struct RefusedBlock {
  const char* name;
  Bytes record;
  bool forWrite;
  // One report is expected per row: a refused block, unlike an absent one, is not also reported as
  // missing.
  const char* report;
};

// The signature is tried in both modes because the clean-up differs: a peeked record is just
// dropped, while a taken one must be returned. 4097 is the smallest data size that is refused.
const RefusedBlock kRefusedBlocks[] = {
    {"BadSignatureForRead", Block(kBlockDataBytes, kBlockRecordBytes, kNotABlock), false,
     kMsgBadBlockSignature},
    {"BadSignatureForWrite", Block(kBlockDataBytes, kBlockRecordBytes, kNotABlock), true,
     kMsgBadBlockSignature},
    {"DataSizeTooBigForWrite", Block(kBlockDataBytes + 1), true, kMsgInvalidBlockDataSize},
};

class CacheRefusedBlock : public BlockStoreTest,
                         public ::testing::WithParamInterface<RefusedBlock> {};

TEST_P(CacheRefusedBlock, IsUnpinnedAndGivenBack) {
  const RefusedBlock& r = GetParam();
  // The bad record sits between two good ones, at index 1.
  FileDescriptor* s = OpenRecords({Block(kBlockDataBytes), r.record, Block(10)});
  StartTrace();
  EXPECT_EQ(PrvLockDataBlock(s, 1, r.forWrite, 0), nullptr);
  // The contents can be checked only once the record is pinned, so a refusal has to undo a
  // finished lock: unpin, then flush the cache. The last "peek 1", and for writing "return 1
  // dirty", are that flush.
  Calls expected = r.forWrite ? Calls{"get 1", "peek 1", "pin", "unpin", "peek 1", "return 1 dirty"}
                              : Calls{"peek 1", "peek 1", "pin", "unpin", "peek 1"};
  EXPECT_THAT(RecordCalls(sim), ElementsAreArray(expected));
  EXPECT_THAT(ReportMessages(), ElementsAre(r.report));
  EXPECT_EQ(CacheOf(s), "empty");
  EXPECT_EQ(sim.pinCount(db, 1), 0u);
  // The record goes back marked dirty, yet its bytes must be exactly those it was opened with.
  EXPECT_EQ(sim.recordBytes(db, 1), r.record);
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheRefusedBlock, ::testing::ValuesIn(kRefusedBlocks), CaseName());

// ---- What makes a block usable ---------------------------------------------------

TEST_F(BlockCacheTest, ValidateDataBlockAcceptsAndRefuses) {
  struct Row {
    const char* name;
    Bytes record;
    // Added to stateWritable; only stateCompressed is varied, as it decides whether a short record
    // is reported.
    uint16_t flags;
    bool accepted;
    std::vector<std::string> reports;
  };
  const uint32_t kOther = VANTLE_FOURCC('D', 'B', 'L', 'k');
  // Reports and refusals are separate: a wrong record size is reported but accepted, while a bad
  // signature or a data size above 4096 is refused. 0xFFFFFFFF would be -1 in a signed comparison
  // and slip under the limit. A record of 4200 bytes exceeds 4104, and is reported as too big even
  // when compressed.
  const Row rows[] = {
      {"full", Block(4096), 0, true, {}},
      {"empty", Block(0), 0, true, {}},
      {"size 4097", Block(4097), 0, false, {kMsgInvalidBlockDataSize}},
      {"size 0xFFFFFFFF", Block(0xFFFFFFFF), 0, false, {kMsgInvalidBlockDataSize}},
      // The signature decides first: nothing else is looked at.
      {"signature", Block(100, 108, kOther), 0, false, {kMsgBadBlockSignature}},
      {"short, not compressed", Block(100, 108), 0, true, {kMsgInvalidBlockRecSize}},
      {"short, compressed", Block(100, 108), stateCompressed, true, {}},
      {"header only, compressed", Block(0, 8), stateCompressed, true, {}},
      // The record size is not held against the data size.
      {"shorter than its data, compressed", Block(100, 50), stateCompressed, true, {}},
      {"oversize", Block(4096, 4200), 0, true, {kMsgBlockRecTooBig, kMsgInvalidBlockRecSize}},
      {"oversize, compressed", Block(4096, 4200), stateCompressed, true, {kMsgBlockRecTooBig}},
      {"oversize, size 4097", Block(4097, 4200), stateCompressed, false,
       {kMsgBlockRecTooBig, kMsgInvalidBlockDataSize}},
  };
  std::vector<Bytes> records;
  // One record per row in the same order, so the row number is also the record index used below.
  for (const Row& row : rows) records.push_back(row.record);
  FileDescriptor* s = OpenRecords(records);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // The rows share one descriptor, so the flags are set afresh for each; otherwise
    // stateCompressed would carry over from the row before.
    s->stateFlags = static_cast<uint16_t>(stateWritable | rows[i].flags);
    // Pins the record directly through the host, bypassing the cache, so that only the validation
    // itself is under test. The loop therefore does its own unpin.
    void* blkP = MemHandlePin(DmPeekRecord(s->dbRef, static_cast<uint16_t>(i)));
    ASSERT_NE(blkP, nullptr);
    StartTrace();
    EXPECT_EQ(PrvValidateDataBlock(s, static_cast<DataBlockHeader*>(blkP)) != 0,
              rows[i].accepted);
    EXPECT_THAT(ReportMessages(), ElementsAreArray(rows[i].reports));
    EXPECT_EQ(MemPtrUnpin(blkP), 0u);
  }
}

TEST_F(BlockCacheTest, NullBlockPointerIsRefusedWithoutBeingRead) {
  FileDescriptor* s = OpenContent(Pattern(100));
  StartTrace();
  EXPECT_EQ(PrvValidateDataBlock(s, nullptr), 0);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgNullBlockPtr));
  // The report is the only host call in the whole trace, so the null pointer was turned away
  // before anything else was done.
  EXPECT_THAT(TracedSlots(), ElementsAre(kSlotErrReportAt));

  // An unlock with no pointer has nothing to unpin.
  Hold(s, Held::kForRead, 0);
  StartTrace();
  PrvUnlockDataBlock(s, nullptr, 0, 0);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgNullBlockPtr));
  EXPECT_THAT(RecordCalls(sim), IsEmpty());
  // The unlock returns early but leaves the cache alone; the block held before is still there for
  // the next lock.
  EXPECT_EQ(CacheOf(s), "read 0");
}

TEST_F(BlockCacheTest, UnlockOfABlockThatIsNotTheCachedOneIsReportedAndUnpinned) {
  struct Row {
    const char* name;
    bool lockForWrite;
    // The lock below is on block 2, so any other value here is a mismatch.
    int32_t unlockIndex;
    bool unlockForWrite;
    bool dropCache;  // the cache lost the block in between
    std::vector<std::string> reports;
  };
  // An unlock must match the cache in index and mode, and the cache must hold a block. The last
  // row is the allowed difference: a block held for writing also serves reads, so unlocking it as
  // a read is not reported. Index -1 fails both the bounds check and the match.
  const Row rows[] = {
      {"other index", false, 1, false, false, {kMsgCacheSchemeBug}},
      {"write on a read-cached block", false, 2, true, false, {kMsgCacheSchemeBug}},
      {"empty cache", false, 2, false, true, {kMsgCacheSchemeBug}},
      {"index out of bounds", false, -1, false, false,
       {kMsgBlockIndexOutOfBounds, kMsgCacheSchemeBug}},
      {"read on a write-cached block", true, 2, false, false, {}},
  };
  FileDescriptor* s = OpenContent(Pattern(3 * kBlockDataBytes));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DataBlockHeader* blkP = PrvLockDataBlock(s, 2, row.lockForWrite, 0);
    ASSERT_NE(blkP, nullptr);
    if (row.dropCache) s->cachedBlockH = nullptr;  // only peeked: nothing to give back
    StartTrace();
    PrvUnlockDataBlock(s, blkP, row.unlockIndex, row.unlockForWrite);
    EXPECT_THAT(ReportMessages(), ElementsAreArray(row.reports));
    // The pin belongs to the pointer, not to the cache, so it is released in every row, even where
    // the bookkeeping is wrong. Otherwise the record would stay pinned.
    EXPECT_THAT(RecordCalls(sim), ElementsAre("unpin"));
    EXPECT_EQ(sim.pinCount(db, 2), 0u);
    // Empties the cache so that the next row's lock starts with a fresh fetch and not with this
    // row's leftovers.
    PrvFlushBlockCache(s);
  }
  EXPECT_SOUND(s);
}

TEST_F(BlockCacheTest, CacheBookkeepingChecksReportMismatches) {
  FileDescriptor* s = OpenContent(Pattern(2 * kBlockDataBytes));
  MemHandle h0 = DmPeekRecord(s->dbRef, 0);
  MemHandle h1 = DmPeekRecord(s->dbRef, 1);

  StartTrace();
  // Caches record 1's handle under index 0. The mismatch is reported but the values are stored as
  // given, which the next steps use to get a wrong entry into the cache.
  PrvCacheBlock(s, h1, 0, 0);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgBlockHandleMismatch));
  EXPECT_EQ(s->cachedBlockH, h1);
  EXPECT_EQ(s->cachedBlockIndex, 0);
  EXPECT_EQ(s->cachedBlockForWrite, 0);

  // A reuse says that the cached handle is not the record's, never pins it,
  // and serves the record itself as a fresh lock would.
  StartTrace();
  DataBlockHeader* blkP = PrvLockDataBlockReadOnly(s, 0);
  ASSERT_NE(blkP, nullptr);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgMismatchedCachedBlock));
  // The first peek finds that record 0's handle is not the cached one; the other two are the usual
  // fetch for reading. There is no "unpin" yet, as the block is unlocked further down.
  EXPECT_THAT(RecordCalls(sim), ElementsAre("peek 0", "peek 0", "peek 0", "pin"));
  // Compares the full 4104 bytes with record 0, showing that the caller did not get record 1
  // through the stale handle.
  EXPECT_EQ(Bytes(PrvBlockBytes(blkP), PrvBlockBytes(blkP) + kBlockRecordBytes),
            sim.recordBytes(db, 0));
  EXPECT_EQ(s->cachedBlockH, h0);
  EXPECT_EQ(sim.pinCount(db, 1), 0u);
  PrvUnlockDataBlock(s, blkP, 0, 0);

  // The flush of a mismatched cache still says so.
  PrvCacheBlock(s, h1, 0, 0);
  StartTrace();
  PrvFlushBlockCache(s);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgCachedBlockMismatch));
  EXPECT_THAT(RecordCalls(sim), ElementsAre("peek 0"));
  EXPECT_EQ(s->cachedBlockH, nullptr);

  StartTrace();
  PrvCacheBlock(s, h0, 0, 0);
  // Even the same handle and index count as not flushed: the check is whether the cache is
  // occupied, not whether the entry differs.
  PrvCacheBlock(s, h0, 0, 0);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgCacheNotFlushed));
  PrvFlushBlockCache(s);
  EXPECT_SOUND(s);
}

// ---- Locking by file position ------------------------------------------------------

TEST_F(BlockCacheTest, LockByPosFindsTheBlockAndOffset) {
  struct Row {
    int32_t pos, block, offset;
  };
  // Block is pos / 4096 and offset the remainder: 9999 - 2 * 4096 = 1807. The end position is
  // accepted and gives offset 1808, one past the last data byte, where an append would write.
  const Row rows[] = {{0, 0, 0}, {4095, 0, 4095}, {4096, 1, 0}, {8191, 1, 4095},
                      {9999, 2, 1807}, {10000, 2, 1808}};  // 10000 is the end
  const Bytes content = Pattern(10000);
  FileDescriptor* s = OpenContent(content);
  for (bool forWrite : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << "pos " << row.pos << (forWrite ? " write" : " read"));
      DataBlockHeader* blkP = nullptr;
      int32_t block = -1, offset = -1;
      StartTrace();
      ASSERT_EQ(LockBlockByPos(s, row.pos, &blkP, &block, &offset, forWrite), 0u);
      ASSERT_NE(blkP, nullptr);
      EXPECT_EQ(block, row.block);
      EXPECT_EQ(offset, row.offset);
      // The end position has no byte of content to compare with.
      if (row.pos < static_cast<int32_t>(content.size())) {
        // The offset counts data bytes only, so the header size must be added to index into the
        // record.
        EXPECT_EQ(PrvBlockBytes(blkP)[kBlockHeaderBytes + offset], content[row.pos]);
      }
      PrvUnlockDataBlock(s, blkP, block, forWrite);
      EXPECT_EQ(CacheOf(s), (forWrite ? "write " : "read ") + std::to_string(row.block));
      EXPECT_THAT(ReportMessages(), IsEmpty());
    }
  }
  EXPECT_SOUND(s);
}

TEST_F(BlockCacheTest, LockByPosRefusesWithoutLockingOrWritingThroughNull) {
  struct Row {
    const char* name;
    int32_t pos;
    // Which of the three output pointers are passed; the others are null.
    bool blkPGiven, indexGiven, offsetGiven;
    Status result;
    std::vector<std::string> reports;
  };
  // 10001 is the first position refused, since 10000 is the end. The rows with one null pointer
  // use position 0, so the pointer is their only fault. In the last row all four faults are
  // reported, and the bad argument decides the result over the bad position.
  const Row rows[] = {
      {"past the end", 10001, true, true, true, fileErrBeyondBounds, {kMsgFilePosOutOfBounds}},
      {"negative", -1, true, true, true, fileErrBeyondBounds, {kMsgInvalidFilePos}},
      {"no blkPP", 0, false, true, true, fileErrBadArgument, {kMsgNullBlkPP}},
      {"no blockIndexP", 0, true, false, true, fileErrBadArgument, {kMsgNullBlockIndexP}},
      {"no dataOffsetP", 0, true, true, false, fileErrBadArgument, {kMsgNullDataOffsetP}},
      {"nothing given, negative", -5, false, false, false, fileErrBadArgument,
       {kMsgInvalidFilePos, kMsgNullBlkPP, kMsgNullBlockIndexP, kMsgNullDataOffsetP}},
  };
  FileDescriptor* s = OpenContent(Pattern(10000));
  // A block held for writing would show up as "return 1 dirty" if a refused call flushed the cache
  // before checking its arguments.
  Hold(s, Held::kForWrite, 1);
  DataBlockHeader junk{};
  for (bool forWrite : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.name << (forWrite ? " write" : " read"));
      // Starts as a non-null pointer so that the null expected below must have been written by the
      // call. The -7 values do the opposite: they must come back unchanged.
      DataBlockHeader* blkP = &junk;
      int32_t block = -7, offset = -7;
      StartTrace();
      EXPECT_EQ(LockBlockByPos(s, row.pos, row.blkPGiven ? &blkP : nullptr,
                               row.indexGiven ? &block : nullptr,
                               row.offsetGiven ? &offset : nullptr, forWrite),
                row.result);
      EXPECT_THAT(ReportMessages(), ElementsAreArray(row.reports));
      EXPECT_THAT(RecordCalls(sim), IsEmpty());
      if (row.blkPGiven) {
        // The block pointer is cleared on every refusal that can reach it, even if the fault lies
        // in another argument.
        EXPECT_EQ(blkP, nullptr);
      }
      EXPECT_EQ(block, -7);
      EXPECT_EQ(offset, -7);
      EXPECT_EQ(CacheOf(s), "write 1");
    }
  }
  EXPECT_SOUND(s);
}

TEST_F(BlockCacheTest, LockByPosAtTheEndNeedsTheEndBlock) {
  // 4096 bytes in one block: the end position's block does not exist.
  FileDescriptor* one = OpenContent(Pattern(kBlockDataBytes));
  DataBlockHeader* blkP = nullptr;
  int32_t block = -7, offset = -7;
  StartTrace();
  // Position 4096 passes the position check, being the end, and maps to block 1, which a one-block
  // file lacks. The result is therefore fileErrDamaged and not fileErrBeyondBounds. Unlike the
  // direct locks past the last record above, this path also reports the index as out of bounds.
  EXPECT_EQ(LockBlockByPos(one, kBlockDataBytes, &blkP, &block, &offset, 0), fileErrDamaged);
  EXPECT_THAT(ReportMessages(), ElementsAre(kMsgBlockIndexOutOfBounds, kMsgDataBlockMissing));
  EXPECT_EQ(blkP, nullptr);
  EXPECT_EQ(block, -7);
  EXPECT_EQ(offset, -7);
  EXPECT_EQ(CacheOf(one), "empty");

  // The same bytes with an empty second block.
  FileDescriptor* two = OpenRecords({Block(kBlockDataBytes), Block(0)});
  StartTrace();
  EXPECT_EQ(LockBlockByPos(two, kBlockDataBytes, &blkP, &block, &offset, 1), 0u);
  EXPECT_EQ(block, 1);
  // With the empty block present the end position is offset 0 of block 1, so the lock succeeds
  // although that block holds no data.
  EXPECT_EQ(offset, 0);
  PrvUnlockDataBlock(two, blkP, block, 1);
  EXPECT_THAT(ReportMessages(), IsEmpty());
  EXPECT_EQ(CacheOf(two), "write 1");
  EXPECT_SOUND(two);
}

TEST_F(BlockCacheTest, LockByPosForWriteNeverUncompresses) {
  FileDescriptor* s = OpenContent(Pattern(kBlockDataBytes + 100), kCompressedWritable, true);
  DataBlockHeader* blkP = nullptr;
  int32_t block = -1, offset = -1;
  StartTrace();
  // Position 4146 is offset 50 of the last, compacted block. Locking that block with the
  // uncompress argument set would first make the "count" and "size" calls; by position it is the
  // plain fetch for writing.
  ASSERT_EQ(LockBlockByPos(s, kBlockDataBytes + 50, &blkP, &block, &offset, 1), 0u);
  PrvUnlockDataBlock(s, blkP, block, 1);
  EXPECT_THAT(RecordCalls(sim), ElementsAre("get 1", "peek 1", "pin", "unpin"));
  EXPECT_NE(s->stateFlags & stateCompressed, 0);
  EXPECT_EQ(sim.recordSize(db, 1), 108u);
  EXPECT_EQ(CacheOf(s), "write 1");
  EXPECT_SOUND(s);
}

}  // namespace
}  // namespace vantle::test
