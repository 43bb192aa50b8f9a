// StreamReadInto: what is copied where, whole-object counting and end of
// file, the refusals and overflows, damaged blocks, and destructive reads
// that consume the blocks they finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "LibraryFixture.h"
#include "TableCase.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

using Messages = std::vector<std::string>;

// Shared base of the suites here. Stream and Destructive overwrite content_ and id_, and Slice
// cuts its expected bytes from content_, so a test works on one such stream at a time.
class ReadTest : public LibraryTest {
 protected:
  // Runs after each test, so a host fault fails a test whose own expectations all passed.
  void TearDown() override { EXPECT_TRUE(sim.hostFaults().empty()) << FaultsText(sim); }

  // A hand-made descriptor over a stream database of `size` bytes.
  FileDescriptor* Stream(size_t size, uint16_t flags = 0) {
    content_ = Pattern(size, 5);
    id_ = MakeStreamDb("read", content_);
    return Attach(id_, flags);
  }
  // A stream opened for writing on a database of `size` bytes, put into
  // destructive-read mode.
  StreamHandle Destructive(size_t size, uint32_t mode = fileModeModify) {
    // The same bytes fill the database and content_, so what a read consumes can later be checked
    // against what was written.
    content_ = Pattern(size, 6);
    id_ = MakeStreamDb("queue", content_, true);
    Status err = 1;
    StreamHandle s = StreamOpen("queue", 0, kTestCreator, mode, &err);
    EXPECT_EQ(err, 0u);
    // Switching the mode comes after the open and before any read, so the first read a test makes
    // already consumes the blocks it finishes.
    EXPECT_EQ(StreamControl(fileOpEnterDestructiveRead, s, nullptr, nullptr), 0u);
    return s;
  }
  // Leaving out the signature gives a block that locks normally; passing another one makes a block
  // whose lock fails as damaged. Data shorter than a block still gets a full-size record.
  static Bytes Record(Bytes data, uint32_t signature = kBlockSignature) {
    BlockSpec block;
    block.data = std::move(data);
    block.signature = signature;
    return MakeRecord(block);
  }
  // The range from..from + n must lie inside content_, since the iterators are not checked.
  Bytes Slice(size_t from, size_t n) const {
    return Bytes(content_.begin() + static_cast<std::ptrdiff_t>(from),
                 content_.begin() + static_cast<std::ptrdiff_t>(from + n));
  }

  // Tests that build their own records with MakeDb leave these two unset, so Slice and
  // Content(id_) have no meaning there.
  Bytes content_;
  HostDbId id_ = 0;
};

// Calls that ask for no bytes end at once with success, wherever they stand.
struct ZeroRequest {
  const char* name;
  // Either factor being zero makes the request empty; the other may be any ordinary value.
  int32_t objectSize, objectCount;
  bool nullBase;
  int32_t offset;
  bool atEnd;
  uint16_t flags;
  const char* report;  // reported, when not null
};

class ReadZero : public ReadTest, public ::testing::WithParamInterface<ZeroRequest> {};

TEST_P(ReadZero, ReadsNothingAndSucceeds) {
  const ZeroRequest& c = GetParam();
  FileDescriptor* s = Stream(100, c.flags);
  // 100 is the file size, so an empty request made there must still succeed and not turn into an
  // end-of-file error.
  s->curOffset = c.atEnd ? 100 : 0;
  // An old error is planted so that the later zero proves the call cleared it, and did not merely
  // leave it alone.
  s->lastError = fileErrDamaged;
  Bytes out(16, 0xEE);
  StartTrace();
  // Starts nonzero, so reading back 0 shows that the call stored its success. Tests that expect an
  // error start from 0 for the same reason.
  Status err = 1;
  EXPECT_EQ(StreamReadInto(s, c.nullBase ? nullptr : out.data(), c.offset, 0, c.objectSize,
                           c.objectCount, &err),
            0);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(s->lastError, 0u);
  // An empty read neither sets nor clears stream flags; an end-of-file bit that was there before
  // stays.
  EXPECT_EQ(s->stateFlags, c.flags);
  EXPECT_EQ(s->curOffset, c.atEnd ? 100 : 0);
  // No block is looked up and nothing is copied, so the request ends before any record is touched.
  EXPECT_EQ(sim.traceCount(kSlotDmPeekRecord) + sim.traceCount(kSlotMemCopy), 0u);
  EXPECT_EQ(ReportMessages(), c.report != nullptr ? Messages{c.report} : Messages{});
  Detach(s);
}

