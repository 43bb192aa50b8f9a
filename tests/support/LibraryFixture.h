// A host simulator with the statically linked module bound to it, and helpers
// to lay out stream databases and inspect them.
#ifndef VANTLE_TEST_LIBRARY_FIXTURE_H
#define VANTLE_TEST_LIBRARY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HostSlots.h"
#include "Pattern.h"
#include "BlockRecords.h"
#include "Simulator.h"
#include "StaticModule.h"
#include "VantleInternal.h"

namespace vantle::test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kTestCreator = VANTLE_FOURCC('t', 'e', 's', 't');
inline constexpr uint32_t kAppCreator = VANTLE_FOURCC('a', 'p', 'p', 'l');

// Splits content into blocks of 4096 bytes as the module stores them (an
// empty content gives no records). With compactLast the last record is
// shrunk to its header and data.
std::vector<Bytes> StreamRecords(const Bytes& content, bool compactLast);

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest();
  ~LibraryTest() override;

  // A stream database laid out from content.
  HostDbId MakeStreamDb(const std::string& name, const Bytes& content, bool compactLast = false,
                        uint32_t type = kDefaultFileType, uint32_t creator = kTestCreator,
                        uint16_t attributes = dbAttrIsStream);
  // A database with the given records exactly.
  HostDbId MakeDb(const std::string& name, const std::vector<Bytes>& records,
                  uint32_t type = kDefaultFileType, uint32_t creator = kTestCreator,
                  uint16_t attributes = dbAttrIsStream);

  // The file's bytes as the records hold them (data of every block in order).
  Bytes Content(HostDbId id) const;
  uint32_t DataSizeOf(HostDbId id, size_t index) const;

  // A descriptor set up by hand over an attached database, as an open would
  // leave it; for testing internal routines without the open.
  FileDescriptor* Attach(HostDbId id, uint16_t stateFlags, uint16_t attachMode = dbModeReadWrite);
  // Flushes the cache and closes the database of a descriptor from Attach.
  void Detach(FileDescriptor* stream);

  size_t Reports(std::string_view message) const { return sim.reportCount(message); }
  // The messages reported so far, in order.
  std::vector<std::string> ReportMessages() const;
  // Slots called since the trace was last cleared, in order.
  std::vector<uint16_t> TracedSlots() const;
  // Starts a fresh trace and report list.
  void StartTrace();

  host::Simulator sim;

 private:
  std::vector<std::unique_ptr<FileDescriptor>> descriptors_;
};

}  // namespace vantle::test

#endif
