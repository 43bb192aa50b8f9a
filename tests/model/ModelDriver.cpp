/*
 * Drives the stream library with randomly chosen calls on a simulated host, makes the same calls
 * on a model (World), and fails at the first difference in results, descriptors or stored records.
 * RunSequence builds the simulator and the driver, calls step() until a limit, the end of the
 * choices or a failure, and then lets finish() close and check what is left. A checked call goes
 * to the library first and to the model second, and the two are then compared. Once a host fault
 * is injected the model is no longer followed: the open handles move from live_ to opens_, and
 * only rules that hold whatever failed are tested.
 */
#include "ModelDriver.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "HostSlots.h"
#include "BlockRecords.h"
#include "Pattern.h"
#include "StaticModule.h"
#include "VantleInternal.h"

namespace vantle::model {
namespace {

constexpr uint32_t kCreatorTest = VANTLE_FOURCC('t', 'e', 's', 't');
// Creator of the database set up as the running application; the model is given the same value.
constexpr uint32_t kCreatorApp = VANTLE_FOURCC('a', 'p', 'p', 'l');
constexpr uint32_t kCreatorOther = VANTLE_FOURCC('o', 't', 'h', 'r');
constexpr uint32_t kTypeData = VANTLE_FOURCC('d', 'a', 't', 'a');

// Limit for live_ and, after a fault, for opens_. Before a fault, an open that the model expects
// to be refused is still tried when the limit is reached, since it adds no stream.
constexpr size_t kMaxLive = 6;
// Size of the one storage record that reads may use as destination. Reads that would not fit go to
// ordinary memory instead.
constexpr size_t kSinkBytes = 20000;
constexpr size_t kLogLength = 40;
// Fill value for destinations before a call. A byte that the call must leave alone has to hold it
// afterwards.
constexpr uint8_t kCanary = 0xCD;
// More than any write can store: the storage a driver allows, and then some.
constexpr size_t kPayloadPool = size_t{1} << 20;

// The names of the streams that setUp() may make, so that opens and deletes mostly meet existing
// databases. One of f0 to f3 that was skipped there is a valid name without a database.
const char* const kPoolNames[] = {"f0", "f1", "f2", "f3", "plain", "locked"};
const char kLongName[] = "a-name-of-thirty-two-characters!";  // one more than the host takes

// Reports the library gives for refused arguments and for a growth past the
// largest stream; any other report (a growth that storage could not hold
// reports nothing) in a run without faults is a
// broken invariant.
const char* const kExpectedReports[] = {
    kMsgNullFileName,         kMsgInvalidOpenModeFlags,  kMsgInvalidOpenMode,
    kMsgLeaveOpenIgnored,     kMsgNegativeOffset,        kMsgInvalidObjectCount,
    kMsgInvalidObjectSize,    kMsgNullBaseP,             kMsgBytesToReadOverflow,
    kMsgBytesLeftUnderflow,   kMsgNullDataP,             kMsgWriteWithoutAccess,
    kMsgWriteInDestructiveRead, kMsgBytesToWriteOverflow, kMsgNewFileSizeUnderflow,
    kMsgStreamTooLarge,       kMsgSeekInDestructiveRead, kMsgInvalidOrigin,
    kMsgPositionUnderflow,    kMsgPositionOverflow,      kMsgTruncateWithoutAccess,
    kMsgTruncateInDestructiveRead, kMsgInvalidFileSizePassed, kMsgTruncationTooBig,
    kMsgBadCreatedStatusArgs, kMsgBadOpenDbRefArgs,      kMsgAlreadyDestructive,
    kMsgUnknownFileOp,        kMsgFileNotWriteable,
};

// The data size field states data.size() even if recordSize cuts the record shorter. A block of
// 100 bytes thus gives either a full record padded with zeros or a compact one of just header and
// data, with the same header.
std::vector<uint8_t> Record(const std::vector<uint8_t>& data, uint32_t recordSize) {
  return test::MakeRecord({data, recordSize, std::nullopt, kBlockSignature});
}

std::string Hex(uint64_t value) {
  std::ostringstream s;
  s << "0x" << std::hex << value;
  return s.str();
}

// What the host still holds, for a failure message.
std::string HeldText(const host::Outstanding& held) {
  return std::to_string(held.pointerChunks) + " chunks, " + std::to_string(held.openRefs) +
         " open references, " + std::to_string(held.busyRecords) + " busy and " +
         std::to_string(held.pinnedRecords) + " pinned records";
}

// The object size and count of a read or a write: mostly small sizes from the
// given ones, some refused, some whose product passes the 32-bit range, some
// (hugePercent) counts far more than storage holds, and now and then one
// object exactly up to the end of the block that holds `at`, or one short.
struct Objects {
  int32_t size;
  int32_t count;
};
// Later rules overwrite earlier ones: the huge count replaces a negative one, and the block-end
// rule replaces both size and count. The draws are made one statement at a time, so a seed gives
// the same objects on each run.
Objects PickObjects(Choices& c, const int32_t (&sizes)[10], uint32_t hugePercent, int32_t at) {
  Objects o;
  o.size = c.chance(70) ? sizes[c.below(std::size(sizes))] : c.between(0, 9000);
  o.count = c.chance(80) ? c.between(0, 4) : c.between(0, 40);
  if (c.chance(4)) o.count = -c.between(1, 3);
  if (c.chance(3)) o.size = c.chance(50) ? -1 : INT32_MIN;
  if (c.chance(3)) {
    // 0x10000 * 0x8000 is 2^31, one more than INT32_MAX, and 0x10000 * 0x10000 is 2^32, which
    // wraps to 0 in 32 bits. Both products have to be caught before they are used as a byte count.
    o.size = 0x10000;
    o.count = c.chance(50) ? 0x8000 : 0x10000;
  }
  if (c.chance(hugePercent)) o.count = 0x7FFFFFFF;
  if (c.chance(10)) {
    // With blocks of 4096 bytes, an `at` of 100 gives 3996, which ends exactly on the block
    // boundary, or 3995, one short of it. An `at` of 4096 starts a new block and gives the whole
    // 4096. At the last byte of a block the shorter choice is a size of 0.
    o.size = kBlockBytes - at % kBlockBytes - (c.chance(30) ? 1 : 0);
    o.count = 1;
  }
  return o;
}

}  // namespace

// ---- Choices ---------------------------------------------------------------

int32_t Choices::between(int32_t lo, int32_t hi) {
  // Needs lo <= hi; both ends can be drawn. The span is computed in 64 bits because INT32_MIN to
  // INT32_MAX has 2^32 values, one more than 32 bits can hold. Example: between(-3, 3) has a span
  // of 7, so a draw of 10 gives -3 + 3 = 0.
  uint64_t span = static_cast<uint64_t>(int64_t{hi} - lo) + 1;
  return static_cast<int32_t>(lo + static_cast<int64_t>(next() % span));
}

// The multiplication starts neighbouring seeds from states far apart. The added 1 keeps seed 0
// from giving a state of zero, which the shifts and XORs in next() could never leave.
SeededChoices::SeededChoices(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

// A xorshift step on 64 bits, of which bits 16 to 47 are returned. The shifts and their order
// define the sequence, so a change to them makes a recorded seed replay other calls.
uint32_t SeededChoices::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return static_cast<uint32_t>(state_ >> 16);
}

// Takes two bytes, the high one first: 0x01 0x02 gives 258. Past the end the bytes count as zero
// while at_ still advances, so a call that began with input left can finish its draws. A draw is
// at most 65535, which bounds how far above `lo` between() can reach.
uint32_t ByteChoices::next() {
  uint32_t value = 0;
  for (int i = 0; i < 2; ++i) {
    value = (value << 8) | (at_ < size_ ? data_[at_] : 0);
    ++at_;
  }
  return value;
}

// ---- Set-up ------------------------------------------------------------------

ModelDriver::ModelDriver(host::Simulator& sim, Choices& choices, bool faults, size_t spareRecords)
    : sim_(sim), c_(choices), spareRecords_(spareRecords), faults_(faults) {
  setUp();
}

ModelDriver::~ModelDriver() = default;

// The order matters. The databases that the model does not hold come first, so that their storage
// can be measured, then the streams. The capacity is set last, from what is then in use, and the
// model is built with the same figure.
void ModelDriver::setUp() {
  appId_ = sim_.createDatabase("app", VANTLE_FOURCC('a', 'p', 'p', 'l'), kCreatorApp);
  sim_.setRunningAppDatabase(appId_);
  sinkId_ = sim_.createDatabase("sink", kTypeData, kCreatorTest);
  sim_.appendRecord(sinkId_, std::vector<uint8_t>(kSinkBytes, 0));
  // A database without the stream attribute, whose records have no block header. The model holds
  // only their sizes, 300 and 20, and checkFile() compares no more than that for it.
  HostDbId plain = sim_.createDatabase("plain", kTypeData, kCreatorTest, 0);
  sim_.appendRecord(plain, std::vector<uint8_t>(300, 7));
  sim_.appendRecord(plain, std::vector<uint8_t>(20, 9));
  if (faults_) {
    // Records too short for their headers or their data, bad signatures and
    // sizes: only the calls after a fault, which the model does not follow,
    // open it.
    HostDbId damaged = sim_.createDatabase("dmg", kDefaultFileType, kCreatorTest, dbAttrIsStream);
    // The count is drawn once, in the initialiser. A draw in the condition would take another
    // choice on each pass.
    for (uint32_t i = 0, n = c_.between(1, 4); i < n; ++i) {
      const uint32_t sizes[] = {2, 6, 20, 50, 108, kFullRecord};
      std::vector<uint8_t> data(c_.between(0, kBlockBytes), static_cast<uint8_t>(i));
      // The data is at most one block, so the record is full size here with header and data in
      // place. The bytes changed below therefore exist, and the resize can only cut.
      std::vector<uint8_t> record = Record(data, std::max<uint32_t>(
                                                     kHeaderBytes + static_cast<uint32_t>(data.size()),
                                                     kFullRecord));
      if (c_.chance(30)) record[3] ^= 1;                                  // signature
      // Byte 4 is the top byte of the big-endian data size. A 1 there adds 16777216 to the stated
      // size, far past the record, while a 0 leaves the size as it was.
      if (c_.chance(30)) record[4] = static_cast<uint8_t>(c_.below(3));   // data size
      // Lengths 2 and 6 cut into the header itself, inside the signature and inside the data size;
      // the others keep the header but may cut the data.
      record.resize(sizes[c_.below(std::size(sizes))]);
      sim_.appendRecord(damaged, record);
    }
  }
  // Storage used by databases the model does not know. The 320 bytes taken off are the two records
  // of "plain" (300 + 20), which the model counts as its own file. This must be read before the
  // streams are made.
  const size_t otherUsed = sim_.storageUsed() - 320;

  std::vector<std::pair<std::string, File>> files;
  File plainFile;
  plainFile.type = kTypeData;
  plainFile.creator = kCreatorTest;
  plainFile.blocks = {Block{{}, 300}, Block{{}, 20}};
  files.emplace_back("plain", plainFile);

  // Existing streams of various sizes and layouts: the last record full or
  // compacted, a size on a block boundary with or without an empty last block.
  auto makeStream = [&](const std::string& name, int32_t size, uint16_t attributes) {
    File f;
    f.type = kDefaultFileType;
    f.creator = kCreatorTest;
    f.attributes = attributes;
    const bool compact = c_.chance(50);
    const bool emptyLast = size > 0 && size % kBlockBytes == 0 && c_.chance(50);
    const uint8_t* bytes = payload(static_cast<size_t>(size));
    // A size of 10000 makes blocks of 4096, 4096 and 1808 bytes; a size of 0 makes none.
    for (int32_t at = 0; at < size; at += kBlockBytes) {
      Block b;
      int32_t n = std::min(kBlockBytes, size - at);
      b.data.assign(bytes + at, bytes + at + n);
      f.blocks.push_back(std::move(b));
    }
    // Block count and size do not determine each other: 8192 bytes may be stored in two blocks or
    // in three with the last one empty. The library has to cope with both.
    if (emptyLast) f.blocks.push_back(Block{});
    if (compact && !f.blocks.empty())
      f.blocks.back().recordSize = static_cast<uint32_t>(f.blocks.back().data.size()) + kHeaderBytes;
    HostDbId id = sim_.createDatabase(name, f.type, f.creator, attributes);
    for (const Block& b : f.blocks) {
      // The model's bytes have a type that can also say "undefined", so they are converted back to
      // plain bytes. All of them are defined here, as they come from payload().
      std::vector<uint8_t> data(b.data.begin(), b.data.end());
      sim_.appendRecord(id, Record(data, b.recordSize));
    }
    files.emplace_back(name, f);
  };
  const int32_t sizes[] = {0, 1, 100, 4095, 4096, 4097, 8192, 10000};
  for (const char* name : {"f0", "f1", "f2", "f3"}) {
    if (c_.chance(30)) continue;  // missing: made by an open, if at all
    // One choice after the other, so every compiler reads them in one order.
    int32_t size = c_.chance(70) ? sizes[c_.below(8)] : c_.between(0, 3 * kBlockBytes);
    uint16_t attributes = static_cast<uint16_t>(dbAttrIsStream | (c_.chance(50) ? dbAttrPlainMade : 0));
    makeStream(name, size, attributes);
  }
  // Made in each run, so that there is always a stream whose attributes forbid writing and
  // deletion.
  makeStream("locked", 5000, dbAttrIsStream | dbAttrWriteProtected | dbAttrDeleteProtected);

  // Room for spareRecords_ more full records. A small number makes growth run out of storage
  // early, and the model must then refuse the same writes as the library.
  capacity_ = sim_.storageUsed() + spareRecords_ * kFullRecord;
  sim_.setStorageCapacity(capacity_);
  world_ = std::make_unique<World>(capacity_, otherUsed, kCreatorApp);
  for (auto& [name, f] : files) world_->addFile(name, f);

  // The sink record stays busy and pinned for the whole run, so that reads can be pointed at
  // storage. releaseSink() must give it back before anything held is counted.
  sinkRef_ = DmAttachDatabase(sinkId_, dbModeReadWrite);
  sinkHandle_ = DmGetRecord(sinkRef_, 0);
  sinkP_ = static_cast<uint8_t*>(MemHandlePin(sinkHandle_));
  if (sinkP_ == nullptr) fail("the sink record could not be pinned");
  // Reports made during set-up are skipped; checkReports() starts from here.
  reportsSeen_ = sim_.reports().size();
}

// ---- Bookkeeping -------------------------------------------------------------------

void ModelDriver::fail(const std::string& what) {
  // Only the first failure is kept, because later ones are often just its consequences. A
  // non-empty failure_ also ends step() and the closing loop in finish().
  if (failure_.empty()) failure_ = what;
}

// Callers note a call before making it, so the last entry names the call that a failed comparison
// belongs to. The oldest entry drops out beyond kLogLength.
void ModelDriver::note(std::string call) {
  log_.push_back(std::move(call));
  if (log_.size() > kLogLength) log_.pop_front();
}

std::string ModelDriver::recentCalls() const {
  // The fault is stated apart from the log, since its own entry is pushed out after enough further
  // calls.
  std::string all = faultNote_.empty() ? "" : "  (" + faultNote_ + ")\n";
  for (const std::string& call : log_) all += "  " + call + "\n";
  return all;
}

// Callers cast signed values to uint32_t first. A -1 then appears as 0xffffffff on both sides
// instead of being widened to 64 bits on one of them.
void ModelDriver::expectEqual(uint64_t actual, uint64_t expected, const char* what) {
  if (actual != expected)
    fail(std::string(what) + ": library " + Hex(actual) + ", model " + Hex(expected) +
         " (after " + (log_.empty() ? "setup" : log_.back()) + ")");
}

void ModelDriver::checkReports() {
  const auto& reports = sim_.reports();
  // reportsSeen_ moves past each report, so a report is judged once, after the step that caused
  // it.
  for (; reportsSeen_ < reports.size(); ++reportsSeen_) {
    const std::string& message = reports[reportsSeen_].message;
    // The whole text has to match. Several known reports in one step are accepted, and which call
    // gave them is not compared.
    bool expected = std::any_of(std::begin(kExpectedReports), std::end(kExpectedReports),
                                [&](const char* m) { return message == m; });
    if (!expected) fail("unexpected report \"" + message + "\"");
  }
  if (!sim_.hostFaults().empty()) fail("host fault: " + sim_.hostFaults().front());
}

// Needs at least one live stream. step() keeps to this by choosing doOpen() whenever live_ is
// empty.
size_t ModelDriver::pickLive() { return c_.below(static_cast<uint32_t>(live_.size())); }

// Rolls 0 to 11 give null, the empty name, the name that is too long and one without a database, 3
// percent each. The other 88 percent come from the pool.
const char* ModelDriver::pickName() {
  uint32_t roll = c_.below(100);
  if (roll < 3) return nullptr;
  if (roll < 6) return "";
  if (roll < 9) return kLongName;
  if (roll < 12) return "missing";
  return kPoolNames[c_.below(std::size(kPoolNames))];
}

// Taken from the model rather than the descriptor, so that a wrong size in the library cannot
// steer the next call.
int32_t ModelDriver::fileSizeOf(size_t which) const {
  return world_->file(world_->stream(live_[which].id).file).size();
}

const uint8_t* ModelDriver::payload(size_t bytes) {
  // One block of random bytes for the whole process; each call takes its
  // bytes from another place in it.
  static const std::vector<uint8_t> pool = test::Pattern(kPayloadPool, 12345);
  // The result must stay inside the pool even when the request is too large, so the request is
  // capped as well as recorded as a failure. doWrite() asks for at most capacity_ bytes, which
  // therefore has to stay below the pool size.
  if (bytes > kPayloadPool) {
    fail("payload of " + std::to_string(bytes) + " bytes asked for");
    bytes = kPayloadPool;
  }
  // The start moves by 7919 for each call and wraps where the bytes would run past the end: for
  // 100 bytes, seeds 3 and 4 start at 23757 and 31676. Neighbouring writes thus carry different
  // data, and a block stored in the wrong place shows up.
  size_t start = (payloadSeed_++ * 7919u) % (kPayloadPool - bytes + 1);
  return pool.data() + start;
}

// ---- Checks ---------------------------------------------------------------------------

void ModelDriver::checkStream(size_t which) {
  const Live& l = live_[which];
  const Stream& m = world_->stream(l.id);
  const File& f = world_->file(m.file);
  const FileDescriptor* d = l.handle;
  // The fields are first read straight from the descriptor, before the queries below have a chance
  // to change lastError.
  expectEqual(d->signature, kFileSignature, "signature");
  expectEqual(static_cast<uint32_t>(d->curOffset), static_cast<uint32_t>(m.curOffset), "curOffset");
  expectEqual(static_cast<uint32_t>(d->fileSize), static_cast<uint32_t>(f.size()), "fileSize");
  expectEqual(static_cast<uint32_t>(d->blockCount), f.blocks.size(), "blockCount");
  expectEqual(d->stateFlags, m.stateFlags, "stateFlags");
  expectEqual(d->lastError, m.lastError, "lastError");
  // The same through the entries: the last error first, since every query
  // records its own status.
  doControl(which, fileOpQueryLastError, false, false, 0);
  doControl(which, fileOpQueryEOF, false, false, 0);
  doControl(which, fileOpQueryIOError, false, false, 0);
  doControl(which, fileOpGetCreatedStatus, false, false, 1);
  doTell(which);
}

// Compares what the host stores under a name with the model: existence, attributes, type, creator,
// and then the records one by one. It reads through the simulator and not through the library, so
// a fault in the library's reading cannot hide one in its writing.
void ModelDriver::checkFile(const std::string& name) {
  std::optional<HostDbId> id = sim_.findDatabase(name);
  if (id.has_value() != world_->exists(name)) {
    fail("database '" + name + "' " + (id ? "exists, model has none" : "missing, model has it"));
    return;
  }
  if (!id) return;
  const File& f = world_->file(name);
  expectEqual(sim_.attributes(*id), f.attributes, ("attributes of " + name).c_str());
  expectEqual(sim_.type(*id), f.type, ("type of " + name).c_str());
  expectEqual(sim_.creator(*id), f.creator, ("creator of " + name).c_str());
  // With different counts the loop below could ask for a record that is not there, so the check
  // ends here.
  if (sim_.recordCount(*id) != f.blocks.size()) {
    expectEqual(sim_.recordCount(*id), f.blocks.size(), ("record count of " + name).c_str());
    return;
  }
  const bool stream = (f.attributes & dbAttrIsStream) != 0;
  // The labels are made only for a difference: this runs for every record at
  // every close.
  auto same = [&](uint64_t actual, uint64_t expected, const char* what) {
    if (actual != expected) expectEqual(actual, expected, (what + name).c_str());
  };
  for (size_t i = 0; i < f.blocks.size() && failure_.empty(); ++i) {
    const Block& b = f.blocks[i];
    std::vector<uint8_t> record = sim_.recordBytes(*id, i);
    same(record.size(), b.recordSize, "record size in ");
    // Databases that are not streams have no header to look at, and a record shorter than a header
    // has no fields to read.
    if (!stream || record.size() < kHeaderBytes) continue;
    same(test::GetBigEndian32(record, 0), kBlockSignature, "block signature in ");
    same(test::GetBigEndian32(record, 4), b.data.size(), "data size in ");
    for (size_t at = 0; at < b.data.size() && kHeaderBytes + at < record.size(); ++at) {
      // Bytes the model marks as undefined may hold anything and are passed over. The message
      // gives the offset in the stream: byte 10 of block 2 is 2 * 4096 + 10 = 8202.
      if (b.data[at] != kUndefined && record[kHeaderBytes + at] != b.data[at]) {
        fail("byte " + std::to_string(i * kBlockBytes + at) + " of " + name + ": stored " +
             std::to_string(record[kHeaderBytes + at]) + ", model " + std::to_string(b.data[at]));
        break;
      }
    }
  }
}

// Takes the names from both sides, so a database only the host has and one only the model has are
// both found by the existence test in checkFile(). The databases left out are those the model was
// never given.
void ModelDriver::checkAllFiles() {
  std::set<std::string> names;
  for (HostDbId id : sim_.databases())
    if (id != appId_ && id != sinkId_ && sim_.name(id) != "dmg") names.insert(sim_.name(id));
  for (const auto& [name, f] : world_->files()) names.insert(name);
  for (const std::string& name : names) checkFile(name);
}

// ---- The calls --------------------------------------------------------------------------

bool ModelDriver::step() {
  // Returns false once a failure is recorded, which ends the sequence. A step makes one chosen
  // call together with the checks that follow it.
  if (!failure_.empty()) return false;
  if (faulted_) {
    faultedStep();
    ++afterFault_;
    // After a fault the library may report what it likes, so only misuse of the host still counts
    // as a failure here.
    if (!sim_.hostFaults().empty()) fail("host fault: " + sim_.hostFaults().front());
    return failure_.empty();
  }
  if (faults_ && c_.chance(2)) {
    injectFault();
    return true;
  }
  // The weights add up to 100: open 12, close 6, delete 3, write 24, read 20, seek 12, tell 3,
  // truncate 6 and control 14. With no live stream the step is an open whatever the roll.
  uint32_t roll = c_.below(100);
  if (live_.empty() || roll < 12) {
    doOpen();
  } else if (roll < 18) {
    doClose();
  } else if (roll < 21) {
    doDelete();
  } else if (roll < 45) {
    doWrite();
  } else if (roll < 65) {
    doRead();
  } else if (roll < 77) {
    doSeek();
  } else if (roll < 80) {
    doTell(pickLive());
  } else if (roll < 86) {
    doTruncate();
  } else {
    doRandomControl();
  }
  checkReports();
  return failure_.empty();
}

void ModelDriver::doOpen() {
  const char* name = pickName();
  const uint32_t types[] = {0, 0, 0, kDefaultFileType, kTypeData};
  const uint32_t creators[] = {0, 0, 0, kCreatorTest, kCreatorApp, kCreatorOther};
  uint32_t type = types[c_.below(std::size(types))];
  uint32_t creator = creators[c_.below(std::size(creators))];
  const uint32_t primaries[] = {fileModeRead, fileModeReplace, fileModeModify, fileModeAtEnd};
  uint32_t mode = primaries[c_.below(4)];
  if (c_.chance(4)) mode |= primaries[c_.below(4)];  // maybe two
  // Clearing the mode comes before the flags are added, so a mode with flags but no primary one
  // can come up too.
  if (c_.chance(2)) mode = 0;
  if (c_.chance(3)) mode |= 1u << c_.below(23);      // an undefined bit
  if (c_.chance(8)) mode |= fileModeLeaveOpen;
  if (c_.chance(15)) mode |= fileModeSole;
  if (c_.chance(12)) mode |= fileModeAnyKind;
  if (c_.chance(12)) mode |= fileModeScratch;
  if (c_.chance(15)) mode |= fileModeKeepExisting;
  bool onUnit = c_.chance(30);
  uint16_t unit = c_.chance(5) ? static_cast<uint16_t>(c_.between(1, 0xFFFF)) : 0;
  bool errNull = c_.chance(5);

  // Asks the model for the outcome before the library is called. Opens that would be refused go
  // ahead regardless; the two limits below apply only to those that would succeed.
  Outcome dry = world_->tryOpen(name, type, creator, mode, onUnit, unit);
  if (dry.err == 0) {
    if (live_.size() >= kMaxLive) return;
    // Two streams on one file see each other's changes only through the
    // records: allowed for readers alone.
    const File* f = world_->exists(name) ? &world_->file(name) : nullptr;
    if (f != nullptr && f->opens > 0 && (f->writers > 0 || (mode & fileModeRead) == 0)) return;
  }
  note(std::string(onUnit ? "StreamOpenOnUnit(" + std::to_string(unit) + ", " : "StreamOpen(") +
       (name ? "\"" + std::string(name) + "\"" : "null") + ", " + Hex(type) + ", " + Hex(creator) +
       ", " + Hex(mode) + ")");
  // A value the model is not expected to give, so a call that returns without storing its status
  // shows up as a difference.
  Status err = 0xDEADBEEF;
  Status* errP = errNull ? nullptr : &err;
  StreamHandle h = onUnit ? StreamOpenOnUnit(unit, name, type, creator, mode, errP)
                          : StreamOpen(name, type, creator, mode, errP);
  Outcome want = world_->open(name, type, creator, mode, onUnit, unit);
  ++checked_;
  if (!errNull) expectEqual(err, want.err, "open error");
  expectEqual(h != nullptr, want.err == 0, "open handle");
  // If library and model disagree, the handle is closed and not listed: an entry in live_ needs
  // both a handle and a stream in the model.
  if (h == nullptr || want.err != 0) {
    if (h != nullptr) StreamClose(h);
    return;
  }
  live_.push_back({h, want.result});
  // A descriptor opened with fileModeLeaveOpen has to belong to owner 0 and any other to the
  // application. An address the host has no owner for reads as 0xFFFF.
  std::optional<uint16_t> owner = sim_.pointerOwner(h);
  expectEqual(owner.value_or(0xFFFF),
              (mode & fileModeLeaveOpen) != 0 ? 0 : host::kApplicationOwner, "descriptor owner");
  checkStream(live_.size() - 1);
}

void ModelDriver::doClose() {
  size_t which = pickLive();
  // The entry and the file name are copied, because both are needed after the model has closed the
  // stream and the entry is erased.
  Live l = live_[which];
  std::string file = world_->stream(l.id).file;
  note("StreamClose(" + file + "#" + std::to_string(l.id) + ")");
  Status err = StreamClose(l.handle);
  Outcome want = world_->close(l.id);
  ++checked_;
  expectEqual(err, want.err, "close");
  // The entry goes whatever the close returned, so the handle is not used again.
  live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(which));
  if (err != 0) return;
  checkFile(file);
}