// NullBase and NegativeOffset are reported but still succeed, because no byte would go through the
// bad address. The same two mistakes fail in ReadRefused, where bytes are asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadZero,
    ::testing::Values(ZeroRequest{"NoObjects", 10, 0, false, 0, false, 0, nullptr},
                      ZeroRequest{"EmptyObjects", 0, 3, false, 0, false, 0, nullptr},
                      ZeroRequest{"AtTheEnd", 10, 0, false, 0, true, 0, nullptr},
                      ZeroRequest{"EndOfFileStaysSet", 10, 0, false, 0, true, stateEOF, nullptr},
                      ZeroRequest{"NullBase", 10, 0, true, 0, false, 0, kMsgNullBaseP},
                      ZeroRequest{"NegativeOffset", 0, 3, false, -1, false, 0,
                                  kMsgNegativeOffset}),
    CaseName());

struct RefusedRead {
  const char* name;
  int32_t objectSize, objectCount;
  bool nullBase;
  int32_t offset;
  // Compared as a whole, so the order of the messages counts as well as their text.
  Messages reports;
};

class ReadRefused : public ReadTest, public ::testing::WithParamInterface<RefusedRead> {};

TEST_P(ReadRefused, FailsWithBadArgumentAndReadsNothing) {
  const RefusedRead& c = GetParam();
  FileDescriptor* s = Stream(100);
  // A start other than 0 lets the check below catch a position that was reset as well as one that
  // moved.
  s->curOffset = 10;
  Bytes out(128, 0xEE);
  StartTrace();
  Status err = 0;
  EXPECT_EQ(StreamReadInto(s, c.nullBase ? nullptr : out.data(), c.offset, 0, c.objectSize,
                           c.objectCount, &err),
            0);
  EXPECT_EQ(err, fileErrBadArgument);
  EXPECT_EQ(s->lastError, fileErrBadArgument);
  // A bad argument is kept in lastError alone; neither the end-of-file nor the I/O error bit is
  // raised.
  EXPECT_EQ(s->stateFlags, 0);
  EXPECT_EQ(s->curOffset, 10);
  EXPECT_EQ(ReportMessages(), c.reports);
  EXPECT_EQ(sim.traceCount(kSlotMemCopy), 0u);
  EXPECT_EQ(out, Bytes(128, 0xEE));
  Detach(s);
}

// In BothNegative the product is -1 * -1 = 1, which looks like a valid byte count, so the signs
// have to be tested separately. Both messages are expected, the count first: the first finding
// does not cut the checks short.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRefused,
    ::testing::Values(
        RefusedRead{"NegativeCount", 1, -1, false, 0, {kMsgInvalidObjectCount}},
        RefusedRead{"NegativeSize", -1, 1, false, 0, {kMsgInvalidObjectSize}},
        RefusedRead{"BothNegative", -1, -1, false, 0,
                    {kMsgInvalidObjectCount, kMsgInvalidObjectSize}},
        RefusedRead{"NullBase", 1, 10, true, 0, {kMsgNullBaseP}},
        RefusedRead{"NegativeOffset", 1, 10, false, -1, {kMsgNegativeOffset}}),
    CaseName());

TEST_F(ReadTest, NegativeOffsetIsReportedBeforeTheStreamIsChecked) {
  Bytes out(4);
  Status err = 0;
  // With both faults present the descriptor error is the one returned, though the offset is
  // reported first. The status is stored even without a stream to hold lastError.
  EXPECT_EQ(StreamReadInto(nullptr, out.data(), -1, 0, 1, 1, &err), 0);
  EXPECT_EQ(err, fileErrBadDescriptor);
  EXPECT_EQ(ReportMessages(), (Messages{kMsgNegativeOffset, kMsgNullStream}));
}

// Byte counts past the 32-bit range, whether the product wraps negative,
// to zero or to a positive value.
struct OverflowCase {
  const char* name;
  int32_t objectSize, objectCount;
};

class ReadOverflow : public ReadTest, public ::testing::WithParamInterface<OverflowCase> {};

