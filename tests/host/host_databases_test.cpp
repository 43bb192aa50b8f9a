// The host's database services and open references, called through the
// service table: what they make, what they answer and what they refuse.
#include <array>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "HostCall.h"

namespace vantle::test {
namespace {

using HostDatabases = HostTest;

// The four values differ so that a swap of creator and type, or of the two databases, would show.
// The services take creator before type, while sim.createDatabase in later tests takes type before
// creator, so the two are easily mixed up.
TEST_F(HostDatabases, MakeStoresNameTypeCreatorAndMarksOnlyThePlainOperation) {
  ASSERT_EQ(host.DmMakeDatabase("Plain", 0x11111111, 0x22222222, 0), 0u);
  ASSERT_EQ(host.DmMakeDatabaseOnUnit(0, "OnUnit", 0x33333333, 0x44444444, 0), 0u);

  auto plain = sim.findDatabase("Plain");
  auto onUnit = sim.findDatabase("OnUnit");
  ASSERT_TRUE(plain && onUnit);
  EXPECT_EQ(sim.creator(*plain), 0x11111111u);
  EXPECT_EQ(sim.type(*plain), 0x22222222u);
  // The attributes are what tells the two make services apart: DmMakeDatabase leaves
  // dbAttrPlainMade on the database, while the one made on unit 0 starts with no attributes at
  // all.
  EXPECT_EQ(sim.attributes(*plain), dbAttrPlainMade);
  EXPECT_EQ(sim.creator(*onUnit), 0x33333333u);
  EXPECT_EQ(sim.type(*onUnit), 0x44444444u);
  EXPECT_EQ(sim.attributes(*onUnit), 0);
  EXPECT_EQ(sim.recordCount(*plain), 0u);
}

// An id held after its database is destroyed must not come to mean another one. Here "a" gets 1
// and is destroyed, the new "a" gets 2 although name, creator and type are the same, and "b" gets
// 3.
TEST_F(HostDatabases, IdsStartAtOneAndAreNeverReused) {
  ASSERT_EQ(host.DmMakeDatabase("a", kCreator, kType, 0), 0u);
  HostDbId first = *sim.findDatabase("a");
  EXPECT_EQ(first, 1u);
  ASSERT_EQ(host.DmDestroyDatabase(first), 0u);
  ASSERT_EQ(host.DmMakeDatabase("a", kCreator, kType, 0), 0u);
  HostDbId second = *sim.findDatabase("a");
  HostDbId third = MakeDb("b");
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  EXPECT_FALSE(sim.exists(first));
  EXPECT_EQ(sim.databases(), (std::vector<HostDbId>{second, third}));
}

// The two lengths are the ends of the accepted range. Both lookups must find the name just made,
// so a 31-byte name has to be stored whole.
TEST_F(HostDatabases, NamesOfOneTo31BytesAreAccepted) {
  for (const std::string& name : {std::string("x"), std::string(31, 'n')}) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(host.DmMakeDatabase(name.c_str(), kCreator, kType, 0), 0u);
    EXPECT_NE(host.DmLookupDatabase(name.c_str(), 0, dbSearchByName, nullptr), 0u);
    EXPECT_NE(host.DmLookupDatabaseOnUnit(0, name.c_str()), 0u);
  }
}

TEST_F(HostDatabases, BadNamesAreRefusedByEveryOperationThatTakesOne) {
  std::array<char, 40> unterminated;
  unterminated.fill('u');  // no terminator within the array: must not be read past 32
  // One byte over the limit: 31 is accepted above, so 32 is the shortest length that is too long.
  const std::string tooLong(32, 'l');
  const struct {
    const char* what;
    const char* name;
  } badNames[] = {{"null", nullptr},
                  {"empty", ""},
                  {"32 bytes", tooLong.c_str()},
                  {"unterminated", unterminated.data()}};
  for (const auto& [what, name] : badNames) {
    SCOPED_TRACE(what);
    EXPECT_EQ(host.DmMakeDatabase(name, kCreator, kType, 0), hostErrBadName);
    EXPECT_LAST_ERROR(host, hostErrBadName);
    EXPECT_EQ(host.DmMakeDatabaseOnUnit(0, name, kCreator, kType, 0), hostErrBadName);
    // A lookup answers an id, so its refusal is the id 0, the same answer as for a name that is
    // not there. The last error is what tells a bad name from a missing one.
    EXPECT_EQ(host.DmLookupDatabase(name, 0, dbSearchByName, nullptr), 0u);
    EXPECT_LAST_ERROR(host, hostErrBadName);
    EXPECT_EQ(host.DmLookupDatabaseOnUnit(0, name), 0u);
    EXPECT_LAST_ERROR(host, hostErrBadName);
  }
  // A refused make must leave nothing behind, not even a database without a name.
  EXPECT_TRUE(sim.databases().empty());
}

// The second attempt gives another creator and type, which shows that the name alone decides
// whether a database exists already. Finding the first creator unchanged shows that the refused
// call did not write over the old database.
TEST_F(HostDatabases, AnExistingNameIsRefused) {
  HostDbId id = MakeDb("taken");
  EXPECT_EQ(host.DmMakeDatabase("taken", 0x1, 0x2, 0), hostErrAlreadyExists);
  EXPECT_LAST_ERROR(host, hostErrAlreadyExists);
  EXPECT_EQ(host.DmMakeDatabaseOnUnit(0, "taken", 0x1, 0x2, 0), hostErrAlreadyExists);
  EXPECT_EQ(sim.databases(), std::vector<HostDbId>{id});
  EXPECT_EQ(sim.creator(id), kCreator);
}

TEST_F(HostDatabases, OnlyUnitZeroExists) {
  HostDbId id = MakeDb("kept");
  // The lookup and the destroy below use a name and an id that do exist on unit 0, so the unit is
  // the one thing that can be refused.
  for (uint16_t unit : {1, 2, 0xFFFF}) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(host.DmMakeDatabaseOnUnit(unit, "other", kCreator, kType, 0), hostErrBadUnit);
    EXPECT_EQ(host.DmLookupDatabaseOnUnit(unit, "kept"), 0u);
    EXPECT_LAST_ERROR(host, hostErrBadUnit);
    EXPECT_EQ(host.DmDestroyDatabaseOnUnit(unit, id), hostErrBadUnit);
  }
  EXPECT_TRUE(sim.exists(id));
  EXPECT_FALSE(sim.findDatabase("other"));
  EXPECT_EQ(host.DmLookupDatabaseOnUnit(0, "kept"), id);
  EXPECT_EQ(host.DmDestroyDatabaseOnUnit(0, id), 0u);
  EXPECT_FALSE(sim.exists(id));
}

