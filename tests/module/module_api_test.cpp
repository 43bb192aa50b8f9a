// The whole API through the loaded module, bound to a simulator's tables as
// the device binds it: a stream used as a queue end to end, and a short
// scenario per entry, so that nothing works only when linked statically.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include "LibraryFixture.h"
#include "Loader.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

// Loads the module named by VANTLE_MODULE, binds it to the simulator's two tables, and calls its
// entries through vm(). Results are checked on two sides: what an entry returns, and what the
// simulator then holds, read from sim directly. SetUp has to load and bind before a test calls
// anything, and TearDown then looks for host faults and resources still held, so a test must close
// the streams it opens. One long test keeps a byte model beside a stream used as a queue, and the
// others run a few calls against small databases.
class ModuleApiTest : public LibraryTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("VANTLE_MODULE");
    // A skip here leaves module_ empty. The test body is then not run, but TearDown still is, so
    // TearDown must not touch the module.
    if (path == nullptr || path[0] == '\0') GTEST_SKIP() << "VANTLE_MODULE is not set";
    module_.emplace(path);
    module_->bind(sim.table0(), sim.table1(), 0x4D31);
  }
  void TearDown() override {
    // These checks run before module_ is destroyed, so they see what the library holds while still
    // loaded, not what unloading might have changed.
    EXPECT_TRUE(sim.hostFaults().empty()) << FaultsText(sim);
    EXPECT_TRUE(sim.outstanding().empty()) << "the module still holds host resources";
  }

  // Dereferences the optional without a check, so it may be called only after SetUp has loaded the
  // module.
  const host::Module& vm() const { return *module_; }

  StreamHandle Open(const char* name, uint32_t mode, uint32_t creator = kTestCreator) {
    // Starts nonzero so that the check for 0 below proves the entry wrote the code. A failed open
    // still returns null to the caller, because EXPECT does not stop the test.
    Status err = 1;
    StreamHandle s = vm().StreamOpen(name, 0u, creator, mode, &err);
    EXPECT_NE(s, nullptr) << name;
    EXPECT_EQ(err, 0u) << name;
    return s;
  }
  // A missing database makes value() throw, which fails the test at this point instead of passing
  // on a made-up id.
  HostDbId Id(const char* name) const { return sim.findDatabase(name).value(); }

  // What the queue holds: the unread bytes are the model, the reader stands
  // in block 0, and every block read to its end is gone from the database.
  void ExpectQueueHolds(StreamHandle q, HostDbId id, const std::deque<uint8_t>& model) {
    int32_t size = -1;
    int32_t pos = vm().StreamTell(q, &size, nullptr);
    ASSERT_GE(pos, 0);
    // Consumed blocks leave the front of the file and the position is counted from the new front,
    // so it stays below one block's 4096 bytes.
    ASSERT_LT(pos, kBlockDataBytes);
    ASSERT_EQ(static_cast<size_t>(size - pos), model.size());
    Bytes stored = Content(id);
    ASSERT_EQ(stored.size(), static_cast<size_t>(size));
    ASSERT_TRUE(std::equal(stored.begin() + pos, stored.end(), model.begin(), model.end()));
    size_t records = sim.recordCount(id);
    // The last block is left out because it may be partly filled. Writing the bound as i + 1 <
    // records also avoids the unsigned wrap that records - 1 would give for an empty database.
    for (size_t i = 0; i + 1 < records; ++i) ASSERT_EQ(DataSizeOf(id, i), 4096u) << "block " << i;
    if (size > 0) {
      // A position equal to the first block's data size would mean a block read to its end is
      // still stored.
      ASSERT_LT(static_cast<uint32_t>(pos), DataSizeOf(id, 0));
    } else {
      ASSERT_LE(records, 1u) << "only an empty last block may stay";
    }
  }

  // Optional because the path is known only once SetUp has read the environment.
  std::optional<host::Module> module_;
};

// Compares each entry's address with the function of the same name linked into this program. Were
// they equal, the other tests here would be exercising the static copy instead of the module.
TEST_F(ModuleApiTest, EntriesAreTheLoadedModulesOwn) {
#define VANTLE_CHECK_ENTRY(position, result, name, params) \
  EXPECT_NE(vm().entry(position), reinterpret_cast<void*>(&::name)) << #name;
  VANTLE_ENTRIES(VANTLE_CHECK_ENTRY)
#undef VANTLE_CHECK_ENTRY
}