TEST_P(ReadOverflow, ReadsNothingAndEndsTheFile) {
  const OverflowCase& c = GetParam();
  FileDescriptor* s = Stream(100);
  Bytes out(128, 0xEE);
  StartTrace();
  Status err = 0;
  // An oversized request is treated as running past the end of the file, not as a bad argument,
  // yet unlike a short read it does not hand over the 100 bytes that are there.
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, c.objectSize, c.objectCount, &err), 0);
  EXPECT_EQ(err, fileErrEndOfFile);
  EXPECT_EQ(s->stateFlags, stateEOF);
  EXPECT_EQ(s->curOffset, 0);
  EXPECT_EQ(ReportMessages(), (Messages{kMsgBytesToReadOverflow, kMsgBytesLeftUnderflow}));
  EXPECT_EQ(sim.traceCount(kSlotMemCopy), 0u);
  EXPECT_EQ(out, Bytes(128, 0xEE));
  Detach(s);
}

// 0x10000 * 0x8000 is 2^31, one past the largest int32_t, and wraps to -2^31. 0x10000 * 0x10000
// and 0x40000000 * 4 are both 2^32 and wrap to 0, which would pass for an empty, successful read.
// 0x10001 * 0x10000 wraps to 0x10000, or 65536, which would pass for an ordinary long read.
INSTANTIATE_TEST_SUITE_P(Cases, ReadOverflow,
                         ::testing::Values(OverflowCase{"Negative", 0x10000, 0x8000},
                                           OverflowCase{"NegativeOtherWay", 0x8000, 0x10000},
                                           OverflowCase{"WrapsToZero", 0x10000, 0x10000},
                                           OverflowCase{"WrapsToZeroByFour", 0x40000000, 4},
                                           OverflowCase{"WrapsPositive", 0x10001, 0x10000}),
                         CaseName());

// Reads of a 100-byte file that stop at its end or short of it.
struct CountCase {
  const char* name;
  int32_t start, objectSize, objectCount;
  // Result counts whole objects, while advance counts bytes copied; the two differ when the file
  // ends inside an object.
  int32_t result;
  Status err;
  int32_t advance;
};

class ReadCount : public ReadTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ReadCount, CopiesEveryByteButCountsWholeObjects) {
  const CountCase& c = GetParam();
  FileDescriptor* s = Stream(100);
  s->curOffset = c.start;
  Bytes out(128, 0xEE);
  Status err = 1;
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, c.objectSize, c.objectCount, &err), c.result);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(s->lastError, c.err);
  EXPECT_EQ(s->stateFlags, c.err == fileErrEndOfFile ? stateEOF : 0);
  EXPECT_EQ(s->curOffset, c.start + c.advance);
  size_t n = static_cast<size_t>(c.advance);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
            Slice(static_cast<size_t>(c.start), n));
  // The byte after the last one copied keeps its filler. The largest advance is 100, so index n
  // stays inside the 128-byte buffer.
  EXPECT_EQ(out[n], 0xEE);
  Detach(s);
}

// TwentyFiveLeftInTens asks for 30 bytes at 75 and gets 25: 25 / 10 gives 2 objects, but the
// position moves to 100, so the odd 5 bytes are delivered without being counted. ExactlyToTheEnd
// shows that reaching the end is no error as long as everything asked for was there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCount,
    ::testing::Values(CountCase{"AtTheEnd", 100, 1, 1, 0, fileErrEndOfFile, 0},
                      CountCase{"TwentyFiveLeftInTens", 75, 10, 3, 2, fileErrEndOfFile, 25},
                      CountCase{"ExactlyToTheEnd", 0, 10, 10, 10, 0, 100},
                      CountCase{"Inside", 20, 10, 5, 5, 0, 50},
                      CountCase{"OneByteShort", 1, 1, 100, 99, fileErrEndOfFile, 99}),
    CaseName());

