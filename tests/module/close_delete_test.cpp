// StreamClose, StreamDelete and StreamDeleteOnUnit: what a close leaves in
// storage, scratch files and how they are destroyed, a close the host
// refuses, refused handles, and delete by name.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "TableCase.h"
#include "OtherOpener.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

// Drives the stream library's close and delete entries against a simulated host and checks the
// status they return, the records and databases left in storage, and the order and number of host
// calls. CloseTest holds the shared helpers; the parameterised classes below add tables of cases
// to it. A test that counts host calls sets up its file first and calls StartTrace just before the
// call under test, so calls made by opening and writing stay out of the counts. Many cases reuse
// the name in kFile, so the loops destroy the leftover database before their next case.
constexpr uint32_t kOtherCreator = VANTLE_FOURCC('o', 't', 'h', 'c');
constexpr char kFile[] = "file";

// Selects the entry that opens a stream: Plain goes through StreamOpen, Unit through
// StreamOpenOnUnit with unit 0.
enum class Flavour { Plain, Unit };

// The using-declarations put MakeStreamDb and sim in the public part, because the arrange steps of
// the case tables are free functions and captureless lambdas that reach them through a CloseTest
// reference.
class CloseTest : public LibraryTest {
 public:
  using LibraryTest::MakeStreamDb;
  using LibraryTest::sim;

  CloseTest() {
    sim.setRunningAppDatabase(
        sim.createDatabase("App", VANTLE_FOURCC('a', 'p', 'p', 'l'), kAppCreator));
  }

