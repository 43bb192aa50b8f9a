// Bad input through the loaded module, entry by entry: null, foreign and
// broken handles, bad names and modes, negative and overflowing sizes and
// counts, null buffers, bad origins, unknown operations, bad value buffers
// and units other than 0. Each row checks the code (and result), the report,
// that nothing else changed, and that the host saw no misuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostSlots.h"
#include "LibraryFixture.h"
#include "Loader.h"
#include "Simulator.h"
#include "VantleMessages.h"

namespace vantle::test {
namespace {

// A bad-mode test picks subsets of these four by bit mask. One of them set is a proper mode; none,
// or two and more, must be refused.
constexpr uint32_t kPrimaries[] = {fileModeRead, fileModeReplace, fileModeModify, fileModeAtEnd};
// More than one 4096-byte block, so the data spans a block boundary: one full block and 1904 bytes
// in a second. Some rows use the size as a limit, such as a truncate to 6001 that must be refused.
constexpr int32_t kContentBytes = 6000;

// One bad call: what it must answer and report. `call` returns the code the
// entry handed out (through errP or as its result) and stores the entry's
// count or offset in *resultP where it has one.
struct Row {
  std::string what;
  // Runs inside Check(), long after the row was built, so whatever it captures must still be alive
  // then. An entry with no count leaves *resultP at the 0 that Check() put there.
  std::function<Status(int32_t* resultP)> call;
  Status code;
  // Zero suits a refused read, write or open. StreamTell is the exception: it must answer -1.
  int32_t result = 0;
  // The exact messages in the order they must come, compared as whole lists. An extra, missing or
  // swapped report fails the row, and an empty list demands silence.
  std::vector<const char*> reports = {};
  // State bits the refusal itself sets (stateIOError, stateEOF).
  uint16_t setsFlags = 0;
};

// Two streams stay open on one "data" database, one writable at offset 100 and one read-only. The
// tests mostly build Rows and pass them to Check(), which copies the state, makes the call,
// compares everything and resets both streams. TearDown() then closes them and asks the simulator
// whether anything is still held. Rows that damage a descriptor must repair it themselves before
// returning, since Check() compares it and TearDown() has to close it.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("VANTLE_MODULE");
    // Skipping here leaves module_ null, which TearDown() takes as the sign that nothing was set
    // up.
    if (path == nullptr) GTEST_SKIP() << "VANTLE_MODULE not set";
    module_ = std::make_unique<host::Module>(path);
    module_->bind(sim.table0(), sim.table1(), 1);
    HostDbId app = sim.createDatabase("app", kAppCreator, kAppCreator);
    sim.setRunningAppDatabase(app);
    dataId_ = sim.createDatabase("data", kDefaultFileType, kTestCreator, dbAttrIsStream);
    for (const Bytes& record : StreamRecords(Pattern(kContentBytes), true))
      sim.appendRecord(dataId_, record);
    // Starts nonzero, so the check below passes only if the open really stores 0.
    Status err = 1;
    stream_ = M().StreamOpen("data", 0u, 0u, fileModeModify, &err);
    ASSERT_EQ(err, 0u);
    // Later rows count on this offset: a seek of -101 from the current position lands on -1, and a
    // write of kMaxStreamBytes - 99 bytes ends one byte past the largest stream.
    ASSERT_EQ(M().StreamSeek(stream_, 100, seekFromStart), 0u);
    readOnly_ = M().StreamOpen("data", 0u, 0u, fileModeRead, &err);
    ASSERT_EQ(err, 0u);
  }

  void TearDown() override {
    if (module_ == nullptr) return;
    // A failed assertion in SetUp() can leave either handle null, so each is tested before it is
    // closed.
    if (stream_ != nullptr) {
      EXPECT_EQ(M().StreamClose(stream_), 0u);
    }
    if (readOnly_ != nullptr) {
      EXPECT_EQ(M().StreamClose(readOnly_), 0u);
    }
    EXPECT_TRUE(sim.outstanding().empty()) << "held after closing";
    for (const std::string& fault : sim.hostFaults()) ADD_FAILURE() << "host: " << fault;
    std::printf("bad inputs tried: %zu\n", tried_);
  }

  const host::Module& M() const { return *module_; }