TEST_F(ReadTest, ChunksGoToMemoryOrStorageAtTheOffset) {
  for (bool toStorage : {false, true}) {
    SCOPED_TRACE(toStorage ? "storage" : "memory");
    FileDescriptor* s = Stream(10000);
    // The storage destination: a record of another database, pinned.
    Bytes memory(6000, 0xEE);
    HostDbId destId = MakeDb("dest", {Bytes(6000, 0xEE)}, kDefaultFileType, kTestCreator, 0);
    DmOpenRef destRef = DmAttachDatabase(destId, dbModeReadWrite);
    uint8_t* baseP = memory.data();
    // The storage write takes the pinned start of the record plus a separate offset, so baseP must
    // be the record's start and not a pointer already moved on by 16.
    if (toStorage) baseP = static_cast<uint8_t*>(MemHandlePin(DmGetRecord(destRef, 0)));

    StartTrace();
    Status err = 1;
    EXPECT_EQ(StreamReadInto(s, baseP, 16, toStorage, 1, 5000, &err), 5000);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(s->curOffset, 5000);
    std::vector<host::TraceEntry> copies =
        CallsOf(sim, toStorage ? kSlotDmWriteRecordBytes : kSlotMemCopy);
    EXPECT_EQ(sim.traceCount(toStorage ? kSlotMemCopy : kSlotDmWriteRecordBytes), 0u);
    // A fatal check, because the lines below index both entries. The 5000 bytes split at the block
    // boundary into 4096 and 5000 - 4096 = 904.
    ASSERT_EQ(copies.size(), 2u);
    if (toStorage) {
      EXPECT_EQ(copies[0].args[0], Word(baseP));
      EXPECT_EQ(copies[0].args[1], 16u);
      EXPECT_EQ(copies[0].args[3], 4096u);
      EXPECT_EQ(copies[1].args[0], Word(baseP));
      // The second chunk carries on where the first ended, at 16 + 4096 = 4112 from the same base.
      EXPECT_EQ(copies[1].args[1], 16u + 4096u);
      EXPECT_EQ(copies[1].args[3], 904u);
      // The pin and the record are given back before the database is closed and its bytes are read
      // for comparison.
      MemPtrUnpin(baseP);
      DmReturnRecord(destRef, 0, 1);
    } else {
      EXPECT_EQ(copies[0].args[0], Word(baseP + 16));
      EXPECT_EQ(copies[0].args[2], 4096u);
      EXPECT_EQ(copies[1].args[0], Word(baseP + 16 + 4096));
      EXPECT_EQ(copies[1].args[2], 904u);
    }
    EXPECT_EQ(DmCloseDatabase(destRef), 0u);
    Bytes got = toStorage ? sim.recordBytes(destId, 0) : memory;
    // The 16 bytes before the offset and the byte at 16 + 5000 = 5016 must keep their filler.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Bytes(16, 0xEE));
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 5016), Slice(0, 5000));
    EXPECT_EQ(got[5016], 0xEE);
    Detach(s);
    // The next pass creates databases under the same names, so both must be gone by then.
    sim.destroyDatabase(id_);
    sim.destroyDatabase(destId);
  }
}

TEST_F(ReadTest, ReadOnInTheCachedBlockFetchesNothing) {
  FileDescriptor* s = Stream(10000);
  Bytes out(200);
  // Leaves block 0 cached with the position at 100, so the next 100 bytes come from the same
  // block.
  ASSERT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, 100, nullptr), 100);
  StartTrace();
  EXPECT_EQ(StreamReadInto(s, out.data(), 100, 0, 1, 100, nullptr), 100);
  // One look at the cached record, to check it is still the one.
  EXPECT_EQ(sim.traceCount(kSlotDmPeekRecord), 1u);
  EXPECT_EQ(sim.traceCount(kSlotDmGetRecord), 0u);
  EXPECT_EQ(out, Slice(0, 200));
  Detach(s);
}

TEST_F(ReadTest, BlockCachedForWritingStaysSoWhenRead) {
  Status err = 1;
  StreamHandle s = StreamOpen("rw", 0, kTestCreator, fileModeReplace, &err);
  ASSERT_EQ(err, 0u);
  Bytes data = Pattern(100);
  ASSERT_EQ(StreamWrite(s, data.data(), 100, 1, nullptr), 1);
  // Goes back to the start while block 0 is still cached for writing by the write above.
  ASSERT_EQ(StreamSeek(s, 0, seekFromStart), 0u);
  StartTrace();
  Bytes out(100);
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 100, 1, nullptr), 1);
  EXPECT_EQ(out, data);
  EXPECT_NE(s->cachedBlockH, nullptr);
  // Reading must not downgrade the block: it stays marked for writing and its record stays busy,
  // so a later write can go on using it.
  EXPECT_EQ(s->cachedBlockForWrite, 1);
  EXPECT_EQ(sim.traceCount(kSlotDmReturnRecord), 0u);
  EXPECT_TRUE(sim.isBusy(*sim.findDatabase("rw"), 0));
  EXPECT_EQ(StreamClose(s), 0u);
}