TEST_F(ModuleApiTest, StreamWorksAsAQueue) {
  StreamHandle q = Open("queue", fileModeAtEnd);
  ASSERT_NE(q, nullptr);
  HostDbId id = Id("queue");
  // From here on, reading a block to its end removes it. The mode is entered before the first
  // write, so the whole run is consumed this way.
  ASSERT_EQ(vm().StreamControl(fileOpEnterDestructiveRead, q, nullptr, nullptr), 0u);
  // Counting starts before any record exists, so the added and removed totals compared at the end
  // cover the same blocks.
  sim.setCounting(true);

  // A fixed seed repeats the same sizes on each run, so the round number in a failure is enough to
  // find it again.
  std::mt19937 rng(20261222);
  std::deque<uint8_t> model;
  size_t written = 0;
  for (uint32_t round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The writer: objects of 1 to 8 bytes, up to about two blocks' worth.
    int32_t wsize = 1 + static_cast<int32_t>(rng() % 8);
    // With wsize 8 the count is 0 to 1125, at most 9000 bytes. Zero is a valid draw, and such a
    // write must return 0 without an error.
    int32_t wcount = static_cast<int32_t>(rng() % static_cast<uint32_t>(9000 / wsize + 1));
    Bytes data = Pattern(static_cast<size_t>(wsize * wcount), round + 1);
    int32_t sizeBefore = 0, sizeAfter = 0;
    int32_t posBefore = vm().StreamTell(q, &sizeBefore, nullptr);
    Status err = 1;
    ASSERT_EQ(vm().StreamWrite(q, data.data(), wsize, wcount, &err), wcount);
    ASSERT_EQ(err, 0u);
    ASSERT_EQ(vm().StreamTell(q, &sizeAfter, nullptr), posBefore) << "the reader's place moved";
    ASSERT_EQ(sizeAfter, sizeBefore + wsize * wcount);
    model.insert(model.end(), data.begin(), data.end());
    written += data.size();

    // The reader: objects of 1 to 16 bytes, in other amounts.
    int32_t rsize = 1 + static_cast<int32_t>(rng() % 16);
    int32_t rcount = static_cast<int32_t>(rng() % static_cast<uint32_t>(9000 / rsize + 1));
    size_t asked = static_cast<size_t>(rsize * rcount);
    // Counts bytes, not objects, since a short read also consumes the tail that does not fill an
    // object. With 40 bytes queued and 3 objects of 16 asked, all 40 are copied and leave the
    // queue, but the result is 2 and the error is end of file.
    size_t expect = std::min(asked, model.size());
    // The extra byte keeps its 0xEE unless the read writes past the bytes it was due.
    Bytes out(asked + 1, 0xEE);
    int32_t got = vm().StreamReadInto(q, out.data(), 0, 0, rsize, rcount, &err);
    ASSERT_EQ(got, static_cast<int32_t>(expect / static_cast<size_t>(rsize)));
    ASSERT_EQ(err, got < rcount ? fileErrEndOfFile : 0u);
    ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expect),
                           model.begin()));
    ASSERT_EQ(out[expect], 0xEE);
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(expect));
    // An ASSERT inside the helper returns only from the helper, so this wrapper is needed to stop
    // the test at the first bad round.
    ASSERT_NO_FATAL_FAILURE(ExpectQueueHolds(q, id, model));
  }

  // A write that ends on a block boundary leaves an empty last block that no
  // read consumes, so the last write ends off one.
  int32_t size = 0;
  vm().StreamTell(q, &size, nullptr);
  int32_t last = 1 + static_cast<int32_t>(rng() % 100);
  // With size 4090 and last 6 the end would fall on 4096, so last becomes 7. Blocks already
  // removed from the front are whole ones and do not change the remainder.
  if ((size + last) % kBlockDataBytes == 0) ++last;
  Bytes tail = Pattern(static_cast<size_t>(last), 999);
  ASSERT_EQ(vm().StreamWrite(q, tail.data(), 1, last, nullptr), last);
  model.insert(model.end(), tail.begin(), tail.end());
  written += tail.size();

  // Asks for one byte more than is queued, so the read takes everything and must still report end
  // of file.
  Bytes rest(model.size() + 1);
  Status err = 0;
  EXPECT_EQ(vm().StreamReadInto(q, rest.data(), 0, 0, 1, static_cast<int32_t>(rest.size()), &err),
            static_cast<int32_t>(model.size()));
  EXPECT_EQ(err, fileErrEndOfFile);
  EXPECT_TRUE(std::equal(model.begin(), model.end(), rest.begin()));
  model.clear();
  ASSERT_NO_FATAL_FAILURE(ExpectQueueHolds(q, id, model));
  EXPECT_EQ(vm().StreamTell(q, &size, nullptr), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(sim.recordCount(id), 0u);
  // Every block the writer made was consumed by the reader.
  EXPECT_GE(sim.callCount(kSlotDmAddRecord), written / kBlockDataBytes);
  EXPECT_EQ(sim.callCount(kSlotDmRemoveRecord), sim.callCount(kSlotDmAddRecord));
  EXPECT_EQ(vm().StreamClose(q), 0u);
  // Closing the emptied stream must not bring a record back.
  EXPECT_EQ(sim.recordCount(id), 0u);
}