TEST_F(HostDatabases, LookupMatchesTheNameAndTheCreatorWhenOneIsGiven) {
  HostDbId a = sim.createDatabase("a", kType, 0xAAAA0001);
  HostDbId b = sim.createDatabase("b", kType, 0xBBBB0002);
  // Creator 0 in a lookup matches whatever creator the database has; another value must be equal
  // to it. So "a" with 0xBBBB0002 finds nothing although both the name and that creator exist,
  // each on a different database. The "A" case shows that names are compared with regard to case.
  struct Case {
    const char* name;
    uint32_t creator;
    HostDbId expected;
  } cases[] = {
      {"a", 0, a},           {"a", 0xAAAA0001, a}, {"a", 0xBBBB0002, 0},
      {"b", 0xBBBB0002, b},  {"c", 0, 0},          {"A", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.creator));
    EXPECT_EQ(host.DmLookupDatabase(c.name, c.creator, dbSearchByName, nullptr), c.expected);
    if (c.expected == 0) {
      EXPECT_LAST_ERROR(host, hostErrNotFound);
    }
  }
  // The name exists and the creator is left open, so the refusal comes from the third argument: 1
  // is not a way of searching that the service takes.
  EXPECT_EQ(host.DmLookupDatabase("a", 0, 1, nullptr), 0u);
  EXPECT_LAST_ERROR(host, hostErrBadArgument);
  EXPECT_EQ(host.DmLookupDatabaseOnUnit(0, "b"), b);
  EXPECT_EQ(host.DmLookupDatabaseOnUnit(0, "c"), 0u);
  EXPECT_LAST_ERROR(host, hostErrNotFound);
}

