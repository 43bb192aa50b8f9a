// StreamOpen and StreamOpenOnUnit: the modes against existing, missing and
// non-stream databases, the refused arguments, and every way an open fails,
// with what storage holds afterwards and nothing left held.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "TableCase.h"
#include "OtherOpener.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

// Opens one file under many starting conditions and compares storage before and after as whole
// snapshots. OpenTest supplies the databases, a second opener and the trace counts, while two
// tables of cases feed the parameterised suites and single tests cover the rest. A case first
// arranges storage and any injected host failure, then takes its snapshot and starts the trace,
// and only then opens, so the arrangement is not mistaken for the open's own work. Error code,
// reports, host calls, stream fields and held resources are checked afterwards.
constexpr uint32_t kDataType = VANTLE_FOURCC('d', 'a', 't', 'a');
constexpr uint32_t kOtherType = VANTLE_FOURCC('o', 't', 'h', 'r');
constexpr uint32_t kOtherCreator = VANTLE_FOURCC('o', 't', 'h', 'c');
constexpr char kFile[] = "file";
// The blocks hold 4096 and 904 bytes, so the file has both a full block and a last one that a
// close can compact.
constexpr int32_t kContentSize = 5000;  // two blocks, the last one short

// Chooses which of the two entry points a case calls, and with it which set of host database
// operations is expected.
enum class Flavour { Plain, Unit };

// What storage holds of one database, compared whole.
struct DbState {
  // The id takes part in the comparison, so a database destroyed and made again under the same
  // name does not pass as untouched.
  HostDbId id;
  uint32_t type;
  uint32_t creator;
  uint16_t attributes;
  std::vector<Bytes> records;
  // The defaulted comparison takes in each field, so one added later is compared without further
  // work.
  bool operator==(const DbState&) const = default;
};
using Storage = std::map<std::string, DbState>;

// The inherited members are made public because the arrange functions in the failure table are not
// members of the fixture and reach them from outside.
class OpenTest : public LibraryTest {
 public:
  using LibraryTest::MakeDb;
  using LibraryTest::sim;

  OpenTest() {
    // A request without a creator takes that of the running application, so most creating cases
    // need this database. Cases that test its absence reset it to 0.
    sim.setRunningAppDatabase(
        sim.createDatabase("App", VANTLE_FOURCC('a', 'p', 'p', 'l'), kAppCreator));
  }

  // An existing stream of another type than the default, its last record
  // compacted as a close leaves it.
  HostDbId MakeStream(uint16_t attributes = dbAttrIsStream) {
    return MakeStreamDb(kFile, Pattern(kContentSize, 3), true, kDataType, kTestCreator,
                        attributes);
  }
  HostDbId MakeNotStream() {
    // Attributes are 0, so the stream bit is missing while the records are still well-formed
    // blocks. A refusal therefore comes from the bit and not from the contents.
    return MakeStreamDb(kFile, Pattern(kContentSize, 4), false, kOtherType, kTestCreator, 0);
  }

  static StreamHandle Open(Flavour flavour, const char* name, uint32_t type, uint32_t creator,
                           uint32_t mode, Status* errP) {
    // The unit entry is called with unit 0 here. Other units are tried directly where refusals are
    // tested.
    return flavour == Flavour::Unit ? StreamOpenOnUnit(0, name, type, creator, mode, errP)
                                    : StreamOpen(name, type, creator, mode, errP);
  }

  // Reads the simulator directly instead of going through the library, so the check does not
  // depend on the code under test. It takes in all databases, the application's too, which is how
  // a change to something other than the file shows up.
  Storage Snapshot() const {
    Storage storage;
    for (HostDbId id : sim.databases()) {
      DbState state{id, sim.type(id), sim.creator(id), sim.attributes(id), {}};
      for (size_t i = 0; i < sim.recordCount(id); ++i)
        state.records.push_back(sim.recordBytes(id, i));
      storage[sim.name(id)] = state;
    }
    return storage;
  }

  // The arguments of every traced call to one slot.
  std::vector<host::TraceEntry> Calls(uint16_t slot) const { return CallsOf(sim, slot); }
  // Lookup, make and destroy each exist in a plain and a unit form. Adding up one form lets a test
  // show that an open through the other entry did not stray into it.
  size_t PlainDatabaseCalls() const {
    return sim.traceCount(kSlotDmLookupDatabase) + sim.traceCount(kSlotDmMakeDatabase) +
           sim.traceCount(kSlotDmDestroyDatabase);
  }
  size_t UnitDatabaseCalls() const {
    return sim.traceCount(kSlotDmLookupDatabaseOnUnit) +
           sim.traceCount(kSlotDmMakeDatabaseOnUnit) +
           sim.traceCount(kSlotDmDestroyDatabaseOnUnit);
  }

  std::vector<std::string> Messages(const std::vector<const char*>& messages) const {
    // Turns the pointers into strings so that reports are compared by text and not by address.
    return {messages.begin(), messages.end()};
  }

  // Another opener of the file.
  OtherOpener other{sim, kFile};
};

// ---- The modes against existing, missing and non-stream databases ----------

enum class Before { Missing, Stream, NotStream };