TEST_F(ModuleApiTest, StreamOpenCreatesThenOpens) {
  StreamHandle s = Open("new", fileModeReplace);
  ASSERT_NE(s, nullptr);
  HostDbId id = Id("new");
  EXPECT_EQ(sim.type(id), kDefaultFileType);
  EXPECT_EQ(sim.creator(id), kTestCreator);
  EXPECT_NE(sim.attributes(id) & dbAttrIsStream, 0);
  uint8_t created = 0xAA;
  // The caller passes the size of its answer buffer, here one byte.
  int32_t one = 1;
  EXPECT_EQ(vm().StreamControl(fileOpGetCreatedStatus, s, &created, &one), 0u);
  EXPECT_EQ(created, 1);
  ASSERT_EQ(vm().StreamClose(s), 0u);

  // Creator 0 asks for no particular creator, so the open finds the database made above and the
  // created status turns to 0.
  s = Open("new", fileModeRead, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vm().StreamControl(fileOpGetCreatedStatus, s, &created, &one), 0u);
  EXPECT_EQ(created, 0);
  ASSERT_EQ(vm().StreamClose(s), 0u);

  Status err = 0;
  // Two primary modes together are refused with one report, although the file exists.
  EXPECT_EQ(vm().StreamOpen("new", 0u, 0u, fileModeRead | fileModeModify, &err), nullptr);
  EXPECT_EQ(err, fileErrBadArgument);
  EXPECT_EQ(Reports(kMsgInvalidOpenMode), 1u);
}

TEST_F(ModuleApiTest, StreamCloseCompactsAndLetsGo) {
  StreamHandle s = Open("close", fileModeReplace);
  Bytes data = Pattern(100);
  ASSERT_EQ(vm().StreamWrite(s, data.data(), 100, 1, nullptr), 1);
  // Shows that an open stream does hold host resources, which gives the emptiness check after the
  // close its meaning.
  EXPECT_FALSE(sim.outstanding().empty());
  EXPECT_EQ(vm().StreamClose(s), 0u);
  EXPECT_TRUE(sim.outstanding().empty());
  // The close cuts the record to its 8-byte header and the 100 bytes written.
  EXPECT_EQ(sim.recordSize(Id("close"), 0), size_t{8 + 100});
  EXPECT_EQ(Content(Id("close")), data);
  EXPECT_EQ(vm().StreamClose(nullptr), fileErrBadDescriptor);
}

TEST_F(ModuleApiTest, StreamDeleteDestroysByName) {
  MakeStreamDb("gone", Pattern(10));
  EXPECT_EQ(vm().StreamDelete("gone", 0u), 0u);
  EXPECT_FALSE(sim.findDatabase("gone").has_value());
  // The second delete finds nothing, which confirms the first one removed the name.
  EXPECT_EQ(vm().StreamDelete("gone", 0u), fileErrNoSuchFile);
}

TEST_F(ModuleApiTest, StreamReadIntoCopiesWholeObjects) {
  Bytes content = Pattern(5000);
  MakeStreamDb("in", content, true);
  StreamHandle s = Open("in", fileModeRead);
  Bytes out(6000, 0xEE);
  Status err = 1;
  EXPECT_EQ(vm().StreamReadInto(s, out.data(), 0, 0, 1000, 4, &err), 4);
  EXPECT_EQ(err, 0u);
  // Only 1000 bytes remain for two objects of 600. One whole object is counted, yet the other 400
  // bytes are copied too, as the comparison of all 5000 shows.
  EXPECT_EQ(vm().StreamReadInto(s, out.data(), 4000, 0, 600, 2, &err), 1);
  EXPECT_EQ(err, fileErrEndOfFile);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5000), content);
  EXPECT_EQ(out[5000], 0xEE);
  EXPECT_EQ(vm().StreamControl(fileOpQueryEOF, s, nullptr, nullptr), fileErrEndOfFile);
  // The product is 2 to the power 32, which does not fit 32 bits. The read must refuse it rather
  // than wrap to a size of zero.
  EXPECT_EQ(vm().StreamReadInto(s, out.data(), 0, 0, 0x10000, 0x10000, &err), 0);
  EXPECT_EQ(Reports(kMsgBytesToReadOverflow), 1u);
  EXPECT_EQ(vm().StreamClose(s), 0u);
}