  StreamHandle Open(uint32_t mode, Flavour flavour = Flavour::Plain, const char* name = kFile) {
    // Starts at 1 so that an open which never stores a status fails the check below instead of
    // passing by luck. That check does not stop the test, so callers assert that the returned
    // handle is not null before using it.
    Status err = 1;
    StreamHandle stream = flavour == Flavour::Unit ? StreamOpenOnUnit(0, name, 0, 0, mode, &err)
                                                   : StreamOpen(name, 0, 0, mode, &err);
    EXPECT_EQ(err, 0u) << "open of " << name;
    return stream;
  }
  void Write(StreamHandle stream, const Bytes& bytes) {
    Status err = 1;
    // Items are one byte each, so the returned item count must equal the byte count; a partial
    // write fails here.
    EXPECT_EQ(StreamWrite(stream, bytes.data(), 1, static_cast<int32_t>(bytes.size()), &err),
              static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(err, 0u);
  }
  Bytes ReadAll(StreamHandle stream) {
    // One byte more than the file holds, so the read must run into the end of the file. For a
    // 100-byte file it asks for 101 bytes, expects the end-of-file status and keeps the 100 it
    // got. This only works from the start of the stream, so call it before anything moves the
    // position.
    Bytes bytes(static_cast<size_t>(stream->fileSize) + 1);
    Status err = 1;
    int32_t got = StreamReadInto(stream, bytes.data(), 0, 0, 1,
                                 static_cast<int32_t>(bytes.size()), &err);
    EXPECT_EQ(err, fileErrEndOfFile) << "reading one byte past the end";
    // A negative count would turn into a huge size_t and make the resize blow up, so it is clamped
    // to zero and shows up as a content mismatch instead.
    bytes.resize(static_cast<size_t>(std::max(got, 0)));
    return bytes;
  }

  // Every record full size but the last, which is its header and data.
  void ExpectClosedForm(HostDbId id) {
    size_t count = sim.recordCount(id);
    for (size_t i = 0; i < count; ++i) {
      // With 5000 bytes in two records, record 0 must be exactly kBlockRecordBytes long and record
      // 1 must be the header plus the data size it declares, with no slack after it.
      size_t expected = i + 1 < count ? size_t{kBlockRecordBytes}
                                      : kBlockHeaderBytes + size_t{DataSizeOf(id, i)};
      EXPECT_EQ(sim.recordSize(id, i), expected) << "record " << i << " of " << count;
    }
  }

  void ExpectNothingHeld() {
    EXPECT_TRUE(sim.outstanding().empty());
    // Compared with an empty vector rather than tested with empty(), so a failure prints the
    // faults the host recorded.
    EXPECT_EQ(sim.hostFaults(), std::vector<std::string>{});
  }

  // Position in the trace of the first call to a slot, or the trace's size.
  size_t FirstCall(uint16_t slot) const {
    // Because a missing call yields the trace's size, "A before B" also holds when A was made and
    // B never was. Callers that need both calls must check separately that B is there.
    const auto& trace = sim.trace();
    auto found = std::find_if(trace.begin(), trace.end(),
                              [&](const host::TraceEntry& e) { return e.slot == slot; });
    return static_cast<size_t>(found - trace.begin());
  }
  std::vector<host::TraceEntry> Calls(uint16_t slot) const { return CallsOf(sim, slot); }
  bool OnlyReportsTraced() const {
    // If the number of entries equals the number of error reports, no other host call can be in
    // the trace. An empty trace passes too, so callers compare the report messages as well.
    return sim.trace().size() == sim.traceCount(kSlotErrReportAt);
  }

  // Another opener of the file.
  OtherOpener other{sim, kFile};
};

// ---- What a close leaves in storage ------------------------------------------

// Written, closed and opened again: the bytes stay, the last record is
// compacted at each close and grown back when it must grow, and the reopened
// stream knows its last record may be short.
TEST_F(CloseTest, WrittenClosedAndReopenedKeepsItsBytesInClosedForm) {
  // The sizes sit just below, on and just above multiples of 4096, plus a tiny file and some in
  // mid-block, so both a short and a completely filled last record get closed.
  const size_t sizes[] = {1, 100, 4095, 4096, 4097, 5000, 8192, 12000};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "file" + std::to_string(size);
    const Bytes first = Pattern(size, static_cast<uint32_t>(size));
    const Bytes more = Pattern(300, 99);

    StreamHandle stream = Open(fileModeModify, Flavour::Plain, name.c_str());
    ASSERT_NE(stream, nullptr);
    Write(stream, first);
    // Storage full: compaction only gives bytes back, so the close still works.
    sim.setStorageCapacity(sim.storageUsed());
    EXPECT_EQ(StreamClose(stream), 0u);
    // Lifts the limit set before the close, since the append further down has to grow the short
    // record again and may need another one. The room also serves the next size in the loop, whose
    // file is created while this one still exists.
    sim.setStorageCapacity(sim.storageUsed() + 64 * kBlockRecordBytes);
    HostDbId id = *sim.findDatabase(name);
    EXPECT_EQ(Content(id), first);
    ExpectClosedForm(id);
    // When the data ends exactly on a block boundary the last record is full, so there is nothing
    // to cut off and its size stays at the maximum.
    if (size % kBlockDataBytes != 0) {
      EXPECT_LT(sim.recordSize(id, sim.recordCount(id) - 1), size_t{kBlockRecordBytes});
    }
    ExpectNothingHeld();

    // Written through the plain entry and read back through the unit entry, so the stored form
    // must not depend on which one is used. The exact flag comparison also shows that a reading
    // stream gets no writable or created flag.
    stream = Open(fileModeRead, Flavour::Unit, name.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->stateFlags, stateOpened | stateCompressed);
    EXPECT_EQ(stream->fileSize, static_cast<int32_t>(size));
    EXPECT_EQ(ReadAll(stream), first);
    EXPECT_EQ(StreamClose(stream), 0u);

    stream = Open(fileModeAtEnd, Flavour::Plain, name.c_str());
    ASSERT_NE(stream, nullptr);
    // Masked, because a writable stream carries further flags. Of these two only the compressed
    // one may be set: the file existed already, and its last record was cut short by the earlier
    // close.
    EXPECT_EQ(stream->stateFlags & (stateCompressed | stateCreated), stateCompressed);
    Write(stream, more);
    EXPECT_EQ(StreamClose(stream), 0u);
    Bytes whole = first;
    whole.insert(whole.end(), more.begin(), more.end());
    // The appended bytes must follow the old ones directly. With 100 bytes before, the 300 new
    // ones land in the same record once it has grown, giving 400 in all.
    EXPECT_EQ(Content(id), whole);
    ExpectClosedForm(id);
    EXPECT_EQ(ReportMessages(), std::vector<std::string>{});
    ExpectNothingHeld();
  }
}

