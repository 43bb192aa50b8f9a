// libFuzzer target: the input is read as a sequence of choices (the starting
// files and their layouts, then API calls and their arguments), run against
// the library bound to the host simulator and against the reference model.
// The input may also make one host call fail, after which only the
// invariants are checked (see ModelDriver). Any difference, host misuse,
// held record or chunk, or sanitizer finding aborts with the calls that led
// to it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ModelDriver.h"

namespace {
// Calls per input: enough to fill storage, few enough to keep runs short.
constexpr uint64_t kMaxCalls = 2000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantle::model::ByteChoices choices(data, size);
  vantle::model::SequenceResult result = vantle::model::RunSequence(choices, kMaxCalls, true);
  if (!result.failure.empty()) {
    std::fprintf(stderr, "stream_fuzzer: %s\n", result.failure.c_str());
    std::abort();
  }
  return 0;
}
