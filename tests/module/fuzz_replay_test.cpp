// The fuzzer's seed inputs and every regression case it found, replayed
// through the same driver in every preset, without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "ModelDriver.h"

namespace {

namespace fs = std::filesystem;

// The source tree, which the test runner names.
fs::path SourceDir() {
  return fs::path(VANTLE_SOURCE_DIR);
}

TEST(FuzzReplay, SeedsAndRegressionsAgreeWithTheModel) {
  fs::path source = SourceDir();
  if (source.empty() || !fs::is_directory(source / "fuzz")) GTEST_SKIP() << "source tree not found";
  size_t inputs = 0;
  for (const char* dir : {"regressions", "corpus"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(source / "fuzz" / dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      vantle::model::ByteChoices choices(bytes.data(), bytes.size());
      vantle::model::SequenceResult result = vantle::model::RunSequence(
          choices, vantle::model::kFuzzMaxCalls, true, vantle::model::kFuzzSpareRecords);
      EXPECT_TRUE(result.failure.empty()) << entry.path().filename() << ": " << result.failure;
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
