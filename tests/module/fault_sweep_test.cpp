// Every host call of a scenario made to fail in turn. A scenario runs once
// clean with the trace on; then once for each call index of each host
// operation that can fail, with that call failing (once, and from then on).
// After every run: no crash, every entry's code is one its failures can give,
// nothing is left held once the streams are closed, no host misuse, every
// database left behind verifies when it is opened again, and every byte a
// call reported as written before the fault is still there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "HostSlots.h"
#include "LibraryFixture.h"
#include "ModelDriver.h"
#include "Simulator.h"
#include "StaticModule.h"
#include "VantleInternal.h"

namespace vantle::test {
namespace {

using host::FaultMode;
using host::Simulator;

// Host operations that can fail and that the library looks at the failure of:
// their results are a status, a null handle or reference, or a zero id. (The
// others, the record writes, copies, fills, pins and reports, cannot fail
// for valid arguments, or their results are not read.)
const std::map<uint16_t, std::vector<uint32_t>> kFailable = {
    {kSlotMemPtrAllocate, {hostErrNoStorage}},
    {kSlotMemHandleResize, {hostErrNoStorage}},
    {kSlotDmCloseDatabase, {hostErrNoStorage}},
    {kSlotDmMakeDatabase, {hostErrNoStorage}},
    {kSlotDmMakeDatabaseOnUnit, {hostErrNoStorage}},
    {kSlotDmDatabaseInfo, {hostErrNotFound}},
    {kSlotDmDestroyDatabase, {hostErrDatabaseOpen, hostErrNoStorage}},
    {kSlotDmDestroyDatabaseOnUnit, {hostErrDatabaseOpen, hostErrNoStorage}},
    {kSlotDmLookupDatabase, {hostErrNotFound}},
    {kSlotDmLookupDatabaseOnUnit, {hostErrNotFound}},
    {kSlotDmGetOpenInfo, {hostErrBadReference}},
    {kSlotDmGetRecord, {hostErrRecordBusy}},
    {kSlotDmAddRecord, {hostErrNoStorage}},
    {kSlotDmAttachDatabase, {hostErrNoStorage, hostErrDatabaseOpen}},
    {kSlotDmPeekRecord, {hostErrIndexOutOfRange}},
    {kSlotDmRemoveRecord, {hostErrRecordBusy}},
    {kSlotDmSizeRecord, {hostErrNoStorage}},
    {kSlotSysRunningAppDatabase, {hostErrBadArgument}},
};

// What each entry may answer when a host operation under it fails.
const std::set<Status> kOpenCodes = {0,
                                     fileErrNoMemory,
                                     fileErrNoSuchFile,
                                     fileErrCannotCreate,
                                     fileErrCannotOpen,
                                     fileErrBusy,
                                     fileErrCannotReplace,
                                     fileErrNotAStream,
                                     fileErrKindMismatch,
                                     fileErrDamaged};
// A block lock that fails inside the copy loop gives its own code: a position
// past the end when an earlier failure left the size behind the records.
const std::set<Status> kWriteCodes = {0, fileErrNoMemory, fileErrDamaged, fileErrBeyondBounds};
const std::set<Status> kReadCodes = {0, fileErrDamaged, fileErrEndOfFile, fileErrBeyondBounds};
const std::set<Status> kSeekCodes = {0, fileErrNoMemory, fileErrDamaged};
const std::set<Status> kTruncateCodes = {0, fileErrDamaged};
const std::set<Status> kCloseCodes = {0, fileErrCannotClose};
const std::set<Status> kDeleteCodes = {0, fileErrNoSuchFile, fileErrBusy, fileErrIOFailure};

constexpr int64_t kUnknown = -1;

// The file's content in 32-bit words (every scenario moves whole words): the
// index each word was written with, or unknown. `floor` is the least number
// of words the file must still hold.
struct Ledger {
  std::vector<int64_t> words;
  size_t floor = 0;
  size_t most = 0;  // the most words the file ever held
};

class SweepRun {
 public:
  SweepRun() {
    BindStaticModule(sim);
    HostDbId app = sim.createDatabase("app", kAppCreator, kAppCreator);
    sim.setRunningAppDatabase(app);
  }

