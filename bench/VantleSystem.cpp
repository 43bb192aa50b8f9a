// The Vantle cases: the module is loaded from libVantle.so and bound to a host
// simulator, and every call goes through its dispatch table as a host's would.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

#include "BenchCommon.h"
#include "Loader.h"
#include "VantleHost.h"
#include "Simulator.h"

namespace vantle::bench {
namespace {

using host::Module;
using host::Simulator;

constexpr uint32_t kCreator = kBenchCreator;
constexpr const char* kReadStream = kBenchReadStream;
constexpr const char* kWriteStream = "bench-write";
constexpr const char* kQueueStream = "bench-queue";
constexpr const char* kOverwriteStream = "bench-overwrite";
// Each counted pass covers whole blocks and at least this many bytes.
constexpr int64_t kCountedBytes = int64_t{4} << 20;

struct VantleHost {
  Simulator sim;
  Module module;
  // The entries, fetched once from the dispatch table as a host keeps them.
  VantleEntries call{};

  VantleHost() : module(host::findModule()) {
    module.bind(sim.table0(), sim.table1(), 1);
    // Room for the largest streams of the suite at once.
    sim.setStorageCapacity(size_t{1} << 30);
    VantleEntriesFromTable(module.dispatchTable(), &call);
  }
};

VantleHost& Host() {
  static VantleHost host;
  return host;
}

// The module reports a failed check to the host and goes on: a run that made
// a report, or misused the host, measured something broken.
bool Healthy(benchmark::State& state) {
  Simulator& sim = Host().sim;
  if (!sim.reports().empty()) {
    state.SkipWithError(("module reported: " + sim.reports().front().message).c_str());
    sim.clearReports();
    return false;
  }
  if (!sim.hostFaults().empty()) {
    state.SkipWithError(("host misuse: " + sim.hostFaults().front()).c_str());
    sim.clearHostFaults();
    return false;
  }
  return true;
}

StreamHandle Open(const char* name, uint32_t mode) {
  Status err = 0;
  StreamHandle stream = Host().call.StreamOpen(name, 0, kCreator, mode, &err);
  return err == 0 ? stream : nullptr;
}

void Close(StreamHandle stream) {
  if (stream != nullptr) Host().call.StreamClose(stream);
}

// Writes `bytes` from the source window in objects of `size`; false on a short write.
bool WriteObjects(StreamHandle stream, int32_t size, int64_t bytes) {
  StreamWriteFn write = Host().call.StreamWrite;
  const uint8_t* source = SourceWindow();
  Status err = 0;
  for (int64_t done = 0; done < bytes; done += size) {
    if (write(stream, source + done % kWindowBytes, size, 1, &err) != 1) return false;
  }
  return true;
}

bool ReadObjects(StreamHandle stream, int32_t size, int64_t bytes) {
  StreamReadIntoFn read = Host().call.StreamReadInto;
  uint8_t* destination = DestinationWindow();
  Status err = 0;
  for (int64_t done = 0; done < bytes; done += size) {
    if (read(stream, destination, static_cast<int32_t>(done % kWindowBytes), 0, size, 1, &err) !=
        1)
      return false;
  }
  return true;
}

// A stream of `bytes` from the source window, made once and kept for the run.
bool MakeStream(const char* name, int64_t bytes) {
  Simulator& sim = Host().sim;
  if (sim.findDatabase(name)) return true;
  StreamHandle stream = Open(name, fileModeReplace);
  bool made = stream != nullptr;
  Status err = 0;
  for (int64_t done = 0; made && done < bytes; done += kWindowBytes) {
    int32_t count = static_cast<int32_t>(std::min<int64_t>(kWindowBytes, bytes - done));
    made = Host().call.StreamWrite(stream, SourceWindow(), count, 1, &err) == 1;
  }
  Close(stream);
  return made;
}

// Host calls per operation, counted once per case name in an untimed pass:
// counting is off while the timed loop runs.
std::map<std::string, double>& CallCounts() {
  static std::map<std::string, double> counts;
  return counts;
}

template <class Pass>
void CountCalls(benchmark::State& state, const char* kase, int32_t arg, int64_t operations,
                Pass pass) {
  auto [slot, fresh] = CallCounts().try_emplace(kase + std::to_string(arg), 0.0);
  if (fresh) {
    Simulator& sim = Host().sim;
    sim.resetCounts();
    sim.setCounting(true);
    bool done = pass();
    sim.setCounting(false);
    if (!done) state.SkipWithError("the counted pass failed");
    slot->second = static_cast<double>(sim.totalCalls()) / static_cast<double>(operations);
    sim.resetCounts();
  }
  state.counters["host_calls_per_op"] = slot->second;
}

void SeqWrite(benchmark::State& state, int32_t size) {
  VantleHost& host = Host();
  for (auto _ : state) {
    state.PauseTiming();
    StreamHandle stream = Open(kWriteStream, fileModeReplace);
    if (stream == nullptr) {
      state.SkipWithError("cannot create the stream");
      break;
    }
    state.ResumeTiming();
    bool written = WriteObjects(stream, size, kStreamBytes);
    state.PauseTiming();
    Close(stream);
    host.call.StreamDelete(kWriteStream, kCreator);
    state.ResumeTiming();
    if (!written) {
      state.SkipWithError("short write");
      break;
    }
  }
  SetBytes(state, kStreamBytes);
  int64_t counted = std::min(kStreamBytes, std::max<int64_t>(kCountedBytes, size));
  StreamHandle stream = Open(kWriteStream, fileModeReplace);
  CountCalls(state, "seq_write", size, counted / size, [&] { return WriteObjects(stream, size, counted); });
  Close(stream);
  host.call.StreamDelete(kWriteStream, kCreator);
  Healthy(state);
}

// The stream exists at its full size and stays open for writing; each
// iteration writes it over from the start.
void Overwrite(benchmark::State& state, int32_t size) {
  VantleHost& host = Host();
  StreamHandle stream = MakeStream(kOverwriteStream, kStreamBytes)
                            ? Open(kOverwriteStream, fileModeModify)
                            : nullptr;
  if (stream == nullptr) {
    state.SkipWithError("cannot make the stream");
    return;
  }
  for (auto _ : state) {
    host.call.StreamSeek(stream, 0, seekFromStart);
    if (!WriteObjects(stream, size, kStreamBytes)) {
      state.SkipWithError("short write");
      break;
    }
  }
  SetBytes(state, kStreamBytes);
  int64_t counted = std::min(kStreamBytes, std::max<int64_t>(kCountedBytes, size));
  host.call.StreamSeek(stream, 0, seekFromStart);
  CountCalls(state, "overwrite", size, counted / size,
             [&] { return WriteObjects(stream, size, counted); });
  Close(stream);
  Healthy(state);
}

// The read stream is opened read-only: its open and close verify every block,
// which the read cases leave out of the timing.
StreamHandle OpenReadStream(benchmark::State& state) {
  if (!MakeStream(kReadStream, kStreamBytes)) {
    state.SkipWithError("cannot make the read stream");
    return nullptr;
  }
  StreamHandle stream = Open(kReadStream, fileModeRead);
  if (stream == nullptr) state.SkipWithError("cannot open the read stream");
  return stream;
}

void SeqRead(benchmark::State& state, int32_t size) {
  VantleHost& host = Host();
  StreamHandle stream = OpenReadStream(state);
  if (stream == nullptr) return;
  for (auto _ : state) {
    host.call.StreamSeek(stream, 0, seekFromStart);
    if (!ReadObjects(stream, size, kStreamBytes)) {
      state.SkipWithError("short read");
      break;
    }
  }
  SetBytes(state, kStreamBytes);
  int64_t counted = std::min(kStreamBytes, std::max<int64_t>(kCountedBytes, size));
  host.call.StreamSeek(stream, 0, seekFromStart);
  CountCalls(state, "seq_read", size, counted / size, [&] { return ReadObjects(stream, size, counted); });
  // The last window read must hold what was written there.
  int64_t last = kStreamBytes - kWindowBytes;
  host.call.StreamSeek(stream, static_cast<int32_t>(last), seekFromStart);
  if (!ReadObjects(stream, kWindowBytes, kWindowBytes) ||
      !MatchesWritten(DestinationWindow(), last, kWindowBytes))
    state.SkipWithError("read back other bytes than were written");
  Close(stream);
  Healthy(state);
}

void RandRead(benchmark::State& state, int32_t size) {
  VantleHost& host = Host();
  StreamHandle stream = OpenReadStream(state);
  if (stream == nullptr) return;
  const std::vector<int32_t>& positions = RandomPositions();
  uint8_t* destination = DestinationWindow();
  Status err = 0;
  size_t next = 0;
  auto readAt = [&](int32_t position) {
    return host.call.StreamSeek(stream, position, seekFromStart) == 0 &&
           host.call.StreamReadInto(stream, destination, 0, 0, size, 1, &err) == 1;
  };
  for (auto _ : state) {
    if (!readAt(positions[next++ & kRandomPositionMask])) {
      state.SkipWithError("short read");
      break;
    }
  }
  SetBytes(state, size);
  constexpr int64_t kCountedReads = 4096;
  CountCalls(state, "rand_read", size, kCountedReads, [&] {
    for (int64_t i = 0; i < kCountedReads; ++i)
      if (!readAt(positions[static_cast<size_t>(i)])) return false;
    return MatchesWritten(destination, positions[kCountedReads - 1], size);
  });
  Close(stream);
  Healthy(state);
}

// A queue: append writes at the end, destructive reads from the front, with
// `depth` objects held in between.
void Queue(benchmark::State& state, int32_t depth) {
  VantleHost& host = Host();
  host.call.StreamDelete(kQueueStream, kCreator);
  StreamHandle stream = Open(kQueueStream, fileModeAtEnd);
  if (stream == nullptr || !WriteObjects(stream, kQueueObjectBytes,
                                         int64_t{depth} * kQueueObjectBytes) ||
      host.call.StreamControl(fileOpEnterDestructiveRead, stream, nullptr, nullptr) != 0) {
    state.SkipWithError("cannot make the queue");
    Close(stream);
    return;
  }
  const uint8_t* source = SourceWindow();
  uint8_t* destination = DestinationWindow();
  Status err = 0;
  // Positions in the stream of objects written and read, modulo the window.
  int64_t written = int64_t{depth} * kQueueObjectBytes;
  int64_t read = 0;
  auto step = [&] {
    bool in = host.call.StreamWrite(stream, source + written % kWindowBytes, kQueueObjectBytes, 1,
                              &err) == 1;
    bool out = host.call.StreamReadInto(stream, destination,
                                        static_cast<int32_t>(read % kWindowBytes), 0,
                                        kQueueObjectBytes, 1, &err) == 1;
    written += kQueueObjectBytes;
    read += kQueueObjectBytes;
    return in && out;
  };
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("the queue lost its step");
      break;
    }
  }
  SetBytes(state, kQueueObjectBytes);
  constexpr int64_t kCountedSteps = 4096;  // 1024 blocks through the queue
  CountCalls(state, "queue", depth, kCountedSteps, [&] {
    for (int64_t i = 0; i < kCountedSteps; ++i)
      if (!step()) return false;
    return MatchesWritten(destination + (read - kQueueObjectBytes) % kWindowBytes,
                          read - kQueueObjectBytes, kQueueObjectBytes);
  });
  Close(stream);
  host.call.StreamDelete(kQueueStream, kCreator);
  Healthy(state);
}

