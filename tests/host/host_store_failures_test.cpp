// A store that fails under the module, at every one of its calls in turn and
// in every way a store fails (no room, in use, damaged, I/O, memory the host
// could not get, a defect that throws): the module's calls answer a code and
// never see an exception; what was saved stays whole; and once the failure
// has passed, the same work goes through in the same process. And the host
// itself out of memory at each of its allocations in turn: no exception
// crosses the module's frames, and the store keeps every save whole.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "FaultyBackend.h"
#include "LibraryFixture.h"
#include "Loader.h"
#include "Pattern.h"
#include "PersistentStore.h"
#include "Simulator.h"

// Every allocation of this program through operator new, counted while
// armed, and the nth of them refused.
namespace {
std::atomic<bool> gArmed{false};
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gRefuseAt{0};

bool Refused() {
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  uint64_t n = gAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
  return n == gRefuseAt.load(std::memory_order_relaxed);
}
}  // namespace

void* operator new(size_t size) {
  if (Refused()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (Refused()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// The compiler cannot see that these free what the operators above took
// with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

// Allocations refused from the nth on while alive (0: counted only).
struct RefuseAllocation {
  explicit RefuseAllocation(uint64_t nth) {
    gAllocations = 0;
    gRefuseAt = nth;
    gArmed = true;
  }
  ~RefuseAllocation() { gArmed = false; }
  uint64_t seen() const { return gAllocations; }
};
using host::Module;

constexpr uint32_t kRefNum = 1;
const Bytes kKept = Pattern(20000, 1);
const Bytes kGone = Pattern(5000, 2);
const Bytes kChange = Pattern(10000, 3);
const Bytes kMade = Pattern(9000, 4);

// "kept" with the first `written` bytes of the change made at 15,000.
Bytes Updated(size_t written = kChange.size()) {
  Bytes content = kKept;
  content.resize(std::max<size_t>(content.size(), 15000 + written));
  std::copy(kChange.begin(), kChange.begin() + written, content.begin() + 15000);
  return content;
}

// The store's streams, read through the module; nullopt for one that is not
// there (or does not open).
std::optional<Bytes> ReadStream(Module& module, const char* name) {
  Status err = 0;
  StreamHandle stream = module.StreamOpen(name, 0, 0, fileModeRead, &err);
  if (stream == nullptr) return std::nullopt;
  Bytes content(40000);
  int32_t got = module.StreamReadInto(stream, content.data(), 0, 0, 1,
                                      static_cast<int32_t>(content.size()), &err);
  module.StreamClose(stream);
  content.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return content;
}

class StoreFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("VANTLE_MODULE");
    if (path == nullptr || path[0] == '\0') GTEST_SKIP() << "VANTLE_MODULE is not set";
    module.emplace(path);
    std::string pattern = ::testing::TempDir() + "vantle-failures-XXXXXX";
    dir = mkdtemp(pattern.data());
    unclosed.reserve(2);
  }
  void TearDown() override {
    sim.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // A new store holding "kept" and "gone", under a simulator whose backend
  // fails on demand.
  void Open(const std::string& name) {
    sim.reset();
    store = dir + "/" + name;
    std::unique_ptr<host::PersistentStore> real;
    host::StoreOptions options;
    options.wait = std::chrono::milliseconds(0);
    ASSERT_TRUE(host::PersistentStore::open(store, options, &real).isOk());
    auto backend = std::make_unique<FaultyBackend>(std::move(real));
    faulty = backend.get();
    sim = std::make_unique<host::Simulator>(std::move(backend));
    sim->setStorageCapacity(SIZE_MAX);
    module->bind(sim->table0(), sim->table1(), kRefNum);
  }
  void Write(const char* name, const Bytes& content, uint32_t mode) {
    Status err = 0;
    StreamHandle stream = module->StreamOpen(name, 0, kTestCreator, mode, &err);
    ASSERT_NE(stream, nullptr) << name;
    ASSERT_EQ(module->StreamWrite(stream, content.data(), 1, static_cast<int32_t>(content.size()), &err),
              static_cast<int32_t>(content.size()));
    ASSERT_EQ(module->StreamClose(stream), 0u);
  }

  // The work under test: an update in place that grows the stream, a new
  // stream, and a delete. Every code each call answered, in order.
  std::vector<Status> Work() {
    std::vector<Status> codes;
    codes.reserve(kWorkCalls);
    WorkInto(codes);
    return codes;
  }
  // Into room reserved ahead, so that the work itself asks for no memory.
  static constexpr size_t kWorkCalls = 8;
  void WorkInto(std::vector<Status>& codes) {
    keptWritten = madeWritten = 0;
    unclosed.clear();
    Status err = 0;
    StreamHandle kept = module->StreamOpen("kept", 0, 0, fileModeModify, &err);
    codes.push_back(err);
    if (kept != nullptr) {
      codes.push_back(module->StreamSeek(kept, 15000, seekFromStart));
      int32_t written =
          module->StreamWrite(kept, kChange.data(), 1, static_cast<int32_t>(kChange.size()), &err);
      keptWritten = written > 0 ? static_cast<size_t>(written) : 0;
      codes.push_back(err);
      codes.push_back(module->StreamClose(kept));
      if (codes.back() != 0) unclosed.push_back(kept);
    }
    StreamHandle made = module->StreamOpen("made", 0, kTestCreator, fileModeReplace, &err);
    codes.push_back(err);
    if (made != nullptr) {
      int32_t written =
          module->StreamWrite(made, kMade.data(), 1, static_cast<int32_t>(kMade.size()), &err);
      madeWritten = written > 0 ? static_cast<size_t>(written) : 0;
      codes.push_back(err);
      codes.push_back(module->StreamClose(made));
      if (codes.back() != 0) unclosed.push_back(made);
    }
    codes.push_back(module->StreamDelete("gone", 0));
  }

  // What every stream holds after work that failed somewhere: each as
  // before the work or as the calls that went through left it (a write that
  // failed partway has written the bytes it answered), never anything else.
  void ExpectWholeStates(const std::string& what) {
    std::optional<Bytes> kept = ReadStream(*module, "kept");
    ASSERT_TRUE(kept.has_value()) << what;
    EXPECT_TRUE(*kept == kKept || *kept == Updated(keptWritten))
        << what << ": kept has " << kept->size() << ", " << keptWritten << " written";
    // A stream an open made stays, empty, when the open fails after.
    std::optional<Bytes> made = ReadStream(*module, "made");
    EXPECT_TRUE(!made || *made == Bytes(kMade.begin(), kMade.begin() + madeWritten))
        << what << ": made has " << made->size() << ", " << madeWritten << " written";
    std::optional<Bytes> gone = ReadStream(*module, "gone");
    EXPECT_TRUE(!gone || *gone == kGone) << what;
  }
  void ExpectWorkDone(const std::string& what) {
    EXPECT_EQ(ReadStream(*module, "kept"), std::optional<Bytes>(Updated())) << what;
    EXPECT_EQ(ReadStream(*module, "made"), std::optional<Bytes>(kMade)) << what;
    EXPECT_EQ(ReadStream(*module, "gone"), std::nullopt) << what;
  }

  std::optional<Module> module;
  std::unique_ptr<host::Simulator> sim;
  FaultyBackend* faulty = nullptr;
  std::string dir, store;
  // What the last work's writes into "kept" and "made" answered.
  size_t keptWritten = 0, madeWritten = 0;
  // Streams whose close failed: still open, to be closed again.
  std::vector<StreamHandle> unclosed;
};

TEST_F(StoreFailures, EveryCallOfTheStoreFailingInEveryWayLeavesWholeStatesAndPasses) {
  struct Kind {
    BackendFailure failure;
    const char* name;
  };
  // What a store throws comes back as a status like the rest.
  const Kind kinds[] = {
      {BackendFailure::NoRoom, "no room"},
      {BackendFailure::InUse, "in use"},
      {BackendFailure::Damaged, "damaged"},
      {BackendFailure::IoError, "I/O"},
      {BackendFailure::OutOfMemory, "out of memory, thrown"},
      {BackendFailure::Defect, "a defect that throws"},
  };
  // How many store calls the work makes when nothing fails.
  Open("count.db");
  Write("kept", kKept, fileModeReplace);
  Write("gone", kGone, fileModeReplace);
  faulty->failCall(0, BackendFailure::None);
  std::vector<Status> clean = Work();
  for (Status code : clean) ASSERT_EQ(code, 0u);
  const uint64_t calls = faulty->calls();
  ASSERT_GT(calls, 5u);

  int round = 0;
  for (const Kind& kind : kinds) {
    for (uint64_t nth = 1; nth <= calls; ++nth) {
      std::string what = std::string(kind.name) + " at store call " + std::to_string(nth);
      Open("round" + std::to_string(round++) + ".db");
      Write("kept", kKept, fileModeReplace);
      Write("gone", kGone, fileModeReplace);
      sim->clearHostFaults();

      faulty->failCall(nth, kind.failure);
      std::vector<Status> codes = Work();
      ASSERT_EQ(faulty->failed(), 1) << what;
      what += " (" + faulty->failedCall() + ")";
      faulty->failCall(0, BackendFailure::None);
      EXPECT_TRUE(sim->hostFaults().empty()) << what;
      // A close that failed leaves the stream open; closed again once the
      // failure has passed, it keeps what was written.
      for (StreamHandle stream : unclosed) EXPECT_EQ(module->StreamClose(stream), 0u) << what;
      // The module's open takes a failed lookup for a missing database (its
      // calls say nothing else), so any code may come. A failure the store
      // got past (room found on a second try) must leave no trace at all.
      bool anyFailed = std::any_of(codes.begin(), codes.end(), [](Status c) { return c != 0; });
      EXPECT_TRUE(sim->outstanding().empty()) << what;
      if (anyFailed) {
        ExpectWholeStates(what);
      } else {
        ExpectWorkDone(what + ", answered as done");
        continue;
      }

      // The failure has passed: the same work, in the same process, goes
      // through, and is what a new process finds.
      // (A delete that went through the first time finds nothing now.)
      std::vector<Status> again = Work();
      if (codes.back() == 0 && again.back() == fileErrNoSuchFile) again.back() = 0;
      for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], 0u) << what << ", call " << i;
      ExpectWorkDone(what);
      Open("round" + std::to_string(round - 1) + ".db");
      ExpectWorkDone(what + ", in a new process");
      if (HasFailure()) return;
    }
  }
}