// One row holds the starting storage, the request and the whole expected outcome. A type or
// creator of 0 in the request names none, and madeType 0 also tells the test that storage must
// come out unchanged.
struct ModeCase {
  const char* label;
  Before before;
  Flavour flavour;
  uint32_t mode;
  uint32_t type;
  uint32_t creator;
  Status result;
  uint16_t state;      // stateFlags of the open stream
  int attachMode;      // passed to the host; -1 = no attach
  uint32_t madeType;   // type of the database this open made; 0 = made none
  uint32_t madeCreator;
};
// An existing file carries the compressed flag because MakeStream leaves its last record
// compacted. A new file has no records and carries the created flag in its place.
constexpr uint16_t kRead = stateOpened | stateCompressed;
constexpr uint16_t kWrite = stateOpened | stateWritable | stateCompressed;
constexpr uint16_t kAppend = stateOpened | stateWritable | stateAppend | stateCompressed;
constexpr uint16_t kNew = stateOpened | stateWritable | stateCreated;
constexpr uint16_t kNewAppend = stateOpened | stateWritable | stateAppend | stateCreated;
constexpr uint32_t kStrm = kDefaultFileType;
constexpr uint32_t kTemp = kScratchFileType;
constexpr Flavour P = Flavour::Plain;
constexpr Flavour U = Flavour::Unit;

// Attach mode 1 is reading and 3 is reading and writing; the sole modifier adds 8, giving 9 and
// 11. The refused rows also fix the order of the checks: a database without the stream bit gives
// fileErrNotAStream even when type and creator differ too, and fileErrKindMismatch comes only for
// a real stream.
const ModeCase kModeCases[] = {
    // label, before, flavour, mode, type, creator, result, state, attach, made type, creator
    {"ReadExisting", Before::Stream, P, fileModeRead, 0, 0, 0, kRead, 1, 0, 0},
    {"ReadExistingOnUnit", Before::Stream, U, fileModeRead, 0, 0, 0, kRead, 1, 0, 0},
    {"ReadSole", Before::Stream, P, fileModeRead | fileModeSole, 0, 0, 0, kRead, 9, 0, 0},
    {"ReadMatchingKind", Before::Stream, P, fileModeRead, kDataType, kTestCreator, 0, kRead, 1,
     0, 0},
    {"ReadMissing", Before::Missing, P, fileModeRead, 0, 0, fileErrNoSuchFile, 0, -1, 0, 0},
    {"ReadMissingOnUnit", Before::Missing, U, fileModeRead, 0, 0, fileErrNoSuchFile, 0, -1, 0, 0},
    {"ReadNotStream", Before::NotStream, P, fileModeRead, 0, 0, fileErrNotAStream, 0, -1, 0, 0},
    {"ReadNotStreamOfOtherKind", Before::NotStream, U, fileModeRead, kDataType, kOtherCreator,
     fileErrNotAStream, 0, -1, 0, 0},
    {"ReadOtherType", Before::Stream, P, fileModeRead, kOtherType, 0, fileErrKindMismatch, 0, -1,
     0, 0},
    {"ReadOtherCreatorOnUnit", Before::Stream, U, fileModeRead, 0, kOtherCreator,
     fileErrKindMismatch, 0, -1, 0, 0},
    // The plain lookup searches by creator too: another creator finds nothing.
    {"ReadOtherCreatorPlain", Before::Stream, P, fileModeRead, 0, kOtherCreator,
     fileErrNoSuchFile, 0, -1, 0, 0},
    {"ReadAnyKind", Before::Stream, U, fileModeRead | fileModeAnyKind, kOtherType, kOtherCreator,
     0, kRead, 1, 0, 0},
    {"ModifyExisting", Before::Stream, P, fileModeModify, 0, 0, 0, kWrite, 3, 0, 0},
    {"ModifySole", Before::Stream, U, fileModeModify | fileModeSole, 0, 0, 0, kWrite, 11, 0, 0},
    {"ModifyKeepExistingHasNoEffect", Before::Stream, P, fileModeModify | fileModeKeepExisting, 0,
     0, 0, kWrite, 3, 0, 0},
    {"ModifyScratchExisting", Before::Stream, P, fileModeModify | fileModeScratch, 0, 0, 0, kWrite,
     3, 0, 0},
    {"ModifyMissing", Before::Missing, P, fileModeModify, 0, 0, 0, kNew, 3, kStrm, kAppCreator},
    {"ModifyMissingScratch", Before::Missing, P, fileModeModify | fileModeScratch, 0, 0, 0, kNew,
     3, kTemp, kAppCreator},
    {"ModifyMissingGivenKindOnUnit", Before::Missing, U, fileModeModify, kDataType, kOtherCreator,
     0, kNew, 3, kDataType, kOtherCreator},
    {"ModifyNotStream", Before::NotStream, P, fileModeModify, 0, 0, fileErrNotAStream, 0, -1, 0,
     0},
    {"AtEndExisting", Before::Stream, P, fileModeAtEnd, 0, 0, 0, kAppend, 3, 0, 0},
    {"AtEndMissingSoleOnUnit", Before::Missing, U, fileModeAtEnd | fileModeSole, 0, 0, 0,
     kNewAppend, 11, kStrm, kAppCreator},
    {"AtEndNotStream", Before::NotStream, U, fileModeAtEnd, 0, 0, fileErrNotAStream, 0, -1, 0, 0},
    // A replaced database takes the request's kind or the defaults, never the
    // kind of the one destroyed.
    {"ReplaceExisting", Before::Stream, P, fileModeReplace, 0, 0, 0, kNew, 3, kStrm, kAppCreator},
    {"ReplaceExistingScratchSoleOnUnit", Before::Stream, U,
     fileModeReplace | fileModeScratch | fileModeSole, 0, 0, 0, kNew, 11, kTemp, kAppCreator},
    {"ReplaceExistingGivenKind", Before::Stream, U, fileModeReplace, kDataType, kTestCreator, 0,
     kNew, 3, kDataType, kTestCreator},
    {"ReplaceMissing", Before::Missing, P, fileModeReplace, kOtherType, 0, 0, kNew, 3, kOtherType,
     kAppCreator},
    {"ReplaceNotStream", Before::NotStream, P, fileModeReplace, 0, 0, 0, kNew, 3, kStrm,
     kAppCreator},
    {"ReplaceOtherType", Before::Stream, P, fileModeReplace, kOtherType, 0, fileErrKindMismatch, 0,
     -1, 0, 0},
    {"ReplaceKeepExisting", Before::Stream, P, fileModeReplace | fileModeKeepExisting, 0, 0,
     fileErrCannotReplace, 0, -1, 0, 0},
    {"ReplaceKeepExistingNotStream", Before::NotStream, U, fileModeReplace | fileModeKeepExisting,
     0, 0, fileErrCannotReplace, 0, -1, 0, 0},
    {"ReplaceKeepExistingMissing", Before::Missing, U, fileModeReplace | fileModeKeepExisting, 0,
     0, 0, kNew, 3, kStrm, kAppCreator},
};

