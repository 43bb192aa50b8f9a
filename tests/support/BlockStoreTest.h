// A fixture for the block cache and block upkeep routines: descriptors over
// stream databases laid out by the test, the record calls those routines make
// of the host, and the checks every successful routine must pass.
#ifndef VANTLE_TEST_BLOCK_STORE_TEST_H
#define VANTLE_TEST_BLOCK_STORE_TEST_H

#include <gmock/gmock.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LibraryFixture.h"

namespace vantle::test {

using Calls = std::vector<std::string>;

// The traced calls that fetch, give back, reshape, pin or write records, in
// order, as short words ("peek 3", "return 3 dirty", "size 2 4104 failed"), so
// that a mismatch reads as two lists of calls. Reports, stored-order
// conversions and chunk-size queries are left out: every lock makes them.
inline Calls RecordCalls(const host::Simulator& sim) {
  Calls calls;
  for (const host::TraceEntry& e : sim.trace()) {
    auto arg = [&](int i) { return std::to_string(e.args[i]); };
    const std::string noHandle = e.result == 0 ? " failed" : "";
    const std::string refused = e.result != 0 ? " failed" : "";
    switch (e.slot) {
      case kSlotErrReportAt:
      case kSlotToStoredOrder32:
      case kSlotFromStoredOrder32:
      case kSlotMemPtrChunkSize:
        break;
      case kSlotDmPeekRecord: calls.push_back("peek " + arg(1) + noHandle); break;
      case kSlotDmGetRecord: calls.push_back("get " + arg(1) + noHandle); break;
      case kSlotDmReturnRecord:
        calls.push_back("return " + arg(1) + (e.args[2] != 0 ? " dirty" : " clean") + refused);
        break;
      case kSlotDmAddRecord: calls.push_back("add " + arg(2) + noHandle); break;
      case kSlotDmRemoveRecord: calls.push_back("remove " + arg(1) + refused); break;
      case kSlotDmSizeRecord: calls.push_back("size " + arg(1) + " " + arg(2) + noHandle); break;
      case kSlotDmRecordCount: calls.push_back("count"); break;
      case kSlotMemHandleResize: calls.push_back("resize " + arg(1) + refused); break;
      case kSlotMemHandlePin: calls.push_back("pin" + noHandle); break;
      case kSlotMemPtrUnpin: calls.push_back("unpin" + refused); break;
      case kSlotDmWriteRecordBytes:
        calls.push_back("write " + arg(1) + "+" + arg(3) + refused);
        break;
      default: calls.push_back("slot " + std::to_string(e.slot)); break;
    }
  }
  return calls;
}

// A record whose header says dataSize, holding as much pattern data as fits.
inline Bytes Block(uint32_t dataSize, size_t recordSize = kBlockRecordBytes,
                   uint32_t signature = kBlockSignature) {
  size_t fill = std::min<size_t>({dataSize, kBlockDataBytes, recordSize - kBlockHeaderBytes});
  return MakeRecord({Pattern(fill, dataSize), recordSize, dataSize, signature});
}

// The lock by position, for the tests that do not look at the record size.
inline Status LockBlockByPos(FileDescriptor* stream, int32_t pos, DataBlockHeader** blkPP,
                             int32_t* blockIndexP, int32_t* dataOffsetP, bool forWrite) {
  uint32_t recordSize = 0;
  return PrvLockBlockByPos(stream, pos, blkPP, blockIndexP, dataOffsetP, forWrite, &recordSize);
}

// How a block is held in the cache before the event under test.
enum class Held { kNothing, kForRead, kForWrite };

class BlockStoreTest : public LibraryTest {
 protected:
  // A descriptor over a new database with exactly these records; the
  // database becomes `db`.
  FileDescriptor* OpenRecords(const std::vector<Bytes>& records,
                              uint16_t flags = stateWritable) {
    db = MakeDb("stream" + std::to_string(opened_.size()), records);
    FileDescriptor* stream = Attach(db, flags);
    opened_.push_back(stream);
    return stream;
  }
  FileDescriptor* OpenContent(const Bytes& content, uint16_t flags = stateWritable,
                              bool compactLast = false) {
    return OpenRecords(StreamRecords(content, compactLast), flags);
  }

  // Locks a block and unlocks it at once, as a routine that touches it does.
  static bool Touch(FileDescriptor* stream, int32_t block, bool forWrite,
                    bool uncompress = false) {
    DataBlockHeader* blkP = PrvLockDataBlock(stream, block, forWrite, uncompress);
    if (blkP == nullptr) return false;
    PrvUnlockDataBlock(stream, blkP, block, forWrite);
    return true;
  }
  static void Hold(FileDescriptor* stream, Held held, int32_t block) {
    if (held != Held::kNothing) {
      EXPECT_TRUE(Touch(stream, block, held == Held::kForWrite));
    }
  }

  // "empty", "read 3" or "write 3", with a note when the host's view of the
  // record (busy or not, anything else held busy) disagrees with the cache.
  std::string CacheOf(const FileDescriptor* stream) const {
    size_t busy = sim.outstanding().busyRecords;
    if (stream->cachedBlockH == nullptr)
      return busy == 0 ? "empty" : "empty (busy records: " + std::to_string(busy) + ")";
    bool forWrite = stream->cachedBlockForWrite != 0;
    std::string held =
        (forWrite ? "write " : "read ") + std::to_string(stream->cachedBlockIndex);
    auto index = static_cast<size_t>(stream->cachedBlockIndex);
    if (index >= sim.recordCount(db)) return held + " (no such record)";
    if (sim.isBusy(db, index) != forWrite) held += forWrite ? " (not busy)" : " (busy)";
    if (busy != (forWrite ? 1u : 0u)) held += " (busy records: " + std::to_string(busy) + ")";
    return held;
  }

  std::vector<uint32_t> DataSizes() const {
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < sim.recordCount(db); ++i) sizes.push_back(DataSizeOf(db, i));
    return sizes;
  }
  std::vector<size_t> RecordSizes() const {
    std::vector<size_t> sizes;
    for (size_t i = 0; i < sim.recordCount(db); ++i) sizes.push_back(sim.recordSize(db, i));
    return sizes;
  }

  // The descriptor agrees with its records and nothing is left pinned. The
  // check locks blocks itself, so it comes after the trace has been read.
  void ExpectSound(FileDescriptor* stream) {
    EXPECT_EQ(sim.outstanding().pinnedRecords, 0u) << "records left pinned";
    sim.clearReports();
    EXPECT_EQ(PrvVerifyFile(stream), 0u);
    EXPECT_THAT(ReportMessages(), ::testing::IsEmpty());
    EXPECT_EQ(sim.outstanding().pinnedRecords, 0u) << "records left pinned by the check";
  }

  void TearDown() override {
    sim.clearFaults();
    sim.setTracing(false);
    for (FileDescriptor* stream : opened_)
      if (stream->dbRef != nullptr) Detach(stream);
    host::Outstanding left = sim.outstanding();
    EXPECT_TRUE(left.empty()) << "busy " << left.busyRecords << ", pinned "
                              << left.pinnedRecords << ", open " << left.openRefs;
    EXPECT_THAT(sim.hostFaults(), ::testing::IsEmpty());
  }

  HostDbId db = 0;

 private:
  std::vector<FileDescriptor*> opened_;
};

#define EXPECT_SOUND(stream)              \
  do {                                    \
    SCOPED_TRACE("soundness check");      \
    ExpectSound(stream);                  \
  } while (0)

}  // namespace vantle::test

#endif
