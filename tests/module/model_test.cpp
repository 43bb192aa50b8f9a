// Random sequences of API calls over several files at once, each call
// compared with the reference model: result, error code, errP, the state
// bits through the control queries, StreamTell, and every file's records at
// each close.
//
// VANTLE_MODEL_CALLS   random calls in all (default 20000), spread over
// VANTLE_MODEL_SEEDS   seeds (default 8) starting at
// VANTLE_MODEL_FIRST_SEED (default 1); or
// VANTLE_MODEL_SEED    one seed alone, to replay a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ModelDriver.h"

namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return fallback;
  return std::strtoull(value, nullptr, 0);
}

// Calls per fresh simulator: long enough to fill storage and empty it again,
// short enough that many starting layouts are tried.
constexpr uint64_t kCallsPerSequence = 400;

struct SeedRun {
  uint64_t calls = 0;
  uint64_t checked = 0;
  std::string failure;
};

SeedRun RunSeed(uint64_t seed, uint64_t calls) {
  SeedRun run;
  for (uint64_t sequence = 0; run.calls < calls && run.failure.empty(); ++sequence) {
    vantle::model::SeededChoices choices(seed * 1000003u + sequence);
    vantle::model::SequenceResult r =
        vantle::model::RunSequence(choices, std::min(kCallsPerSequence, calls - run.calls));
    run.calls += r.calls;
    run.checked += r.checked;
    if (!r.failure.empty()) run.failure = "sequence " + std::to_string(sequence) + ", " + r.failure;
  }
  return run;
}

TEST(ModelCheck, RandomCallSequencesAgreeWithTheModel) {
  const uint64_t total = EnvNumber("VANTLE_MODEL_CALLS", 20000);
  uint64_t first = EnvNumber("VANTLE_MODEL_FIRST_SEED", 1);
  uint64_t seeds = EnvNumber("VANTLE_MODEL_SEEDS", 8);
  if (std::getenv("VANTLE_MODEL_SEED") != nullptr) {
    first = EnvNumber("VANTLE_MODEL_SEED", 1);
    seeds = 1;
  }
  const uint64_t perSeed = std::max<uint64_t>(1, total / std::max<uint64_t>(1, seeds));
  uint64_t calls = 0, checked = 0;
  for (uint64_t seed = first; seed < first + seeds; ++seed) {
    SeedRun run = RunSeed(seed, perSeed);
    calls += run.calls;
    checked += run.checked;
    std::printf("model seed %llu: %llu calls, %llu outcomes compared\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(run.calls),
                static_cast<unsigned long long>(run.checked));
    ASSERT_TRUE(run.failure.empty())
        << "seed " << seed << " (replay: VANTLE_MODEL_SEED=" << seed
        << " VANTLE_MODEL_CALLS=" << perSeed << ")\n"
        << run.failure;
  }
  std::printf("model total: %llu calls, %llu outcomes compared\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(checked));
}

}  // namespace
