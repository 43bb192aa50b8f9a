// The fast path of StreamReadInto and StreamWrite against the general one:
// from the same state, every call of the table runs once through the entry
// and once through the general routine (PrvReadInto, PrvWrite), and both must
// make the same host calls with the same arguments in the same order, the
// same reports, and leave the same result, code, descriptor, records and
// destination. The table says which calls a fast path takes (that of one
// block or that of several), so that it cannot pass by taking neither.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FastPath.h"
#include "LibraryFixture.h"
#include "TableCase.h"
#include "TraceQuery.h"

namespace vantle::test {
namespace {

enum class Op { kRead, kWrite };

// A file of 18 blocks, the last one partly filled: room for 64 KiB from
// inside its first block.
constexpr int32_t kSpanFile = 17 * 4096 + 1000;
enum class Prime { kNone, kRead, kWrite };  // how the block at `primePos` got into the cache
enum class Damage {
  kNone,
  kShortHeader,   // the cached block's header claims fewer bytes than the file has there
  kLongHeader,    // the cached last block's header claims more bytes than the file has
  kPinFails,      // the host refuses the pin
  kBadSignature,  // the cached block's signature is broken
  kSmallRecord,   // the cached record shrinks below its header's data
  kCompactLast,   // the last record holds only its header and data, as a close leaves it
  kOversizedData, // the cached block's header claims more than a block holds
};

// A host call that fails (gives 0 or null): the `nth` call of `slot` from
// the call on (none when `nth` is 0). `reported` says that the general path
// reports it.
struct Fault {
  uint16_t slot = 0;
  uint64_t nth = 0;
  uint32_t result = 0;
  bool reported = true;
  host::FaultMode mode = host::FaultMode::Once;
};

struct FastCase {
  std::string label;
  int32_t fileBytes;
  uint16_t flags;
  Prime prime;
  int32_t primePos;  // where the priming call of one byte goes
  int32_t pos;       // the stream's offset before the call
  Op op;
  int32_t objectSize;
  int32_t objectCount;
  bool toStorage;
  Damage damage;
  bool fast;  // whether the entry takes the fast path
  Fault fault{};
};

constexpr uint16_t kRW = stateWritable;
constexpr uint16_t kCompressedRW = stateWritable | stateCompressed;

const FastCase kCases[] = {
    // label, file bytes, flags, prime, prime pos, pos, op, size, count,
    // storage, damage, fast
    {"Read16InBlock", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false, Damage::kNone,
     true},
    {"ReadObjectsInBlock", 10000, 0, Prime::kRead, 4000, 4000, Op::kRead, 4, 24, false,
     Damage::kNone, true},
    {"ReadToBlockEnd", 10000, 0, Prime::kRead, 4080, 4080, Op::kRead, 16, 1, false, Damage::kNone,
     true},
    {"ReadFromBlockCachedForWrite", 10000, kRW, Prime::kWrite, 5000, 5000, Op::kRead, 8, 2, false,
     Damage::kNone, true},
    {"ReadIntoStorage", 10000, 0, Prime::kRead, 8192, 8192, Op::kRead, 100, 3, true, Damage::kNone,
     true},
    {"ReadToFileEnd", 10000, 0, Prime::kRead, 9990, 9990, Op::kRead, 10, 1, false, Damage::kNone,
     true},
    {"ReadAcrossBlocks", 10000, 0, Prime::kRead, 4090, 4090, Op::kRead, 16, 1, false, Damage::kNone,
     true},
    {"ReadPastFileEnd", 10000, 0, Prime::kRead, 9995, 9995, Op::kRead, 10, 1, false, Damage::kNone,
     false},
    {"ReadOtherBlock", 10000, 0, Prime::kRead, 5000, 100, Op::kRead, 16, 1, false, Damage::kNone,
     true},
    {"ReadFromAnEmptyCache", 10000, 0, Prime::kNone, 0, 5000, Op::kRead, 16, 1, false,
     Damage::kNone, true},
    {"ReadWholeNextBlock", 10000, 0, Prime::kRead, 100, 4096, Op::kRead, 4096, 1, false,
     Damage::kNone, true},
    {"ReadShortHeader", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 4, false,
     Damage::kShortHeader, true},
    {"ReadPinRefused", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false, Damage::kPinFails,
     true},
    {"ReadBadSignature", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kBadSignature, true},
    {"ReadSmallRecord", 10000, 0, Prime::kRead, 8200, 8200, Op::kRead, 16, 1, false,
     Damage::kSmallRecord, true},
    {"ReadDestructive", 10000, kRW | stateDestructiveRead, Prime::kRead, 100, 100, Op::kRead, 16, 1,
     false, Damage::kNone, false},

    {"OverwriteInBlock", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true},
    {"OverwriteObjects", 10000, kRW, Prime::kWrite, 4096, 4096, Op::kWrite, 3, 7, false,
     Damage::kNone, true},
    {"GrowLastBlock", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite, 16, 1, false,
     Damage::kNone, true},
    {"GrowLastBlockToItsEnd", 12272, kRW, Prime::kWrite, 12271, 12272, Op::kWrite, 16, 1, false,
     Damage::kNone, true},
    {"GrowCompressedLastBlock", 10000, kCompressedRW, Prime::kWrite, 9000, 9000, Op::kWrite, 2000,
     1, false, Damage::kNone, true},
    {"OverwriteCompressedLastBlock", 10000, kCompressedRW, Prime::kWrite, 9000, 9000, Op::kWrite,
     500, 2, false, Damage::kNone, true},
    {"WriteAcrossBlocks", 10000, kRW, Prime::kWrite, 4090, 4090, Op::kWrite, 16, 1, false,
     Damage::kNone, true},
    {"WriteBlockCachedForRead", 10000, kRW, Prime::kRead, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true},
    {"OverwriteOtherBlock", 10000, kRW, Prime::kWrite, 5000, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true},
    {"OverwriteWholeNextBlock", 10000, kRW, Prime::kWrite, 100, 4096, Op::kWrite, 4096, 1, false,
     Damage::kNone, true},
    {"GrowLastBlockFromAnEmptyCache", 10000, kRW, Prime::kNone, 0, 10000, Op::kWrite, 16, 1,
     false, Damage::kNone, true},
    {"WriteAppend", 10000, kRW | stateAppend, Prime::kWrite, 8999, 9000, Op::kWrite, 16, 1, false,
     Damage::kNone, false},
    {"WriteWholeBlock", 8192, kRW, Prime::kWrite, 4096, 4096, Op::kWrite, 4096, 1, false,
     Damage::kNone, true},
    {"WriteHugeCount", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 1, 0x7FFFFFFF, false,
     Damage::kNone, false},
    {"WriteLongHeader", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite, 16, 1, false,
     Damage::kLongHeader, true},
    {"WritePinRefused", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kPinFails, true},
    {"WriteShortHeader", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kShortHeader, true},
    {"WriteBadSignature", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kBadSignature, true},
    {"WriteSmallRecord", 10000, kRW, Prime::kWrite, 8200, 8200, Op::kWrite, 16, 1, false,
     Damage::kSmallRecord, true},
    // A host that fails at one step of the lock, the chunk or the unlock:
    // the general path goes on from that step. Reads call FromStoredOrder32
    // for the lock's signature (1) and data size (2), the chunk's data size
    // (3) and the unlock's signature (4) and data size (5); writes for the
    // lock's two (1, 2), the data-size raise (3) and the unlock's two (4, 5).
    {"ReadPeekGivesNoHandle", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotDmPeekRecord, 1, 0}},
    {"ReadFlushPeekGivesNoHandle", 10000, 0, Prime::kRead, 5000, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotDmPeekRecord, 1, 0}},
    {"ReadFetchGivesNoHandle", 10000, 0, Prime::kRead, 5000, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotDmPeekRecord, 2, 0}},
    {"ReadCachingPeekGivesNoHandle", 10000, 0, Prime::kRead, 5000, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotDmPeekRecord, 3, 0}},
    {"ReadPinnedRecordLooksShort", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotMemPtrChunkSize, 1, 4}},
    {"ReadOversizedData", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kOversizedData, true},
    {"ReadChunkSeesNoData", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotFromStoredOrder32, 3, 0}},
    {"ReadUnlockSeesNoRecord", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotMemPtrChunkSize, 2, 0}},
    {"ReadUnlockSeesBadSignature", 10000, 0, Prime::kRead, 100, 100, Op::kRead, 16, 1, false,
     Damage::kNone, true, {kSlotFromStoredOrder32, 4, 0}},
    {"ReadCompactLastBlock", 10000, stateCompressed, Prime::kRead, 8200, 8200, Op::kRead, 16, 2,
     false, Damage::kCompactLast, true, {0, 0, 0, false}},
    {"WritePeekGivesNoHandle", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true, {kSlotDmPeekRecord, 1, 0}},
    {"OverwriteFlushPeekGivesNoHandle", 10000, kRW, Prime::kWrite, 5000, 100, Op::kWrite, 16, 1,
     false, Damage::kNone, true, {kSlotDmPeekRecord, 1, 0}},
    {"OverwriteOtherBlockIsBusy", 10000, kRW, Prime::kWrite, 5000, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true, {kSlotDmGetRecord, 1, 0}},
    {"OverwriteCachingPeekGivesNoHandle", 10000, kRW, Prime::kRead, 100, 100, Op::kWrite, 16, 1,
     false, Damage::kNone, true, {kSlotDmPeekRecord, 2, 0}},
    {"WriteLockSeesBadSignature", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true, {kSlotFromStoredOrder32, 1, 0}},
    {"WriteOversizedData", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kOversizedData, true},
    {"WriteRaiseSeesNoData", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1, false,
     Damage::kNone, true, {kSlotFromStoredOrder32, 3, 0, false}},
    {"GrowLastBlockRaiseSeesNoData", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite, 16, 1,
     false, Damage::kNone, true, {kSlotFromStoredOrder32, 3, 0, false}},
    {"WriteUnlockSeesNoRecord", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite, 16, 1, false,
     Damage::kNone, true, {kSlotMemPtrChunkSize, 2, 0}},
    {"GrowLastBlockUnlockSeesBadSignature", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite,
     16, 1, false, Damage::kNone, true, {kSlotFromStoredOrder32, 4, 0}},
    {"OverwriteUnlockSeesBadSignature", 10000, kRW, Prime::kWrite, 100, 100, Op::kWrite, 16, 1,
     false, Damage::kNone, true, {kSlotFromStoredOrder32, 4, 0}},

    // Several blocks. A span that ends past the file, or a destructive read,
    // takes the general path.
    {"Read64KiB", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 65536, 1, false, Damage::kNone,
     true},
    {"Read64KiBInObjects", kSpanFile, 0, Prime::kNone, 0, 4096, Op::kRead, 4096, 16, false,
     Damage::kNone, true},
    {"Read64KiBIntoStorage", kSpanFile, 0, Prime::kRead, 3000, 3000, Op::kRead, 1024, 64, true,
     Damage::kNone, true},
    {"ReadSpanFromBlockCachedForWrite", kSpanFile, kRW, Prime::kWrite, 5000, 5000, Op::kRead, 9000,
     1, false, Damage::kNone, true},
    {"ReadSpanToFileEnd", kSpanFile, 0, Prime::kRead, 100, kSpanFile - 20000, Op::kRead, 1000, 20,
     false, Damage::kNone, true},
    {"ReadSpanPastFileEnd", 10000, 0, Prime::kRead, 100, 5000, Op::kRead, 1000, 6, false,
     Damage::kNone, false},
    {"ReadSpanShortFirstBlock", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 9000, 1, false,
     Damage::kShortHeader, true},
    {"ReadSpanOversizedFirstBlock", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 9000, 1, false,
     Damage::kOversizedData, true},
    {"ReadSpanBadSignature", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 9000, 1, false,
     Damage::kBadSignature, true},
    {"ReadSpanIntoCompactLastBlock", 10000, stateCompressed, Prime::kRead, 100, 5000, Op::kRead,
     4000, 1, false, Damage::kCompactLast, true, {0, 0, 0, false}},
    {"ReadSpanIntoSmallRecord", 10000, 0, Prime::kRead, 100, 6000, Op::kRead, 2500, 1, false,
     Damage::kSmallRecord, true},
    {"ReadSpanSecondFetchFails", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 9000, 1, false,
     Damage::kNone, true, {kSlotDmPeekRecord, 3, 0}},
    {"ReadSpanSecondBlockShort", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 9000, 1, false,
     Damage::kNone, true, {kSlotFromStoredOrder32, 8, 10}},
    {"ReadSpanSecondBlockOversized", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 9000, 1,
     false, Damage::kNone, true, {kSlotFromStoredOrder32, 8, 5000}},
    {"Overwrite64KiB", kSpanFile, kRW, Prime::kWrite, 100, 100, Op::kWrite, 65536, 1, false,
     Damage::kNone, true},
    {"OverwriteSpanInObjects", kSpanFile, kRW, Prime::kNone, 0, 3000, Op::kWrite, 1000, 20, false,
     Damage::kNone, true},
    {"OverwriteSpanCachedForRead", kSpanFile, kRW, Prime::kRead, 100, 100, Op::kWrite, 9000, 1,
     false, Damage::kNone, true},
    {"OverwriteSpanToFileEnd", kSpanFile, kRW, Prime::kWrite, 100, kSpanFile - 9000, Op::kWrite,
     9000, 1, false, Damage::kNone, true},
    {"OverwriteSpanCompressedLastBlock", 10000, kCompressedRW, Prime::kWrite, 100, 5000,
     Op::kWrite, 5000, 1, false, Damage::kNone, true},
    {"OverwriteSpanIntoCompactLastBlock", 10000, kCompressedRW, Prime::kWrite, 100, 5000,
     Op::kWrite, 5000, 1, false, Damage::kCompactLast, true, {0, 0, 0, false}},
    {"OverwriteSpanShortFirstBlock", kSpanFile, kRW, Prime::kWrite, 100, 100, Op::kWrite, 9000, 1,
     false, Damage::kShortHeader, true},
    {"OverwriteSpanBadSignature", kSpanFile, kRW, Prime::kWrite, 100, 100, Op::kWrite, 9000, 1,
     false, Damage::kBadSignature, true},
    {"OverwriteSpanSecondBlockIsBusy", kSpanFile, kRW, Prime::kWrite, 100, 100, Op::kWrite, 9000,
     1, false, Damage::kNone, true, {kSlotDmGetRecord, 1, 0}},
    {"OverwriteSpanSecondRaiseSeesNoData", kSpanFile, kRW, Prime::kWrite, 100, 100, Op::kWrite,
     9000, 1, false, Damage::kNone, true, {kSlotFromStoredOrder32, 8, 0, false}},
    {"Grow64KiB", kSpanFile, kRW, Prime::kWrite, kSpanFile - 1, kSpanFile, Op::kWrite, 65536, 1,
     false, Damage::kNone, true},
    {"Grow64KiBAtAFullBlock", 16 * 4096, kRW, Prime::kNone, 0, 16 * 4096, Op::kWrite, 4096, 16,
     false, Damage::kNone, true},
    {"GrowWholeBlockAtAFullBlock", 8192, kRW, Prime::kWrite, 8191, 8192, Op::kWrite, 4096, 1,
     false, Damage::kNone, true},
    {"GrowSpanFromInsideTheFile", 10000, kRW, Prime::kRead, 100, 5000, Op::kWrite, 9000, 1, false,
     Damage::kNone, true},
    {"GrowSpanFromCompactLastBlock", 10000, kCompressedRW, Prime::kWrite, 100, 10000, Op::kWrite,
     9000, 1, false, Damage::kCompactLast, true, {0, 0, 0, false}},
    {"GrowSpanLongHeader", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite, 9000, 1, false,
     Damage::kLongHeader, true},
    {"GrowSpanSecondAppendFails", 10000, kRW, Prime::kWrite, 9999, 10000, Op::kWrite, 9000, 1,
     false, Damage::kNone, true, {kSlotDmAddRecord, 2, 0, false}},
    {"GrowSpanUncompressionFails", 10000, kCompressedRW, Prime::kWrite, 100, 10000, Op::kWrite,
     9000, 1, false, Damage::kCompactLast, true, {kSlotDmSizeRecord, 1, 0, false}},
    {"WriteIntoAnEmptyFile", 0, kRW, Prime::kNone, 0, 0, Op::kWrite, 10, 1, false, Damage::kNone,
     true},
    {"WritePastAFullLastBlock", 8192, kRW, Prime::kWrite, 8191, 8192, Op::kWrite, 100, 1, false,
     Damage::kNone, true},
    {"GrowSpanAppendMode", 10000, kRW | stateAppend, Prime::kWrite, 100, 100, Op::kWrite, 9000, 1,
     false, Damage::kNone, false},
    {"OverwriteSpanDestructiveAppend", kSpanFile, kRW | stateAppend | stateDestructiveRead,
     Prime::kWrite, 100, 100, Op::kWrite, 9000, 1, false, Damage::kNone, false},
};