  // A stream database holding `words` words numbered from the next index on.
  void existing(const std::string& name, size_t words, bool compactLast) {
    Bytes content;
    Ledger& l = ledgers[name];
    for (size_t i = 0; i < words; ++i) {
      uint32_t w = nextWord_++;
      content.insert(content.end(), reinterpret_cast<uint8_t*>(&w),
                     reinterpret_cast<uint8_t*>(&w) + 4);
      l.words.push_back(w);
    }
    l.floor = l.most = words;
    HostDbId id = sim.createDatabase(name, kDefaultFileType, kTestCreator, dbAttrIsStream);
    for (const Bytes& record : StreamRecords(content, compactLast)) sim.appendRecord(id, record);
  }

  // ---- The entries, each answer checked against what its failures allow.
  StreamHandle open(const std::string& name, uint32_t mode) {
    const std::optional<HostDbId> before = sim.findDatabase(name);
    Status err = 0;
    StreamHandle h = StreamOpen(name.c_str(), 0, 0, mode, &err);
    allowed("StreamOpen " + name, err, kOpenCodes);
    if ((mode & fileModeReplace) != 0 && before) {
      // A replace may drop the old file only once it knows it can make the
      // new one: only a failed make leaves neither.
      const std::optional<HostDbId> after = sim.findDatabase(name);
      if (!after && faultSlot != kSlotDmMakeDatabase)
        ADD_FAILURE() << "StreamOpen " << name << " destroyed the file it could not replace, with "
                      << fault;
      if (after != before) ledgers[name] = Ledger{};
    }
    if (h != nullptr) {
      names_[h] = name;
      ledgers[name];
    }
    return h;
  }

  // Writes `count` objects of `objectWords` words each.
  int32_t write(StreamHandle h, int32_t objectWords, int32_t count) {
    if (h == nullptr) return 0;
    Ledger& l = ledgers[names_[h]];
    int32_t size = 0;
    int32_t at = StreamTell(h, &size, nullptr);
    if ((h->stateFlags & stateAppend) != 0) at = size;
    std::vector<uint32_t> data(static_cast<size_t>(objectWords * count));
    for (auto& w : data) w = nextWord_++;
    Status err = 0;
    int32_t done = StreamWrite(h, data.data(), objectWords * 4, count, &err);
    allowed("StreamWrite", err, kWriteCodes);
    withinBlocks(h, "StreamWrite");
    if (done < 0 || done > count) ADD_FAILURE() << "StreamWrite counted " << done << " of " << count;
    // Whatever failed before, the bytes a write counts lie inside the file.
    if (StreamTell(h, &size, nullptr) > size)
      ADD_FAILURE() << "StreamWrite left the offset past the end, with " << fault;
    size_t first = static_cast<size_t>(at) / 4;
    size_t confirmed = static_cast<size_t>(std::max(done, 0) * objectWords);
    if (l.words.size() < static_cast<size_t>(size) / 4) l.words.resize(static_cast<size_t>(size) / 4, kUnknown);
    for (size_t i = 0; i < data.size() && first + i < l.words.size(); ++i)
      l.words[first + i] = i < confirmed ? data[i] : kUnknown;
    written_.insert(written_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(confirmed));
    l.floor = std::max(l.floor, first + confirmed);
    l.most = std::max(l.most, l.words.size());
    return done;
  }