  // Runs every row; between rows the streams are put back as they were.
  void Check(const std::vector<Row>& rows) {
    // Every row starts from a fresh snapshot, so a change made by one row is reported against that
    // row and does not spill over into the next.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      // The handle points straight at the descriptor, so dereferencing it copies every field for
      // the byte comparison below.
      FileDescriptor before = *stream_;
      FileDescriptor readOnlyBefore = *readOnly_;
      std::vector<Bytes> records;
      for (size_t i = 0; i < sim.recordCount(dataId_); ++i) records.push_back(sim.recordBytes(dataId_, i));
      std::vector<HostDbId> databases = sim.databases();
      size_t chunks = sim.outstanding().pointerChunks;
      // Opening the streams or the previous row may have left reports behind; the list compared
      // below must hold this call's alone.
      sim.clearReports();

      int32_t result = 0;
      Status code = row.call(&result);
      ++tried_;
      EXPECT_EQ(code, row.code) << std::hex << "0x" << code;
      EXPECT_EQ(result, row.result);
      std::vector<std::string> reported;
      for (const auto& r : sim.reports()) reported.push_back(r.message);
      // Turned into strings so that the comparison is of text. The row holds character pointers,
      // which would otherwise be compared by address.
      std::vector<std::string> expected(row.reports.begin(), row.reports.end());
      EXPECT_EQ(reported, expected);

      // Nothing changed but what the refusal records.
      FileDescriptor after = *stream_;
      // A refusal may record its code in the descriptor, so this field is left out of the
      // comparison. Rows that care about it check it inside their own call.
      after.lastError = before.lastError;
      // The allowed bits are cleared in both copies, so they may change or stay as they were,
      // while any other state bit that moves still fails the row.
      after.stateFlags = static_cast<uint16_t>(after.stateFlags & ~row.setsFlags);
      before.stateFlags = static_cast<uint16_t>(before.stateFlags & ~row.setsFlags);
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "descriptor changed";
      FileDescriptor readOnlyAfter = *readOnly_;
      // The second stream gets the same treatment because some rows go through it, and because a
      // call on one stream must not disturb the other.
      readOnlyAfter.lastError = readOnlyBefore.lastError;
      readOnlyAfter.stateFlags = static_cast<uint16_t>(readOnlyAfter.stateFlags & ~row.setsFlags);
      readOnlyBefore.stateFlags = static_cast<uint16_t>(readOnlyBefore.stateFlags & ~row.setsFlags);
      EXPECT_EQ(std::memcmp(&readOnlyBefore, &readOnlyAfter, sizeof before), 0)
          << "read-only descriptor changed";
      EXPECT_EQ(sim.databases(), databases);
      // Stops here on a different count, since the loop below indexes the database by the old
      // number of records.
      ASSERT_EQ(sim.recordCount(dataId_), records.size());
      for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(sim.recordBytes(dataId_, i), records[i]) << "record " << i;
      // Catches memory kept by a refused call, such as a descriptor allocated by an open that then
      // fails.
      EXPECT_EQ(sim.outstanding().pointerChunks, chunks);
      for (const std::string& fault : sim.hostFaults()) ADD_FAILURE() << "host: " << fault;
      // Cleared once reported, or the same entries would be charged to the next row and again in
      // TearDown().
      sim.clearHostFaults();

      // Back to the starting state for the next row.
      M().StreamControl(fileOpResetStatus, stream_, nullptr, nullptr);
      M().StreamControl(fileOpResetStatus, readOnly_, nullptr, nullptr);
    }
  }

  // The name is fixed because the test opens the database by it. The caller destroys the returned
  // database before making another, so the name leads to the current one.
  HostDbId MakeDbFor(const std::vector<Bytes>& records) {
    HostDbId id = sim.createDatabase("damaged", kDefaultFileType, kTestCreator, dbAttrIsStream);
    for (const Bytes& record : records) sim.appendRecord(id, record);
    return id;
  }

  // Declared before module_ and therefore destroyed after it, so the tables the module was bound
  // to outlive the module.
  host::Simulator sim;
  std::unique_ptr<host::Module> module_;
  HostDbId dataId_ = 0;
  StreamHandle stream_ = nullptr;
  StreamHandle readOnly_ = nullptr;
  size_t tried_ = 0;
};