// Joins the fixture to the table, so each row starts with a fresh simulator and no row sees
// another's files.
class OpenModes : public OpenTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenModes, ResultStateAttachModeAndStorage) {
  const ModeCase& c = GetParam();
  // Stays 0 when no file existed, which is how the checks below tell a replaced database from a
  // first one.
  HostDbId oldId = 0;
  if (c.before == Before::Stream) oldId = MakeStream();
  if (c.before == Before::NotStream) oldId = MakeNotStream();
  const Storage before = Snapshot();
  // Started after the databases are made, so that the counts below hold just the calls of the
  // open.
  StartTrace();

  Status err = 1;
  StreamHandle stream = Open(c.flavour, kFile, c.type, c.creator, c.mode, &err);

  EXPECT_EQ(err, c.result);
  // Handle and error code must agree: a null handle exactly when the code is nonzero.
  EXPECT_EQ(stream == nullptr, c.result != 0);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{});
  EXPECT_EQ(c.flavour == Flavour::Plain ? UnitDatabaseCalls() : PlainDatabaseCalls(), 0u)
      << "host operations of the other flavour";

  std::vector<host::TraceEntry> attaches = Calls(kSlotDmAttachDatabase);
  if (c.attachMode < 0) {
    EXPECT_TRUE(attaches.empty());
  } else {
    ASSERT_EQ(attaches.size(), 1u);
    // The name is looked up now, after the open. When the file was replaced this gives the new id,
    // so an attach to the destroyed database would fail here.
    EXPECT_EQ(attaches[0].args[0], *sim.findDatabase(kFile));
    EXPECT_EQ(attaches[0].args[1], static_cast<uint64_t>(c.attachMode));
  }

  Storage after = Snapshot();
  if (c.madeType == 0) {
    // The snapshot includes the record bytes, so this also shows that an open for writing leaves
    // an existing file's contents alone until something is written.
    EXPECT_EQ(after, before);
  } else {
    ASSERT_TRUE(after.count(kFile));
    const DbState made = after[kFile];
    // For a file that was missing, oldId is 0 and this only asks for a nonzero id. For a replaced
    // one it asks for a different database.
    EXPECT_NE(made.id, oldId);
    if (oldId != 0) {
      EXPECT_FALSE(sim.exists(oldId));
    }
    EXPECT_EQ(made.type, c.madeType);
    EXPECT_EQ(made.creator, c.madeCreator);
    // A database made through the plain entry carries one attribute more than one made on a unit.
    uint16_t attributes = dbAttrIsStream | (c.flavour == Flavour::Plain ? dbAttrPlainMade : 0);
    EXPECT_EQ(made.attributes, attributes);
    EXPECT_TRUE(made.records.empty());
    // The file is taken out of both snapshots, since its own changes were checked above, and what
    // remains must be equal.
    after.erase(kFile);
    Storage rest = before;
    rest.erase(kFile);
    EXPECT_EQ(after, rest) << "nothing but the file changed";
    if (c.flavour == Flavour::Plain) {
      // The second lookup finds the new database by the creator now in force.
      std::vector<host::TraceEntry> lookups = Calls(kSlotDmLookupDatabase);
      ASSERT_FALSE(lookups.empty());
      EXPECT_EQ(lookups.back().args[1], c.madeCreator);
    }
  }

  if (stream != nullptr) {
    // The fields are read before the close, which ends the life of the descriptor.
    EXPECT_EQ(stream->signature, kFileSignature);
    EXPECT_EQ(stream->openMode, c.mode);
    EXPECT_EQ(stream->stateFlags, c.state);
    EXPECT_EQ(stream->lastError, 0u);
    // The position starts at 0 in the append modes as well; there the append flag, not the
    // position, marks the difference.
    EXPECT_EQ(stream->curOffset, 0);
    EXPECT_NE(stream->dbRef, nullptr);
    bool made = c.madeType != 0;
    // The expected size and block count follow from whether the open made the file: 0 and 0 for a
    // new one, 5000 bytes in 2 blocks for the one arranged.
    EXPECT_EQ(stream->fileSize, made ? 0 : kContentSize);
    EXPECT_EQ(stream->blockCount, made ? 0 : 2);
    EXPECT_EQ(StreamClose(stream), 0u);
  }
  EXPECT_TRUE(sim.outstanding().empty());
  EXPECT_EQ(sim.hostFaults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, OpenModes, ::testing::ValuesIn(kModeCases),
                         CaseName());