TEST_F(HostDatabases, LookupAnswersTheInfoRequestItIsGiven) {
  HostDbId id = sim.createDatabase("info", 0x54595045, 0x43524541, 0x0123);
  uint16_t attributes = 0;
  uint32_t type = 0;
  // The request starts with its out pointers null, and the test sets two of them. The lookup fills
  // those in the same call that answers the id, and leaves the creator pointer null.
  DbInfoRequest request{};
  request.attributesP = &attributes;
  request.typeP = &type;
  EXPECT_EQ(host.DmLookupDatabase("info", 0, dbSearchByName, &request), id);
  EXPECT_EQ(attributes, 0x0123);
  EXPECT_EQ(type, 0x54595045u);
  EXPECT_EQ(request.creatorP, nullptr);
}

TEST_F(HostDatabases, InfoAnswersOnlyTheOutPointersThatAreSet) {
  HostDbId id = sim.createDatabase("info", 0x54595045, 0x43524541, 0x0123);
  // The out variables start with values that the database does not have (0xBEEF for the
  // attributes), so a write through the wrong pointer shows as a changed marker. The last case
  // sets no pointer and must still succeed.
  constexpr uint32_t kUntouched = 0xDEADBEEF;
  struct Case {
    bool attributes, type, creator;
  } cases[] = {{true, false, false}, {false, true, false}, {false, false, true},
               {true, true, true},   {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.attributes) + std::to_string(c.type) + std::to_string(c.creator));
    uint16_t attributes = 0xBEEF;
    uint32_t type = kUntouched, creator = kUntouched;
    DbInfoRequest request{};
    if (c.attributes) request.attributesP = &attributes;
    if (c.type) request.typeP = &type;
    if (c.creator) request.creatorP = &creator;
    ASSERT_EQ(host.DmDatabaseInfo(id, &request), 0u);
    EXPECT_EQ(attributes, c.attributes ? 0x0123 : 0xBEEF);
    EXPECT_EQ(type, c.type ? 0x54595045u : kUntouched);
    EXPECT_EQ(creator, c.creator ? 0x43524541u : kUntouched);
  }
  DbInfoRequest request{};
  // One database was made, so id + 1 belongs to none. Id 0 is refused in the same way, as it is
  // the answer that means no database.
  EXPECT_EQ(host.DmDatabaseInfo(id + 1, &request), hostErrNotFound);
  EXPECT_LAST_ERROR(host, hostErrNotFound);
  EXPECT_EQ(host.DmDatabaseInfo(0, &request), hostErrNotFound);
}

TEST_F(HostDatabases, StoreInfoChangesOnlyWhatItIsGiven) {
  HostDbId id = sim.createDatabase("info", 0x54595045, 0x43524541, 0x0001);
  uint16_t attributes = dbAttrIsStream | 0x0001;
  DbInfoRequest request{};
  request.attributesP = &attributes;
  ASSERT_EQ(host.DmStoreDatabaseInfo(id, &request), 0u);
  EXPECT_EQ(sim.attributes(id), dbAttrIsStream | 0x0001);
  EXPECT_EQ(sim.type(id), 0x54595045u);

  uint32_t type = 0x4E455754, creator = 0x4E455743;
  // Starting from an empty request clears attributesP. With the old pointer left in place the
  // second store would write the attributes again, and the check that they survive it would prove
  // nothing.
  request = DbInfoRequest{};
  request.typeP = &type;
  request.creatorP = &creator;
  ASSERT_EQ(host.DmStoreDatabaseInfo(id, &request), 0u);
  EXPECT_EQ(sim.type(id), type);
  EXPECT_EQ(sim.creator(id), creator);
  EXPECT_EQ(sim.attributes(id), dbAttrIsStream | 0x0001);

  EXPECT_EQ(host.DmStoreDatabaseInfo(id + 1, &request), hostErrNotFound);
  EXPECT_LAST_ERROR(host, hostErrNotFound);
}