  // Reads `words` words; checks them against the ledger unless the stream
  // consumes what it reads.
  void read(StreamHandle h, int32_t words) {
    if (h == nullptr) return;
    Ledger& l = ledgers[names_[h]];
    int32_t at = StreamTell(h, nullptr, nullptr);
    std::vector<uint32_t> out(static_cast<size_t>(words), 0);
    Status err = 0;
    int32_t done = StreamReadInto(h, out.data(), 0, 0, 4, words, &err);
    allowed("StreamReadInto", err, kReadCodes);
    withinBlocks(h, "StreamReadInto");
    if (done < 0 || done > words) ADD_FAILURE() << "StreamReadInto counted " << done;
    out.resize(static_cast<size_t>(std::max(done, 0)));
    if ((h->stateFlags & stateDestructiveRead) != 0) {
      consumed_.insert(consumed_.end(), out.begin(), out.end());
      return;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      size_t p = static_cast<size_t>(at) / 4 + i;
      if (p < l.words.size() && l.words[p] != kUnknown && l.words[p] != out[i]) {
        ADD_FAILURE() << "read word " << p << ": " << out[i] << ", written " << l.words[p];
        break;
      }
    }
  }

  void seek(StreamHandle h, int32_t offset, uint32_t origin) {
    if (h == nullptr) return;
    allowed("StreamSeek", StreamSeek(h, offset, origin), kSeekCodes);
    withinBlocks(h, "StreamSeek");
    int32_t size = 0;
    StreamTell(h, &size, nullptr);
    Ledger& l = ledgers[names_[h]];
    if (l.words.size() < static_cast<size_t>(size) / 4) l.words.resize(static_cast<size_t>(size) / 4, kUnknown);
    l.most = std::max(l.most, l.words.size());
  }

  void truncate(StreamHandle h, int32_t newSize) {
    if (h == nullptr) return;
    Status err = StreamTruncate(h, newSize);
    allowed("StreamTruncate", err, kTruncateCodes);
    withinBlocks(h, "StreamTruncate");
    Ledger& l = ledgers[names_[h]];
    size_t keep = static_cast<size_t>(newSize) / 4;
    if (err == 0 && l.words.size() > keep) l.words.resize(keep);
    // A failed cut may have removed any part of what lay past the new size.
    for (size_t i = keep; i < l.words.size(); ++i) l.words[i] = kUnknown;
    l.floor = std::min(l.floor, keep);
  }

  void control(StreamHandle h, uint32_t op) {
    if (h == nullptr) return;
    allowed("StreamControl", StreamControl(op, h, nullptr, nullptr), {0});
    withinBlocks(h, "StreamControl");
  }

  void close(StreamHandle h) {
    if (h == nullptr) return;
    Status err = StreamClose(h);
    allowed("StreamClose", err, kCloseCodes);
    if (err == 0) names_.erase(h);
  }

  void remove(const std::string& name) {
    allowed("StreamDelete " + name, StreamDelete(name.c_str(), 0), kDeleteCodes);
  }

  // Closes what a failed close left open; with faults cleared that must work.
  void closeLeftovers() {
    for (auto& [h, name] : names_) EXPECT_EQ(StreamClose(h), 0u) << "second close of " << name;
    names_.clear();
  }