// ---- Handles: null, foreign memory, a broken signature, on every entry
// that takes one.
TEST_F(BadInput, HandlesThatAreNoStreamAreRefusedUntouched) {
  // Aligned like a real descriptor, so that reading its fields through the cast is well formed.
  // Being all zero, it has both a bad signature and a null dbRef, hence the two reports expected
  // for it.
  alignas(FileDescriptor) uint8_t zeroed[sizeof(FileDescriptor)] = {};
  auto* foreign = reinterpret_cast<StreamHandle>(zeroed);
  struct Handle {
    const char* name;
    std::function<StreamHandle()> get;
    std::vector<const char*> reports;
  };
  // One variable serves all the rows, as they run one at a time and each puts the signature back
  // before the next saves it.
  uint32_t savedSignature = 0;
  const std::vector<Handle> handles = {
      {"null", [] { return StreamHandle{}; }, {kMsgNullStream}},
      {"zeroed memory", [&] { return foreign; }, {kMsgBadSignature, kMsgNullDmOpenRef}},
      {"broken signature", [&] { return stream_; }, {kMsgBadSignature}},
  };
  for (const Handle& handle : handles) {
    uint8_t buffer[64];
    int32_t size = 1;
    std::vector<Row> rows;
    // The calls below hold this local, the buffer and the size by reference. That works because
    // Check(rows) runs before this pass of the loop ends; the rows must not be kept for later.
    auto h = handle.get;
    auto add = [&](std::string what, std::function<Status(int32_t*)> call, int32_t result = 0) {
      rows.push_back({std::string(handle.name) + ": " + what, std::move(call), fileErrBadDescriptor,
                      result, handle.reports});
    };
    add("StreamClose", [&](int32_t*) { return M().StreamClose(h()); });
    add("StreamReadInto", [&](int32_t* r) {
      Status err = 0;
      *r = M().StreamReadInto(h(), buffer, 0, Bool8{0}, 1, 10, &err);
      return err;
    });
    add("StreamWrite", [&](int32_t* r) {
      Status err = 0;
      *r = M().StreamWrite(h(), buffer, 1, 10, &err);
      return err;
    });
    add("StreamSeek", [&](int32_t*) { return M().StreamSeek(h(), 0, seekFromStart); });
    add("StreamTell", [&](int32_t* r) {
      Status err = 0;
      int32_t fileSize = 0;
      *r = M().StreamTell(h(), &fileSize, &err);
      // The size must come back as -1 too, not just the returned offset. It started at 0, so this
      // shows that the refusal stored it.
      EXPECT_EQ(fileSize, -1);
      return err;
    }, -1);
    add("StreamTruncate", [&](int32_t*) { return M().StreamTruncate(h(), 0); });
    // Operations 0 and 9 are unknown ones, yet the expected reports name the handle alone: the
    // handle must be checked before the operation is looked at.
    for (uint32_t op : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u})
      add("StreamControl " + std::to_string(op),
          [&, op](int32_t*) { return M().StreamControl(op, h(), buffer, &size); });

    // The broken signature is the open stream's own, restored after each call.
    bool breaks = std::string(handle.name) == "broken signature";
    for (Row& row : rows) {
      // Copied out first, because row.call is about to be replaced by a wrapper that calls it.
      // Capturing the row's own function by reference would make the wrapper call itself without
      // end.
      auto inner = row.call;
      row.call = [&, inner, breaks](int32_t* r) {
        if (breaks) {
          savedSignature = stream_->signature;
          stream_->signature = VANTLE_FOURCC('s', 't', 'r', 'm');
        }
        // Taken after the signature is broken, so the comparison below also covers the broken
        // value. For the other two handles it shows that the open stream was left alone.
        FileDescriptor copy = *stream_;
        sim.setTracing(true);
        sim.clearTrace();
        Status code = inner(r);
        // Reporting is the one host service a refused handle may reach. Any other call would mean
        // the entry had begun to work with the handle.
        for (const host::TraceEntry& e : sim.trace())
          EXPECT_EQ(e.slot, kSlotErrReportAt) << "host service " << e.slot << " called";
        sim.setTracing(false);
        EXPECT_EQ(std::memcmp(&copy, stream_, sizeof copy), 0) << "descriptor written";
        // Must come before returning: Check() compares against a snapshot with the intact
        // signature, and its reset of the streams needs a handle that is accepted.
        if (breaks) stream_->signature = savedSignature;
        return code;
      };
    }
    Check(rows);
    // Covers lastError as well, so a refusal must not record its code in memory that is no stream.
    for (uint8_t b : zeroed) ASSERT_EQ(b, 0) << "foreign memory written";
  }
}

// ---- Broken fields other than the signature are reported and the call
// goes on.
TEST_F(BadInput, BrokenFieldsAreReportedAndTheCallGoesOn) {
  struct Field {
    const char* what;
    std::function<void(FileDescriptor&)> breakIt;
    const char* report;
  };
  // Each value is just outside its limit where there is one. With two blocks the size becomes
  // 8193, one past 4096 * 2, and the offset past the end becomes 6001 for a size of 6000.
  const Field fields[] = {
      {"null dbRef", [](FileDescriptor& d) { d.dbRef = nullptr; }, kMsgNullDmOpenRef},
      {"fileSize past its blocks", [](FileDescriptor& d) { d.fileSize = 4096 * d.blockCount + 1; },
       kMsgInvalidFileSize},
      {"negative fileSize", [](FileDescriptor& d) { d.fileSize = -1; }, kMsgInvalidFileSize},
      {"curOffset past the end", [](FileDescriptor& d) { d.curOffset = d.fileSize + 1; },
       kMsgInvalidFileOffset},
      {"negative curOffset", [](FileDescriptor& d) { d.curOffset = -5; }, kMsgInvalidFileOffset},
      {"stray state bit", [](FileDescriptor& d) { d.stateFlags |= 0x0100; }, kMsgInvalidStateFlags},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.what);
    // The damage is done in the live descriptor, so the whole of it is put back at the end of the
    // pass; otherwise the faults would pile up and TearDown() would close a broken stream.
    FileDescriptor saved = *stream_;
    field.breakIt(*stream_);
    sim.clearReports();
    Status err = 1;
    int32_t fileSize = 0;
    int32_t offset = M().StreamTell(stream_, &fileSize, &err);
    ++tried_;
    EXPECT_EQ(err, 0u);
    // The damaged value is handed out as it stands, neither corrected nor replaced by -1.
    EXPECT_EQ(offset, stream_->curOffset);
    EXPECT_EQ(fileSize, stream_->fileSize);
    // The negative size also puts the offset past the end.
    size_t extra = std::string(field.what) == "negative fileSize" ? 2 : 0;
    EXPECT_EQ(sim.reports().size(), 2 + extra);
    EXPECT_EQ(sim.reportCount(field.report), 2u) << "at the entry check and when recorded";
    sim.clearReports();
    EXPECT_EQ(M().StreamControl(fileOpQueryEOF, stream_, nullptr, nullptr), 0u);
    ++tried_;
    EXPECT_EQ(sim.reportCount(field.report), 2u);
    *stream_ = saved;
  }
}