// ---- Refused arguments -------------------------------------------------------

TEST_F(OpenTest, RefusedArgumentsTouchNothingAndCallNoHostOperation) {
  // Rows with two wrong arguments fix the order of the checks: unit number first, then name, then
  // undefined mode bits, then the count of primary modes. A wrong unit is refused without a
  // report, and the others give exactly one.
  const struct {
    const char* label;
    Flavour flavour;
    uint16_t unit;
    const char* name;
    uint32_t mode;
    const char* report;  // the one report, or null for none
  } cases[] = {
      {"null name", P, 0, nullptr, fileModeRead, kMsgNullFileName},
      {"empty name", U, 0, "", fileModeModify, kMsgNullFileName},
      {"name checked before mode", P, 0, nullptr, 0x1, kMsgNullFileName},
      {"no primary mode", P, 0, kFile, 0, kMsgInvalidOpenMode},
      {"modifiers only", U, 0, kFile, fileModeSole | fileModeScratch, kMsgInvalidOpenMode},
      {"two primary modes", P, 0, kFile, fileModeRead | fileModeModify, kMsgInvalidOpenMode},
      {"all primary modes", U, 0, kFile, 0xF0000000u, kMsgInvalidOpenMode},
      {"leave-open not reported on a bad mode", P, 0, kFile,
       fileModeReplace | fileModeAtEnd | fileModeLeaveOpen, kMsgInvalidOpenMode},
      {"lowest undefined bit", P, 0, kFile, fileModeRead | 0x1, kMsgInvalidOpenModeFlags},
      {"highest undefined bit", U, 0, kFile, fileModeModify | 0x00400000u,
       kMsgInvalidOpenModeFlags},
      {"undefined bit before primary check", P, 0, kFile, fileModeRead | fileModeModify | 0x100,
       kMsgInvalidOpenModeFlags},
      {"unit 1", U, 1, kFile, fileModeRead, nullptr},
      {"unit checked before name", U, 0xFFFF, nullptr, 0, nullptr},
  };
  // The file exists, so a request that slipped past the checks would find something to open or
  // replace, and the snapshot would show it.
  MakeStream();
  const Storage before = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    StartTrace();
    // Starts at 0, the success code, so the expected error can only have been written by the call.
    Status err = 0;
    StreamHandle stream =
        c.flavour == Flavour::Unit
            ? StreamOpenOnUnit(c.unit, c.name, kDataType, kTestCreator, c.mode, &err)
            : StreamOpen(c.name, kDataType, kTestCreator, c.mode, &err);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(err, fileErrBadArgument);
    std::vector<std::string> reports;
    if (c.report != nullptr) reports.push_back(c.report);
    EXPECT_EQ(ReportMessages(), reports);
    // The trace as a whole is as long as its count of report calls, so reporting is the one host
    // operation a refused call may make.
    EXPECT_EQ(sim.trace().size(), sim.traceCount(kSlotErrReportAt)) << "a host call was made";
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(sim.outstanding().empty());
  }
}

// ---- Every way an open fails ---------------------------------------------------

enum class After { Untouched, Destroyed, CreatedEmpty };

// The arrange member is a plain function pointer, so its lambdas capture nothing and are handed
// the fixture. The attributes matter only to rows that end in CreatedEmpty, where they tell a
// marked database from one left unmarked.
struct FailureCase {
  const char* label;
  void (*arrange)(OpenTest&);
  Flavour flavour;
  uint32_t mode;
  uint32_t type;
  uint32_t creator;
  Status result;
  After after;
  uint16_t createdAttributes;          // of the database left, for CreatedEmpty
  std::vector<const char*> reports;
  bool looksUp = true;                 // the open got as far as the lookup
  const char* name = kFile;
};
// The attributes of a database that was made through the plain entry and then marked as a stream.
// Without the marking only the second bit would be there.
constexpr uint16_t kPlainStream = dbAttrIsStream | dbAttrPlainMade;