void ModelDriver::doDelete() {
  const char* name = pickName();
  bool onUnit = c_.chance(40);
  uint16_t unit = c_.chance(5) ? static_cast<uint16_t>(c_.between(1, 0xFFFF)) : 0;
  const uint32_t creators[] = {0, 0, kCreatorTest, kCreatorOther};
  uint32_t creator = creators[c_.below(std::size(creators))];
  note(std::string(onUnit ? "StreamDeleteOnUnit(" : "StreamDelete(") +
       (name ? "\"" + std::string(name) + "\"" : "null") + ")");
  Status err = onUnit ? StreamDeleteOnUnit(unit, name) : StreamDelete(name, creator);
  Outcome want = world_->remove(name, creator, onUnit, unit);
  ++checked_;
  expectEqual(err, want.err, "delete");
  // Done after refused deletes as well: the database must then still be there unchanged. A null or
  // empty name has nothing to look up.
  if (name != nullptr && name[0] != '\0') checkFile(name);
}

void ModelDriver::doWrite() {
  size_t which = pickLive();
  const Live& l = live_[which];
  const int32_t sizes[] = {1, 2, 3, 7, 100, 1000, 4095, 4096, 4097, 5000};
  const Stream& m = world_->stream(l.id);
  // A stream in append mode writes at its end and not at its offset, so the sizes aimed at a block
  // boundary must be measured from there.
  const int32_t at = (m.stateFlags & stateAppend) != 0 ? fileSizeOf(which) : m.curOffset;
  const auto [objectSize, objectCount] = PickObjects(c_, sizes, 2, at);
  bool dataNull = c_.chance(3);
  bool errNull = c_.chance(5);
  int64_t product = int64_t{objectSize} * objectCount;
  size_t room = capacity_;  // more than any write can store
  // The buffer must cover whatever the library may read from it. A product such as 4096 *
  // 0x7FFFFFFF is capped at the capacity, since no write can store more, and a product of zero or
  // less still gets a valid pointer to one byte.
  size_t bytes = product > 0 ? static_cast<size_t>(std::min<int64_t>(product, room)) : 1;
  const uint8_t* data = payload(bytes);
  note("StreamWrite(" + world_->stream(l.id).file + "#" + std::to_string(l.id) + ", " +
       (dataNull ? "null" : "data") + ", " + std::to_string(objectSize) + ", " +
       std::to_string(objectCount) + ")");
  Status err = 0xDEADBEEF;
  int32_t got = StreamWrite(l.handle, dataNull ? nullptr : data, objectSize, objectCount,
                            errNull ? nullptr : &err);
  Outcome want = world_->write(l.id, dataNull ? nullptr : data, objectSize, objectCount);
  ++checked_;
  expectEqual(static_cast<uint32_t>(got), static_cast<uint32_t>(want.result), "write count");
  if (!errNull) expectEqual(err, want.err, "write error");
  checkStream(which);
}

