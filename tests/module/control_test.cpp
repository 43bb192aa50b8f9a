// StreamControl: the two values each call keeps (the answer and the status it
// records), the status queries and their reset, the value buffers of the
// created status and the open database reference, unknown operations,
// entering destructive-read mode and flushing the block cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "TableCase.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

// Drives StreamControl on real streams and checks, for nearly every call, both the returned code
// and the one left in the descriptor's lastError, since the two can differ. Each test gets its
// stream from Open, brings it into a state with ordinary calls or by setting descriptor fields,
// makes the control call and then looks at flags, offset, buffers and reports. Reports and traces
// gather over a test, so they are cleared or started just before the call under test. Each stream
// is closed again, and TearDown fails a test that left a host fault behind.
class ControlTest : public LibraryTest {
 protected:
  void TearDown() override { EXPECT_TRUE(sim.hostFaults().empty()) << FaultsText(sim); }

  // A stream on an existing 1000-byte file (created: a new, empty one).
  StreamHandle Open(uint32_t mode, bool created = false) {
    // With created set no database is made here, so the open itself has to create the file, and
    // mode must be one that does so.
    if (!created) MakeStreamDb("file", Pattern(1000), true);
    // Starts at a nonzero value, so the check for 0 below proves that the open wrote its status.
    Status err = 1;
    StreamHandle s = StreamOpen("file", 0, kTestCreator, mode, &err);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(err, 0u);
    return s;
  }
};

// An operation that takes no value buffer.
Status Control(uint32_t op, StreamHandle s) { return StreamControl(op, s, nullptr, nullptr); }

// What fileOpQueryLastError answers after a call on a read-only stream.
struct LastErrorCase {
  const char* name;
  // A plain function pointer: the lambdas in the table convert to it only because they capture
  // nothing.
  void (*before)(StreamHandle);
  // The code that the last call made by before must have recorded, which need not be the code that
  // call returned.
  Status answer;
};

class QueryLastError : public ControlTest, public ::testing::WithParamInterface<LastErrorCase> {
};

// The query hands out the recorded code and clears it in the same step. The field is read directly
// before the second query, which would otherwise hide a code left standing.
TEST_P(QueryLastError, AnswersTheLatestCallThenZero) {
  StreamHandle s = Open(fileModeRead);
  GetParam().before(s);
  EXPECT_EQ(Control(fileOpQueryLastError, s), GetParam().answer);
  EXPECT_EQ(s->lastError, 0u);
  EXPECT_EQ(Control(fileOpQueryLastError, s), 0u);
  EXPECT_EQ(StreamClose(s), 0u);
}