// What one call leaves behind.
struct Outcome {
  int32_t result = 0;
  Status err = 0;
  FileDescriptor descriptor{};
  std::vector<std::vector<uint64_t>> calls;  // slot, arguments, result
  std::vector<std::string> reports;          // file and message
  std::vector<Bytes> records;
  Bytes destination;
  std::string faults;
  uint32_t lockedRecordBytes = 0;
};

class FastPathTest : public LibraryTest, public ::testing::WithParamInterface<FastCase> {
 protected:
  static constexpr size_t kDestinationBytes = 17 * kBlockDataBytes;

  void SetUp() override {
    const FastCase& c = GetParam();
    db = MakeStreamDb("fast", Pattern(static_cast<size_t>(c.fileBytes), 7));
    if (c.damage == Damage::kSmallRecord) {
      // The last record keeps its header and ten bytes of data (the data
      // size stays 1808): the bytes asked for lie past the record's end.
      Bytes last = sim.recordBytes(db, 2);
      last.resize(kBlockHeaderBytes + 10);
      sim.setRecordBytes(db, 2, last);
    }
    if (c.damage == Damage::kCompactLast) {
      Bytes last = sim.recordBytes(db, 2);
      last.resize(kBlockHeaderBytes + static_cast<size_t>(c.fileBytes % kBlockDataBytes));
      sim.setRecordBytes(db, 2, last);
    }
    for (size_t i = 0; i < sim.recordCount(db); ++i) original.push_back(sim.recordBytes(db, i));
    storage =
        MakeDb("storage", {Bytes(kDestinationBytes + kBlockHeaderBytes, 0)}, 0, kTestCreator, 0);
  }