TEST_F(HostDatabases, DestroyRefusesOpenProtectedAndUnknownDatabases) {
  HostDbId open = MakeDbWithRecords("open", {10});
  HostDbId guarded = MakeDb("guarded", dbAttrDeleteProtected);
  DmOpenRef ref = Open(open, dbModeRead);

  // Each lambda has its own type, so both are wrapped in the same std::function type to stand in
  // one list. The two passes share the databases, so a refusal in the first must leave them in
  // place for the second.
  for (auto destroy : {std::function<Status(HostDbId)>([&](HostDbId id) {
                         return host.DmDestroyDatabase(id);
                       }),
                       std::function<Status(HostDbId)>([&](HostDbId id) {
                         return host.DmDestroyDatabaseOnUnit(0, id);
                       })}) {
    EXPECT_EQ(destroy(open), hostErrDatabaseOpen);
    EXPECT_LAST_ERROR(host, hostErrDatabaseOpen);
    EXPECT_EQ(destroy(guarded), hostErrDeleteProtected);
    EXPECT_LAST_ERROR(host, hostErrDeleteProtected);
    EXPECT_EQ(destroy(999), hostErrNotFound);
    EXPECT_EQ(destroy(0), hostErrNotFound);
  }
  EXPECT_TRUE(sim.exists(open));
  EXPECT_TRUE(sim.exists(guarded));

  // The open reference was the one obstacle for this database: once it is closed, the same destroy
  // succeeds.
  ASSERT_EQ(host.DmCloseDatabase(ref), 0u);
  EXPECT_EQ(host.DmDestroyDatabase(open), 0u);
  EXPECT_FALSE(sim.exists(open));
  EXPECT_FALSE(sim.findDatabase("open"));
  // The 10-byte record was the only one made, so nothing may be left in use, though "guarded"
  // still exists without records. The refusals above are errors for the caller and are not
  // recorded as faults.
  EXPECT_EQ(sim.storageUsed(), 0u);
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostDatabases, RenameKeepsTheDatabaseAndItsOpenReferences) {
  HostDbId id = MakeDbWithRecords("old", {10, 20});
  HostDbId other = MakeDb("other");
  DmOpenRef ref = Open(id, dbModeReadWrite);
  // The reference was opened under the old name and must go on working: it belongs to the id,
  // which the rename keeps.
  sim.renameDatabase(id, "new");
  EXPECT_EQ(sim.findDatabase("new"), id);
  EXPECT_FALSE(sim.findDatabase("old"));
  EXPECT_EQ(host.DmLookupDatabase("new", 0, dbSearchByName, nullptr), id);
  EXPECT_EQ(host.DmRecordCount(ref), 2u);
  HostDbId seen = 0;
  EXPECT_EQ(host.DmGetOpenInfo(ref, &seen, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(seen, id);
  // The old name is free again.
  EXPECT_EQ(host.DmMakeDatabase("old", kCreator, kType, 0), 0u);

  // Renaming keeps the rules for making: no empty name, none of 32 bytes and none already in use.
  // The last one is the database's own current name, which counts as in use too.
  for (const std::string& bad : {std::string(), std::string(32, 'l'), std::string("other"),
                                 std::string("new")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(sim.renameDatabase(id, bad), std::invalid_argument);
  }
  // The name is acceptable here, so the id is at fault, and that is a different exception from the
  // one for a bad name.
  EXPECT_THROW(sim.renameDatabase(999, "free"), std::out_of_range);
  EXPECT_EQ(sim.name(id), "new");
  EXPECT_EQ(sim.name(other), "other");
  EXPECT_EQ(sim.findDatabase("other"), other);
  ASSERT_EQ(host.DmCloseDatabase(ref), 0u);
  EXPECT_TRUE(sim.hostFaults().empty());
}

// ---- Open references.

struct AttachCase {
  // Serves both as the printed value and, with its spaces replaced, as part of the test's name, so
  // it must be unique in the table and hold only letters, digits and spaces.
  const char* what;
  uint16_t attributes;
  // Modes opened on the database, in this order, before the attach under test.
  std::vector<uint16_t> alreadyOpen;
  uint16_t mode;
  Status expected;  // 0: opens
};

// GoogleTest finds this function through the type's namespace and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const AttachCase& c, std::ostream* os) { *os << c.what; }

class HostAttach : public HostTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(HostAttach, OpensOrRefusesWithTheCodeOfTheConflict) {
  const AttachCase& c = GetParam();
  HostDbId id = MakeDb("db", c.attributes);
  for (uint16_t mode : c.alreadyOpen) Open(id, mode);
  // The count is compared with what it was before the attach, so one check serves cases with none,
  // one or three references already open. A refused attach must leave it as it was.
  size_t before = sim.openCount(id);

  DmOpenRef ref = host.DmAttachDatabase(id, c.mode);
  if (c.expected == 0) {
    EXPECT_NE(ref, nullptr);
    EXPECT_EQ(sim.openCount(id), before + 1);
  } else {
    EXPECT_EQ(ref, nullptr);
    EXPECT_LAST_ERROR(host, c.expected);
    EXPECT_EQ(sim.openCount(id), before);
  }
  // There is one database in the test, so the total of open references must equal its own count.
  EXPECT_EQ(sim.outstanding().openRefs, sim.openCount(id));
}

constexpr uint16_t kRead = dbModeRead, kWrite = dbModeReadWrite, kSole = dbModeSole;

// A conflict over sole access works both ways: it does not matter whether the reference already
// open or the new one asks for it. It also comes before the rule of one writer: beside an open
// writer, kWrite is refused with hostErrSecondWriter, but kWrite with kSole with
// hostErrSoleConflict. kSole only adds to an access mode, so alone it is a bad argument.
INSTANTIATE_TEST_SUITE_P(
    Modes, HostAttach,
    ::testing::Values(
        AttachCase{"read", 0, {}, kRead, 0}, AttachCase{"write", 0, {}, kWrite, 0},
        AttachCase{"readers together", 0, {kRead, kRead}, kRead, 0},
        AttachCase{"reader beside writer", 0, {kWrite}, kRead, 0},
        AttachCase{"writer beside reader", 0, {kRead}, kWrite, 0},
        AttachCase{"sole alone", 0, {}, kWrite | kSole, 0},
        AttachCase{"read sole alone", 0, {}, kRead | kSole, 0},
        AttachCase{"read protected", dbAttrWriteProtected, {}, kRead, 0},
        AttachCase{"write protected", dbAttrWriteProtected, {}, kWrite, hostErrWriteProtected},
        AttachCase{"write protected sole", dbAttrWriteProtected, {}, kWrite | kSole,
                   hostErrWriteProtected},
        AttachCase{"second writer", 0, {kWrite}, kWrite, hostErrSecondWriter},
        AttachCase{"second writer among readers", 0, {kRead, kWrite, kRead}, kWrite,
                   hostErrSecondWriter},
        AttachCase{"sole beside reader", 0, {kRead}, kRead | kSole, hostErrSoleConflict},
        AttachCase{"sole beside writer", 0, {kWrite}, kWrite | kSole, hostErrSoleConflict},
        AttachCase{"reader beside sole", 0, {kWrite | kSole}, kRead, hostErrSoleConflict},
        AttachCase{"writer beside read sole", 0, {kRead | kSole}, kWrite, hostErrSoleConflict},
        AttachCase{"sole beside sole", 0, {kRead | kSole}, kRead | kSole, hostErrSoleConflict},
        AttachCase{"no access", 0, {}, 0, hostErrBadArgument},
        AttachCase{"sole without access", 0, {}, kSole, hostErrBadArgument},
        AttachCase{"unknown bit", 0, {}, kRead | 0x10, hostErrBadArgument},
        AttachCase{"access 4", 0, {}, 4, hostErrBadArgument}),
    [](const auto& info) {
      std::string name = info.param.what;
      // GoogleTest does not allow spaces in a parameter's name, so "second writer" becomes
      // "second_writer".
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(HostDatabases, AttachingAnUnknownDatabaseIsRefused) {
  // No database has been made in this test, so 7 is as unknown as 0.
  for (HostDbId id : {HostDbId{0}, HostDbId{7}}) {
    EXPECT_EQ(host.DmAttachDatabase(id, dbModeRead), nullptr);
    EXPECT_LAST_ERROR(host, hostErrNotFound);
  }
}

// Each refusal here has another cause, first a second writer and then a sole reference, and each
// ends with the close of the reference that caused it.
TEST_F(HostDatabases, ClosingEndsTheConflict) {
  HostDbId id = MakeDb();
  DmOpenRef writer = Open(id, dbModeReadWrite);
  ASSERT_EQ(host.DmAttachDatabase(id, dbModeReadWrite), nullptr);
  ASSERT_EQ(host.DmCloseDatabase(writer), 0u);
  DmOpenRef sole = Open(id, dbModeReadWrite | dbModeSole);
  ASSERT_EQ(host.DmAttachDatabase(id, dbModeRead), nullptr);
  ASSERT_EQ(host.DmCloseDatabase(sole), 0u);
  DmOpenRef reader = Open(id, dbModeRead);
  // Just the reader is counted: the two refused attaches and the two closed references have left
  // nothing behind.
  EXPECT_EQ(sim.openCount(id), 1u);
  ASSERT_EQ(host.DmCloseDatabase(reader), 0u);
  EXPECT_EQ(sim.openCount(id), 0u);
  EXPECT_TRUE(sim.outstanding().empty());
  EXPECT_TRUE(sim.hostFaults().empty());
}

TEST_F(HostDatabases, GetOpenInfoAnswersTheDatabaseOfEachReference) {
  HostDbId a = MakeDb("a");
  HostDbId b = MakeDb("b");
  DmOpenRef refA = Open(a, dbModeRead);
  DmOpenRef refB = Open(b, dbModeRead);
  HostDbId id = 0;
  ASSERT_EQ(host.DmGetOpenInfo(refA, &id, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(id, a);
  // The same variable is used again, so the second answer has to replace the first.
  ASSERT_EQ(host.DmGetOpenInfo(refB, &id, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(id, b);
  // The out pointers may be null, even all four together; the call then does no more than confirm
  // that the reference is open.
  EXPECT_EQ(host.DmGetOpenInfo(refB, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(HostDatabases, ClosingWithHeldRecordsIsMisuseButReleasesThem) {
  HostDbId id = MakeDbWithRecords("held", {16, 16, 16});
  DmOpenRef ref = Open(id, dbModeReadWrite);
  ASSERT_NE(host.DmGetRecord(ref, 0), nullptr);
  // Getting record 0 makes it busy, while peeking record 2 does not, so each record is held in one
  // way only.
  MemHandle peeked = host.DmPeekRecord(ref, 2);
  ASSERT_NE(host.MemHandlePin(peeked), nullptr);
  // Pinned twice on purpose: the totals count records and not pins, so this is still one pinned
  // record, yet the close has to drop both pins.
  ASSERT_NE(host.MemHandlePin(peeked), nullptr);
  EXPECT_EQ(sim.outstanding().busyRecords, 1u);
  EXPECT_EQ(sim.outstanding().pinnedRecords, 1u);

  // The error does not mean that the close failed. The reference is gone and the records are
  // released, so the caller must not close it again.
  EXPECT_EQ(host.DmCloseDatabase(ref), hostErrRecordsHeld);
  EXPECT_EQ(FaultsMentioning("DmCloseDatabase"), 1u);
  EXPECT_EQ(FaultsMentioning("1 busy and 1 pinned"), 1u);
  EXPECT_EQ(sim.openCount(id), 0u);
  EXPECT_TRUE(sim.outstanding().empty());
  EXPECT_FALSE(sim.isBusy(id, 0));
  EXPECT_EQ(sim.pinCount(id, 2), 0);

  // Released for good: the next writer takes the record again.
  DmOpenRef again = Open(id, dbModeReadWrite);
  EXPECT_NE(host.DmGetRecord(again, 0), nullptr);
  EXPECT_EQ(host.DmReturnRecord(again, 0, 0), 0u);
  EXPECT_EQ(host.DmCloseDatabase(again), 0u);
}

TEST_F(HostDatabases, PinsHandedOutByAnotherReferenceSurviveAClose) {
  HostDbId id = MakeDbWithRecords("shared", {16});
  DmOpenRef first = Open(id, dbModeRead);
  DmOpenRef second = Open(id, dbModeRead);
  // The handle comes from a peek through the second reference, so the pin belongs to that one.
  // Closing the first is therefore no misuse and must leave the pin count at 1.
  void* p = host.MemHandlePin(host.DmPeekRecord(second, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(host.DmCloseDatabase(first), 0u);
  EXPECT_EQ(sim.pinCount(id, 0), 1);
  // The pin has to go before the second reference is closed, or that close would answer
  // hostErrRecordsHeld.
  EXPECT_EQ(host.MemPtrUnpin(p), 0u);
  EXPECT_EQ(host.DmCloseDatabase(second), 0u);
  EXPECT_TRUE(sim.hostFaults().empty());
}

// Every service that takes an open reference refuses one that is not, and
// records the misuse, without touching anything.
TEST_F(HostDatabases, ServicesRefuseWhatIsNotAnOpenReference) {
  HostDbId id = MakeDbWithRecords("db", {8});
  // Opened for reading and writing, so that once it is closed, its mode cannot be the reason why
  // the services that change records refuse it.
  DmOpenRef closed = Open(id, dbModeReadWrite);
  ASSERT_EQ(host.DmCloseDatabase(closed), 0u);
  int local = 0;
  // A real, readable address that was never a reference. The variable behind it is checked at the
  // end, to show that nothing was written through the pointer.
  DmOpenRef madeUp = reinterpret_cast<DmOpenRef>(&local);
  MemHandle handle = nullptr;
  {
    DmOpenRef live = Open(id, dbModeRead);
    // A record handle is a value the host did give out, but of the wrong kind. It is later passed
    // where a reference belongs.
    handle = host.DmPeekRecord(live, 0);
    ASSERT_EQ(host.DmCloseDatabase(live), 0u);
  }

  struct Service {
    const char* name;
    // The services refuse in different forms: a status, a count of 0 or a null handle. Each lambda
    // turns its own form into one answer, so the loop can treat them alike.
    std::function<bool(DmOpenRef)> refused;  // true when the answer is a refusal
  };
  uint16_t index = 0;
  HostDbId infoId = 0;
  const Service services[] = {
      {"DmCloseDatabase", [&](DmOpenRef r) { return host.DmCloseDatabase(r) == hostErrBadReference; }},
      {"DmGetOpenInfo",
       [&](DmOpenRef r) {
         return host.DmGetOpenInfo(r, &infoId, nullptr, nullptr, nullptr) == hostErrBadReference;
       }},
      {"DmRecordCount", [&](DmOpenRef r) { return host.DmRecordCount(r) == 0; }},
      {"DmGetRecord", [&](DmOpenRef r) { return host.DmGetRecord(r, 0) == nullptr; }},
      {"DmPeekRecord", [&](DmOpenRef r) { return host.DmPeekRecord(r, 0) == nullptr; }},
      {"DmAddRecord", [&](DmOpenRef r) { return host.DmAddRecord(r, &index, 8) == nullptr; }},
      {"DmReturnRecord",
       [&](DmOpenRef r) { return host.DmReturnRecord(r, 0, 1) == hostErrBadReference; }},
      {"DmRemoveRecord",
       [&](DmOpenRef r) { return host.DmRemoveRecord(r, 0) == hostErrBadReference; }},
      {"DmSizeRecord", [&](DmOpenRef r) { return host.DmSizeRecord(r, 0, 4) == nullptr; }},
  };
  for (const Service& service : services) {
    for (DmOpenRef ref : {DmOpenRef{nullptr}, closed, madeUp,
                          reinterpret_cast<DmOpenRef>(handle)}) {
      SCOPED_TRACE(std::string(service.name) + " " +
                   std::to_string(reinterpret_cast<uintptr_t>(ref)));
      // Nine services are tried with four bad references each. Clearing the faults before every
      // call lets the check below demand exactly one, from this call and under this service's
      // name.
      sim.clearHostFaults();
      EXPECT_TRUE(service.refused(ref));
      // A count of 0 or a null handle could have other reasons, so the last error has to name the
      // bad reference.
      EXPECT_LAST_ERROR(host, hostErrBadReference);
      EXPECT_EQ(FaultsMentioning(std::string(service.name) + ": not an open reference"), 1u);
    }
  }
  EXPECT_EQ(local, 0);
  EXPECT_EQ(infoId, 0u);
  // One record of 8 bytes is what the test began with. An add, a remove or a resize to 4 that got
  // through would change the count or the size.
  EXPECT_EQ(sim.recordCount(id), 1u);
  EXPECT_EQ(sim.recordSize(id, 0), 8u);
  EXPECT_TRUE(sim.outstanding().empty());
}

}  // namespace
}  // namespace vantle::test
