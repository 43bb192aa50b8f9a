/*
 * Lays out block records in the simulated host, sets up descriptors over them by hand, and reads
 * sizes, data, reports and traces back from the simulator. A descriptor takes its block count and
 * file size from the records present when it is attached, so the records must be in place first.
 * The fixture owns the descriptors until it is destroyed, but a database reference stays open
 * until Detach closes it.
 */
#include "LibraryFixture.h"

#include <algorithm>

namespace vantle::test {

// With blocks of 4096 bytes, 5000 bytes of content give two records, holding 4096 and 904.
std::vector<Bytes> StreamRecords(const Bytes& content, bool compactLast) {
  std::vector<Bytes> records;
  for (size_t at = 0; at < content.size(); at += kBlockDataBytes) {
    size_t n = std::min<size_t>(kBlockDataBytes, content.size() - at);
    BlockSpec spec;
    spec.data.assign(content.begin() + at, content.begin() + at + n);
    records.push_back(MakeRecord(spec));
  }
  if (compactLast && !records.empty()) {
    Bytes& last = records.back();
    // The header keeps the data size big-endian at offset 4, so a last block of 904 bytes shrinks
    // to the header plus 904.
    last.resize(kBlockHeaderBytes + GetBigEndian32(last, 4));
  }
  return records;
}

LibraryTest::LibraryTest() { BindStaticModule(sim); }

LibraryTest::~LibraryTest() = default;

HostDbId LibraryTest::MakeStreamDb(const std::string& name, const Bytes& content,
                                   bool compactLast, uint32_t type, uint32_t creator,
                                   uint16_t attributes) {
  return MakeDb(name, StreamRecords(content, compactLast), type, creator, attributes);
}

HostDbId LibraryTest::MakeDb(const std::string& name, const std::vector<Bytes>& records,
                             uint32_t type, uint32_t creator, uint16_t attributes) {
  HostDbId id = sim.createDatabase(name, type, creator, attributes);
  for (const Bytes& record : records) sim.appendRecord(id, record);
  return id;
}

Bytes LibraryTest::Content(HostDbId id) const {
  Bytes content;
  for (size_t i = 0; i < sim.recordCount(id); ++i) {
    Bytes record = sim.recordBytes(id, i);
    uint32_t size = GetBigEndian32(record, 4);
    // Takes as many bytes as the header states, so that size must fit within the record.
    content.insert(content.end(), record.begin() + kBlockHeaderBytes,
                   record.begin() + kBlockHeaderBytes + size);
  }
  return content;
}

uint32_t LibraryTest::DataSizeOf(HostDbId id, size_t index) const {
  return GetBigEndian32(sim.recordBytes(id, index), 4);
}

FileDescriptor* LibraryTest::Attach(HostDbId id, uint16_t stateFlags, uint16_t attachMode) {
  auto descriptor = std::make_unique<FileDescriptor>();
  descriptor->signature = kFileSignature;
  descriptor->openMode = (attachMode & dbModeWrite) != 0 ? fileModeModify : fileModeRead;
  descriptor->dbRef = DmAttachDatabase(id, attachMode);
  EXPECT_NE(descriptor->dbRef, nullptr) << "attach of database " << id;
  descriptor->stateFlags = stateFlags;
  int32_t count = static_cast<int32_t>(sim.recordCount(id));
  descriptor->blockCount = count;
  // Every block before the last counts as full: three blocks ending in 904 bytes give 2 * 4096 +
  // 904 = 9096. No records gives 0 without asking for the size of record -1.
  descriptor->fileSize = count == 0 ? 0 : (count - 1) * kBlockDataBytes +
                                              static_cast<int32_t>(DataSizeOf(id, count - 1));
  descriptors_.push_back(std::move(descriptor));
  // The vector may move its pointers as it grows, but each descriptor stays where it is, so
  // earlier results remain valid.
  return descriptors_.back().get();
}

void LibraryTest::Detach(FileDescriptor* stream) {
  // The flush needs the database still open, so it comes before the close. The null reference
  // afterwards marks the descriptor as detached.
  PrvFlushBlockCache(stream);
  EXPECT_EQ(DmCloseDatabase(stream->dbRef), 0u);
  stream->dbRef = nullptr;
}

std::vector<std::string> LibraryTest::ReportMessages() const {
  std::vector<std::string> messages;
  for (const auto& report : sim.reports()) messages.push_back(report.message);
  return messages;
}

std::vector<uint16_t> LibraryTest::TracedSlots() const {
  std::vector<uint16_t> slots;
  for (const auto& entry : sim.trace()) slots.push_back(entry.slot);
  return slots;
}

void LibraryTest::StartTrace() {
  sim.setTracing(true);
  sim.clearTrace();
  sim.clearReports();
}

}  // namespace vantle::test