TEST_F(ModuleApiTest, StreamWriteGrowsTheLastBlockInPlace) {
  StreamHandle s = Open("out", fileModeReplace);
  Bytes data = Pattern(1100);
  ASSERT_EQ(vm().StreamWrite(s, data.data(), 1000, 1, nullptr), 1);
  // Tracing starts after the first write, so the calls that made the block are not counted against
  // the second.
  StartTrace();
  Status err = 1;
  EXPECT_EQ(vm().StreamWrite(s, data.data() + 1000, 1, 100, &err), 100);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(sim.traceCount(kSlotDmAddRecord), 0u);
  EXPECT_EQ(sim.traceCount(kSlotDmSizeRecord), 0u);
  // The new bytes go in right behind the first 1000, and four bytes of the header are written
  // after them. The order is part of the check.
  EXPECT_EQ(RecordWrites(sim), (std::vector<RecordWrite>{{8 + 1000, 100}, {4, 4}}));
  EXPECT_EQ(Content(Id("out")), data);
  EXPECT_EQ(vm().StreamWrite(s, data.data(), 0x10000, 0x10000, &err), 0);
  EXPECT_EQ(err, fileErrBadArgument);
  EXPECT_EQ(vm().StreamClose(s), 0u);
}

TEST_F(ModuleApiTest, StreamSeekMovesGrowsOrRefuses) {
  MakeStreamDb("seek", Pattern(12), true);
  StreamHandle s = Open("seek", fileModeRead);
  EXPECT_EQ(vm().StreamSeek(s, -2, seekFromEnd), 0u);
  EXPECT_EQ(vm().StreamTell(s, nullptr, nullptr), 10);
  EXPECT_EQ(vm().StreamSeek(s, 10, seekFromCurrent), fileErrBeyondBounds);
  // Position 10 plus INT32_MAX overflows 32 bits. This seek is the one that is reported, while the
  // plain out-of-range seek before it is refused quietly.
  EXPECT_EQ(vm().StreamSeek(s, INT32_MAX, seekFromCurrent), fileErrBeyondBounds);
  EXPECT_EQ(Reports(kMsgPositionUnderflow), 1u);
  EXPECT_EQ(vm().StreamControl(fileOpQueryIOError, s, nullptr, nullptr), fileErrIOFailure);
  EXPECT_EQ(vm().StreamClose(s), 0u);

  s = Open("seek", fileModeModify);
  // A writable stream grows instead of refusing: 12 bytes plus 100 gives both the new position and
  // the new size.
  EXPECT_EQ(vm().StreamSeek(s, 100, seekFromEnd), 0u);
  int32_t size = 0;
  EXPECT_EQ(vm().StreamTell(s, &size, nullptr), 112);
  EXPECT_EQ(size, 112);
  EXPECT_EQ(vm().StreamClose(s), 0u);
  EXPECT_EQ(DataSizeOf(Id("seek"), 0), 112u);
}

TEST_F(ModuleApiTest, StreamTellAnswersPositionAndSize) {
  MakeStreamDb("tell", Pattern(300));
  StreamHandle s = Open("tell", fileModeRead);
  ASSERT_EQ(vm().StreamSeek(s, 120, seekFromStart), 0u);
  int32_t size = 0;
  Status err = 1;
  EXPECT_EQ(vm().StreamTell(s, &size, &err), 120);
  EXPECT_EQ(size, 300);
  EXPECT_EQ(err, 0u);
  // A null stream answers -1 for the position and also overwrites size, so the caller does not
  // keep the 300 from before.
  EXPECT_EQ(vm().StreamTell(nullptr, &size, &err), -1);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(err, fileErrBadDescriptor);
  EXPECT_EQ(vm().StreamClose(s), 0u);
}