// Only a stream that grew its last record shrinks it again: a read-only
// stream never compacts, and a writable one whose last record may already
// be short leaves it alone.
TEST_F(CloseTest, CloseCompactsOnlyALastRecordThisStreamGrew) {
  const struct {
    const char* label;
    bool existing;
    uint32_t mode;
    size_t written;
    size_t lastRecordSize;
  } cases[] = {
      {"read-only existing", true, fileModeRead, 0, kBlockRecordBytes},
      {"writable existing, unwritten", true, fileModeModify, 0, kBlockRecordBytes},
      {"created and written", false, fileModeModify, 10, kBlockHeaderBytes + 10},
      {"created and written past a block", false, fileModeReplace, 5000,
       kBlockHeaderBytes + 5000 - kBlockDataBytes},
  };
  // The existing files are made with a full-size last record although they hold only 10 bytes, so
  // an unwanted compaction would show as a smaller record. The created ones must end at header
  // plus data: 10 bytes for the first, and for the second what is left of 5000 after one full
  // block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HostDbId id = 0;
    if (c.existing) id = MakeStreamDb(kFile, Pattern(10));  // last record full size
    StreamHandle stream = Open(c.mode);
    ASSERT_NE(stream, nullptr);
    if (c.written != 0) Write(stream, Pattern(c.written));
    StartTrace();
    EXPECT_EQ(StreamClose(stream), 0u);
    // Looked up again after the close, because a file created by the open had no id before it.
    id = *sim.findDatabase(kFile);
    ASSERT_GE(sim.recordCount(id), 1u);
    EXPECT_EQ(sim.recordSize(id, sim.recordCount(id) - 1), c.lastRecordSize);
    // The size alone could not tell an untouched record from one resized to the length it already
    // had, so the resize calls are counted too.
    if (c.lastRecordSize == kBlockRecordBytes) {
      EXPECT_EQ(sim.traceCount(kSlotMemHandleResize), 0u);
    }
    ExpectNothingHeld();
    sim.destroyDatabase(id);
  }
}

// A small write leaves its block cached and its record busy in the host. The close has to hand
// that record back marked as changed while the database is still open; otherwise the new bytes
// could be lost or the record stay busy.
TEST_F(CloseTest, RecordCachedForWritingGoesBackDirtyBeforeTheDatabaseCloses) {
  const struct {
    const char* label;
    bool existing;
  } cases[] = {{"created stream", false}, {"existing one-block stream", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.existing) MakeStreamDb(kFile, Pattern(100), true);
    StreamHandle stream = Open(fileModeModify);
    ASSERT_NE(stream, nullptr);
    Write(stream, Pattern(50, 5));
    // These checks establish the starting point: without a block cached for writing, the close
    // would have no record to give back and the test would show nothing.
    ASSERT_NE(stream->cachedBlockH, nullptr);
    ASSERT_TRUE(stream->cachedBlockForWrite);
    HostDbId id = *sim.findDatabase(kFile);
    ASSERT_TRUE(sim.isBusy(id, 0));

    StartTrace();
    EXPECT_EQ(StreamClose(stream), 0u);
    const auto& trace = sim.trace();
    auto dirty = std::find_if(trace.begin(), trace.end(), [](const host::TraceEntry& e) {
      // Argument 1 is the record index and argument 2 the dirty flag, so this looks for record 0
      // being returned as changed.
      return e.slot == kSlotDmReturnRecord && e.args[1] == 0 && e.args[2] == 1;
    });
    ASSERT_NE(dirty, trace.end()) << "record 0 given back dirty";
    EXPECT_LT(static_cast<size_t>(dirty - trace.begin()), FirstCall(kSlotDmCloseDatabase));
    EXPECT_FALSE(sim.isBusy(id, 0));
    // Writing starts at the beginning of the file. In the existing 100-byte stream the 50 new
    // bytes replace the first half, and old bytes 50 to 99 must survive in the same record.
    Bytes content = Pattern(50, 5);
    if (c.existing) {
      Bytes old = Pattern(100);
      content.insert(content.end(), old.begin() + 50, old.end());
    }
    EXPECT_EQ(Content(id), content);
    ExpectNothingHeld();
    sim.destroyDatabase(id);
  }
}