void ModelDriver::doRead() {
  size_t which = pickLive();
  const Live& l = live_[which];
  const int32_t sizes[] = {1, 2, 3, 10, 100, 1000, 4095, 4096, 4097, 6000};
  const auto [objectSize, objectCount] =
      PickObjects(c_, sizes, 3, world_->stream(l.id).curOffset);
  int32_t offset = c_.chance(5) ? -c_.between(1, 100) : c_.between(0, 40);
  bool baseNull = c_.chance(3);
  bool errNull = c_.chance(5);

  // The destination: room for what can be read and canary bytes around it.
  const int32_t available = fileSizeOf(which) - world_->stream(l.id).curOffset;
  int64_t product = int64_t{objectSize} * objectCount;
  size_t need = product > 0 ? static_cast<size_t>(std::min<int64_t>(product, available)) : 0;
  size_t start = offset > 0 ? static_cast<size_t>(offset) : 0;
  // The 16 bytes beyond the data are for the canary check. A read whose span does not fit the sink
  // goes to memory.
  bool toStorage = !baseNull && c_.chance(15) && start + need + 16 <= kSinkBytes;
  std::vector<uint8_t> buffer;
  uint8_t* baseP = nullptr;
  size_t span = start + need + 16;
  if (toStorage) {
    std::memset(sinkP_, kCanary, kSinkBytes);
    baseP = sinkP_;
    span = kSinkBytes;
  } else if (!baseNull) {
    buffer.assign(span, kCanary);
    baseP = buffer.data();
  }
  note("StreamReadInto(" + world_->stream(l.id).file + "#" + std::to_string(l.id) + ", " +
       (baseNull ? "null" : toStorage ? "storage" : "memory") + ", " + std::to_string(offset) +
       ", " + std::to_string(objectSize) + ", " + std::to_string(objectCount) + ")");
  Status err = 0xDEADBEEF;
  int32_t got = StreamReadInto(l.handle, baseP, offset, toStorage ? 1 : 0, objectSize,
                               objectCount, errNull ? nullptr : &err);
  std::vector<Byte> copied;
  Outcome want = world_->read(l.id, baseNull, offset, objectSize, objectCount, &copied);
  ++checked_;
  expectEqual(static_cast<uint32_t>(got), static_cast<uint32_t>(want.result), "read count");
  if (!errNull) expectEqual(err, want.err, "read error");
  if (baseP != nullptr) {
    // The model's copy decides which bytes may change. With offset 10 and 100 bytes copied, bytes
    // 10 to 109 must equal the model's, while 0 to 9 and everything from 110 on must still be the
    // canary. In the sink the check runs over the whole record.
    for (size_t at = 0; at < span; ++at) {
      bool inside = at >= start && at < start + copied.size();
      Byte expected = inside ? copied[at - start] : static_cast<Byte>(kCanary);
      if (expected != kUndefined && baseP[at] != expected) {
        fail("read destination byte " + std::to_string(at) + ": " + std::to_string(baseP[at]) +
             ", model " + std::to_string(expected) + " (after " + log_.back() + ")");
        break;
      }
    }
  }
  checkStream(which);
}