  // Every byte confirmed written is where it was put, or (for a stream that
  // consumes what it reads) was read back or is still there, in order.
  void checkFile(const std::string& name, bool consumes) {
    std::optional<HostDbId> id = sim.findDatabase(name);
    if (!id) return;
    sim.clearReports();
    Status err = 0;
    StreamHandle h = StreamOpen(name.c_str(), 0, 0, fileModeRead, &err);
    if (err == fileErrNotAStream) {
      // An open whose marking of the database it made failed leaves it
      // behind empty and unmarked.
      EXPECT_EQ(sim.recordCount(*id), 0u) << name << " lost its stream attribute";
      EXPECT_EQ(ledgers[name].floor, 0u) << name << " lost its stream attribute";
      return;
    }
    ASSERT_EQ(err, 0u) << "reopen of " << name;
    EXPECT_TRUE(sim.reports().empty()) << name << " does not verify: " << sim.reports()[0].message;
    int32_t size = 0;
    StreamTell(h, &size, nullptr);
    std::vector<uint32_t> words(static_cast<size_t>(size) / 4 + 1, 0);
    int32_t got = StreamReadInto(h, words.data(), 0, 0, 1, size, &err);
    EXPECT_EQ(got, size);
    EXPECT_EQ(StreamClose(h), 0u);
    words.resize(static_cast<size_t>(size) / 4);
    Bytes direct = Content(*id);
    EXPECT_EQ(direct.size(), static_cast<size_t>(size));
    size_t compared = std::min(direct.size(), words.size() * 4);
    if (compared > 0) {
      EXPECT_EQ(std::memcmp(direct.data(), words.data(), compared), 0);
    }

    if (consumes) {
      std::vector<uint32_t> seen = consumed_;
      seen.insert(seen.end(), words.begin(), words.end());
      std::set<uint32_t> present(seen.begin(), seen.end());
      for (uint32_t w : written_)
        if (present.count(w) == 0) {
          ADD_FAILURE() << "word " << w << " of " << name << " was written and is lost";
          break;
        }
      // A failed removal may hand out a block twice, but what stays is in order.
      EXPECT_TRUE(std::is_sorted(words.begin(), words.end())) << name << " out of order";
      return;
    }
    const Ledger& l = ledgers[name];
    EXPECT_GE(words.size(), l.floor) << name << " lost words written";
    EXPECT_LE(words.size(), std::max(l.most, l.floor)) << name << " grew past what was asked";
    for (size_t i = 0; i < words.size() && i < l.words.size(); ++i)
      if (l.words[i] != kUnknown && words[i] != l.words[i]) {
        ADD_FAILURE() << name << " word " << i << " is " << words[i] << ", written " << l.words[i];
        break;
      }
  }

  Bytes Content(HostDbId id) const {
    Bytes content;
    for (size_t i = 0; i < sim.recordCount(id); ++i) {
      Bytes record = sim.recordBytes(id, i);
      uint32_t n = (uint32_t{record[4]} << 24) | (uint32_t{record[5]} << 16) |
                   (uint32_t{record[6]} << 8) | record[7];
      content.insert(content.end(), record.begin() + 8, record.begin() + 8 + n);
    }
    return content;
  }

  std::string fault;  // the injected fault, for messages
  uint16_t faultSlot = 0;
  Simulator sim;
  std::map<std::string, Ledger> ledgers;

 private:
  // Whatever failed, the descriptor states no more bytes than its blocks can
  // hold and no offset past them.
  void withinBlocks(StreamHandle h, const char* call) {
    if (h->fileSize < 0 || int64_t{h->fileSize} > int64_t{kBlockDataBytes} * h->blockCount ||
        h->curOffset < 0 || h->curOffset > h->fileSize)
      ADD_FAILURE() << call << " left " << h->fileSize << " bytes at offset " << h->curOffset
                    << " over " << h->blockCount << " blocks, with " << fault;
  }

  void allowed(const std::string& call, Status err, const std::set<Status>& codes) {
    if (codes.count(err) == 0)
      ADD_FAILURE() << call << " answered 0x" << std::hex << err << " with " << fault;
    if (clean && err != 0) ADD_FAILURE() << call << " failed without a fault: 0x" << std::hex << err;
  }

 public:
  bool clean = false;