// ---- Scratch files ------------------------------------------------------------

struct ScratchCase {
  const char* label;
  Flavour opener;
  uint32_t mode;
  int existingAttributes;  // of a database made before the open; -1 = none
  uint16_t destroySlot;    // 0 = the close destroys nothing
};
constexpr uint16_t kPlain = kSlotDmDestroyDatabase;
constexpr uint16_t kOnUnit = kSlotDmDestroyDatabaseOnUnit;
// Marks an existing database as made by the plain entry; dbAttrIsStream alone stands for one made
// on a unit. The replace rows start with the opposite making from their opener and expect the
// opener's destroy call, as replacing makes the database anew. The read and modify rows keep the
// old database and so expect the destroy that matches its making.
constexpr int kPlainMadeStream = dbAttrIsStream | dbAttrPlainMade;

// The destroy at close follows how the database was made (attribute 0x2000),
// not which entry opened it.
const ScratchCase kScratchCases[] = {
    {"CreatedPlain", Flavour::Plain, fileModeModify | fileModeScratch, -1, kPlain},
    {"CreatedOnUnit", Flavour::Unit, fileModeModify | fileModeScratch, -1, kOnUnit},
    {"AppendCreatedOnUnit", Flavour::Unit, fileModeAtEnd | fileModeScratch, -1, kOnUnit},
    {"ReplacedPlain", Flavour::Plain, fileModeReplace | fileModeScratch, dbAttrIsStream, kPlain},
    {"ReplacedOnUnit", Flavour::Unit, fileModeReplace | fileModeScratch, kPlainMadeStream,
     kOnUnit},
    {"ReadPlainOfUnitMade", Flavour::Plain, fileModeRead | fileModeScratch, dbAttrIsStream,
     kOnUnit},
    {"ReadOnUnitOfPlainMade", Flavour::Unit, fileModeRead | fileModeScratch, kPlainMadeStream,
     kPlain},
    {"ModifyOnUnitOfPlainMade", Flavour::Unit, fileModeModify | fileModeScratch, kPlainMadeStream,
     kPlain},
    {"NotScratch", Flavour::Plain, fileModeModify, -1, 0},
    {"NotScratchExisting", Flavour::Unit, fileModeRead, kPlainMadeStream, 0},
};

class ScratchClose : public CloseTest, public ::testing::WithParamInterface<ScratchCase> {};

TEST_P(ScratchClose, DestroyedAfterTheCloseByAttribute) {
  const ScratchCase& c = GetParam();
  if (c.existingAttributes >= 0)
    MakeStreamDb(kFile, Pattern(5000), true, kDefaultFileType, kTestCreator,
                 static_cast<uint16_t>(c.existingAttributes));
  StreamHandle stream = Open(c.mode, c.opener);
  ASSERT_NE(stream, nullptr);
  // Read-only rows skip this, as Write expects success.
  if ((stream->stateFlags & stateWritable) != 0) Write(stream, Pattern(200));
  // Has to come after the open, which may have replaced the database, and before the close, after
  // which a scratch file can no longer be found by name.
  HostDbId id = *sim.findDatabase(kFile);

  StartTrace();
  EXPECT_EQ(StreamClose(stream), 0u);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{});
  ExpectNothingHeld();

  std::vector<host::TraceEntry> plain = Calls(kSlotDmDestroyDatabase);
  std::vector<host::TraceEntry> onUnit = Calls(kSlotDmDestroyDatabaseOnUnit);
  EXPECT_EQ(plain.size(), c.destroySlot == kPlain ? 1u : 0u);
  EXPECT_EQ(onUnit.size(), c.destroySlot == kOnUnit ? 1u : 0u);
  if (c.destroySlot == 0) {
    EXPECT_TRUE(sim.exists(id));
    // The open info is only needed to find the id of a database about to be destroyed, so an
    // ordinary close must not ask for it.
    EXPECT_EQ(sim.traceCount(kSlotDmGetOpenInfo), 0u);
    return;
  }
  EXPECT_FALSE(sim.exists(id));
  // The count check above does not stop the test on failure, so the size is tested again before
  // indexing.
  if (c.destroySlot == kPlain && plain.size() == 1) {
    EXPECT_EQ(plain[0].args[0], id);
    EXPECT_EQ(plain[0].result, 0u);
  }
  if (c.destroySlot == kOnUnit && onUnit.size() == 1) {
    // The unit variant takes the unit first and the id second, whereas the plain one takes the id
    // first.
    EXPECT_EQ(onUnit[0].args[0], 0u);
    EXPECT_EQ(onUnit[0].args[1], id);
    EXPECT_EQ(onUnit[0].result, 0u);
  }
  // The host refuses to destroy a database that is still open, so the close must come first.
  // Exactly one destroy call was counted above, so its position here is a real one.
  EXPECT_LT(FirstCall(kSlotDmCloseDatabase), FirstCall(c.destroySlot));
}

