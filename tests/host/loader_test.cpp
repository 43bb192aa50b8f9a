// Loading the built module as the device does, and what its exports answer.
#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "HostSlots.h"
#include "Loader.h"
#include "Simulator.h"
#include "VantleMessages.h"

namespace vantle::test {
namespace {

using host::LoadError;
using host::Module;

// An empty VANTLE_MODULE counts as unset, so the tests skip instead of passing an empty name to
// the loader.
std::optional<std::string> ModulePath() {
  const char* path = std::getenv("VANTLE_MODULE");
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  return std::string(path);
}

// A skip in SetUp keeps the test body from running, which is why the bodies dereference `*path`
// without checking it.
class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    path = ModulePath();
    if (!path) GTEST_SKIP() << "VANTLE_MODULE is not set";
  }
  std::optional<std::string> path;
};

// The message of the LoadError `load` throws, or nothing if it throws none.
template <class Load>
std::string LoadErrorOf(Load load) {
  // Only LoadError is caught; another exception type escapes and fails the test. A load that
  // succeeds gives an empty string, in which the callers' searches find nothing, so an unexpected
  // success fails them too.
  try {
    load();
  } catch (const LoadError& error) {
    return error.what();
  }
  return {};
}

TEST_F(Loader, ExportsAnswerAsTheLoadingConventionExpects) {
  Module module(*path);
  // The first parentheses fetch the export's pointer, the second call it. This export keeps
  // answering 0xFFFFFFFF whatever number is set, while sysGetRefNum follows setRefNum: 0, then 7,
  // then 0x12345678.
  EXPECT_EQ(module.getRefNum()(), 0xFFFFFFFFu);
  // The number lives in the loaded object, so 0 is seen only if no earlier test left the module
  // loaded.
  EXPECT_EQ(module.sysGetRefNum()(), 0u);
  EXPECT_EQ(module.setRefNum()(7), 7u);
  EXPECT_EQ(module.sysGetRefNum()(), 7u);
  EXPECT_EQ(module.getRefNum()(), 0xFFFFFFFFu);
  EXPECT_EQ(module.setRefNum()(0x12345678), 0x12345678u);
  EXPECT_EQ(module.sysGetRefNum()(), 0x12345678u);
  for (uint16_t command : {0, 1, 2, 0x7FFF, 0xFFFF}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(module.libMain()(command), 0u);
  }
}

TEST_F(Loader, TheDispatchTableIsOneFixedAddress) {
  Module module(*path);
  host::Simulator sim;
  EXPECT_EQ(module.setPreloadedDispatchTable()(1, sim.table1()), 1u);
  void* first = nullptr;
  void* second = nullptr;
  // The export returns the pointer it was given and writes the table's address through it, hence
  // the comparison with `&first` and not with `first`.
  EXPECT_EQ(module.exportDispatchTable()(&first), &first);
  EXPECT_EQ(module.exportDispatchTable()(&second), &second);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
}

TEST_F(Loader, BindHandsOverTheTablesAndFetchesTheEntries) {
  Module module(*path);
  host::Simulator sim;
  EXPECT_FALSE(module.bound());
  // std::out_of_range derives from std::logic_error, so this check would accept either; the one at
  // the end of the test accepts only the range error.
  EXPECT_THROW(module.entry(0), std::logic_error);
  module.bind(sim.table0(), sim.table1(), 42);
  EXPECT_TRUE(module.bound());
  EXPECT_EQ(module.sysGetRefNum()(), 42u);
  void* exported = nullptr;
  module.exportDispatchTable()(&exported);
  EXPECT_EQ(module.dispatchTable(), exported);
  for (size_t position = 0; position < kVantleEntryCount; ++position) {
    SCOPED_TRACE(position);
    EXPECT_NE(module.entry(position), nullptr);
    // Comparing with the earlier positions alone covers each pair once: position 3 is checked
    // against 0, 1 and 2.
    for (size_t other = 0; other < position; ++other)
      EXPECT_NE(module.entry(position), module.entry(other));
  }
  // Distinct entries could still be in the wrong order, so three named ones are pinned to their
  // positions: 6, 0 and 10.
  EXPECT_EQ(reinterpret_cast<void*>(module.StreamTellEntry()), module.entry(6));
  EXPECT_EQ(reinterpret_cast<void*>(module.StreamOpenEntry()), module.entry(0));
  EXPECT_EQ(reinterpret_cast<void*>(module.StreamDeleteOnUnitEntry()), module.entry(10));
  EXPECT_THROW(module.entry(kVantleEntryCount), std::out_of_range);
}