// The number given to failCall picks which call to that operation fails. The rows for a created
// database that is not found use 2, because the first lookup is the search for an existing file
// and the second follows the making.
const FailureCase kFailureCases[] = {
    {"AllocationFailsBeforeLookup",
     [](OpenTest& t) {
       t.MakeStream();
       // Memory is taken before the file is looked up, so a shortage ends the open without a
       // single database call. Looking up or replacing first could cost the caller the old file.
       t.sim.failCall(kSlotMemPtrAllocate, 1, hostErrNoMemory);
     },
     P, fileModeRead, 0, 0, fileErrNoMemory, After::Untouched, 0, {}, false},
    {"AllocationFailsForMissingFile",
     [](OpenTest& t) { t.sim.failCall(kSlotMemPtrAllocate, 1, hostErrNoMemory); }, U,
     fileModeModify, 0, 0, fileErrNoMemory, After::Untouched, 0, {}, false},
    // Facts that cannot be read compare as zeros: no stream attribute.
    {"InfoUnreadableIsNotAStream",
     [](OpenTest& t) {
       t.MakeStream();
       t.sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound);
     },
     P, fileModeRead, 0, 0, fileErrNotAStream, After::Untouched, 0, {kMsgDatabaseInfoFailed}},
    {"InfoUnreadableIsNotAStreamOfAnyKind",
     [](OpenTest& t) {
       t.MakeStream();
       // Accepting any kind skips the comparison of type and creator but not the stream bit, so
       // the zeroed facts are still refused.
       t.sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound);
     },
     U, fileModeModify | fileModeAnyKind, 0, 0, fileErrNotAStream, After::Untouched, 0,
     {kMsgDatabaseInfoFailed}},
    {"InfoUnreadableUnderReplaceHasNoType",
     [](OpenTest& t) {
       t.MakeStream();
       // A replace does not ask for the stream bit, so here it is the requested type, compared
       // with a zero, that stops it. The old file survives because the comparison comes before the
       // destruction.
       t.sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound);
     },
     P, fileModeReplace, kDataType, 0, fileErrKindMismatch, After::Untouched, 0,
     {kMsgDatabaseInfoFailed}},
    {"InfoUnreadableUnderReplaceHasNoCreator",
     [](OpenTest& t) {
       t.MakeStream();
       // The same refusal through the creator alone: no type is requested, so the type cannot be
       // what fails.
       t.sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound);
     },
     U, fileModeReplace, 0, kTestCreator, fileErrKindMismatch, After::Untouched, 0,
     {kMsgDatabaseInfoFailed}},
    {"ReplaceOfDatabaseOpenElsewhereIsBusy",
     [](OpenTest& t) {
       t.MakeStream();
       // Even a reader elsewhere blocks the replacement, and the old file must still be whole
       // afterwards.
       t.other.Hold(dbModeRead);
     },
     P, fileModeReplace, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"ReplaceOfDeleteProtected",
     [](OpenTest& t) { t.MakeStream(dbAttrIsStream | dbAttrDeleteProtected); }, U,
     fileModeReplace, 0, 0, fileErrCannotReplace, After::Untouched, 0, {}},
    {"ReplaceDestroyFails",
     [](OpenTest& t) {
       t.MakeStream();
       // A destroy that fails for a reason other than the file being open becomes
       // fileErrCannotReplace. The next row injects hostErrDatabaseOpen and gets fileErrBusy.
       t.sim.failCall(kSlotDmDestroyDatabase, 1, hostErrNotFound);
     },
     P, fileModeReplace, 0, 0, fileErrCannotReplace, After::Untouched, 0, {}},
    {"ReplaceDestroyBusyOnUnit",
     [](OpenTest& t) {
       t.MakeStream();
       t.sim.failCall(kSlotDmDestroyDatabaseOnUnit, 1, hostErrDatabaseOpen);
     },
     U, fileModeReplace, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"NoRunningApplication", [](OpenTest& t) { t.sim.setRunningAppDatabase(0); }, P,
     fileModeModify, 0, 0, fileErrCannotCreate, After::Untouched, 0, {}},
    // The creator is settled before the old file goes, so it stays.
    {"NoRunningApplicationLeavesTheFileToReplace",
     [](OpenTest& t) {
       t.MakeStream();
       // Without a running application there is no default creator, and the request names none.
       t.sim.setRunningAppDatabase(0);
     },
     U, fileModeReplace, 0, 0, fileErrCannotCreate, After::Untouched, 0, {}},
    {"NoRunningApplicationLeavesTheFileToReplacePlain",
     [](OpenTest& t) {
       t.MakeStream();
       t.sim.setRunningAppDatabase(0);
     },
     P, fileModeReplace, 0, 0, fileErrCannotCreate, After::Untouched, 0, {}},
    {"RunningApplicationWithoutCreator",
     [](OpenTest& t) { t.sim.setRunningAppDatabase(t.sim.createDatabase("Tool", kOtherType, 0)); },
     P, fileModeAtEnd, 0, 0, fileErrCannotCreate, After::Untouched, 0, {}},
    {"RunningApplicationQueryFails",
     [](OpenTest& t) { t.sim.failCall(kSlotSysRunningAppDatabase, 1, hostErrBadArgument); }, P,
     fileModeModify, 0, 0, fileErrCannotCreate, After::Untouched, 0, {}},
    {"RunningApplicationCreatorUnreadable",
     [](OpenTest& t) { t.sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound); }, U,
     fileModeModify, kDataType, 0, fileErrCannotCreate, After::Untouched, 0, {}},
    {"MakeFails",
     [](OpenTest& t) { t.sim.failCall(kSlotDmMakeDatabase, 1, hostErrNoStorage); }, P,
     fileModeModify, 0, kTestCreator, fileErrCannotCreate, After::Untouched, 0, {}},
    {"MakeFailsAfterReplaceDestroyedOnUnit",
     [](OpenTest& t) {
       t.MakeStream();
       // The old file is already gone when the making fails, so the name is missing afterwards. It
       // is the one outcome in this table where a file is lost and nothing takes its place.
       t.sim.failCall(kSlotDmMakeDatabaseOnUnit, 1, hostErrNoStorage);
     },
     U, fileModeReplace, 0, 0, fileErrCannotCreate, After::Destroyed, 0, {}},
    {"NameTheHostRefuses", [](OpenTest&) {}, P, fileModeModify, 0, 0, fileErrCannotCreate,
     After::Untouched, 0, {}, true, "name-of-thirty-two-bytes-exactly"},
    // The database is made but never marked: it stays, without the stream bit.
    {"CreatedDatabaseNotFound",
     [](OpenTest& t) { t.sim.failCall(kSlotDmLookupDatabase, 2, hostErrNotFound); }, P,
     fileModeModify, 0, kTestCreator, fileErrNoSuchFile, After::CreatedEmpty, dbAttrPlainMade,
     {kMsgCreatedDbNotFound}},
    {"CreatedDatabaseNotFoundOnUnit",
     [](OpenTest& t) { t.sim.failCall(kSlotDmLookupDatabaseOnUnit, 2, hostErrNotFound); }, U,
     fileModeReplace, 0, 0, fileErrNoSuchFile, After::CreatedEmpty, 0, {kMsgCreatedDbNotFound}},
    {"MissingUnderReadLeaveOpen", [](OpenTest&) {}, P, fileModeRead | fileModeLeaveOpen, 0, 0,
     fileErrNoSuchFile, After::Untouched, 0, {kMsgLeaveOpenIgnored}},
    {"SecondWriter",
     [](OpenTest& t) {
       t.MakeStream();
       // The other opener holds the file for writing, and a second writer is turned away as busy.
       t.other.Hold(dbModeReadWrite);
     },
     P, fileModeModify, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"SecondWritingStream",
     [](OpenTest& t) {
       t.MakeStream();
       // The same clash, but with the file held by another stream instead of a direct attach.
       t.other.HoldStream(fileModeModify);
     },
     U, fileModeAtEnd, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"SoleWhileOpenElsewhere",
     [](OpenTest& t) {
       t.MakeStream();
       // Sole access is refused even though the other opener only reads.
       t.other.Hold(dbModeRead);
     },
     P, fileModeRead | fileModeSole, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"ReadWhileHeldSole",
     [](OpenTest& t) {
       t.MakeStream();
       // The reverse of the case before: the holder has sole access, so a plain reader is refused.
       t.other.Hold(dbModeRead | dbModeSole);
     },
     U, fileModeRead, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"WriteProtected",
     [](OpenTest& t) { t.MakeStream(dbAttrIsStream | dbAttrWriteProtected); }, P,
     fileModeModify, 0, 0, fileErrWriteProtected, After::Untouched, 0, {}},
    {"WriteProtectedSoleAppend",
     [](OpenTest& t) { t.MakeStream(dbAttrIsStream | dbAttrWriteProtected); }, U,
     fileModeAtEnd | fileModeSole, 0, 0, fileErrWriteProtected, After::Untouched, 0, {}},
    {"AttachOutOfStorageLeavesCreated",
     [](OpenTest& t) { t.sim.failCall(kSlotDmAttachDatabase, 1, hostErrNoStorage); }, P,
     fileModeModify | fileModeScratch, 0, 0, fileErrNoMemory, After::CreatedEmpty, kPlainStream,
     {}},
    {"AttachBusyLeavesRecreated",
     [](OpenTest& t) {
       t.MakeStream();
       // By now the old file has been destroyed and a new one made and marked. The failed attach
       // does not undo that, so an empty stream with a new id stays behind.
       t.sim.failCall(kSlotDmAttachDatabase, 1, hostErrDatabaseOpen);
     },
     U, fileModeReplace, 0, 0, fileErrBusy, After::CreatedEmpty, dbAttrIsStream, {}},
    {"AttachSecondWriterCode",
     [](OpenTest& t) {
       t.MakeStream();
       // This code and hostErrDatabaseOpen both come out as fileErrBusy.
       t.sim.failCall(kSlotDmAttachDatabase, 1, hostErrSecondWriter);
     },
     P, fileModeAtEnd, 0, 0, fileErrBusy, After::Untouched, 0, {}},
    {"AttachWriteProtectedCode",
     [](OpenTest& t) {
       t.MakeStream();
       // The code is injected, so it is translated the same way although this open asks only to
       // read.
       t.sim.failCall(kSlotDmAttachDatabase, 1, hostErrWriteProtected);
     },
     U, fileModeRead, 0, 0, fileErrWriteProtected, After::Untouched, 0, {}},
    {"AttachFailsWithoutCode",
     [](OpenTest& t) {
       t.MakeStream();
       // An attach that fails while the host gives no error code must not be returned as success.
       // It becomes fileErrCannotOpen and is reported as unexpected.
       t.sim.failCall(kSlotDmAttachDatabase, 1, 0);
     },
     P, fileModeRead, 0, 0, fileErrCannotOpen, After::Untouched, 0, {kMsgUnexpectedErrorCode}},
    {"AttachFailsWithOtherCode",
     [](OpenTest& t) {
       t.MakeStream();
       // A code with no translation of its own also ends as fileErrCannotOpen, but without a
       // report.
       t.sim.failCall(kSlotDmAttachDatabase, 1, hostErrDeleteProtected);
     },
     U, fileModeModify, 0, 0, fileErrCannotOpen, After::Untouched, 0, {}},
    {"LastBlockBadSignature",
     [](OpenTest& t) {
       // The first block is full and well formed, so only the signature of the last one can cause
       // the refusal. The attach has succeeded by then and has to be undone, which the check for
       // held resources covers.
       BlockSpec bad{Pattern(10), std::nullopt, std::nullopt, VANTLE_FOURCC('D', 'B', 'L', 'X')};
       t.MakeDb(kFile, {MakeRecord({Pattern(kBlockDataBytes), std::nullopt, std::nullopt}), MakeRecord(bad)});
     },
     P, fileModeRead, 0, 0, fileErrDamaged, After::Untouched, 0,
     {kMsgBadBlockSignature, kMsgLockReadOnlyFailed}},
    {"LastBlockDataSizeTooLarge",
     [](OpenTest& t) {
       // The header claims 4097 bytes where a block can hold 4096, although only 10 are stored.
       // The limit itself would be the largest size a block can have.
       t.MakeDb(kFile, {MakeRecord({Pattern(10), std::nullopt, kBlockDataBytes + 1})});
     },
     U, fileModeModify, 0, 0, fileErrDamaged, After::Untouched, 0,
     {kMsgInvalidBlockDataSize, kMsgLockReadOnlyFailed}},
};