void ModelDriver::doSeek() {
  size_t which = pickLive();
  const Live& l = live_[which];
  int32_t size = fileSizeOf(which);
  // Origins 1 to 3 are the valid ones. Now and then a value from 0 to 7 or the largest 32-bit
  // value is used, to see unknown origins refused.
  uint32_t origin = c_.chance(5) ? (c_.chance(50) ? c_.below(8) : 0xFFFFFFFFu) : c_.between(1, 3);
  // Wide enough to land before the start and past the end: a size of 100 gives -120 to 12388. The
  // two lines below add tiny moves, which stay near the current block, and extremes, whose sum
  // with a position can leave the 32-bit range.
  int32_t offset = c_.between(-size - 20, size + 3 * kBlockBytes);
  if (c_.chance(20)) offset = c_.between(-3, 3);
  if (c_.chance(3)) offset = c_.chance(50) ? INT32_MAX : INT32_MIN;
  note("StreamSeek(" + world_->stream(l.id).file + "#" + std::to_string(l.id) + ", " +
       std::to_string(offset) + ", " + std::to_string(origin) + ")");
  Status err = StreamSeek(l.handle, offset, origin);
  Outcome want = world_->seek(l.id, offset, origin);
  ++checked_;
  expectEqual(err, want.err, "seek");
  checkStream(which);
}