TEST_F(ReadTest, ReadKeepsTheStatusBitsItDoesNotSet) {
  // Position 0 with the end-of-file bit already set: the read goes by position and size, not by
  // the old bit, and so succeeds.
  FileDescriptor* s = Stream(100, stateIOError | stateEOF);
  Bytes out(10);
  Status err = 1;
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 10, 1, &err), 1);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(s->stateFlags, stateIOError | stateEOF);
  Detach(s);
}

// Blocks [4096, a bad signature, 100]: the read stops at the bad block.
TEST_F(ReadTest, FailedLockEndsTheReadAfterTheChunksCopied) {
  Bytes first = Pattern(4096, 1);
  uint32_t junk = VANTLE_FOURCC('J', 'U', 'N', 'K');
  HostDbId id =
      MakeDb("bad", {Record(first), Record(Pattern(4096, 2), junk), Record(Pattern(100, 3))});
  FileDescriptor* s = Attach(id, 0);
  Bytes out(6000, 0xEE);
  sim.clearReports();
  Status err = 0;
  // The first block yields 4096 bytes, which is 4 whole objects of 1000; the other 96 bytes are
  // copied and passed over but not counted.
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 1000, 6, &err), 4);
  EXPECT_EQ(err, fileErrDamaged);
  EXPECT_EQ(s->curOffset, 4096);
  EXPECT_EQ(s->stateFlags, 0);
  EXPECT_EQ(Reports(kMsgLockForReadFailed), 1u);
  EXPECT_EQ(Reports(kMsgNotAllRead), 1u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4096), first);
  EXPECT_EQ(out[4096], 0xEE);
  Detach(s);
}

// Blocks [4096, 100 in a full-size record, 4096]: the middle block ends
// before the next block starts, so a position in its gap has nothing to copy.
struct DamagedCase {
  const char* name;
  int32_t start;
  int32_t copied;
  const char* report;
};

class ReadDamagedMiddle : public ReadTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(ReadDamagedMiddle, StopsWithDamaged) {
  const DamagedCase& c = GetParam();
  Bytes first = Pattern(4096, 1), middle = Pattern(100, 2), last = Pattern(4096, 3);
  HostDbId id = MakeDb("gap", {Record(first), Record(middle), Record(last)});
  FileDescriptor* s = Attach(id, 0);
  // The size comes out as if the middle block were full, so its shortfall goes unnoticed until a
  // read reaches the gap.
  ASSERT_EQ(s->fileSize, 3 * 4096);
  s->curOffset = c.start;
  Bytes out(8192, 0xEE);
  sim.clearReports();
  Status err = 0;
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, 8192, &err), c.copied);
  EXPECT_EQ(err, fileErrDamaged);
  EXPECT_EQ(s->curOffset, c.start + c.copied);
  EXPECT_EQ(s->stateFlags, 0);
  EXPECT_GE(Reports(c.report), 1u);
  Bytes expected = first;
  expected.insert(expected.end(), middle.begin(), middle.end());
  // The comparison is skipped when nothing was copied: that case starts at 4200, past the 4196
  // bytes in expected, and the iterator would be out of range.
  if (c.copied > 0) {
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.copied),
              Bytes(expected.begin() + c.start, expected.begin() + c.start + c.copied));
  }
  EXPECT_EQ(out[static_cast<size_t>(c.copied)], 0xEE);
  Detach(s);
}

// ChunkOfZero copies 4096 + 100 = 4196 bytes and then stands at offset 100 of a block holding 100,
// leaving 0 to copy. NegativeChunk starts at 4200, offset 104 in that block, where 100 - 104 = -4.
INSTANTIATE_TEST_SUITE_P(Cases, ReadDamagedMiddle,
                         ::testing::Values(DamagedCase{"ChunkOfZero", 0, 4196, kMsgNotAllRead},
                                           DamagedCase{"NegativeChunk", 4200, 0,
                                                       kMsgChunkUnderflow}),
    CaseName());

// Destructive reads in objects of one byte, after `skip` bytes were read.
struct ConsumeCase {
  const char* name;
  size_t size;
  int32_t skip;
  int32_t read;
  // Removals made by the second read alone; the skipped bytes are read before tracing starts.
  size_t removed;
  int32_t blocks, fileSize, curOffset;
};

class ReadDestructive : public ReadTest, public ::testing::WithParamInterface<ConsumeCase> {};