TEST_F(StoreFailures, TheHostOutOfMemoryAtEachAllocationKeepsEverySaveWhole) {
  Open("count.db");
  Write("kept", kKept, fileModeReplace);
  Write("gone", kGone, fileModeReplace);
  uint64_t allocations = 0;
  std::vector<Status> codes;
  codes.reserve(kWorkCalls);
  {
    RefuseAllocation counting(0);
    WorkInto(codes);
    allocations = counting.seen();
  }
  ASSERT_GT(allocations, 10u);

  int refusedWork = 0;  // rounds where a refused allocation failed a call
  for (uint64_t nth = 1; nth <= allocations; ++nth) {
    std::string what = "allocation " + std::to_string(nth) + " of " + std::to_string(allocations);
    std::string name = "oom" + std::to_string(nth) + ".db";
    Open(name);
    Write("kept", kKept, fileModeReplace);
    Write("gone", kGone, fileModeReplace);
    codes.clear();
    {
      RefuseAllocation refusing(nth);
      WorkInto(codes);
    }
    EXPECT_TRUE(sim->hostFaults().empty()) << what;
    if (std::any_of(codes.begin(), codes.end(), [](Status c) { return c != 0; })) ++refusedWork;
    // Closed again: kept if the host could still trust what it held.
    for (StreamHandle stream : unclosed) module->StreamClose(stream);
    // What a new process finds: every stream as of a save, whole.
    Open(name);
    ExpectWholeStates(what);
    if (HasFailure()) return;
  }
  // The sweep reached the work: most refusals fail some call.
  EXPECT_GT(refusedWork, static_cast<int>(allocations / 2)) << allocations << " allocations";
}

}  // namespace
}  // namespace vantle::test

#endif