// Makes no note, as checkStream() calls it after other calls and their entry should stay the last.
// Its two draws are part of the sequence, so removing one changes what a seed replays.
void ModelDriver::doTell(size_t which) {
  const Live& l = live_[which];
  bool sizeNull = c_.chance(10), errNull = c_.chance(10);
  // No stream has a negative size, so -2 is still recognisable if the call does not store one.
  int32_t size = -2;
  Status err = 0xDEADBEEF;
  int32_t got = StreamTell(l.handle, sizeNull ? nullptr : &size, errNull ? nullptr : &err);
  int32_t wantSize = 0;
  Outcome want = world_->tell(l.id, &wantSize);
  ++checked_;
  expectEqual(static_cast<uint32_t>(got), static_cast<uint32_t>(want.result), "tell offset");
  if (!sizeNull) expectEqual(static_cast<uint32_t>(size), static_cast<uint32_t>(wantSize), "tell size");
  if (!errNull) expectEqual(err, 0, "tell error");
}

void ModelDriver::doTruncate() {
  size_t which = pickLive();
  const Live& l = live_[which];
  int32_t size = fileSizeOf(which);
  int32_t newSize;
  // Covers zero, the current size, slightly more and a negative size once each in six; the
  // remaining third falls anywhere from 0 to the size.
  switch (c_.below(6)) {
    case 0: newSize = 0; break;
    case 1: newSize = size; break;
    case 2: newSize = size + c_.between(1, 3); break;
    case 3: newSize = -c_.between(1, 3); break;
    default: newSize = c_.between(0, size); break;
  }
  note("StreamTruncate(" + world_->stream(l.id).file + "#" + std::to_string(l.id) + ", " +
       std::to_string(newSize) + ")");
  Status err = StreamTruncate(l.handle, newSize);
  Outcome want = world_->truncate(l.id, newSize);
  ++checked_;
  expectEqual(err, want.err, "truncate");
  checkStream(which);
}