// Gives each failure row its own fixture, so an injected failure or a held file cannot carry over
// into the next row.
class OpenFailures : public OpenTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenFailures, MappedCodeStorageAfterwardsAndNothingHeld) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  // A fatal failure inside arrange returns only from arrange. Going on would open the file without
  // the intended condition and give misleading results.
  if (HasFatalFailure()) return;
  const Storage before = Snapshot();
  StartTrace();

  Status err = 0;
  StreamHandle stream = Open(c.flavour, c.name, c.type, c.creator, c.mode, &err);
  // The other opener lets go before the check for held resources, which would otherwise count its
  // holds as the failed open's. It must not let go earlier, since its hold is what makes some rows
  // fail.
  other.Release();

  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err, c.result);
  EXPECT_EQ(ReportMessages(), Messages(c.reports));
  // Only rows that stop early are checked here; the others are not required to have a particular
  // number of lookups.
  if (!c.looksUp) {
    EXPECT_EQ(PlainDatabaseCalls() + UnitDatabaseCalls(), 0u);
  }

  Storage after = Snapshot();
  Storage rest = before;
  // What storage should hold apart from the file. Erasing a name that is not there does nothing,
  // so rows without an existing file need no special case.
  rest.erase(kFile);
  switch (c.after) {
    case After::Untouched:
      // For a row that began without the file, this also means that none was made.
      EXPECT_EQ(after, before);
      break;
    case After::Destroyed:
      EXPECT_EQ(after, rest);
      break;
    case After::CreatedEmpty: {
      ASSERT_TRUE(after.count(kFile));
      const DbState made = after[kFile];
      // After a replace the name must belong to a new database. If the ids were equal, the old one
      // would only have been emptied.
      if (before.count(kFile)) {
        EXPECT_NE(made.id, before.at(kFile).id);
      }
      // Tells how far the open got: the stream bit is there if the marking was done, and missing
      // if the new database was not found again.
      EXPECT_EQ(made.attributes, c.createdAttributes);
      EXPECT_TRUE(made.records.empty());
      after.erase(kFile);
      EXPECT_EQ(after, rest);
      break;
    }
  }
  EXPECT_TRUE(sim.outstanding().empty());
  EXPECT_EQ(sim.hostFaults(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, OpenFailures, ::testing::ValuesIn(kFailureCases),
                         CaseName());

// ---- Single behaviours -----------------------------------------------------------

// Under replace the stream bit is not required, and a request without a kind
// matches the zeros: the unreadable database is replaced.
TEST_F(OpenTest, UnreadableInfoUnderReplaceWithoutKindReplaces) {
  HostDbId oldId = MakeStream();
  // Fails only the first query, the one for the old file. The later query belongs to marking the
  // new database and has to succeed.
  sim.failCall(kSlotDmDatabaseInfo, 1, hostErrNotFound);
  Status err = 1;
  StreamHandle stream = StreamOpen(kFile, 0, 0, fileModeReplace, &err);
  // Stops the test on an error, because the checks below read through the handle.
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{kMsgDatabaseInfoFailed});
  EXPECT_FALSE(sim.exists(oldId));
  EXPECT_EQ(stream->stateFlags, kNew);
  EXPECT_EQ(StreamClose(stream), 0u);
  EXPECT_TRUE(sim.outstanding().empty());
}