INSTANTIATE_TEST_SUITE_P(Table, ScratchClose, ::testing::ValuesIn(kScratchCases),
                         CaseName());

// What goes wrong while a scratch file is found or destroyed is reported or
// ignored; the close itself still succeeds.
TEST_F(CloseTest, ScratchLookupAndDestroyFailuresDoNotFailTheClose) {
  // Shows how far the close gets in each failure. Without open info there is no id, so reading the
  // attributes fails as well and two messages appear. With an id but no attributes, the close
  // falls back to the unit destroy even for a stream opened plainly. A destroy that is tried and
  // fails gives no message, and the file stays.
  const struct {
    const char* label;
    Flavour opener;
    void (*arrange)(CloseTest&, HostDbId);
    std::vector<const char*> reports;
    bool survives;
    uint16_t destroySlot;  // 0 = no destroy called
  } cases[] = {
      {"open info unreadable: no id, nothing destroyed", Flavour::Plain,
       [](CloseTest& t, HostDbId) { t.sim.failCall(kSlotDmGetOpenInfo, 1, hostErrBadReference); },
       {kMsgGetOpenInfoFailed, kMsgDatabaseInfoFailed}, true, 0},
      {"attributes unreadable: unit destroy", Flavour::Plain,
       [](CloseTest& t, HostDbId) { t.sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound); },
       {kMsgDatabaseInfoFailed}, false, kOnUnit},
      {"delete-protected: destroy refused", Flavour::Plain,
       [](CloseTest& t, HostDbId id) {
         t.sim.setAttributes(id, t.sim.attributes(id) | dbAttrDeleteProtected);
       },
       {}, true, kPlain},
      {"unit destroy fails", Flavour::Unit,
       [](CloseTest& t, HostDbId) {
         t.sim.failCall(kSlotDmDestroyDatabaseOnUnit, 1, hostErrNotFound);
       },
       {}, true, kOnUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StreamHandle stream = Open(fileModeModify | fileModeScratch, c.opener);
    ASSERT_NE(stream, nullptr);
    Write(stream, Pattern(5000));
    HostDbId id = *sim.findDatabase(kFile);
    // Arranged after the open and the writes, so that the injected failure or the protection meets
    // the close and not the setup.
    c.arrange(*this, id);
    StartTrace();
    EXPECT_EQ(StreamClose(stream), 0u);
    // Removes any failure still pending, so it cannot hit the cleanup or the next case.
    sim.clearFaults();
    EXPECT_EQ(ReportMessages(), std::vector<std::string>(c.reports.begin(), c.reports.end()));
    EXPECT_EQ(sim.exists(id), c.survives);
    EXPECT_EQ(sim.traceCount(kSlotDmDestroyDatabase), c.destroySlot == kPlain ? 1u : 0u);
    EXPECT_EQ(sim.traceCount(kSlotDmDestroyDatabaseOnUnit), c.destroySlot == kOnUnit ? 1u : 0u);
    ExpectNothingHeld();
    if (sim.exists(id)) {
      // A file that could not be destroyed was still closed normally, so its last record must have
      // been compacted like that of any other written stream.
      ExpectClosedForm(id);
      // Drops the delete protection that one case sets, so the cleanup can remove the file and the
      // next case can create it again.
      sim.setAttributes(id, 0);
      sim.destroyDatabase(id);
    }
  }
}

