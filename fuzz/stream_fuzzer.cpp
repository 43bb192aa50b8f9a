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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A short sequence over a small store (kFuzzMaxCalls calls at most,
  // kFuzzSpareRecords records of room) reaches storage running out in a few
  // calls and keeps each input cheap, so that many more are tried.
  vantle::model::ByteChoices choices(data, size);
  vantle::model::SequenceResult result = vantle::model::RunSequence(
      choices, vantle::model::kFuzzMaxCalls, true, vantle::model::kFuzzSpareRecords);
  if (!result.failure.empty()) {
    std::fprintf(stderr, "stream_fuzzer: %s\n", result.failure.c_str());
    std::abort();
  }
  return 0;
}