void ModelDriver::doRandomControl() {
  size_t which = pickLive();
  uint32_t op = c_.chance(8) ? (c_.chance(50) ? 0u : c_.chance(50) ? 9u : 0xFFFFFFFFu)
                             : c_.between(1, 8);
  // Entering destructive read changes what later calls may do, so it is chosen more often than its
  // one in eight would give.
  if (c_.chance(15)) op = fileOpEnterDestructiveRead;
  bool valueNull = c_.chance(8), sizeNull = c_.chance(8);
  // The size that fits the operation, so most calls get as far as their real work. The next line
  // replaces some by -1 to 9 to test the size check.
  int32_t size = op == fileOpGetCreatedStatus ? 1 : World::kOpenRefBytes;
  if (c_.chance(15)) size = c_.between(-1, 9);
  const Live& l = live_[which];
  note("StreamControl(" + std::to_string(op) + ", " + world_->stream(l.id).file + "#" +
       std::to_string(l.id) + ", " + (valueNull ? "null" : "value") + ", " +
       (sizeNull ? "null" : std::to_string(size)) + ")");
  doControl(which, op, valueNull, sizeNull, size);
  checkStream(which);
}

// Makes one control call on library and model and checks the status, the value and the bytes
// around it. It must not call checkStream(), which itself calls it for its queries.
void ModelDriver::doControl(size_t which, uint32_t op, bool valueNull, bool sizeNull,
                            int32_t size) {
  const Live& l = live_[which];
  uint8_t value[16];
  std::memset(value, kCanary, sizeof value);
  // The library gets a copy, so that the original is there to show that the size was not changed.
  int32_t sizeValue = size;
  Status got = StreamControl(op, l.handle, valueNull ? nullptr : value,
                             sizeNull ? nullptr : &sizeValue);
  std::optional<uint8_t> created;
  Outcome want = world_->control(l.id, op, valueNull, sizeNull, size, &created);
  ++checked_;
  expectEqual(got, want.err, ("control " + std::to_string(op)).c_str());
  if (!sizeNull) expectEqual(static_cast<uint32_t>(sizeValue), static_cast<uint32_t>(size), "value size kept");
  size_t stored = 0;
  if (created) {
    expectEqual(value[0], *created, "created status");
    stored = 1;
  }
  if (op == fileOpGetOpenDbRef && want.err == 0) {
    DmOpenRef ref;
    // Copied out because the byte array need not be aligned for a reference. The host is then
    // asked which database it stands for, which a mere non-null test would not show.
    std::memcpy(&ref, value, sizeof ref);
    HostDbId id = 0;
    Status info = DmGetOpenInfo(ref, &id, nullptr, nullptr, nullptr);
    expectEqual(info, 0, "open info of the reference handed out");
    expectEqual(id, sim_.findDatabase(world_->stream(l.id).file).value_or(0),
                "database of the reference handed out");
    stored = sizeof ref;
  }
  // Starts after the bytes the operation was entitled to store, which are none for a refused call
  // or for one without a value. The rest must still be the canary.
  for (size_t at = stored; at < sizeof value; ++at)
    if (value[at] != kCanary) {
      fail("control " + std::to_string(op) + " stored past its value");
      break;
    }
  // After a flush, no record of the stream's database may remain busy or pinned, whichever stream
  // had taken it.
  if (op == fileOpFlushCache) {
    HostDbId id = sim_.findDatabase(world_->stream(l.id).file).value_or(0);
    for (size_t i = 0; id != 0 && i < sim_.recordCount(id); ++i)
      if (sim_.isBusy(id, i) || sim_.pinCount(id, i) != 0) fail("a record is held after a flush");
  }
}

// Gives back the sink record, unpinned, and closes its database.
void ModelDriver::releaseSink() {
  // The order is fixed: unpin, give back the record, and only then close, since a database is not
  // to be closed while its records are held. Clearing both pointers lets a second call do nothing.
  if (sinkP_ != nullptr) MemPtrUnpin(sinkP_);
  if (sinkRef_ != nullptr) {
    DmReturnRecord(sinkRef_, 0, 0);
    DmCloseDatabase(sinkRef_);
  }
  sinkP_ = nullptr;
  sinkRef_ = nullptr;
}