 private:
  std::map<StreamHandle, std::string> names_;
  uint32_t nextWord_ = 1;
  std::vector<uint32_t> written_;
  std::vector<uint32_t> consumed_;
};

struct Scenario {
  const char* name;
  std::function<void(SweepRun&)> setUp;
  std::function<void(SweepRun&)> body;
  std::vector<std::string> files;
  bool consumes = false;
  // Files the scenario deletes (scratch files included): they may remain
  // only when a fault stopped the deletion.
  std::vector<std::string> goes = {};
};

const Scenario kScenarios[] = {
    {"create and write across several blocks", [](SweepRun&) {},
     [](SweepRun& r) {
       StreamHandle h = r.open("s1", fileModeReplace);
       r.write(h, 1000, 3);
       r.write(h, 25, 1);
       r.close(h);
     },
     {"s1"}},
    {"grow the compacted last block of an existing stream",
     [](SweepRun& r) { r.existing("s2", 1250, true); },
     [](SweepRun& r) {
       StreamHandle h = r.open("s2", fileModeModify);
       r.seek(h, 0, seekFromEnd);
       r.write(h, 75, 1);
       r.seek(h, 100, seekFromStart);
       r.write(h, 13, 1);
       r.read(h, 300);
       r.close(h);
     },
     {"s2"}},
    {"seek past the end", [](SweepRun& r) { r.existing("s3", 25, true); },
     [](SweepRun& r) {
       StreamHandle h = r.open("s3", fileModeModify);
       r.seek(h, 9000, seekFromEnd);
       r.write(h, 10, 1);
       r.seek(h, 0, seekFromStart);
       r.read(h, 10);
       r.close(h);
     },
     {"s3"}},
    {"truncate", [](SweepRun& r) { r.existing("s4", 3000, false); },
     [](SweepRun& r) {
       StreamHandle h = r.open("s4", fileModeModify);
       r.truncate(h, 5000);
       r.seek(h, 0, seekFromEnd);
       r.write(h, 100, 1);
       r.truncate(h, 0);
       r.write(h, 50, 1);
       r.close(h);
     },
     {"s4"}},
    {"destructive-read queue", [](SweepRun&) {},
     [](SweepRun& r) {
       StreamHandle h = r.open("q", fileModeAtEnd);
       r.write(h, 250, 5);
       r.control(h, fileOpEnterDestructiveRead);
       r.read(h, 750);
       r.write(h, 500, 3);
       r.read(h, 1000);
       r.write(h, 100, 1);
       r.read(h, 500);
       r.close(h);
     },
     {"q"}, true},
    {"close of a writable scratch stream", [](SweepRun&) {},
     [](SweepRun& r) {
       StreamHandle h = r.open("t", fileModeModify | fileModeScratch);
       r.write(h, 1250, 1);
       r.close(h);
     },
     {"t"}, false, {"t"}},
    {"close of a read-only scratch stream", [](SweepRun& r) { r.existing("s6", 2000, true); },
     [](SweepRun& r) {
       StreamHandle h = r.open("s6", fileModeRead | fileModeScratch);
       r.read(h, 1500);
       r.close(h);
     },
     {"s6"}, false, {"s6"}},
    // A cut whose last data-size write fails must leave the writes after it
    // inside the file, and a reopen must find them.
    {"truncate, then write inside the old end", [](SweepRun&) {},
     [](SweepRun& r) {
       StreamHandle h = r.open("s9", fileModeReplace);
       if (r.write(h, 750, 1) == 1) r.truncate(h, 1000);
       r.write(h, 3, 1);
       r.close(h);
     },
     {"s9"}},
    {"truncate, then write past the old end", [](SweepRun&) {},
     [](SweepRun& r) {
       StreamHandle h = r.open("s11", fileModeReplace);
       if (r.write(h, 750, 1) == 1) r.truncate(h, 1000);
       r.write(h, 1250, 1);
       r.close(h);
     },
     {"s11"}},
    // The creator is settled (the running application asked) before the old
    // file is destroyed.
    {"replace an existing stream", [](SweepRun& r) { r.existing("s10", 1500, true); },
     [](SweepRun& r) {
       StreamHandle h = r.open("s10", fileModeReplace);
       r.write(h, 300, 2);
       r.close(h);
     },
     {"s10"}},
    {"rewrite in place, close, delete", [](SweepRun& r) { r.existing("s8", 1100, true); },
     [](SweepRun& r) {
       StreamHandle h = r.open("s8", fileModeModify);
       r.seek(h, 4000, seekFromStart);
       r.write(h, 100, 1);
       r.close(h);
       r.remove("s8");
     },
     {"s8"}, false, {"s8"}},
};

// The (slot, nth call of that slot) of every failable call a clean run makes.
std::vector<std::pair<uint16_t, uint64_t>> FailableCalls(const Scenario& scenario) {
  SweepRun r;
  r.clean = true;
  scenario.setUp(r);
  r.sim.setTracing(true);
  scenario.body(r);
  r.sim.setTracing(false);
  std::map<uint16_t, uint64_t> seen;
  std::vector<std::pair<uint16_t, uint64_t>> calls;
  for (const host::TraceEntry& e : r.sim.trace()) {
    uint64_t nth = ++seen[e.slot];
    if (kFailable.count(e.slot)) calls.emplace_back(e.slot, nth);
  }
  r.closeLeftovers();
  EXPECT_TRUE(r.sim.outstanding().empty()) << scenario.name << " holds records when clean";
  for (const std::string& file : scenario.files) {
    bool gone = std::find(scenario.goes.begin(), scenario.goes.end(), file) != scenario.goes.end();
    EXPECT_EQ(r.sim.findDatabase(file).has_value(), !gone) << file << " after a clean run";
  }
  return calls;
}

TEST(FaultSweep, EveryFailingHostCallIsSurvived) {
  uint64_t runs = 0;
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    std::vector<std::pair<uint16_t, uint64_t>> calls = FailableCalls(scenario);
    ASSERT_FALSE(calls.empty());
    uint64_t scenarioRuns = 0;
    for (auto [slot, nth] : calls) {
      for (uint32_t code : kFailable.at(slot)) {
        for (FaultMode mode : {FaultMode::Once, FaultMode::FromThenOn}) {
          SweepRun r;
          r.fault = "slot " + std::to_string(slot) + " call " + std::to_string(nth) + " failing " +
                    (mode == FaultMode::Once ? "once" : "from then on");
          SCOPED_TRACE(r.fault);
          scenario.setUp(r);
          r.faultSlot = slot;
          r.sim.failCall(slot, nth, code, mode);
          scenario.body(r);
          r.sim.clearFaults();
          r.closeLeftovers();
          host::Outstanding held = r.sim.outstanding();
          EXPECT_TRUE(held.empty()) << held.pointerChunks << " chunks, " << held.openRefs
                                    << " references, " << held.busyRecords << " busy, "
                                    << held.pinnedRecords << " pinned";
          for (const std::string& message : r.sim.hostFaults()) ADD_FAILURE() << "host: " << message;
          for (const std::string& file : scenario.files) r.checkFile(file, scenario.consumes);
          EXPECT_TRUE(r.sim.outstanding().empty()) << "after the checks";
          ++scenarioRuns;
          if (::testing::Test::HasFailure()) return;  // one failing run says enough
        }
      }
    }
    std::printf("%s: %zu failable calls, %llu faulted runs\n", scenario.name, calls.size(),
                static_cast<unsigned long long>(scenarioRuns));
    runs += scenarioRuns;
  }
  std::printf("fault sweep: %llu faults injected and survived\n",
              static_cast<unsigned long long>(runs));
}

// Random call sequences (those of the model test) in which one host call at
// a random point fails, once or from then on; after it only the invariants
// hold: no host misuse, nothing held once the streams are closed, and every
// stream database left behind verifies and reads back what its records hold.
// VANTLE_FAULT_SEQUENCES sets the number of sequences (default 400).
TEST(FaultSweep, RandomSequencesSurviveAnInjectedFault) {
  const char* env = std::getenv("VANTLE_FAULT_SEQUENCES");
  const uint64_t sequences = env != nullptr ? std::strtoull(env, nullptr, 0) : 400;
  uint64_t faulted = 0;
  for (uint64_t seed = 1; seed <= sequences; ++seed) {
    model::SeededChoices choices(seed * 7919u + 17);
    model::SequenceResult r = model::RunSequence(choices, 300, true);
    ASSERT_TRUE(r.failure.empty()) << "sequence " << seed << ": " << r.failure;
    faulted += r.faulted ? 1 : 0;
  }
  std::printf("random sequences: %llu of %llu with a fault injected and survived\n",
              static_cast<unsigned long long>(faulted), static_cast<unsigned long long>(sequences));
  EXPECT_GT(faulted, sequences / 2);
}

}  // namespace
}  // namespace vantle::test