void OpenClose(benchmark::State& state, int32_t blocks) {
  VantleHost& host = Host();
  std::string name = "bench-oc-" + std::to_string(blocks);
  if (!MakeStream(name.c_str(), int64_t{blocks} * kBlockBytes)) {
    state.SkipWithError("cannot make the stream");
    return;
  }
  auto openClose = [&] {
    StreamHandle stream = Open(name.c_str(), fileModeRead);
    return stream != nullptr && host.call.StreamClose(stream) == 0;
  };
  for (auto _ : state) {
    if (!openClose()) {
      state.SkipWithError("open or close failed");
      break;
    }
  }
  SetPerBlock(state, blocks);
  CountCalls(state, "open_close", blocks, 1, openClose);
  Healthy(state);
}

}  // namespace

host::Simulator& BenchSimulator() { return Host().sim; }

bool MakeReadStream() { return MakeStream(kReadStream, kStreamBytes); }

std::vector<host::TraceEntry> ModuleCalls(TracedCase kase, int32_t size, int64_t ops) {
  VantleHost& host = Host();
  bool write = kase != TracedCase::seqRead;
  StreamHandle stream = nullptr;
  switch (kase) {
    case TracedCase::seqWrite:
      stream = Open(kWriteStream, fileModeReplace);
      break;
    case TracedCase::seqRead:
      stream = MakeReadStream() ? Open(kReadStream, fileModeRead) : nullptr;
      break;
    case TracedCase::overwrite:
      stream = MakeStream(kOverwriteStream, kStreamBytes) ? Open(kOverwriteStream, fileModeModify)
                                                          : nullptr;
      break;
  }
  std::vector<host::TraceEntry> calls;
  if (stream == nullptr) return calls;
  auto run = [&](int64_t count) {
    int64_t bytes = count * size;
    return write ? WriteObjects(stream, size, bytes) : ReadObjects(stream, size, bytes);
  };
  Simulator& sim = host.sim;
  bool done = run(1);
  sim.clearTrace();
  sim.setTracing(true);
  done = done && run(ops);
  sim.setTracing(false);
  if (done) calls = sim.trace();
  sim.clearTrace();
  Close(stream);
  if (kase == TracedCase::seqWrite) host.call.StreamDelete(kWriteStream, kCreator);
  return calls;
}

System VantleSystem() {
  // Load and bind now, so that a module that cannot be loaded fails the run
  // at once; then write and remove one full stream, so that the first case
  // finds the host as every later one does, its memory already in use.
  VantleHost& host = Host();
  if (!MakeStream(kWriteStream, kStreamBytes))
    throw std::runtime_error("cannot write a stream of the suite's size");
  host.call.StreamDelete(kWriteStream, kCreator);
  return {"vantle", SeqWrite, SeqRead, RandRead, Queue, OpenClose, Overwrite};
}

}  // namespace vantle::bench