bool ModelDriver::finish() {
  if (faulted_) return finishFaulted();
  // Closes from the back, which leaves the other entries in place. Unlike doClose(), it requires
  // each close to succeed and not merely to agree with the model.
  while (!live_.empty() && failure_.empty()) {
    Live l = live_.back();
    std::string file = world_->stream(l.id).file;
    note("StreamClose(" + file + "#" + std::to_string(l.id) + ")");
    Status err = StreamClose(l.handle);
    world_->close(l.id);
    ++checked_;
    expectEqual(err, 0, "close");
    live_.pop_back();
    checkFile(file);
  }
  // The sink's own reference, busy record and pin would otherwise be counted as held below.
  releaseSink();
  checkReports();
  checkAllFiles();
  host::Outstanding held = sim_.outstanding();
  if (failure_.empty() && !held.empty())
    fail("held after closing everything: " + HeldText(held));
  return failure_.empty();
}

// ---- After a fault ------------------------------------------------------------------

namespace {

// Host operations whose failure the library looks at, with a plausible code.
struct FailableSlot {
  uint16_t slot;
  uint32_t code;
};
const FailableSlot kFailableSlots[] = {
    {kSlotMemPtrAllocate, hostErrNoMemory},       {kSlotMemHandleResize, hostErrNoStorage},
    {kSlotDmCloseDatabase, hostErrRecordsHeld},   {kSlotDmMakeDatabase, hostErrNoStorage},
    {kSlotDmMakeDatabaseOnUnit, hostErrNoStorage}, {kSlotDmDatabaseInfo, hostErrNotFound},
    {kSlotDmDestroyDatabase, hostErrDatabaseOpen}, {kSlotDmDestroyDatabaseOnUnit, hostErrNoStorage},
    {kSlotDmLookupDatabase, hostErrNotFound},     {kSlotDmLookupDatabaseOnUnit, hostErrNotFound},
    {kSlotDmGetOpenInfo, hostErrBadReference},    {kSlotDmGetRecord, hostErrRecordBusy},
    {kSlotDmAddRecord, hostErrNoStorage},         {kSlotDmAttachDatabase, hostErrSoleConflict},
    {kSlotDmPeekRecord, hostErrIndexOutOfRange},  {kSlotDmRemoveRecord, hostErrRecordPinned},
    {kSlotDmSizeRecord, hostErrNoStorage},        {kSlotSysRunningAppDatabase, hostErrBadArgument},
};

}  // namespace

void ModelDriver::injectFault() {
  const FailableSlot& f = kFailableSlots[c_.below(std::size(kFailableSlots))];
  // The fault strikes at the nth call of that host operation, not at once, so it can fall deep
  // inside a later stream call. In a short sequence it may not strike at all.
  uint64_t nth = static_cast<uint64_t>(c_.between(1, 40));
  bool once = c_.chance(60);
  sim_.failCall(f.slot, nth, f.code, once ? host::FaultMode::Once : host::FaultMode::FromThenOn);
  faultNote_ = "fault: slot " + std::to_string(f.slot) + " call " + std::to_string(nth) +
               (once ? " failing once" : " failing from then on");
  note(faultNote_);
  faulted_ = true;
  faultSlot_ = f.slot;
  // The handles stay open but lose their link to the model. Whether each can write is noted now,
  // because faultedStep() needs it to keep writers from sharing a file.
  for (const Live& l : live_) {
    const Stream& m = world_->stream(l.id);
    opens_.push_back({l.handle, m.file, (m.stateFlags & stateWritable) != 0});
  }
  live_.clear();
}

void ModelDriver::faultedStep() {
  uint32_t roll = c_.below(100);
  // Only valid while opens_ has entries. An empty list takes the open branch, which returns before
  // the first use.
  auto pick = [&]() -> Open& { return opens_[c_.below(static_cast<uint32_t>(opens_.size()))]; };
  if (opens_.empty() || roll < 15) {
    const char* const names[] = {"f0", "f1", "f2", "f3", "plain", "locked", "dmg", "missing"};
    const char* name = names[c_.below(std::size(names))];
    const uint32_t primaries[] = {fileModeRead, fileModeReplace, fileModeModify, fileModeAtEnd};
    uint32_t mode = primaries[c_.below(4)];
    if (c_.chance(15)) mode |= fileModeSole;
    if (c_.chance(15)) mode |= fileModeScratch;
    if (c_.chance(15)) mode |= fileModeAnyKind;
    if (c_.chance(10)) mode |= fileModeKeepExisting;
    const bool writes = (mode & fileModeRead) == 0;
    // Two streams on one file only when both read (as before the fault).
    for (const Open& o : opens_)
      if (o.name == name && (writes || o.writes)) return;
    if (opens_.size() >= kMaxLive) return;
    bool onUnit = c_.chance(30);
    note(std::string("StreamOpen(\"") + name + "\", " + Hex(mode) + (onUnit ? ") on unit 0" : ")"));
    Status err = 0;
    StreamHandle h = onUnit ? StreamOpenOnUnit(0, name, 0, 0, mode, &err)
                            : StreamOpen(name, 0, 0, mode, &err);
    // Either outcome is allowed while faults are active, but a handle and an error code must not
    // come together, nor may both be absent.
    if ((h != nullptr) != (err == 0)) fail("open gave a handle with code " + Hex(err));
    if (h != nullptr) opens_.push_back({h, name, writes});
    return;
  }
  // A reference into opens_. It stays good because the branch that adds entries has already
  // returned; only the close below removes any.
  Open& o = pick();
  // Whatever failed, the descriptor states no more bytes than its blocks can
  // hold and no offset past them.
  auto expectWithinBlocks = [&](const Open& stream, const char* call) {
    const FileDescriptor* d = stream.handle;
    if (d->fileSize < 0 || int64_t{d->fileSize} > int64_t{kBlockBytes} * d->blockCount ||
        d->curOffset < 0 || d->curOffset > d->fileSize)
      fail(std::string(call) + " left " + stream.name + " stating " + std::to_string(d->fileSize) +
           " bytes at offset " + std::to_string(d->curOffset) + " over " +
           std::to_string(d->blockCount) + " blocks");
  };
  if (roll < 25) {
    note("StreamClose(" + o.name + ")");
    // A stream whose close failed stays listed. It may be used again, and finishFaulted() closes
    // it once the host works normally.
    if (StreamClose(o.handle) == 0) {
      // The handle is copied because `o` lies in the vector that remove_if shifts. Comparing with
      // o.handle there could compare with an entry already moved over it.
      StreamHandle gone = o.handle;
      opens_.erase(std::remove_if(opens_.begin(), opens_.end(),
                                  [&](const Open& x) { return x.handle == gone; }),
                   opens_.end());
    }
  } else if (roll < 30) {
    const char* const names[] = {"f0", "f1", "f2", "f3", "plain", "dmg"};
    const char* name = names[c_.below(std::size(names))];
    note(std::string("StreamDelete(\"") + name + "\")");
    // The result is ignored, as both success and refusal are possible with a fault active and
    // there is no model to ask.
    if (c_.chance(50))
      StreamDelete(name, 0);
    else
      StreamDeleteOnUnit(0, name);
  } else if (roll < 50) {
    int32_t size = c_.between(1, 6000), count = c_.between(0, 4);
    note("StreamWrite(" + o.name + ", " + std::to_string(size) + ", " + std::to_string(count) + ")");
    Status err = 0;
    int32_t n = StreamWrite(o.handle, payload(static_cast<size_t>(size * count)), size, count, &err);
    if (n < 0 || n > count) fail("write counted " + std::to_string(n));
    expectWithinBlocks(o, "write");
  } else if (roll < 68) {
    int32_t size = c_.between(1, 6000), count = c_.between(0, 4);
    // Up to 4 * 6000 = 24000 bytes can be asked for, more than the sink holds, so the size is
    // tested before storage is chosen.
    bool toStorage = c_.chance(15) && size * count <= static_cast<int32_t>(kSinkBytes);
    // The extra byte keeps data() a usable pointer when the count is 0.
    std::vector<uint8_t> buffer(static_cast<size_t>(size * count) + 1);
    note("StreamReadInto(" + o.name + ", " + std::to_string(size) + ", " + std::to_string(count) +
         (toStorage ? ", storage)" : ")"));
    Status err = 0;
    int32_t n = StreamReadInto(o.handle, toStorage ? sinkP_ : buffer.data(), 0, toStorage ? 1 : 0,
                               size, count, &err);
    if (n < 0 || n > count) fail("read counted " + std::to_string(n));
    expectWithinBlocks(o, "read");
  } else if (roll < 80) {
    int32_t offset = c_.between(-5000, 20000);
    uint32_t origin = c_.between(1, 3);
    note("StreamSeek(" + o.name + ", " + std::to_string(offset) + ", " + std::to_string(origin) + ")");
    StreamSeek(o.handle, offset, origin);
    expectWithinBlocks(o, "seek");
  } else if (roll < 88) {
    int32_t newSize = c_.between(-1, 20000);
    note("StreamTruncate(" + o.name + ", " + std::to_string(newSize) + ")");
    StreamTruncate(o.handle, newSize);
    expectWithinBlocks(o, "truncate");
  } else if (roll < 92) {
    int32_t size = 0;
    note("StreamTell(" + o.name + ")");
    StreamTell(o.handle, &size, nullptr);
  } else {
    uint32_t op = c_.between(1, 8);
    uint8_t value[16] = {};
    int32_t size = op == fileOpGetCreatedStatus ? 1 : World::kOpenRefBytes;
    note("StreamControl(" + std::to_string(op) + ", " + o.name + ")");
    StreamControl(op, o.handle, value, &size);
    expectWithinBlocks(o, "control");
  }
}