// ---- A close the host refuses -------------------------------------------------

TEST_F(CloseTest, RefusedCloseLeavesALiveStreamThatALaterCloseEnds) {
  StreamHandle stream = Open(fileModeModify | fileModeScratch);
  ASSERT_NE(stream, nullptr);
  Write(stream, Pattern(5000));
  HostDbId id = *sim.findDatabase(kFile);
  // Only the host's close call fails. The work done before it, giving back the cached block and
  // compacting the last record, stays done, while the steps after it, destroying the scratch file
  // and freeing the descriptor, must not happen.
  sim.failCall(kSlotDmCloseDatabase, 1, hostErrBadReference);
  StartTrace();

  EXPECT_EQ(StreamClose(stream), fileErrCannotClose);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgCloseDatabaseFailed});
  EXPECT_EQ(stream->signature, kFileSignature);
  EXPECT_EQ(stream->lastError, fileErrCannotClose);
  EXPECT_EQ(stream->cachedBlockH, nullptr);
  // The last record is already short at this point, and the surviving stream has to know that in
  // case it is written to again.
  EXPECT_NE(stream->stateFlags & stateCompressed, 0);
  EXPECT_TRUE(sim.pointerOwner(stream).has_value()) << "descriptor freed";
  EXPECT_TRUE(sim.exists(id)) << "scratch file destroyed by a failed close";
  EXPECT_EQ(sim.openCount(id), 1u);
  EXPECT_EQ(sim.traceCount(kSlotDmDestroyDatabase) + sim.traceCount(kSlotDmDestroyDatabaseOnUnit),
            0u);
  // Record 1 holds what is left of the 5000 bytes after one full block, and is cut to just that
  // plus its header.
  EXPECT_EQ(sim.recordSize(id, 1), kBlockHeaderBytes + size_t{5000 - kBlockDataBytes});
  EXPECT_EQ(sim.outstanding().busyRecords + sim.outstanding().pinnedRecords, 0u);

  // An ordinary call must still work on the surviving handle. After writing 5000 bytes both the
  // position and the size are 5000, and the start values 1 and -1 expose outputs that were never
  // stored.
  Status err = 1;
  int32_t size = -1;
  EXPECT_EQ(StreamTell(stream, &size, &err), 5000);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(size, 5000);

  // The second attempt reaches the host's close successfully, and only now is the scratch file
  // destroyed and the descriptor released.
  EXPECT_EQ(StreamClose(stream), 0u);
  EXPECT_FALSE(sim.exists(id));
  ExpectNothingHeld();
}

// ---- Refused handles ------------------------------------------------------------

TEST_F(CloseTest, NullHandleIsRefusedWithoutAHostCall) {
  StartTrace();
  EXPECT_EQ(StreamClose(nullptr), fileErrBadDescriptor);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgNullStream});
  EXPECT_TRUE(OnlyReportsTraced());
}

TEST_F(CloseTest, DescriptorWithoutSignatureIsRefusedAndLeftAsItIs) {
  MakeStreamDb(kFile, Pattern(5000), true);
  StreamHandle stream = Open(fileModeModify);
  ASSERT_NE(stream, nullptr);
  Write(stream, Pattern(10));
  HostDbId id = *sim.findDatabase(kFile);
  // A copy of the descriptor from before the refused closes. Its last error and cached block are
  // compared below, to show that a refused handle is not written to or partly torn down.
  const FileDescriptor held = *stream;
  const uint32_t signatures[] = {0u, VANTLE_FOURCC('M', 'R', 'T', 'S'),
                                 static_cast<uint32_t>(kFileSignature) ^ 1u};
  // The last value differs from the real signature in one bit only, so a check that looked at just
  // part of it would be caught.
  for (uint32_t signature : signatures) {
    SCOPED_TRACE(signature);
    stream->signature = signature;
    StartTrace();
    EXPECT_EQ(StreamClose(stream), fileErrBadDescriptor);
    EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgBadSignature});
    EXPECT_TRUE(OnlyReportsTraced());
    EXPECT_EQ(stream->lastError, held.lastError);
    EXPECT_EQ(stream->cachedBlockH, held.cachedBlockH);
    EXPECT_EQ(sim.openCount(id), 1u);
    EXPECT_TRUE(sim.pointerOwner(stream).has_value());
  }
  // With the real signature back, the same stream closes normally. This proves the refusals did no
  // damage, and also releases the block, the database and the descriptor.
  stream->signature = kFileSignature;
  EXPECT_EQ(StreamClose(stream), 0u);
  ExpectNothingHeld();
}