// The marking of a new database is asked of the host even when the new
// database was not found again; the host refuses it for the null id.
TEST_F(OpenTest, CreatedDatabaseNotFoundIsStillMarkedThroughTheHost) {
  // The first lookup is the ordinary search and finds nothing anyway; the second, after the
  // making, is the one made to fail.
  sim.failCall(kSlotDmLookupDatabase, 2, hostErrNotFound);
  StartTrace();
  Status err = 0;
  EXPECT_EQ(StreamOpen(kFile, 0, kTestCreator, fileModeModify, &err), nullptr);
  EXPECT_EQ(err, fileErrNoSuchFile);
  std::vector<host::TraceEntry> infos = Calls(kSlotDmDatabaseInfo);
  std::vector<host::TraceEntry> stores = Calls(kSlotDmStoreDatabaseInfo);
  // The request names a creator and no file existed, so neither the running application nor an old
  // file is queried. The single query left is the one that belongs to the marking.
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(infos[0].args[0], 0u);
  EXPECT_EQ(stores[0].args[0], 0u);
  // The open ends before the attach, so the null id is not used to open anything.
  EXPECT_EQ(sim.traceCount(kSlotDmAttachDatabase), 0u);
  EXPECT_TRUE(sim.outstanding().empty());
}

TEST_F(OpenTest, LeaveOpenGivesTheDescriptorToOwnerZeroAndChangesNothingElse) {
  // Copies of what is to be compared, since the descriptor itself is gone once the stream is
  // closed.
  struct Opened {
    uint16_t state;
    std::optional<uint16_t> owner;
    std::vector<std::string> reports;
    size_t ownerChanges;
  };
  // Opens and closes the same file, so the two runs differ in nothing but the mode. The owner is
  // asked for before the close, while the descriptor is still allocated.
  auto open = [&](uint32_t mode) {
    StartTrace();
    Status err = 1;
    StreamHandle stream = StreamOpen(kFile, 0, 0, mode, &err);
    EXPECT_EQ(err, 0u);
    Opened opened{stream->stateFlags, sim.pointerOwner(stream), ReportMessages(),
                  sim.traceCount(kSlotMemPtrChangeOwner)};
    EXPECT_EQ(StreamClose(stream), 0u);
    return opened;
  };
  MakeStream();
  Opened plain = open(fileModeModify);
  Opened leaveOpen = open(fileModeModify | fileModeLeaveOpen);
  EXPECT_EQ(plain.owner, host::kApplicationOwner);
  EXPECT_EQ(plain.ownerChanges, 0u);
  EXPECT_EQ(plain.reports, std::vector<std::string>{});
  // One change of owner moves the descriptor from the application to owner 0. The close must still
  // free it, as the last check shows.
  EXPECT_EQ(leaveOpen.owner, 0);
  EXPECT_EQ(leaveOpen.ownerChanges, 1u);
  EXPECT_EQ(leaveOpen.reports, std::vector<std::string>{kMsgLeaveOpenIgnored});
  EXPECT_EQ(plain.state, kWrite);
  EXPECT_EQ(leaveOpen.state, plain.state);
  EXPECT_TRUE(sim.outstanding().empty());
}