// ---- Open: names, modes, units.
TEST_F(BadInput, OpenRefusesBadNamesModesAndUnits) {
  std::vector<Row> rows;
  auto open = [&](std::string what, const char* name, uint32_t mode, std::vector<const char*> reports,
                  bool errNull = false) {
    // Unit 0 through StreamOpenOnUnit must be refused just as the plain open is, so every case
    // yields two rows.
    for (bool onUnit : {false, true}) {
      // Captures by value, as name, mode and the flags are parameters and loop variables that are
      // gone when Check() runs the row.
      rows.push_back({(onUnit ? "StreamOpenOnUnit " : "StreamOpen ") + what,
                      [=, this](int32_t* r) {
                        Status err = 0;
                        sim.setTracing(true);
                        sim.clearTrace();
                        StreamHandle h = onUnit ? M().StreamOpenOnUnit(uint16_t{0}, name, 0u, 0u, mode,
                                                                        errNull ? nullptr : &err)
                                                : M().StreamOpen(name, 0u, 0u, mode, errNull ? nullptr : &err);
                        for (const host::TraceEntry& e : sim.trace())
                          EXPECT_EQ(e.slot, kSlotErrReportAt) << "host service " << e.slot << " called";
                        sim.setTracing(false);
                        *r = h == nullptr ? 0 : 1;
                        // With no errP there is no code to read, so the row supplies the expected
                        // one. The null handle and the report are what such a row really tests.
                        return errNull ? fileErrBadArgument : err;
                      },
                      fileErrBadArgument, 0, reports});
    }
  };
  open("null name", nullptr, fileModeModify, {kMsgNullFileName});
  open("empty name", "", fileModeModify, {kMsgNullFileName});
  open("null name, no errP", nullptr, fileModeRead, {kMsgNullFileName}, true);
  open("no mode", "data", 0, {kMsgInvalidOpenMode});
  // Mask 0 has its own row above, and single bits are skipped below, which leaves 11 combinations.
  // Mask 3, for example, gives fileModeRead | fileModeReplace.
  for (uint32_t set = 1; set < 16; ++set) {
    uint32_t mode = 0;
    int bits = 0;
    for (int i = 0; i < 4; ++i)
      if (set & (1u << i)) mode |= kPrimaries[i], ++bits;
    if (bits == 1) continue;
    open("primaries 0x" + std::to_string(mode >> 28), "data", mode | fileModeSole, {kMsgInvalidOpenMode});
  }
  // The second row of each pair has no primary mode either, but expects the flags message alone:
  // undefined bits are checked first and end the call.
  for (int bit = 0; bit < 23; ++bit) {
    open("undefined bit " + std::to_string(bit), "data", fileModeRead | (1u << bit), {kMsgInvalidOpenModeFlags});
    open("undefined bit " + std::to_string(bit) + " without a primary", "data", 1u << bit,
         {kMsgInvalidOpenModeFlags});
  }
  open("undefined bits, no errP", "data", 0xFFFFFFFFu, {kMsgInvalidOpenModeFlags}, true);
  for (uint16_t unit : {uint16_t{1}, uint16_t{2}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    rows.push_back({"StreamOpenOnUnit unit " + std::to_string(unit),
                    [=, this](int32_t* r) {
                      Status err = 0;
                      sim.setTracing(true);
                      sim.clearTrace();
                      StreamHandle h = M().StreamOpenOnUnit(unit, "data", 0u, 0u, fileModeRead, &err);
                      // Stricter than the rows above, which allow a report: another unit is
                      // refused without calling the host at all, so the row expects no message.
                      EXPECT_TRUE(sim.trace().empty()) << "a host service was called";
                      sim.setTracing(false);
                      *r = h == nullptr ? 0 : 1;
                      return err;
                    },
                    fileErrBadArgument});
  }
  Check(rows);
}

// ---- Delete: units, and names no database has.
TEST_F(BadInput, DeleteRefusesBadUnitsAndFindsNoBadNames) {
  std::vector<Row> rows;
  for (uint16_t unit : {uint16_t{1}, uint16_t{7}, uint16_t{0xFFFF}})
    rows.push_back({"StreamDeleteOnUnit unit " + std::to_string(unit),
                    [=, this](int32_t*) {
                      sim.setTracing(true);
                      sim.clearTrace();
                      Status err = M().StreamDeleteOnUnit(unit, "data");
                      EXPECT_TRUE(sim.trace().empty()) << "a host service was called";
                      sim.setTracing(false);
                      return err;
                    },
                    fileErrBadArgument});
  // Unlike an open, a delete treats a null or empty name as one that no database has: it answers
  // fileErrNoSuchFile and reports nothing.
  const char* const names[] = {nullptr, "", "a-name-of-thirty-two-characters!", "missing"};
  for (const char* name : names) {
    // Building a std::string from a null pointer is undefined, so that name gets a label of its
    // own.
    std::string shown = name == nullptr ? "null" : "\"" + std::string(name) + "\"";
    rows.push_back({"StreamDelete " + shown, [=, this](int32_t*) { return M().StreamDelete(name, 0u); },
                    fileErrNoSuchFile});
    rows.push_back({"StreamDeleteOnUnit " + shown,
                    [=, this](int32_t*) { return M().StreamDeleteOnUnit(uint16_t{0}, name); },
                    fileErrNoSuchFile});
  }
  // The name exists and only the creator differs, so this shows that the creator takes part in the
  // match. Check() confirms that "data" is still there.
  rows.push_back({"StreamDelete of another creator's",
                  [this](int32_t*) { return M().StreamDelete("data", VANTLE_FOURCC('o', 't', 'h', 'r')); },
                  fileErrNoSuchFile});
  Check(rows);
}

// ---- Read and write: sizes, counts, buffers, offsets.
TEST_F(BadInput, ReadAndWriteRefuseBadSizesCountsAndBuffers) {
  // Far smaller than the counts some rows ask for, so those calls have to be refused before they
  // move any bytes. Being static, it can be used in the rows without being captured.
  static uint8_t buffer[256];
  std::vector<Row> rows;
  auto read = [&](std::string what, void* baseP, int32_t offset, int32_t size, int32_t count, Status code,
                  std::vector<const char*> reports, uint16_t flags = 0) {
    rows.push_back({"read " + what,
                    [=, this](int32_t* r) {
                      Status err = 0;
                      *r = M().StreamReadInto(stream_, baseP, offset, Bool8{0}, size, count, &err);
                      return err;
                    },
                    code, 0, reports, flags});
  };
  read("count -1", buffer, 0, 1, -1, fileErrBadArgument, {kMsgInvalidObjectCount});
  read("size -1", buffer, 0, -1, 1, fileErrBadArgument, {kMsgInvalidObjectSize});
  read("both negative", buffer, 0, INT32_MIN, INT32_MIN, fileErrBadArgument,
       {kMsgInvalidObjectCount, kMsgInvalidObjectSize});
  read("null baseP", nullptr, 0, 1, 10, fileErrBadArgument, {kMsgNullBaseP});
  // Asking for nothing succeeds even with a null buffer, but the null is still reported.
  read("null baseP, nothing asked", nullptr, 0, 0, 10, 0, {kMsgNullBaseP});
  read("negative offset", buffer, -1, 1, 10, fileErrBadArgument, {kMsgNegativeOffset});
  read("negative offset, null baseP", nullptr, INT32_MIN, 1, 1, fileErrBadArgument,
       {kMsgNegativeOffset, kMsgNullBaseP});
  // 65536 * 32768 is 2^31, one more than an int32_t holds. A read answers such a product with end
  // of file and 0 objects, while a write refuses it as a bad argument.
  read("product 2^31", buffer, 0, 0x10000, 0x8000, fileErrEndOfFile,
       {kMsgBytesToReadOverflow, kMsgBytesLeftUnderflow}, stateEOF);
  // Cut to 32 bits this product is 0 and would pass for an empty read, so the overflow has to be
  // noticed from the factors.
  read("product 2^32, wrapping to 0", buffer, 0, 0x10000, 0x10000, fileErrEndOfFile,
       {kMsgBytesToReadOverflow, kMsgBytesLeftUnderflow}, stateEOF);
  // The product is 6442450941, which wraps to 2147483645. A test for a negative result would miss
  // it.
  read("product past 2^32", buffer, 0, 0x7FFFFFFF, 3, fileErrEndOfFile,
       {kMsgBytesToReadOverflow, kMsgBytesLeftUnderflow}, stateEOF);

  auto write = [&](std::string what, StreamHandle* which, const void* dataP, int32_t size, int32_t count,
                   Status code, std::vector<const char*> reports, uint16_t flags = 0) {
    rows.push_back({"write " + what,
                    [=, this](int32_t* r) {
                      Status err = 0;
                      *r = M().StreamWrite(*which, dataP, size, count, &err);
                      return err;
                    },
                    code, 0, reports, flags});
  };
  write("count -1", &stream_, buffer, 1, -1, fileErrBadArgument, {kMsgInvalidObjectCount});
  write("size -1", &stream_, buffer, -1, 1, fileErrBadArgument, {kMsgInvalidObjectSize});
  // The count is checked before the access: a read-only stream answers fileErrBadArgument here,
  // not fileErrNotPermitted.
  write("count -1 without write access", &readOnly_, buffer, 1, -1, fileErrBadArgument,
        {kMsgInvalidObjectCount});
  write("null dataP", &stream_, nullptr, 1, 10, fileErrBadArgument, {kMsgNullDataP});
  write("null dataP, nothing asked", &stream_, nullptr, 10, 0, 0, {kMsgNullDataP});
  write("product 2^31", &stream_, buffer, 0x10000, 0x8000, fileErrBadArgument, {kMsgBytesToWriteOverflow});
  write("product 2^32, wrapping to 0", &stream_, buffer, 0x10000, 0x10000, fileErrBadArgument,
        {kMsgBytesToWriteOverflow});
  // 65537 * 65536 wraps to 65536, a size that looks quite ordinary.
  write("product past 2^32, wrapping positive", &stream_, buffer, 0x10001, 0x10000, fileErrBadArgument,
        {kMsgBytesToWriteOverflow});
  // The end would lie past the 32-bit range: refused before a byte is read
  // from the (small) buffer.
  write("end past 2^31", &stream_, buffer, 1, INT32_MAX, fileErrBadArgument, {kMsgNewFileSizeUnderflow});
  // A lack of access marks the stream with stateIOError, while the bad arguments above leave its
  // state bits alone.
  write("without write access", &readOnly_, buffer, 1, 1, fileErrNotPermitted, {kMsgWriteWithoutAccess},
        stateIOError);
  // From offset 100, an end one byte past the largest stream: refused before
  // anything grows or a byte is read from the buffer.
  write("end past the largest stream", &stream_, buffer, 1, kMaxStreamBytes - 99, fileErrNoMemory,
        {kMsgStreamTooLarge}, stateIOError);
  // A damaged descriptor whose offset is negative: the end below 0 and the
  // lock's position are reported, the descriptor at every check, and nothing
  // is written.
  struct DamagedOffset {
    int32_t curOffset, bytes;
    std::vector<const char*> reports;
  };
  // The two cases differ in where the write would end. From -5000 it ends at -4990, which adds the
  // size underflow report; from -5 it ends at 5, so that report is absent and only the start is
  // out of range.
  const DamagedOffset damaged[] = {
      {-5000, 10,
       {kMsgInvalidFileOffset, kMsgNewFileSizeUnderflow, kMsgInvalidFilePos, kMsgInvalidFileOffset,
        kMsgLockForWriteFailed, kMsgNotEnoughWritten, kMsgInvalidFileOffset}},
      {-5, 10,
       {kMsgInvalidFileOffset, kMsgInvalidFilePos, kMsgInvalidFileOffset, kMsgLockForWriteFailed,
        kMsgNotEnoughWritten, kMsgInvalidFileOffset}},
  };
  for (const DamagedOffset& d : damaged)
    rows.push_back({"write " + std::to_string(d.bytes) + " from offset " + std::to_string(d.curOffset),
                    [=, this](int32_t* r) {
                      // The offset is damaged and repaired within the call, since Check() compares
                      // the descriptor with its earlier copy. The check before the repair shows
                      // that the failed write did not move it.
                      const int32_t saved = stream_->curOffset;
                      stream_->curOffset = d.curOffset;
                      Status err = 0;
                      *r = M().StreamWrite(stream_, buffer, 1, d.bytes, &err);
                      EXPECT_EQ(stream_->curOffset, d.curOffset);
                      stream_->curOffset = saved;
                      return err;
                    },
                    fileErrBeyondBounds, 0, d.reports});
  Check(rows);
}

// ---- Seek, truncate, control.
TEST_F(BadInput, SeekTruncateAndControlRefuseBadArguments) {
  std::vector<Row> rows;
  for (uint32_t origin : {0u, 4u, 0x80000000u, 0xFFFFFFFFu})
    rows.push_back({"seek origin " + std::to_string(origin),
                    [=, this](int32_t*) { return M().StreamSeek(stream_, 0, origin); }, fileErrBadArgument, 0,
                    {kMsgInvalidOrigin}});
  struct Move {
    int32_t offset;
    uint32_t origin;
    StreamHandle* which;
    const char* report;
  };
  // Worked from offset 100 and size 6000: -101 from the current position gives -1, and 1 from the
  // end gives 6001, one past what the read-only stream can reach. Sums too large for 32 bits are
  // reported as underflow, not overflow.
  const Move moves[] = {
      {-1, seekFromStart, &stream_, kMsgPositionUnderflow},
      {-101, seekFromCurrent, &stream_, kMsgPositionUnderflow},
      {INT32_MIN, seekFromEnd, &stream_, kMsgPositionUnderflow},
      {INT32_MAX, seekFromEnd, &stream_, kMsgPositionUnderflow},  // the sum overflows
      {INT32_MAX, seekFromCurrent, &stream_, kMsgPositionUnderflow},
      {1, seekFromEnd, &readOnly_, kMsgPositionOverflow},
      {INT32_MAX, seekFromStart, &readOnly_, kMsgPositionOverflow},
  };
  for (const Move& m : moves)
    rows.push_back({"seek " + std::to_string(m.offset) + " from " + std::to_string(m.origin),
                    [=, this](int32_t*) { return M().StreamSeek(*m.which, m.offset, m.origin); },
                    fileErrBeyondBounds, 0, {m.report}, stateIOError});
  rows.push_back({"seek past the largest stream",
                  [this](int32_t*) { return M().StreamSeek(stream_, kMaxStreamBytes + 1, seekFromStart); },
                  fileErrNoMemory, 0, {kMsgStreamTooLarge}, stateIOError});
  for (int32_t size : {-1, INT32_MIN})
    rows.push_back({"truncate " + std::to_string(size),
                    [=, this](int32_t*) { return M().StreamTruncate(stream_, size); }, fileErrBadArgument, 0,
                    {kMsgInvalidFileSizePassed}});
  // The first is the smallest size that would grow the stream, which a truncate must not do.
  for (int32_t size : {kContentBytes + 1, INT32_MAX})
    rows.push_back({"truncate " + std::to_string(size),
                    [=, this](int32_t*) { return M().StreamTruncate(stream_, size); }, fileErrBadArgument, 0,
                    {kMsgTruncationTooBig}});
  // Here access is checked before the size, the reverse of a write: -1 on the read-only stream
  // gives fileErrNotPermitted.
  rows.push_back({"truncate without write access",
                  [this](int32_t*) { return M().StreamTruncate(readOnly_, -1); }, fileErrNotPermitted, 0,
                  {kMsgTruncateWithoutAccess}, stateIOError});

  for (uint32_t op : {0u, 9u, 100u, 0x80000001u, 0xFFFFFFFFu})
    rows.push_back({"control op " + std::to_string(op),
                    [=, this](int32_t*) {
                      Status answer = M().StreamControl(op, stream_, nullptr, nullptr);
                      // Check() leaves lastError out of its comparison, so the row has to look at
                      // it before the streams are reset.
                      EXPECT_EQ(stream_->lastError, fileErrBadArgument) << "recorded";
                      return answer;
                    },
                    fileErrBadArgument, 0, {kMsgUnknownFileOp}});
  // Value buffers: missing, or of a size other than the value's.
  const int32_t refBytes = static_cast<int32_t>(sizeof(DmOpenRef));
  struct Buffer {
    uint32_t op;
    bool valueNull, sizeNull;
    int32_t size;
  };
  std::vector<Buffer> buffers;
  // This value is a single byte, so every size but 1 is refused. The rows with a null pointer use
  // 1, which leaves the null as the sole reason to refuse.
  for (int32_t size : {0, 2, 4, 8, -1, INT32_MIN}) buffers.push_back({fileOpGetCreatedStatus, false, false, size});
  buffers.push_back({fileOpGetCreatedStatus, true, false, 1});
  buffers.push_back({fileOpGetCreatedStatus, false, true, 1});
  buffers.push_back({fileOpGetCreatedStatus, true, true, 1});
  // One byte either side of the right size, and the size a reference has with the other pointer
  // width: 4 where it is 8 here, and 8 where it is 4.
  for (int32_t size : {0, 1, refBytes - 1, refBytes + 1, refBytes == 4 ? 8 : 4, -4})
    buffers.push_back({fileOpGetOpenDbRef, false, false, size});
  buffers.push_back({fileOpGetOpenDbRef, true, false, refBytes});
  buffers.push_back({fileOpGetOpenDbRef, false, true, refBytes});
  for (const Buffer& b : buffers)
    rows.push_back({"control op " + std::to_string(b.op) + (b.valueNull ? " null value" : "") +
                        (b.sizeNull ? " null size" : "") + " size " + std::to_string(b.size),
                    [=, this](int32_t*) {
                      uint8_t value[16];
                      // A known fill shows up a value stored despite the refusal. The array is
                      // larger than the value, so a stray write past it would show as well.
                      std::memset(value, 0xEE, sizeof value);
                      int32_t size = b.size;
                      Status answer = M().StreamControl(b.op, stream_, b.valueNull ? nullptr : value,
                                                        b.sizeNull ? nullptr : &size);
                      for (uint8_t v : value) EXPECT_EQ(v, 0xEE) << "value stored";
                      EXPECT_EQ(size, b.size) << "size written";
                      return answer;
                    },
                    fileErrBadArgument, 0,
                    {b.op == fileOpGetCreatedStatus ? kMsgBadCreatedStatusArgs : kMsgBadOpenDbRefArgs}});
  rows.push_back({"enter destructive read without write access",
                  [this](int32_t*) {
                    return M().StreamControl(fileOpEnterDestructiveRead, readOnly_, nullptr, nullptr);
                  },
                  fileErrNotPermitted, 0, {kMsgFileNotWriteable}, stateIOError});
  Check(rows);
}

// ---- Damaged databases: records shorter than the data their headers claim,
// or than a header. Nothing is read or written past a record's end.
TEST_F(BadInput, DamagedRecordsAreNeverReadOrWrittenPastTheirEnd) {
  // Makes a record whose header claims dataSize bytes whatever it really holds: shortRecord(20,
  // 4096) has 12 data bytes after its 8-byte header. With a recordSize below 8 the final resize
  // cuts into the header itself.
  auto shortRecord = [](size_t recordSize, uint32_t dataSize) {
    BlockSpec spec;
    spec.data = Pattern(recordSize > 8 ? recordSize - 8 : 0, 3);
    spec.dataSize = dataSize;
    spec.recordSize = recordSize;
    Bytes record = MakeRecord(spec);
    record.resize(recordSize);
    return record;
  };
  BlockSpec fullSpec, lastSpec;
  fullSpec.data = Pattern(4096, 5);
  lastSpec.data = Pattern(100, 6);
  const Bytes full = MakeRecord(fullSpec);
  const Bytes last = MakeRecord(lastSpec);
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    Status openCode;
    int32_t readBytes;  // read from the start before the damage stops it
  };
  // The readable bytes are those of the whole blocks before the damage. A 50-byte middle record
  // does hold 42 data bytes, but the read stops at 4096 and hands out none of them. A middle
  // record too short for a header still lets the stream open, while a sole one makes the open
  // fail.
  const Case cases[] = {
      {"only record shorter than its data", {shortRecord(20, 4096)}, 0, 0},
      {"middle record shorter than its data", {full, shortRecord(50, 4096), last}, 0, 4096},
      {"last record shorter than its data", {full, full, shortRecord(108, 4096)}, 0, 8192},
      {"only record shorter than a header", {shortRecord(4, 0)}, fileErrDamaged, 0},
      {"middle record shorter than a header", {full, shortRecord(2, 0), last}, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.clearReports();
    HostDbId id = MakeDbFor(c.records);
    Status err = 1;
    StreamHandle h = M().StreamOpen("damaged", 0u, 0u, fileModeModify, &err);
    ++tried_;
    EXPECT_EQ(err, c.openCode);
    if (h != nullptr) {
      int32_t size = 0;
      M().StreamTell(h, &size, nullptr);
      // The extra byte keeps the vector from being empty, so the buffer pointer is not null even
      // for a size of 0.
      std::vector<uint8_t> out(static_cast<size_t>(size) + 1);
      int32_t got = M().StreamReadInto(h, out.data(), 0, Bool8{0}, 1, size, &err);
      ++tried_;
      EXPECT_EQ(got, c.readBytes);
      // A shortfall must come with fileErrDamaged; success is accepted only when the whole size
      // was read.
      EXPECT_EQ(err, c.readBytes == size ? 0u : fileErrDamaged);
      if (c.records.size() > 1) {
        // A write into the damaged block, past what its record holds.
        uint8_t data[200] = {};
        // Position 40 of the second block is byte 48 of its record, after the header, so a
        // 200-byte write ends at byte 248.
        ASSERT_EQ(M().StreamSeek(h, 4096 + 40, seekFromStart), 0u);
        int32_t wrote = M().StreamWrite(h, data, 1, 200, &err);
        ++tried_;
        // True for the case whose damage is in the third record: there the second is a full one
        // and the write must succeed. A 50-byte or 2-byte second record cannot take it, and then
        // no record may change.
        bool roomy = c.records[1].size() >= 8 + 40 + 200;
        EXPECT_EQ(wrote, roomy ? 200 : 0);
        EXPECT_EQ(err, roomy ? 0u : fileErrDamaged);
        for (size_t i = 0; !roomy && i < c.records.size(); ++i)
          EXPECT_EQ(sim.recordBytes(id, i), c.records[i]) << "record " << i << " written";
      }
      EXPECT_EQ(M().StreamClose(h), 0u);
    }
    // Which of the two messages appears depends on how the damage is met, so either will do, but
    // it must not pass in silence.
    EXPECT_GE(sim.reportCount(kMsgInvalidBlockRecSize) + sim.reportCount(kMsgLockReadOnlyFailed), 1u);
    for (const std::string& fault : sim.hostFaults()) ADD_FAILURE() << "host: " << fault;
    sim.clearHostFaults();
    // Frees the name "damaged" for the next case, whose open goes by name.
    sim.destroyDatabase(id);
  }
}

}  // namespace
}  // namespace vantle::test