TEST_F(ModuleApiTest, StreamTruncateCutsWritableStreamsOnly) {
  MakeStreamDb("cut", Pattern(10000));
  StreamHandle s = Open("cut", fileModeRead);
  EXPECT_EQ(vm().StreamTruncate(s, 5000), fileErrNotPermitted);
  EXPECT_EQ(vm().StreamClose(s), 0u);

  s = Open("cut", fileModeModify);
  // Puts the position beyond the coming cut, so that truncation has to pull it back to 5000.
  ASSERT_EQ(vm().StreamSeek(s, 9000, seekFromStart), 0u);
  EXPECT_EQ(vm().StreamTruncate(s, 5000), 0u);
  int32_t size = 0;
  EXPECT_EQ(vm().StreamTell(s, &size, nullptr), 5000);
  EXPECT_EQ(size, 5000);
  // One byte past the current end is refused: truncation does not lengthen a stream.
  EXPECT_EQ(vm().StreamTruncate(s, 5001), fileErrBadArgument);
  EXPECT_EQ(sim.recordCount(Id("cut")), 2u);
  // Of 10000 bytes in three blocks, 5000 stay: 4096 in the first and 904 in the second.
  EXPECT_EQ(DataSizeOf(Id("cut"), 1), 904u);
  EXPECT_EQ(vm().StreamClose(s), 0u);
}

TEST_F(ModuleApiTest, StreamControlAnswersAndRecords) {
  MakeStreamDb("ctl", Pattern(5000));
  StreamHandle s = Open("ctl", fileModeModify);
  DmOpenRef ref = nullptr;
  int32_t refSize = static_cast<int32_t>(sizeof ref);
  EXPECT_EQ(vm().StreamControl(fileOpGetOpenDbRef, s, &ref, &refSize), 0u);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(DmRecordCount(ref), 2u);
  int32_t wrongSize = refSize * 2;
  EXPECT_EQ(vm().StreamControl(fileOpGetOpenDbRef, s, &ref, &wrongSize), fileErrBadArgument);

  EXPECT_EQ(vm().StreamControl(9u, s, nullptr, nullptr), fileErrBadArgument);
  // The first query hands back the error of the call before it and clears it, so the same query
  // right after answers 0.
  EXPECT_EQ(vm().StreamControl(fileOpQueryLastError, s, nullptr, nullptr), fileErrBadArgument);
  EXPECT_EQ(vm().StreamControl(fileOpQueryLastError, s, nullptr, nullptr), 0u);

  ASSERT_EQ(vm().StreamWrite(s, "abc", 1, 3, nullptr), 3);
  StartTrace();
  EXPECT_EQ(vm().StreamControl(fileOpFlushCache, s, nullptr, nullptr), 0u);
  std::vector<host::TraceEntry> returns = CallsOf(sim, kSlotDmReturnRecord);
  ASSERT_EQ(returns.size(), 1u);
  EXPECT_EQ(returns[0].args[2], 1u);
  // The flush leaves no record busy although the stream is still open.
  EXPECT_EQ(sim.outstanding().busyRecords, 0u);
  EXPECT_EQ(vm().StreamClose(s), 0u);
}

TEST_F(ModuleApiTest, StreamOpenOnUnitWorksOnUnitZeroOnly) {
  Status err = 1;
  StreamHandle s = vm().StreamOpenOnUnit(uint16_t{0}, "unit", 0u, kTestCreator, fileModeReplace,
                                         &err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(err, 0u);
  // Made through the storage-unit operation, not the plain one.
  EXPECT_EQ(sim.attributes(Id("unit")) & dbAttrPlainMade, 0);
  ASSERT_EQ(vm().StreamWrite(s, "unit", 1, 4, nullptr), 4);
  EXPECT_EQ(vm().StreamClose(s), 0u);
  EXPECT_EQ(Content(Id("unit")), (Bytes{'u', 'n', 'i', 't'}));

  // Any unit but 0 would need its own storage; here unit 1 is refused before a database is made.
  EXPECT_EQ(vm().StreamOpenOnUnit(uint16_t{1}, "other", 0u, kTestCreator, fileModeReplace, &err),
            nullptr);
  EXPECT_EQ(err, fileErrBadArgument);
  EXPECT_FALSE(sim.findDatabase("other").has_value());
}

TEST_F(ModuleApiTest, StreamDeleteOnUnitWorksOnUnitZeroOnly) {
  MakeStreamDb("doomed", Pattern(10));
  // The refused unit must leave the file in place, since the next call expects to delete it from
  // unit 0.
  EXPECT_EQ(vm().StreamDeleteOnUnit(uint16_t{1}, "doomed"), fileErrBadArgument);
  EXPECT_TRUE(sim.findDatabase("doomed").has_value());
  EXPECT_EQ(vm().StreamDeleteOnUnit(uint16_t{0}, "doomed"), 0u);
  EXPECT_FALSE(sim.findDatabase("doomed").has_value());
  EXPECT_EQ(vm().StreamDeleteOnUnit(uint16_t{0}, "doomed"), fileErrNoSuchFile);
}

}  // namespace
}  // namespace vantle::test