TEST_P(ReadDestructive, RemovesEveryBlockReadToItsEnd) {
  const ConsumeCase& c = GetParam();
  StreamHandle s = Destructive(c.size);
  // The skip read uses this buffer too, so a case needs skip to be no larger than read.
  Bytes out(static_cast<size_t>(c.read));
  ASSERT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, c.skip, nullptr), c.skip);
  int32_t available = static_cast<int32_t>(c.size) - c.skip;
  int32_t expected = std::min(c.read, available);
  StartTrace();
  Status err = 1;
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, c.read, &err), expected);
  EXPECT_EQ(err, c.read > available ? fileErrEndOfFile : 0u);
  std::vector<host::TraceEntry> removes = CallsOf(sim, kSlotDmRemoveRecord);
  EXPECT_EQ(removes.size(), c.removed);
  // Once record 0 is removed the next block takes index 0, so consuming several blocks removes
  // index 0 repeatedly.
  for (const host::TraceEntry& r : removes) EXPECT_EQ(r.args[1], 0u) << "consumed from the front";
  EXPECT_EQ(s->blockCount, c.blocks);
  EXPECT_EQ(s->fileSize, c.fileSize);
  EXPECT_EQ(s->curOffset, c.curOffset);
  EXPECT_EQ(sim.recordCount(id_), static_cast<size_t>(c.blocks));
  // What remains is the tail of the original content. A block read only in part stays whole, so
  // its bytes already read are still in the file.
  EXPECT_EQ(Content(id_), Slice(c.size - static_cast<size_t>(c.fileSize),
                                static_cast<size_t>(c.fileSize)));
  out.resize(static_cast<size_t>(expected));
  EXPECT_EQ(out, Slice(static_cast<size_t>(c.skip), out.size()));
  EXPECT_EQ(s->stateFlags & stateIOError, 0);
  EXPECT_EQ(StreamClose(s), 0u);
}

// 10000 bytes fill blocks of 4096, 4096 and 1808. Reading 5000 finishes block 0, leaving 5904
// bytes, and the position drops with it to 5000 - 4096 = 904; after a skip of 10 it is 5010 - 4096
// = 914. Everything removes the short last block too, since its end is the end of its data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDestructive,
    ::testing::Values(ConsumeCase{"FiveThousandOfTenThousand", 10000, 0, 5000, 1, 2, 5904, 904},
                      ConsumeCase{"ExactlyBlockZero", 10000, 0, 4096, 1, 2, 5904, 0},
                      ConsumeCase{"RestOfBlockZero", 10000, 10, 4086, 1, 2, 5904, 0},
                      ConsumeCase{"FromInsideBlockZero", 10000, 10, 5000, 1, 2, 5904, 914},
                      ConsumeCase{"AllOfOneBlock", 100, 0, 100, 1, 0, 0, 0},
                      ConsumeCase{"Everything", 10000, 0, 10000, 3, 0, 0, 0},
                      ConsumeCase{"MoreThanThere", 10000, 0, 12000, 3, 0, 0, 0}),
    CaseName());

TEST_F(ReadTest, AppendAfterTheLastBlockWasConsumedStartsBlockZero) {
  StreamHandle s = Destructive(100, fileModeAtEnd);
  Bytes out(100);
  ASSERT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, 100, nullptr), 100);
  ASSERT_EQ(sim.recordCount(id_), 0u);
  Bytes more = Pattern(5, 9);
  StartTrace();
  EXPECT_EQ(StreamWrite(s, more.data(), 5, 1, nullptr), 1);
  EXPECT_EQ(sim.traceCount(kSlotDmAddRecord), 1u);
  EXPECT_EQ(sim.recordCount(id_), 1u);
  EXPECT_EQ(Content(id_), more);
  // The append leaves the read position at 0, so the read below finds the new bytes without a
  // seek, and consumes their block in turn.
  EXPECT_EQ(StreamTell(s, nullptr, nullptr), 0);
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 5, 1, nullptr), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), more);
  EXPECT_EQ(sim.recordCount(id_), 0u);
  EXPECT_EQ(StreamClose(s), 0u);
}