// The status pointer is null, so the failure shows only in what the descriptor keeps: lastError
// and the I/O error bit.
void RefusedWrite(StreamHandle s) { StreamWrite(s, "x", 1, 1, nullptr); }
void ReadPastTheEnd(StreamHandle s) {
  uint8_t b[2];
  // On the 1000-byte file this leaves the offset at 999, so one byte remains and the single object
  // of two bytes cannot be filled.
  StreamSeek(s, -1, seekFromEnd);
  StreamReadInto(s, b, 0, 0, 2, 1, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueryLastError,
    ::testing::Values(
        LastErrorCase{"RefusedWrite", RefusedWrite, fileErrNotPermitted},
        LastErrorCase{"ReadPastTheEnd", ReadPastTheEnd, fileErrEndOfFile},
        LastErrorCase{"BadOrigin", [](StreamHandle s) { StreamSeek(s, 0, 7); }, fileErrBadArgument},
        LastErrorCase{"UnknownOperation", [](StreamHandle s) { Control(9, s); },
                      fileErrBadArgument},
        LastErrorCase{"BadValueBuffer", [](StreamHandle s) { Control(fileOpGetCreatedStatus, s); },
                      fileErrBadArgument},
        LastErrorCase{"TellAfterAFailure",
                      [](StreamHandle s) {
                        // The later successful call must replace the failure with 0: lastError
                        // belongs to the latest call and does not hold on to the first error.
                        RefusedWrite(s);
                        StreamTell(s, nullptr, nullptr);
                      },
                      0},
        // The queries answer with a code but record success.
        LastErrorCase{"QueryEOFWhileSet",
                      [](StreamHandle s) {
                        // The query returns fileErrEndOfFile here because the bit is set, but
                        // records 0, and that 0 is what the test then reads.
                        ReadPastTheEnd(s);
                        Control(fileOpQueryEOF, s);
                      },
                      0},
        LastErrorCase{"QueryIOErrorWhileSet",
                      [](StreamHandle s) {
                        RefusedWrite(s);
                        Control(fileOpQueryIOError, s);
                      },
                      0},
        LastErrorCase{"RefusedDestructiveRead",
                      [](StreamHandle s) { Control(fileOpEnterDestructiveRead, s); },
                      fileErrNotPermitted}),
    CaseName());

TEST_F(ControlTest, StatusQueriesAndTheirReset) {
  StreamHandle s = Open(fileModeRead);
  EXPECT_EQ(Control(fileOpQueryEOF, s), 0u);
  EXPECT_EQ(Control(fileOpQueryIOError, s), 0u);
  // Both failures come before either query, which shows that the I/O error bit outlasts the later
  // read and that the two conditions are kept apart.
  RefusedWrite(s);
  ReadPastTheEnd(s);
  EXPECT_EQ(Control(fileOpQueryEOF, s), fileErrEndOfFile);
  EXPECT_EQ(s->lastError, 0u);
  EXPECT_EQ(Control(fileOpQueryIOError, s), fileErrIOFailure);
  EXPECT_EQ(s->lastError, 0u);
  // Taken after the queries, so the comparison below shows that the reset drops the two status
  // bits and leaves the others as they were.
  uint16_t before = s->stateFlags;
  // The queries have just left 0 here; without a planted code the check after the reset would pass
  // even if the reset recorded nothing.
  s->lastError = fileErrDamaged;
  EXPECT_EQ(Control(fileOpResetStatus, s), 0u);
  EXPECT_EQ(s->lastError, 0u);
  EXPECT_EQ(s->stateFlags, before & ~(stateIOError | stateEOF));
  EXPECT_EQ(Control(fileOpQueryEOF, s), 0u);
  EXPECT_EQ(Control(fileOpQueryIOError, s), 0u);
  EXPECT_EQ(StreamClose(s), 0u);
}

struct CreatedCase {
  const char* name;
  bool created;
  // The width claimed for the value buffer; only 1 is accepted, so 4 is refused although the
  // test's buffer really has four bytes.
  int32_t size;
  bool nullValue, nullSize;
  Status answer;
  uint8_t stored;  // 0xAA: nothing stored
};

class CreatedStatus : public ControlTest, public ::testing::WithParamInterface<CreatedCase> {};

TEST_P(CreatedStatus, StoresOneByteIntoAOneByteBuffer) {
  const CreatedCase& c = GetParam();
  StreamHandle s = Open(fileModeModify, c.created);
  // Wider than the one byte expected, so that a store of two or more bytes shows up in value[1].
  uint8_t value[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  int32_t size = c.size;
  sim.clearReports();
  EXPECT_EQ(StreamControl(fileOpGetCreatedStatus, s, c.nullValue ? nullptr : value,
                          c.nullSize ? nullptr : &size),
            c.answer);
  EXPECT_EQ(s->lastError, c.answer);
  EXPECT_EQ(value[0], c.stored);
  EXPECT_EQ(value[1], 0xAA);
  // The size is input only: it is not rewritten with the width stored or the width wanted.
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(Reports(kMsgBadCreatedStatusArgs), c.answer != 0 ? 1u : 0u);
  EXPECT_EQ(StreamClose(s), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreatedStatus,
    ::testing::Values(CreatedCase{"Created", true, 1, false, false, 0, 1},
                      CreatedCase{"Existing", false, 1, false, false, 0, 0},
                      CreatedCase{"SizeFour", true, 4, false, false, fileErrBadArgument, 0xAA},
                      CreatedCase{"SizeZero", true, 0, false, false, fileErrBadArgument, 0xAA},
                      CreatedCase{"NullValue", true, 1, true, false, fileErrBadArgument, 0xAA},
                      CreatedCase{"NullSize", true, 1, false, true, fileErrBadArgument, 0xAA}),
    CaseName());

// The buffer must be exactly as wide as a DmOpenRef of this build.
constexpr int32_t kRefSize = static_cast<int32_t>(sizeof(DmOpenRef));

struct DbRefCase {
  const char* name;
  int32_t size;
  bool nullValue, nullSize;
  Status answer;
};

class OpenDbRef : public ControlTest, public ::testing::WithParamInterface<DbRefCase> {};

TEST_P(OpenDbRef, StoresTheReferenceIntoABufferOfItsSize) {
  const DbRefCase& c = GetParam();
  StreamHandle s = Open(fileModeRead);
  // Must hold the widest size the table claims, twice a reference: 16 bytes where a reference
  // takes 8.
  uint8_t value[32];
  std::memset(value, 0xAA, sizeof value);
  int32_t size = c.size;
  sim.clearReports();
  EXPECT_EQ(StreamControl(fileOpGetOpenDbRef, s, c.nullValue ? nullptr : value,
                          c.nullSize ? nullptr : &size),
            c.answer);
  EXPECT_EQ(s->lastError, c.answer);
  EXPECT_EQ(size, c.size);
  // The count of leading bytes that may change. After a refusal it is 0, so the loop below checks
  // the whole buffer for a partial store.
  size_t stored = c.answer == 0 ? sizeof(DmOpenRef) : 0;
  if (stored != 0) {
    DmOpenRef ref = nullptr;
    // Copied out because a byte array need not be aligned for a pointer.
    std::memcpy(&ref, value, sizeof ref);
    // The stream's own reference is handed out, not a second one opened for the caller. The 1000
    // bytes fit in one block, hence the one record.
    EXPECT_EQ(ref, s->dbRef);
    EXPECT_EQ(DmRecordCount(ref), 1u);
  }
  for (size_t i = stored; i < sizeof value; ++i) EXPECT_EQ(value[i], 0xAA) << "byte " << i;
  EXPECT_EQ(Reports(kMsgBadOpenDbRefArgs), c.answer != 0 ? 1u : 0u);
  EXPECT_EQ(StreamClose(s), 0u);
}

// With 8-byte references the refused sizes include 4, 7, 9 and 16: a larger buffer is turned down
// just like a short one.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenDbRef,
    ::testing::Values(DbRefCase{"ExactSize", kRefSize, false, false, 0},
                      DbRefCase{"HalfSize", kRefSize / 2, false, false, fileErrBadArgument},
                      DbRefCase{"OneShort", kRefSize - 1, false, false, fileErrBadArgument},
                      DbRefCase{"OneOver", kRefSize + 1, false, false, fileErrBadArgument},
                      DbRefCase{"TwiceTheSize", 2 * kRefSize, false, false, fileErrBadArgument},
                      DbRefCase{"Zero", 0, false, false, fileErrBadArgument},
                      DbRefCase{"Negative", -1, false, false, fileErrBadArgument},
                      DbRefCase{"NullValue", kRefSize, true, false, fileErrBadArgument},
                      DbRefCase{"NullSize", kRefSize, false, true, fileErrBadArgument}),
    CaseName());

TEST_F(ControlTest, UnknownOperationsAreRefusedAndRecorded) {
  StreamHandle s = Open(fileModeModify);
  for (uint32_t op : {0u, 9u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(op);
    sim.clearReports();
    // An unknown operation records its code but sets no status bit, unlike a refused entry into
    // destructive-read mode, which sets stateIOError.
    uint16_t flags = s->stateFlags;
    EXPECT_EQ(Control(op, s), fileErrBadArgument);
    EXPECT_EQ(s->lastError, fileErrBadArgument);
    EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgUnknownFileOp});
    EXPECT_EQ(s->stateFlags, flags);
  }
  EXPECT_EQ(StreamClose(s), 0u);
}

TEST_F(ControlTest, RefusedHandleRunsNoOperation) {
  // The range includes 0 and 9, which a good handle gets reported as unknown. No such report here
  // means the handle is checked before the operation.
  for (uint32_t op = 0; op <= 9; ++op) {
    SCOPED_TRACE(op);
    sim.clearReports();
    EXPECT_EQ(Control(op, nullptr), fileErrBadDescriptor);
    EXPECT_EQ(Reports(kMsgUnknownFileOp), 0u);
  }
  StreamHandle s = Open(fileModeModify);
  // Bits and code are planted so that a reset, a query or any recording of a status on the refused
  // handle would change something visible.
  s->stateFlags |= stateIOError | stateEOF;
  s->lastError = fileErrDamaged;
  s->signature = 0;
  for (uint32_t op = 0; op <= 9; ++op) {
    SCOPED_TRACE(op);
    uint8_t value[8];
    std::memset(value, 0xAA, sizeof value);
    // The size the created status accepts, so that operation would overwrite value[0] with 0 or 1
    // if it ran.
    int32_t size = 1;
    EXPECT_EQ(StreamControl(op, s, value, &size), fileErrBadDescriptor);
    EXPECT_EQ(value[0], 0xAA);
  }
  // The destructive-read bit is in the mask but not in the expected value, so entering that mode
  // would show too.
  EXPECT_EQ(s->stateFlags & (stateIOError | stateEOF | stateDestructiveRead),
            stateIOError | stateEOF);
  EXPECT_EQ(s->lastError, fileErrDamaged);
  // Put back before the close, which has to succeed and release the stream.
  s->signature = kFileSignature;
  EXPECT_EQ(StreamClose(s), 0u);
}

TEST_F(ControlTest, EnterDestructiveReadRewindsOnce) {
  StreamHandle s = Open(fileModeModify);
  // An offset other than 0, so that the rewind can be seen; the end-of-file bit set next must go
  // with it.
  ASSERT_EQ(StreamSeek(s, 500, seekFromStart), 0u);
  s->stateFlags |= stateEOF;
  EXPECT_EQ(Control(fileOpEnterDestructiveRead, s), 0u);
  EXPECT_EQ(s->lastError, 0u);
  EXPECT_EQ(s->curOffset, 0);
  EXPECT_EQ(s->stateFlags & (stateEOF | stateDestructiveRead), stateDestructiveRead);
  uint8_t out[10];
  // Moves the offset to 10, which lets the second entry show that it does not rewind again: it
  // succeeds, reports that the mode is already on and leaves the offset at 10.
  ASSERT_EQ(StreamReadInto(s, out, 0, 0, 1, 10, nullptr), 10);

  sim.clearReports();
  EXPECT_EQ(Control(fileOpEnterDestructiveRead, s), 0u);
  EXPECT_EQ(s->lastError, 0u);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgAlreadyDestructive});
  EXPECT_EQ(s->curOffset, 10);
  EXPECT_EQ(StreamClose(s), 0u);
}