TEST_F(OpenTest, WithoutErrorPointerTheHandleAloneTells) {
  MakeStream();
  // Covers a success, a missing file and a refused unit in turn, since each reaches the end of an
  // open by a different way and none may write through the null pointer.
  StreamHandle stream = StreamOpenOnUnit(0, kFile, 0, 0, fileModeRead, nullptr);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->stateFlags, kRead);
  EXPECT_EQ(StreamClose(stream), 0u);
  EXPECT_EQ(StreamOpen("missing", 0, 0, fileModeRead, nullptr), nullptr);
  EXPECT_EQ(StreamOpenOnUnit(1, kFile, 0, 0, fileModeRead, nullptr), nullptr);
  EXPECT_TRUE(sim.outstanding().empty());
}

// A compacted last record is expected of an existing file: opening it
// reports nothing, and the read-only open does not grow it back.
TEST_F(OpenTest, ExistingCompactedFileOpensQuietlyAsIs) {
  HostDbId id = MakeStream();
  size_t lastSize = sim.recordSize(id, 1);
  // Makes sure the last record really is shorter than a full one. Otherwise the size check at the
  // end would prove nothing about growing.
  ASSERT_LT(lastSize, size_t{kBlockRecordBytes});
  Status err = 1;
  StreamHandle stream = StreamOpen(kFile, 0, 0, fileModeRead, &err);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(ReportMessages(), std::vector<std::string>{});
  EXPECT_EQ(stream->fileSize, kContentSize);
  EXPECT_EQ(StreamClose(stream), 0u);
  // Taken after the close, so it covers both steps: the open did not lengthen the record, and the
  // close did not rewrite it to another size.
  EXPECT_EQ(sim.recordSize(id, 1), lastSize);
  EXPECT_TRUE(sim.outstanding().empty());
}

}  // namespace
}  // namespace vantle::test