// A reader has block 2 cached when a writer on the same database cuts the
// file to 4096 bytes (and perhaps grows it again). The reader's next lock of
// block 2 says that its cached handle is stale and never pins it: it fails as
// damaged when the record is gone, and reads the new record when there is one.
TEST_F(ReadTest, StaleCachedBlockIsNeverPinnedAgain) {
  struct Row {
    const char* name;
    int32_t regrow;  // bytes the writer appends after the cut
    Status err;
    int32_t result;
    Messages reports;
  };
  // Both rows begin with the mismatch report; only the row without a record goes on to the missing
  // block and the failed lock.
  const Row rows[] = {
      {"RecordGone", 0, fileErrDamaged, 0,
       {kMsgMismatchedCachedBlock, kMsgDataBlockMissing, kMsgLockForReadFailed, kMsgNotAllRead}},
      {"RecordReplaced", 6000, 0, 10, {kMsgMismatchedCachedBlock}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    content_ = Pattern(10000, 11);
    id_ = MakeStreamDb(row.name, content_);
    Status err = 1;
    StreamHandle reader = StreamOpen(row.name, 0, 0, fileModeRead, &err);
    ASSERT_EQ(err, 0u);
    Bytes out(10);
    // Block 2 starts at 8192, so position 9000 is 808 bytes into it.
    ASSERT_EQ(StreamSeek(reader, 9000, seekFromStart), 0u);
    ASSERT_EQ(StreamReadInto(reader, out.data(), 0, 0, 1, 10, &err), 10);
    ASSERT_EQ(reader->cachedBlockIndex, 2);

    StreamHandle writer = StreamOpen(row.name, 0, 0, fileModeModify, &err);
    ASSERT_EQ(err, 0u);
    ASSERT_EQ(StreamTruncate(writer, kBlockDataBytes), 0u);
    Bytes regrown = Pattern(static_cast<size_t>(row.regrow), 12);
    if (row.regrow > 0) {
      ASSERT_EQ(StreamSeek(writer, 0, seekFromEnd), 0u);
      ASSERT_EQ(StreamWrite(writer, regrown.data(), row.regrow, 1, &err), 1);
      // The writer stays open, so its cached block is flushed before the reader turns to the same
      // records.
      ASSERT_EQ(StreamControl(fileOpFlushCache, writer, nullptr, nullptr), 0u);
    }

    sim.clearReports();
    // The reader goes on at 9010. With the record gone this ends as damaged, not as end of file,
    // although the writer's cut left just 4096 bytes.
    EXPECT_EQ(StreamReadInto(reader, out.data(), 0, 0, 1, 10, &err), row.result);
    EXPECT_EQ(err, row.err);
    EXPECT_EQ(ReportMessages(), row.reports);
    EXPECT_TRUE(sim.hostFaults().empty()) << FaultsText(sim);
    if (row.regrow > 0) {
      // The regrown bytes begin at file offset 4096, so file offset 9010 is index 9010 - 4096 =
      // 4914 in them.
      const auto at = static_cast<std::ptrdiff_t>(9010 - kBlockDataBytes);
      EXPECT_EQ(out, Bytes(regrown.begin() + at, regrown.begin() + at + 10));
    }
    EXPECT_EQ(StreamClose(writer), 0u);
    EXPECT_EQ(StreamClose(reader), 0u);
    EXPECT_EQ(sim.outstanding().pinnedRecords, 0u);
  }
}

TEST_F(ReadTest, FailedRemovalLeavesTheBlockAndEndsDamaged) {
  StreamHandle s = Destructive(10000);
  // Makes the first removal fail, which comes when block 0 has been read to its end.
  sim.failCall(kSlotDmRemoveRecord, 1, hostErrRecordBusy);
  sim.clearReports();
  Bytes out(5000);
  Status err = 0;
  // Block 0 was copied before its removal was tried, so its 4096 bytes count; the other 904 are
  // not read.
  EXPECT_EQ(StreamReadInto(s, out.data(), 0, 0, 1, 5000, &err), 4096);
  EXPECT_EQ(err, fileErrDamaged);
  EXPECT_EQ(Reports(kMsgRemoveRecordFailed), 1u);
  EXPECT_EQ(Reports(kMsgNotAllRead), 1u);
  // With the block still in place the position stays at 4096, the start of block 1, where a
  // successful removal would have brought it back to 0. Block count and size are likewise
  // unchanged, so the stream still matches its database.
  EXPECT_EQ(s->curOffset, 4096);
  EXPECT_EQ(s->blockCount, 3);
  EXPECT_EQ(s->fileSize, 10000);
  EXPECT_EQ(sim.recordCount(id_), 3u);
  EXPECT_EQ(s->stateFlags & (stateIOError | stateEOF), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4096), Slice(0, 4096));
  EXPECT_EQ(StreamClose(s), 0u);
}

}  // namespace
}  // namespace vantle::test
