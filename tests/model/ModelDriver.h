// Runs random sequences of API calls against the library (statically linked,
// bound to a host simulator) and against the reference model, and compares
// the two after every call. Where the choices come from is up to the caller:
// a seeded generator for the randomized test, the input bytes for the fuzzer.
// Uses no test framework, so the fuzzer can link it.
#ifndef VANTLE_TEST_MODEL_DRIVER_H
#define VANTLE_TEST_MODEL_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Simulator.h"
#include "StreamModel.h"

namespace vantle::model {

// Storage left free for the calls to fill, in full-size records.
inline constexpr size_t kDefaultSpareRecords = 50;

// A source of choices.
class Choices {
 public:
  virtual ~Choices() = default;
  virtual uint32_t next() = 0;        // any 32-bit value
  virtual bool exhausted() const = 0;
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }
  int32_t between(int32_t lo, int32_t hi);  // inclusive
};

// A seeded generator (xorshift); endless.
class SeededChoices : public Choices {
 public:
  explicit SeededChoices(uint64_t seed);
  uint32_t next() override;
  bool exhausted() const override { return false; }

 private:
  uint64_t state_;
};

// Choices read from a byte string, two bytes at a time; zeros once it is used up.
class ByteChoices : public Choices {
 public:
  ByteChoices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t next() override;
  bool exhausted() const override { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class ModelDriver {
 public:
  // The simulator must have the statically linked module bound to it. With
  // faults, a call may at some point inject one host failure (once, or from
  // then on); from there the model no longer applies, and the calls go on
  // with only the invariants checked: no host misuse, nothing held once the
  // streams are closed, every stream database left behind verifies and reads
  // back what its records hold. A damaged database joins the files then too.
  // spareRecords: the full-size records' worth of storage left free after
  // the starting files.
  ModelDriver(host::Simulator& sim, Choices& choices, bool faults = false,
              size_t spareRecords = kDefaultSpareRecords);
  ~ModelDriver();

  // One random call, compared with the model. False once a difference was found.
  bool step();
  // Closes every stream, gives back what the driver holds and compares every
  // file and the host's accounting. False on a difference.
  bool finish();

  const std::string& failure() const { return failure_; }
  // The latest calls, oldest first, for a failure message.
  std::string recentCalls() const;
  // API calls whose outcome was compared with the model.
  uint64_t callsChecked() const { return checked_; }
  // Whether a host failure was injected, and calls made after it.
  bool faulted() const { return faulted_; }
  uint64_t callsAfterFault() const { return afterFault_; }

 private:
  struct Live {
    StreamHandle handle;
    int id;
  };

  void setUp();
  void releaseSink();
  void injectFault();
  void faultedStep();
  bool finishFaulted();
  void doOpen();
  void doClose();
  void doDelete();
  void doWrite();
  void doRead();
  void doSeek();
  void doTell(size_t which);
  void doTruncate();
  void doControl(size_t which, uint32_t op, bool valueNull, bool sizeNull, int32_t size);
  void doRandomControl();
  void checkStream(size_t which);
  void checkFile(const std::string& name);
  void checkAllFiles();
  void checkReports();
  void expectEqual(uint64_t actual, uint64_t expected, const char* what);
  void fail(const std::string& what);
  void note(std::string call);
  size_t pickLive();
  const char* pickName();
  int32_t fileSizeOf(size_t which) const;
  const uint8_t* payload(size_t bytes);

  host::Simulator& sim_;
  Choices& c_;
  std::unique_ptr<World> world_;
  std::vector<Live> live_;
  std::string failure_;
  std::deque<std::string> log_;
  uint64_t checked_ = 0;
  size_t reportsSeen_ = 0;
  size_t capacity_ = 0;
  size_t spareRecords_;
  uint32_t payloadSeed_ = 1;

  // A storage chunk that reads with toStorage land in, held open and pinned
  // while the driver runs.
  HostDbId sinkId_ = 0;
  DmOpenRef sinkRef_ = nullptr;
  MemHandle sinkHandle_ = nullptr;
  uint8_t* sinkP_ = nullptr;
  HostDbId appId_ = 0;

  bool faults_ = false;
  bool faulted_ = false;
  uint64_t afterFault_ = 0;
  // After a fault: the streams by name and whether each writes.
  struct Open {
    StreamHandle handle;
    std::string name;
    bool writes;
  };
  std::vector<Open> opens_;
  std::string faultNote_;
  uint16_t faultSlot_ = 0;
};

// One sequence on a fresh simulator with the statically linked module bound
// to it: at most maxCalls random calls (fewer when the choices run out), then
// finish(). An empty failure means the library and the model agreed throughout.
struct SequenceResult {
  uint64_t calls = 0;
  uint64_t checked = 0;
  bool faulted = false;
  std::string failure;  // with the latest calls
};
SequenceResult RunSequence(Choices& choices, uint64_t maxCalls, bool faults = false,
                           size_t spareRecords = kDefaultSpareRecords);
// What the fuzzer runs per input; its corpus is replayed with the same.
inline constexpr uint64_t kFuzzMaxCalls = 150;
inline constexpr size_t kFuzzSpareRecords = 12;

}  // namespace vantle::model

#endif