TEST_F(Loader, ServiceCallsGoThroughTheTableBoundLast) {
  Module module(*path);
  host::Simulator a;
  host::Simulator b;
  a.setPrintReports(false);
  b.setPrintReports(false);
  int32_t size = 0;
  Status err = 0;

  module.bind(a.table0(), a.table1(), 1);
  // A null stream makes the module report kMsgNullStream through a host service, so the simulator
  // whose count rises is the one whose table was used.
  EXPECT_EQ(module.StreamTell(nullptr, &size, &err), -1);
  EXPECT_EQ(err, fileErrBadDescriptor);
  EXPECT_EQ(a.reportCount(kMsgNullStream), 1u);
  EXPECT_EQ(b.reportCount(kMsgNullStream), 0u);

  module.bind(b.table0(), b.table1(), 1);
  // Binding again needs no unbinding first: a's count stays at 1 and b's goes from 0 to 1.
  module.StreamTell(nullptr, &size, &err);
  EXPECT_EQ(a.reportCount(kMsgNullStream), 1u);
  EXPECT_EQ(b.reportCount(kMsgNullStream), 1u);

  // Only table 1 matters for the services.
  module.bind(b.table0(), a.table1(), 1);
  module.StreamTell(nullptr, &size, &err);
  EXPECT_EQ(a.reportCount(kMsgNullStream), 2u);
  EXPECT_EQ(b.reportCount(kMsgNullStream), 1u);
  EXPECT_TRUE(a.hostFaults().empty() && b.hostFaults().empty());
}

TEST_F(Loader, TheModuleIsUnloadedWithTheLastModuleObject) {
  {
    // Loading one path twice gives the same object with a count of its users, so both must go
    // before it is unloaded.
    Module first(*path);
    Module second(*path);
    first.setRefNum()(9);
    EXPECT_EQ(second.sysGetRefNum()(), 9u);  // one loaded object, one state
  }
  // RTLD_NOLOAD returns a handle only for an object already loaded, so null shows that both loads
  // were released.
  EXPECT_EQ(dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  Module fresh(*path);
  EXPECT_EQ(fresh.sysGetRefNum()(), 0u);
}

TEST_F(Loader, AMovedModuleKeepsItsLoadAndTheOldOneHasNone) {
  host::Simulator sim;
  Module original(*path);
  original.bind(sim.table0(), sim.table1(), 3);
  Module moved(std::move(original));
  EXPECT_TRUE(moved.bound());
  EXPECT_EQ(moved.sysGetRefNum()(), 3u);
  EXPECT_EQ(moved.path(), *path);
  // The source of a move refuses to bind by throwing, instead of calling through exports it no
  // longer holds.
  EXPECT_THROW(original.bind(sim.table0(), sim.table1(), 3), std::logic_error);

  Module assigned(*path);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.bound());
  // `assigned` had already loaded the same object, so the 3 would be visible without the move; it
  // shows that replacing its own load left the object loaded.
  EXPECT_EQ(assigned.sysGetRefNum()(), 3u);
  EXPECT_FALSE(moved.bound());
}

TEST(LoaderErrors, AMissingFileNamesTheFile) {
  // The slash makes dlopen take this as a path and not search the library folders for it.
  const std::string missing = "no-such-directory/libNotVantle.so";
  std::string message = LoadErrorOf([&] { Module module(missing); });
  EXPECT_NE(message.find(missing), std::string::npos) << message;
  EXPECT_NE(message.find("cannot load"), std::string::npos) << message;
}

TEST(LoaderErrors, AMissingExportNamesTheFileAndTheSymbol) {
  // The maths library loads but has none of the module's exports.
  std::string message = LoadErrorOf([] { Module module("libm.so.6"); });
  EXPECT_NE(message.find("libm.so.6"), std::string::npos) << message;
  EXPECT_NE(message.find("VantleLibMain"), std::string::npos) << message;
}

}  // namespace
}  // namespace vantle::test
