// A reference model of stream files and open streams, written from the
// library's described behaviour alone and kept deliberately plain: every file
// is a list of blocks holding bytes, every stream an offset, a mode and its
// state bits. Randomized tests and the fuzzer run the same calls against the
// library and against this model and compare the two after every call.
//
// The model also keeps the storage the host would use (record sizes), so it
// can predict when the host runs out of room.
#ifndef VANTLE_TEST_STREAM_MODEL_H
#define VANTLE_TEST_STREAM_MODEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vantle.h"

namespace vantle::model {

// A file byte; -1 where the content is not defined (bytes a growth added
// without writing them).
using Byte = int16_t;
inline constexpr Byte kUndefined = -1;

inline constexpr int32_t kBlockBytes = 4096;
inline constexpr uint32_t kFullRecord = 4104;
inline constexpr uint32_t kHeaderBytes = 8;
// The most blocks a stream can have (indexes 0 to 0xFFFE), and so its largest size.
inline constexpr int32_t kMaxBlocks = 65535;
inline constexpr int32_t kMaxFileBytes = kMaxBlocks * kBlockBytes;

struct Block {
  std::vector<Byte> data;          // the block's data bytes (its data size)
  uint32_t recordSize = kFullRecord;
};

struct File {
  uint32_t type = 0;
  uint32_t creator = 0;
  uint16_t attributes = 0;
  std::vector<Block> blocks;
  // Host bookkeeping of open references.
  int opens = 0;
  int writers = 0;
  bool sole = false;

  int32_t size() const;
  std::vector<Byte> content() const;
};

struct Stream {
  std::string file;
  uint32_t openMode = 0;
  int32_t curOffset = 0;
  uint16_t stateFlags = 0;
  uint32_t lastError = 0;
};

// The outcome of a call, as the library should give it.
struct Outcome {
  uint32_t err = 0;
  int32_t result = 0;
};

class World {
 public:
  // capacity: the host's storage capacity; otherUsed: the record bytes held
  // by databases the model does not know of.
  World(size_t capacity, size_t otherUsed, uint32_t appCreator);

  // A database laid out directly (not through the library).
  void addFile(const std::string& name, File file);
  bool exists(const std::string& name) const { return files_.count(name) != 0; }
  const File& file(const std::string& name) const { return files_.at(name); }
  const std::map<std::string, File>& files() const { return files_; }
  const Stream& stream(int id) const { return streams_.at(id); }
  bool isOpen(int id) const { return streams_.count(id) != 0; }
  size_t used() const;

  // ---- The entries. A stream is named by the id open() gave.
  // open: result is the new stream's id, or -1.
  Outcome open(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
               bool onUnit, uint16_t unit = 0);
  // What open() would give, without changing anything.
  Outcome tryOpen(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                  bool onUnit, uint16_t unit = 0) const;
  Outcome close(int id);
  Outcome remove(const char* name, uint32_t creator, bool onUnit, uint16_t unit = 0);
  // read: the bytes that land in the destination, from `offset` on.
  Outcome read(int id, bool baseNull, int32_t offset, int32_t objectSize, int32_t objectCount,
               std::vector<Byte>* copied);
  Outcome write(int id, const uint8_t* dataP, int32_t objectSize, int32_t objectCount);
  Outcome seek(int id, int32_t offset, uint32_t origin);
  // tell: result the offset; *fileSizeP the size.
  Outcome tell(int id, int32_t* fileSizeP);
  Outcome truncate(int id, int32_t newSize);
  // control: valueSize is what *valueSizeP holds (ignored when null).
  // *createdP receives the stored byte of fileOpGetCreatedStatus.
  Outcome control(int id, uint32_t op, bool valueNull, bool sizeNull, int32_t valueSize,
                  std::optional<uint8_t>* createdP);

  // The size fileOpGetOpenDbRef wants: that of a DmOpenRef in this build.
  static constexpr int32_t kOpenRefBytes = static_cast<int32_t>(sizeof(DmOpenRef));

 private:
  bool fits(size_t more) const;
  uint32_t extend(Stream& s, File& f, int32_t pos);
  Outcome openImpl(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                   bool onUnit, uint16_t unit, bool apply);

  size_t capacity_;
  size_t otherUsed_;
  uint32_t appCreator_;
  std::map<std::string, File> files_;
  std::map<int, Stream> streams_;
  int nextStream_ = 1;
};

}  // namespace vantle::model

#endif