// The descriptor loses its signature before its memory goes back, so a
// handle used again is refused while the memory has not been reused. Kept
// alive here by a dispose that fails, so it can be looked at.
TEST_F(CloseTest, ClosedDescriptorIsRefusedWhileItsMemoryIsUnused) {
  StreamHandle stream = Open(fileModeReplace);
  ASSERT_NE(stream, nullptr);
  // The failed dispose is not passed on: the database is closed and the signature cleared by then,
  // so the close still returns 0.
  sim.failCall(kSlotMemPtrDispose, 1, hostErrBadArgument);
  EXPECT_EQ(StreamClose(stream), 0u);
  ASSERT_TRUE(sim.pointerOwner(stream).has_value());
  EXPECT_EQ(sim.outstanding().openRefs, 0u);
  EXPECT_EQ(stream->signature, 0u);

  StartTrace();
  EXPECT_EQ(StreamClose(stream), fileErrBadDescriptor);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgBadSignature});
  EXPECT_TRUE(OnlyReportsTraced());
  // The library will not free this descriptor any more, so the test does; otherwise the check
  // below would find it still held.
  EXPECT_EQ(MemPtrDispose(stream), 0u);
  ExpectNothingHeld();
}

// ---- Delete by name ---------------------------------------------------------------

enum class Entry { Plain, Unit, BadUnit };

// One row for a delete by name. The creator goes only to the plain entry, as the unit entry has no
// such argument, and gone is not checked in rows where no file existed beforehand.
struct DeleteCase {
  const char* label;
  void (*arrange)(CloseTest&);
  Entry entry;
  uint32_t creator;
  Status result;
  bool gone;
  uint16_t destroySlot;  // 0 = none called
};
void MakeFile(CloseTest& t) { t.MakeStreamDb(kFile, Pattern(5000)); }
// Made with attributes 0, so it lacks the stream mark, and with another creator. Deleting it by
// name with creator 0 must still work: neither the missing mark nor the creator stands in the way.
void MakeNotStream(CloseTest& t) {
  t.sim.createDatabase(kFile, VANTLE_FOURCC('o', 't', 'h', 'r'), kOtherCreator, 0);
}
void MakeDeleteProtected(CloseTest& t) {
  t.MakeStreamDb(kFile, Pattern(10), false, kDefaultFileType, kTestCreator,
                 dbAttrIsStream | dbAttrDeleteProtected);
}