TEST_F(ControlTest, EnterDestructiveReadNeedsWriteAccess) {
  StreamHandle s = Open(fileModeRead);
  ASSERT_EQ(StreamSeek(s, 500, seekFromStart), 0u);
  sim.clearReports();
  EXPECT_EQ(Control(fileOpEnterDestructiveRead, s), fileErrNotPermitted);
  EXPECT_EQ(s->lastError, fileErrNotPermitted);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgFileNotWriteable});
  // The refusal counts as an I/O error and the mode stays off; the offset also stays at 500, so
  // nothing was rewound before the access check.
  EXPECT_EQ(s->stateFlags & (stateIOError | stateDestructiveRead), stateIOError);
  EXPECT_EQ(s->curOffset, 500);
  EXPECT_EQ(StreamClose(s), 0u);
}

// The cache before the flush: empty, or block 0 of a new file after a write
// or a read.
struct FlushCase {
  const char* name;
  void (*fill)(StreamHandle);
  // 1 for a block held for writing, 0 for one cached for reading, which the flush drops without a
  // return call.
  size_t returned;  // DmReturnRecord calls of the flush
};

class FlushCache : public ControlTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushCache, EmptiesTheCache) {
  StreamHandle s = Open(fileModeReplace, true);
  Bytes data = Pattern(100);
  ASSERT_EQ(StreamWrite(s, data.data(), 100, 1, nullptr), 1);
  // The write leaves its block in the cache. Flushing it here gives every case an empty cache over
  // a file that already has its 100 bytes.
  ASSERT_EQ(Control(fileOpFlushCache, s), 0u);
  GetParam().fill(s);
  HostDbId id = *sim.findDatabase("file");
  s->lastError = fileErrDamaged;
  // Started after the fill, so only the calls of the flush under test are counted.
  StartTrace();
  EXPECT_EQ(Control(fileOpFlushCache, s), 0u);
  EXPECT_EQ(s->lastError, 0u);
  EXPECT_EQ(s->cachedBlockH, nullptr);
  std::vector<host::TraceEntry> returns = CallsOf(sim, kSlotDmReturnRecord);
  // Asserted, because the checks below look at the first entry only.
  ASSERT_EQ(returns.size(), GetParam().returned);
  if (!returns.empty()) {
    EXPECT_EQ(returns[0].args[0], Word(s->dbRef));
    EXPECT_EQ(returns[0].args[1], 0u);
    EXPECT_EQ(returns[0].args[2], 1u) << "given back dirty";
  }
  EXPECT_FALSE(sim.isBusy(id, 0));
  // Counts busy records across the host, where the check above covers just block 0 of this file.
  EXPECT_EQ(sim.outstanding().busyRecords, 0u);
  EXPECT_EQ(StreamClose(s), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushCache,
    ::testing::Values(FlushCase{"Empty", [](StreamHandle) {}, 0},
                      FlushCase{"CachedForWriting",
                                [](StreamHandle s) {
                                  // Bytes 10 to 12 lie inside the 100 already written, so the
                                  // block is changed in place and the file does not grow.
                                  StreamSeek(s, 10, seekFromStart);
                                  StreamWrite(s, "abc", 1, 3, nullptr);
                                },
                                1},
                      FlushCase{"CachedForReading",
                                [](StreamHandle s) {
                                  uint8_t b[3];
                                  StreamSeek(s, 10, seekFromStart);
                                  StreamReadInto(s, b, 0, 0, 1, 3, nullptr);
                                },
                                0}),
    CaseName());

}  // namespace
}  // namespace vantle::test
