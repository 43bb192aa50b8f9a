// The shared stream's rules where the store runs out of room: a write or a
// growth that fails leaves nothing of itself (zeros included) unless some of
// the write's own bytes went in, says how many did, and keeps its size the
// library's; a growth to a block boundary needs no room past its blocks.
// Over the statically linked module, as every user of it calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "LibraryFixture.h"
#include "SharedStream.h"
#include "TableCase.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

VantleEntries StaticEntries() {
  VantleEntries call{};
#define VANTLE_STATIC_ENTRY(position, result, name, params) call.name = &::name;
  VANTLE_ENTRIES(VANTLE_STATIC_ENTRY)
#undef VANTLE_STATIC_ENTRY
  return call;
}

enum class Call { Write, Resize };

struct RoomCase {
  const char* name;
  int32_t initial;     // bytes the stream holds first
  int32_t roomBlocks;  // block records the store may still add
  Call call;
  int32_t at;     // where a write goes; the size a resize asks for
  int32_t count;  // bytes of a write
  Status err;
  int32_t wrote;  // of a write's bytes
};

class SharedStreamRoom : public LibraryTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(SharedStreamRoom, LeavesTheStreamAsTheLibraryHoldsIt) {
  const RoomCase& c = GetParam();
  Bytes expected = Pattern(static_cast<size_t>(c.initial), 1);
  HostDbId id = MakeStreamDb("shared", expected);
  VantleEntries call = StaticEntries();
  SharedStream stream;
  ASSERT_EQ(sharedOpen(&stream, &call, "shared", 0, fileModeModify), 0u);
  ASSERT_EQ(stream.size, c.initial);
  size_t used = sim.storageUsed();
  sim.setStorageCapacity(used + static_cast<size_t>(c.roomBlocks) * kBlockRecordBytes);

  Bytes data = Pattern(static_cast<size_t>(c.count), 2);
  int32_t wrote = -1;
  Status err = c.call == Call::Write ? sharedWrite(&stream, c.at, data.data(), c.count, &wrote)
                                     : sharedResize(&stream, c.at);
  EXPECT_EQ(err, c.err);
  if (c.call == Call::Write) {
    EXPECT_EQ(wrote, c.wrote);
    // The gap as zeros, then what went in of the data.
    if (c.wrote > 0) {
      expected.resize(std::max<size_t>(expected.size(), static_cast<size_t>(c.at)));
      expected.resize(std::max<size_t>(expected.size(), static_cast<size_t>(c.at + c.wrote)));
      std::copy_n(data.begin(), c.wrote, expected.begin() + c.at);
    }
  } else if (c.err == 0) {
    expected.resize(static_cast<size_t>(c.at));
  }
  if (expected.size() == static_cast<size_t>(c.initial)) {
    EXPECT_EQ(sim.storageUsed(), used) << "the failure kept records it added";
  }

  int32_t libraryWas = -1;
  Status tellErr = 0;
  call.StreamTell(stream.handle, &libraryWas, &tellErr);
  EXPECT_EQ(tellErr, 0u) << "failure bits left set";
  EXPECT_EQ(libraryWas, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(stream.size, static_cast<int32_t>(expected.size()));
  Bytes read(expected.size() + 10);
  int32_t got = -1;
  EXPECT_EQ(sharedRead(&stream, 0, read.data(), static_cast<int32_t>(read.size()), &got), 0u);
  read.resize(static_cast<size_t>(std::max(got, 0)));
  EXPECT_EQ(read, expected);

  sim.setStorageCapacity(SIZE_MAX);
  ASSERT_EQ(sharedClose(&stream), 0u);
  EXPECT_EQ(Content(id), expected);
}

constexpr int32_t kBlock = kBlockDataBytes;

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedStreamRoom,
    ::testing::Values(
        // The zeros up to the write fit (block 0 filled, block 1 added); the
        // data's block does not: none of it stays.
        RoomCase{.name = "WritePastTheEndWithNoRoomForItsData", .initial = 100, .roomBlocks = 1,
                 .call = Call::Write, .at = 2 * kBlock, .count = 10, .err = fileErrNoMemory,
                 .wrote = 0},
        RoomCase{.name = "WritePastTheEndWithNoRoomForTheGap", .initial = 100, .roomBlocks = 0,
                 .call = Call::Write, .at = 3 * kBlock + 10, .count = 10, .err = fileErrNoMemory,
                 .wrote = 0},
        // What went in of the data stays, and the zeros before it.
        RoomCase{.name = "WritePastTheEndThatPartlyFits", .initial = 100, .roomBlocks = 1,
                 .call = Call::Write, .at = 5000, .count = 4000, .err = fileErrNoMemory,
                 .wrote = 2 * kBlock - 5000},
        RoomCase{.name = "OverwriteThatGrowsPastTheRoom", .initial = 100, .roomBlocks = 0,
                 .call = Call::Write, .at = 50, .count = 5000, .err = fileErrNoMemory,
                 .wrote = kBlock - 50},
        RoomCase{.name = "WriteToABoundaryWithRoomForItsBlocksOnly", .initial = 0,
                 .roomBlocks = 2, .call = Call::Write, .at = 10, .count = 2 * kBlock - 10,
                 .err = 0, .wrote = 2 * kBlock - 10},
        RoomCase{.name = "GrowthWithNoRoom", .initial = 100, .roomBlocks = 1, .call = Call::Resize,
                 .at = 3 * kBlock, .count = 0, .err = fileErrNoMemory, .wrote = 0},
        RoomCase{.name = "GrowthToABoundaryWithRoomForItsBlocksOnly", .initial = 100,
                 .roomBlocks = 1, .call = Call::Resize, .at = 2 * kBlock, .count = 0, .err = 0,
                 .wrote = 0},
        RoomCase{.name = "CutNeedsNoRoom", .initial = 3 * kBlock + 7, .roomBlocks = 0,
                 .call = Call::Resize, .at = kBlock + 1, .count = 0, .err = 0, .wrote = 0}),
    CaseName());

}  // namespace
}  // namespace vantle::test