bool ModelDriver::finishFaulted() {
  // Comes first, so that the closes below run on a host that works. A descriptor that survived the
  // fault must then close without an error.
  sim_.clearFaults();
  for (const Open& o : opens_) {
    note("StreamClose(" + o.name + ") with the fault cleared");
    Status err = StreamClose(o.handle);
    if (err != 0) fail("close of " + o.name + " with the fault cleared: " + Hex(err));
  }
  opens_.clear();
  releaseSink();
  if (!sim_.hostFaults().empty()) fail("host fault: " + sim_.hostFaults().front());
  host::Outstanding held = sim_.outstanding();
  // An open that fails after attaching closes the database again without
  // looking at the result: a host refusing that close keeps the reference.
  if (faultSlot_ == kSlotDmCloseDatabase) held.openRefs = 0;
  if (!held.empty())
    fail("held after closing everything: " + HeldText(held));
  // Every stream database left behind opens without a report and reads back
  // what its records hold.
  for (HostDbId id : sim_.databases()) {
    std::string name = sim_.name(id);
    if (id == appId_ || id == sinkId_ || name == "dmg" || (sim_.attributes(id) & dbAttrIsStream) == 0)
      continue;
    // The first report seen after the open below then belongs to this database and not to an
    // earlier call.
    sim_.clearReports();
    Status err = 0;
    StreamHandle h = StreamOpen(name.c_str(), 0, 0, fileModeRead | fileModeAnyKind, &err);
    if (h == nullptr) {
      fail("reopen of " + name + " after the fault: " + Hex(err));
      continue;
    }
    if (!sim_.reports().empty()) fail(name + " does not verify after the fault: " + sim_.reports()[0].message);
    std::vector<uint8_t> content;
    // Builds the expected content from the records alone, taking from each as many bytes as its
    // header states. Padding after the data of a compact or partly filled block is thus left out.
    for (size_t i = 0; i < sim_.recordCount(id); ++i) {
      std::vector<uint8_t> record = sim_.recordBytes(id, i);
      content.insert(content.end(), record.begin() + kHeaderBytes,
                     record.begin() + kHeaderBytes + test::GetBigEndian32(record, 4));
    }
    // One spare byte, so that an empty stream still has a valid destination. The objects are one
    // byte each, so the returned count is the number of bytes.
    std::vector<uint8_t> read(content.size() + 1);
    int32_t got = StreamReadInto(h, read.data(), 0, 0, 1, static_cast<int32_t>(content.size()), &err);
    // Keeps a negative count from turning into a huge size; it then fails the comparison as an
    // empty result.
    read.resize(static_cast<size_t>(std::max(got, 0)));
    if (err != 0 || read.size() != content.size() || !std::equal(read.begin(), read.end(), content.begin()))
      fail(name + " reads back other than its records hold after the fault");
    if (StreamClose(h) != 0) fail("close of " + name + " after the fault");
  }
  if (!sim_.hostFaults().empty()) fail("host fault: " + sim_.hostFaults().front());
  // Counted a second time because the reopened streams took references and records of their own.
  held = sim_.outstanding();
  if (faultSlot_ == kSlotDmCloseDatabase) held.openRefs = 0;
  if (!held.empty()) fail("held after the checks");
  return failure_.empty();
}

// Runs one sequence on a simulator of its own, so sequences share no host state. The simulator is
// declared before the driver, which refers to it, and is therefore destroyed after it.
SequenceResult RunSequence(Choices& choices, uint64_t maxCalls, bool faults, size_t spareRecords) {
  SequenceResult result;
  host::Simulator sim;
  test::BindStaticModule(sim);
  ModelDriver driver(sim, choices, faults, spareRecords);
  while (result.calls < maxCalls && !choices.exhausted() && driver.step()) ++result.calls;
  // After a failed step finish() is skipped and the streams stay open, so the message is about
  // that step and not about what it left behind.
  bool ok = driver.failure().empty() && driver.finish();
  result.checked = driver.callsChecked();
  result.faulted = driver.faulted();
  if (!ok)
    result.failure = "call " + std::to_string(result.calls + 1) + ": " + driver.failure() +
                     "\nlatest calls:\n" + driver.recentCalls();
  return result;
}

}  // namespace vantle::model