  // The state the call starts from, built afresh for each run.
  FileDescriptor* Prepare() {
    const FastCase& c = GetParam();
    // The records a growth added go again.
    if (size_t have = sim.recordCount(db); have > original.size()) {
      FileDescriptor* grown = Attach(db, stateWritable);
      for (size_t i = have; i-- > original.size();)
        DmRemoveRecord(grown->dbRef, static_cast<uint16_t>(i));
      Detach(grown);
    }
    for (size_t i = 0; i < original.size(); ++i) sim.setRecordBytes(db, i, original[i]);
    FileDescriptor* stream = Attach(db, c.flags);
    uint8_t byte = 0;
    Status err = 0;
    // A block comes into the cache through the general path.
    stream->curOffset = c.primePos;
    if (c.prime == Prime::kRead)
      PrvReadInto(stream, &byte, 0, 0, 1, 1, &err);
    else if (c.prime == Prime::kWrite)
      PrvWrite(stream, &byte, 1, 1, &err);
    EXPECT_EQ(err, 0u) << "priming the cache";
    stream->curOffset = c.pos;
    if (c.damage == Damage::kShortHeader || c.damage == Damage::kLongHeader ||
        c.damage == Damage::kBadSignature || c.damage == Damage::kOversizedData) {
      // Changed behind the cache's back, as a damaged store would.
      size_t index = static_cast<size_t>(c.pos / kBlockDataBytes);
      Bytes record = sim.recordBytes(db, index);
      if (c.damage != Damage::kBadSignature) {
        // A data size 4 or 100 bytes past the position, or past a block, in
        // stored (big-endian) order.
        uint32_t past = c.damage == Damage::kShortHeader ? 4 : 100;
        uint32_t size = c.damage == Damage::kOversizedData
                            ? kBlockDataBytes + 1
                            : static_cast<uint32_t>(c.pos % kBlockDataBytes) + past;
        for (int i = 0; i < 4; ++i) record[4 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
      } else {
        record[0] ^= 0xFF;
      }
      sim.setRecordBytes(db, index, record);
    }
    return stream;
  }

  // What a run calls: the entry or the general routine; or the lock of the
  // block at the offset and its unlock, as the loops of the general routines
  // make them or as the block cache's general routines do.
  enum class Path { kEntry, kGeneral, kLoopLock, kGeneralLock };

  Outcome Run(Path path) {
    const bool throughEntry = path == Path::kEntry;
    const FastCase& c = GetParam();
    FileDescriptor* stream = Prepare();
    Outcome out;
    HostDbId storageDb = storage;
    FileDescriptor* target = c.toStorage ? Attach(storageDb, stateWritable) : nullptr;
    void* storageP = nullptr;
    MemHandle storageH = nullptr;
    if (target != nullptr) {
      storageH = DmGetRecord(target->dbRef, 0);
      storageP = MemHandlePin(storageH);
    }
    destination.assign(kDestinationBytes, 0xEE);
    StartTrace();
    if (c.damage == Damage::kPinFails) sim.failCall(kSlotMemHandlePin, 1, 0);
    const Fault& fault = faultOverride ? *faultOverride : c.fault;
    if (fault.nth != 0) sim.failCall(fault.slot, fault.nth, fault.result, fault.mode);
    Status err = 0xDEADBEEF;
    if (path == Path::kLoopLock || path == Path::kGeneralLock) {
      Bool8 forWrite = c.op == Op::kWrite ? 1 : 0;
      PrvBlockAt at{};
      if (path == Path::kLoopLock) {
        err = PrvLockAtOffset(stream, forWrite, &at);
        if (at.blkP != nullptr) PrvUnlockAt(stream, at.blkP, at.index, forWrite);
      } else {
        err = PrvLockBlockByPos(stream, stream->curOffset, &at.blkP, &at.index, &at.offset,
                                forWrite, &at.recordSize);
        if (at.blkP != nullptr) PrvUnlockDataBlock(stream, at.blkP, at.index, forWrite);
      }
      // What the lock handed out, as the result.
      out.result = at.blkP == nullptr ? -1 : at.index * kBlockDataBytes + at.offset;
      out.lockedRecordBytes = at.blkP == nullptr ? 0 : at.recordSize;
    } else if (c.op == Op::kRead) {
      void* baseP = c.toStorage ? storageP : destination.data();
      int32_t offset = c.toStorage ? 8 : 0;
      out.result = throughEntry ? StreamReadInto(stream, baseP, offset, c.toStorage, c.objectSize,
                                                 c.objectCount, &err)
                                : PrvReadInto(stream, baseP, offset, c.toStorage, c.objectSize,
                                              c.objectCount, &err);
    } else {
      out.result = throughEntry
                       ? StreamWrite(stream, data.data(), c.objectSize, c.objectCount, &err)
                       : PrvWrite(stream, data.data(), c.objectSize, c.objectCount, &err);
    }
    sim.setTracing(false);
    sim.clearFaults();
    out.err = err;
    out.descriptor = *stream;
    out.descriptor.dbRef = nullptr;  // a new reference each run
    // Each run has a reference of its own, a record may sit at another
    // address after a resize, and the records a growth makes have handles
    // of their own: all are compared by what they stand for.
    std::vector<uint64_t> pinned;
    std::vector<uint64_t> made;
    for (const host::TraceEntry& e : sim.trace()) {
      if (e.slot == kSlotMemHandlePin && e.result != 0) pinned.push_back(e.result);
      if (e.slot == kSlotDmAddRecord && e.result != 0) made.push_back(e.result);
    }
    auto normal = [&](uint64_t word) {
      for (size_t k = 0; k < pinned.size(); ++k)
        if (word >= pinned[k] && word - pinned[k] <= kBlockRecordBytes)
          return (uint64_t{1} << 62) | (uint64_t{k} << 16) | (word - pinned[k]);
      return word;
    };
    auto madeHandle = [&](uint64_t word) {
      for (size_t k = 0; k < made.size(); ++k)
        if (word == made[k]) return (uint64_t{1} << 61) | k;
      return word;
    };
    out.descriptor.cachedBlockH = reinterpret_cast<MemHandle>(
        madeHandle(reinterpret_cast<uintptr_t>(out.descriptor.cachedBlockH)));
    for (const host::TraceEntry& e : sim.trace()) {
      std::vector<uint64_t> call{e.slot, e.args[0], e.args[1], e.args[2], e.args[3], e.result};
      bool onReference = e.slot == kSlotDmPeekRecord || e.slot == kSlotDmGetRecord ||
                         e.slot == kSlotDmReturnRecord || e.slot == kSlotDmRemoveRecord ||
                         e.slot == kSlotDmSizeRecord || e.slot == kSlotDmRecordCount ||
                         e.slot == kSlotDmAddRecord;
      if (onReference) call[1] = 0;
      if (onReference) call[5] = madeHandle(call[5]);
      if (e.slot == kSlotMemHandlePin) call[1] = madeHandle(call[1]);
      for (size_t i = 1; i < call.size(); ++i) call[i] = normal(call[i]);
      if (e.slot == kSlotErrReportAt) call.resize(1);  // compared through the reports
      // The stored data size, a new block's header and the index asked of a
      // new record are passed from the module's own stack.
      if (e.slot == kSlotDmWriteRecordBytes && e.args[1] == kDataSizeFieldOffset) call[3] = 0;
      if (e.slot == kSlotDmWriteRecordBytes && e.args[1] == 0) call[3] = 0;
      if (e.slot == kSlotDmAddRecord) call[2] = 0;
      out.calls.push_back(call);
    }
    for (const auto& report : sim.reports())
      out.reports.push_back(report.file + ": " + report.message);
    out.faults = FaultsText(sim);
    sim.clearHostFaults();
    if (target != nullptr) {
      out.destination = Bytes(static_cast<uint8_t*>(storageP),
                              static_cast<uint8_t*>(storageP) + kDestinationBytes);
      MemPtrUnpin(storageP);
      DmReturnRecord(target->dbRef, 0, 1);
      Detach(target);
    } else {
      out.destination = destination;
    }
    Detach(stream);
    for (size_t i = 0; i < sim.recordCount(db); ++i) out.records.push_back(sim.recordBytes(db, i));
    return out;
  }

  // The entry's outcome against the general routine's, from the same state.
  static void ExpectSameOutcome(const Outcome& entry, const Outcome& general) {
    EXPECT_EQ(entry.calls, general.calls);
    EXPECT_EQ(entry.reports, general.reports);
    EXPECT_EQ(entry.result, general.result);
    EXPECT_EQ(entry.err, general.err);
    auto fields = [](const FileDescriptor& d) {
      return std::vector<int64_t>{d.signature, d.openMode,         d.stateFlags,
                                  d.lastError, d.fileSize,         d.blockCount,
                                  d.curOffset, d.cachedBlockIndex, d.cachedBlockForWrite};
    };
    EXPECT_EQ(fields(entry.descriptor), fields(general.descriptor)) << "descriptor after the call";
    EXPECT_EQ(entry.descriptor.cachedBlockH, general.descriptor.cachedBlockH);
    EXPECT_EQ(entry.records, general.records);
    EXPECT_EQ(entry.destination, general.destination);
    EXPECT_EQ(entry.faults, general.faults);
  }

  // A host call that fails in place of the case's own.
  std::optional<Fault> faultOverride;
  HostDbId db = 0;
  HostDbId storage = 0;
  // The caller's buffers, at the same addresses in every run.
  Bytes data = Pattern(kDestinationBytes, 99);
  Bytes destination;
  std::vector<Bytes> original;
};

TEST_P(FastPathTest, EntryMakesTheGeneralPathsCallsAndLeavesItsState) {
  const FastCase& c = GetParam();
  {
    FileDescriptor* stream = Prepare();
    int32_t byteCount = 0;
    Bytes buffer(kDestinationBytes);
    bool fast =
        c.op == Op::kRead
            ? PrvReadIsCommon(stream, buffer.data(), 0, c.objectSize, c.objectCount, &byteCount) ||
                  PrvReadSpanIsCommon(stream, buffer.data(), 0, c.objectSize, c.objectCount,
                                      &byteCount)
            : PrvWriteIsCommon(stream, buffer.data(), c.objectSize, c.objectCount, &byteCount) ||
                  PrvWriteSpanIsCommon(stream, buffer.data(), c.objectSize, c.objectCount,
                                       &byteCount);
    EXPECT_EQ(fast, c.fast) << "whether the entry takes the fast path";
    Detach(stream);
  }
  Outcome general = Run(Path::kGeneral);
  Outcome entry = Run(Path::kEntry);
  ExpectSameOutcome(entry, general);
  bool disturbed = c.damage != Damage::kNone || c.fault.nth != 0;
  if (!disturbed && c.fast) {
    // A clean call on the fast path moves every object, silently.
    EXPECT_EQ(entry.result, c.objectCount);
    EXPECT_EQ(entry.err, 0u);
    EXPECT_EQ(entry.reports, std::vector<std::string>{});
  }
  // A write past a short header only raises it, and a growth past the block
  // sets its data size anew over a header that claimed more; every other
  // damage is reported.
  const bool pastTheBlock =
      int64_t{c.pos % kBlockDataBytes} + int64_t{c.objectSize} * c.objectCount > kBlockDataBytes;
  bool quiet = (c.damage == Damage::kShortHeader && c.op == Op::kWrite) ||
               (c.damage == Damage::kLongHeader && c.op == Op::kWrite && pastTheBlock) ||
               c.damage == Damage::kCompactLast || (c.fault.nth != 0 && !c.fault.reported);
  if (disturbed && !quiet) {
    EXPECT_FALSE(general.reports.empty());
  }
}

// The general routines' loops lock through the fast lock where they can: the
// lock and unlock of the block at the offset, from the same states, make the
// host calls and reports of the block cache's general routines.
TEST_P(FastPathTest, LoopLockMakesTheGeneralLocksCallsAndLeavesItsState) {
  Outcome general = Run(Path::kGeneralLock);
  Outcome loop = Run(Path::kLoopLock);
  EXPECT_EQ(loop.calls, general.calls);
  EXPECT_EQ(loop.reports, general.reports);
  EXPECT_EQ(loop.result, general.result) << "the position locked";
  EXPECT_EQ(loop.err, general.err);
  EXPECT_EQ(loop.lockedRecordBytes, general.lockedRecordBytes);
  auto fields = [](const FileDescriptor& d) {
    return std::vector<int64_t>{d.stateFlags, d.fileSize, d.blockCount, d.curOffset,
                                d.cachedBlockIndex, d.cachedBlockForWrite};
  };
  EXPECT_EQ(fields(loop.descriptor), fields(general.descriptor));
  EXPECT_EQ(loop.descriptor.cachedBlockH, general.descriptor.cachedBlockH);
  EXPECT_EQ(loop.records, general.records);
  EXPECT_EQ(loop.faults, general.faults);
}

INSTANTIATE_TEST_SUITE_P(Cases, FastPathTest, ::testing::ValuesIn(kCases), CaseName());

// Calls of several blocks with the host failing at each step in turn: every
// call of the clean run that can give an unusual answer gives one, once or
// from then on, and the entry must still do what the general routine does
// from the same state.
class SpanSweepTest : public FastPathTest {};

TEST_P(SpanSweepTest, EntryMakesTheGeneralPathsCallsWithTheHostFailingAtEachStep) {
  Outcome clean = Run(Path::kGeneral);
  std::map<uint16_t, uint64_t> calls;
  for (const auto& call : clean.calls) calls[static_cast<uint16_t>(call[0])] += 1;
  // No handle, no address, a record too short for its header or a block,
  // header words read that are null, short of a block or past one, and a
  // header word written as null.
  const std::map<uint16_t, std::vector<uint32_t>> kAnswers = {
      {kSlotDmPeekRecord, {0}},      {kSlotDmGetRecord, {0}},
      {kSlotDmAddRecord, {0}},       {kSlotDmSizeRecord, {0}},
      {kSlotDmRecordCount, {0}},     {kSlotMemHandlePin, {0}},
      {kSlotMemPtrChunkSize, {0, 4, 100}}, {kSlotFromStoredOrder32, {0, 10, 5000}},
      {kSlotToStoredOrder32, {0}},
  };
  size_t runs = 0;
  for (const auto& [slot, answers] : kAnswers) {
    for (uint64_t nth = 1; nth <= calls[slot]; ++nth) {
      for (uint32_t answer : answers) {
        for (host::FaultMode mode : {host::FaultMode::Once, host::FaultMode::FromThenOn}) {
          SCOPED_TRACE("slot " + std::to_string(slot) + " call " + std::to_string(nth) +
                       " answers " + std::to_string(answer) +
                       (mode == host::FaultMode::Once ? " once" : " from then on"));
          faultOverride = Fault{slot, nth, answer, true, mode};
          Outcome general = Run(Path::kGeneral);
          Outcome entry = Run(Path::kEntry);
          ExpectSameOutcome(entry, general);
          ++runs;
          if (HasFailure()) return;  // one broken step is enough to show
        }
      }
    }
  }
  // Even a call of two blocks has dozens of steps that can fail.
  EXPECT_GT(runs, 50u);
}

// Which calls of several blocks take the fast path, by mode and count: not
// those that consume blocks, move the offset to the end, or whose byte
// count does not fit in 32 bits.
TEST_F(LibraryTest, SpanPathTakesOnlyTheCommonModesAndCounts) {
  struct Choice {
    const char* label;
    uint16_t flags;
    int32_t objectSize, objectCount;
    bool read, write;
  };
  const Choice kChoices[] = {
      {"read-only", 0, 9000, 1, true, false},
      {"writable", kRW, 9000, 1, true, true},
      {"status bits", kRW | stateEOF | stateIOError, 3000, 3, true, true},
      {"compressed", kCompressedRW, 9000, 1, true, true},
      {"append", kRW | stateAppend, 9000, 1, true, false},
      {"destructive", kRW | stateDestructiveRead, 9000, 1, false, false},
      {"queue", kRW | stateAppend | stateDestructiveRead, 9000, 1, false, false},
      {"unknown bit", kRW | 0x0004, 9000, 1, false, false},
      {"growing", kRW, kSpanFile, 1, false, true},
      {"past the largest stream", kRW, kMaxStreamBytes, 1, false, false},
      {"wrapping count", kRW, 0x10000, 0x10001, false, false},
      {"count past the largest stream", kRW, 0x10000, 0x10000, false, false},
      {"negative size", kRW, -9000, -1, false, false},
      {"negative count", kRW, 1, -1, false, false},
      {"nothing", kRW, 9000, 0, false, false},
  };
  HostDbId db = MakeStreamDb("span", Pattern(kSpanFile, 3));
  Bytes buffer(2 * kBlockDataBytes);
  for (const Choice& c : kChoices) {
    SCOPED_TRACE(c.label);
    FileDescriptor* stream = Attach(db, c.flags);
    stream->curOffset = 100;
    int32_t byteCount = 0;
    EXPECT_EQ(PrvReadSpanIsCommon(stream, buffer.data(), 0, c.objectSize, c.objectCount,
                                  &byteCount),
              c.read);
    EXPECT_EQ(PrvWriteSpanIsCommon(stream, buffer.data(), c.objectSize, c.objectCount,
                                   &byteCount),
              c.write);
    Detach(stream);
  }
}

const FastCase kSweepCases[] = {
    {"Read64KiB", kSpanFile, 0, Prime::kRead, 100, 100, Op::kRead, 65536, 1, false, Damage::kNone,
     true},
    {"Read64KiBIntoStorage", kSpanFile, 0, Prime::kRead, 3000, 3000, Op::kRead, 1024, 64, true,
     Damage::kNone, true},
    {"Overwrite64KiB", kSpanFile, kRW, Prime::kWrite, 100, 100, Op::kWrite, 65536, 1, false,
     Damage::kNone, true},
    {"Overwrite64KiBCachedForRead", kSpanFile, kRW, Prime::kRead, 4096, 4096, Op::kWrite, 4096, 16,
     false, Damage::kNone, true},
    {"Grow64KiB", kSpanFile, kRW, Prime::kWrite, kSpanFile - 1, kSpanFile, Op::kWrite, 65536, 1,
     false, Damage::kNone, true},
    {"GrowWholeBlockAtAFullBlock", 8192, kRW, Prime::kWrite, 8191, 8192, Op::kWrite, 4096, 1,
     false, Damage::kNone, true},
    {"GrowSpanFromCompactLastBlock", 10000, kCompressedRW, Prime::kWrite, 100, 10000, Op::kWrite,
     9000, 1, false, Damage::kCompactLast, true, {0, 0, 0, false}},
};
INSTANTIATE_TEST_SUITE_P(Cases, SpanSweepTest, ::testing::ValuesIn(kSweepCases), CaseName());

}  // namespace
}  // namespace vantle::test