// The rows separate a file that is not found, where no destroy is tried, from a destroy the host
// turns down. In the latter the destroy slot is still expected, and the host's error becomes busy
// for an open or protected file and an I/O failure for the other errors injected here.
const DeleteCase kDeleteCases[] = {
    {"Stream", MakeFile, Entry::Plain, 0, 0, true, kPlain},
    {"StreamOfCreator", MakeFile, Entry::Plain, kTestCreator, 0, true, kPlain},
    {"StreamOfOtherCreator", MakeFile, Entry::Plain, kOtherCreator, fileErrNoSuchFile, false, 0},
    {"NotAStream", MakeNotStream, Entry::Plain, 0, 0, true, kPlain},
    {"Missing", [](CloseTest&) {}, Entry::Plain, 0, fileErrNoSuchFile, false, 0},
    {"StreamOnUnit", MakeFile, Entry::Unit, 0, 0, true, kOnUnit},
    {"NotAStreamOnUnit", MakeNotStream, Entry::Unit, 0, 0, true, kOnUnit},
    {"MissingOnUnit", [](CloseTest&) {}, Entry::Unit, 0, fileErrNoSuchFile, false, 0},
    {"UnitOne", MakeFile, Entry::BadUnit, 0, fileErrBadArgument, false, 0},
    {"OpenElsewhere",
     [](CloseTest& t) {
       // The file has to exist before the second opener can take hold of it.
       MakeFile(t);
       t.other.Hold(dbModeRead);
     },
     Entry::Plain, 0, fileErrBusy, false, kPlain},
    {"OpenAsStreamOnUnit",
     [](CloseTest& t) {
       MakeFile(t);
       t.other.HoldStream(fileModeRead);
     },
     Entry::Unit, 0, fileErrBusy, false, kOnUnit},
    {"DeleteProtected", MakeDeleteProtected, Entry::Plain, 0, fileErrBusy, false, kPlain},
    {"DeleteProtectedOnUnit", MakeDeleteProtected, Entry::Unit, 0, fileErrBusy, false, kOnUnit},
    {"DestroyFails",
     [](CloseTest& t) {
       MakeFile(t);
       t.sim.failCall(kSlotDmDestroyDatabase, 1, hostErrNotFound);
     },
     Entry::Plain, 0, fileErrIOFailure, false, kPlain},
    {"DestroyFailsOnUnit",
     [](CloseTest& t) {
       MakeFile(t);
       t.sim.failCall(kSlotDmDestroyDatabaseOnUnit, 1, hostErrBadUnit);
     },
     Entry::Unit, 0, fileErrIOFailure, false, kOnUnit},
};

class Delete : public CloseTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Delete, ResultAndStorage) {
  const DeleteCase& c = GetParam();
  c.arrange(*this);
  // A fatal assertion inside an arrange function only leaves that function, so the test has to
  // stop itself here.
  if (HasFatalFailure()) return;
  // Empty in the rows without a file, which then skip the existence check below.
  std::optional<HostDbId> id = sim.findDatabase(kFile);
  StartTrace();

  Status result = c.entry == Entry::Plain     ? StreamDelete(kFile, c.creator)
                  : c.entry == Entry::Unit    ? StreamDeleteOnUnit(0, kFile)
                                              : StreamDeleteOnUnit(1, kFile);
  EXPECT_EQ(result, c.result);
  // Failed deletes are told to the caller by status only, so no row may produce a report.
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{});
  if (id) {
    EXPECT_EQ(sim.exists(*id), !c.gone);
  }

  bool plain = c.entry == Entry::Plain;
  std::vector<host::TraceEntry> lookups =
      Calls(plain ? kSlotDmLookupDatabase : kSlotDmLookupDatabaseOnUnit);
  EXPECT_EQ(sim.traceCount(plain ? kSlotDmLookupDatabaseOnUnit : kSlotDmLookupDatabase), 0u);
  if (c.entry == Entry::BadUnit) {
    // A unit other than 0 is turned down before the host is asked anything, so not even a lookup
    // may appear.
    EXPECT_TRUE(sim.trace().empty());
  } else if (c.entry == Entry::Plain) {
    ASSERT_EQ(lookups.size(), 1u);
    // The creator is handed to the host unchanged, and that includes 0, which matches a file of
    // any creator.
    EXPECT_EQ(lookups[0].args[1], c.creator);
    EXPECT_EQ(lookups[0].args[2], uint64_t{dbSearchByName});
  } else {
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].args[0], 0u);
  }
  EXPECT_EQ(sim.traceCount(kSlotDmDestroyDatabase), c.destroySlot == kPlain ? 1u : 0u);
  EXPECT_EQ(sim.traceCount(kSlotDmDestroyDatabaseOnUnit), c.destroySlot == kOnUnit ? 1u : 0u);

  // Must come before the final check, since a file still held by the other opener would count as
  // outstanding.
  other.Release();
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(Table, Delete, ::testing::ValuesIn(kDeleteCases),
                         CaseName());

}  // namespace
}  // namespace vantle::test
