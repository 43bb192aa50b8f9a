/*
 * Predicts what each stream call should return and leave behind, using files held in memory as
 * lists of blocks instead of a real host. Opening checks the request, finds or creates a file and
 * hands out an id; later calls use that id to reach the stream's own state (offset, flags, last
 * error) and, through its file name, the blocks that streams on the same file share. Growth from
 * writes and seeks goes through one routine that charges records against a fixed capacity, so
 * running out of storage is predicted too. An id must still be open, as looking up an unknown one
 * throws.
 */
#include "StreamModel.h"

#include <algorithm>
#include <cstring>

namespace vantle::model {
namespace {

// Types given to a new file when the caller passes type 0: the second for scratch opens, the first
// for the rest.
constexpr uint32_t kTypeStrm = VANTLE_FOURCC('s', 't', 'r', 'm');
constexpr uint32_t kTypeTemp = VANTLE_FOURCC('t', 'e', 'm', 'p');
constexpr uint16_t kAttrWriteProtected = 0x0002;
constexpr uint16_t kAttrDeleteProtected = 0x0040;
constexpr uint16_t kAttrStream = 0x0080;
constexpr uint16_t kAttrPlainMade = 0x2000;

// State bits of one stream. kCompressed marks a stream on an already existing file whose last
// record may be shorter than full size; the first growth clears it. kEOF and kIOError stay set
// until a call clears them.
constexpr uint16_t kIOError = 0x0001, kEOF = 0x0002, kCompressed = 0x0400, kCreated = 0x0800,
                   kAppend = 0x1000, kDestructive = 0x2000, kWritable = 0x4000,
                   kOpened = 0x8000;

// Accepts 1 to 31 characters. A longer name is no bad argument to an open: it is simply not found,
// so a read fails with fileErrNoSuchFile and a writing open with fileErrCannotCreate.
bool hostNameValid(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= 31;
}

bool has(uint16_t flags, uint16_t bit) { return (flags & bit) != 0; }

}  // namespace

int32_t File::size() const {
  int32_t total = 0;
  for (const Block& b : blocks) total += static_cast<int32_t>(b.data.size());
  return total;
}

std::vector<Byte> File::content() const {
  std::vector<Byte> all;
  for (const Block& b : blocks) all.insert(all.end(), b.data.begin(), b.data.end());
  return all;
}

World::World(size_t capacity, size_t otherUsed, uint32_t appCreator)
    : capacity_(capacity), otherUsed_(otherUsed), appCreator_(appCreator) {}

void World::addFile(const std::string& name, File file) { files_[name] = std::move(file); }

// Adds up record sizes, not data sizes, so a full-size record costs the same however few bytes it
// holds.
size_t World::used() const {
  size_t total = otherUsed_;
  for (const auto& [name, f] : files_)
    for (const Block& b : f.blocks) total += b.recordSize;
  return total;
}

// The first test keeps the unsigned subtraction from wrapping: with capacity 100 and more 120,
// capacity_ - more would be huge and everything would seem to fit.
bool World::fits(size_t more) const {
  size_t u = used();
  return more <= capacity_ && u <= capacity_ - more;
}

// ---- Open ------------------------------------------------------------------

Outcome World::tryOpen(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                       bool onUnit, uint16_t unit) const {
  // The const_cast holds only as long as openImpl changes nothing when apply is false, so any new
  // change to files_ or streams_ there must depend on apply.
  return const_cast<World*>(this)->openImpl(name, type, creator, openMode, onUnit, unit, false);
}

Outcome World::open(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                    bool onUnit, uint16_t unit) {
  return openImpl(name, type, creator, openMode, onUnit, unit, true);
}

// The order of the checks is part of the prediction, since a request with several faults reports
// the first one met. With apply false it goes through the same checks and returns result 0 instead
// of a stream id.
Outcome World::openImpl(const char* name, uint32_t type, uint32_t creator, uint32_t openMode,
                        bool onUnit, uint16_t unit, bool apply) {
  Outcome fail{0, -1};
  auto failWith = [&](uint32_t code) {
    fail.err = code;
    return fail;
  };
  if (onUnit && unit != 0) return failWith(fileErrBadArgument);
  if (name == nullptr || name[0] == '\0') return failWith(fileErrBadArgument);
  // The low 23 bits carry no mode, so any of them set is refused.
  if ((openMode & 0x007FFFFFu) != 0) return failWith(fileErrBadArgument);
  const uint32_t primaries[] = {fileModeRead, fileModeReplace, fileModeModify, fileModeAtEnd};
  // Exactly one primary mode must be given; none, or two together, is a bad argument.
  int count = 0;
  for (uint32_t p : primaries) count += (openMode & p) != 0;
  if (count != 1) return failWith(fileErrBadArgument);

  const bool writable = (openMode & fileModeRead) == 0;
  const bool replace = (openMode & fileModeReplace) != 0;
  const bool sole = (openMode & fileModeSole) != 0;
  const bool scratch = (openMode & fileModeScratch) != 0;
  const std::string key = name;

  // Look the database up: by name, and in the plain flavour by creator too.
  bool found = false;
  if (hostNameValid(name)) {
    auto it = files_.find(key);
    // A creator that differs hides the file from a plain open, which then reports it missing or,
    // when writing, finds the name taken. On a unit the file is found and the kind check below
    // refuses it, unless fileModeAnyKind is set.
    found = it != files_.end() && (onUnit || creator == 0 || it->second.creator == creator);
  }
  bool destroyed = false;
  bool created = false;
  if (found) {
    const File& f = files_.at(key);
    // Replacing may take over a database that is not a stream; the other modes may not.
    if (!replace && !has(f.attributes, kAttrStream)) return failWith(fileErrNotAStream);
    if ((openMode & fileModeAnyKind) == 0 &&
        ((type != 0 && type != f.type) || (creator != 0 && creator != f.creator)))
      return failWith(fileErrKindMismatch);
    if (replace) {
      if ((openMode & fileModeKeepExisting) != 0) return failWith(fileErrCannotReplace);
      // The new file's creator is settled before the old one goes.
      if (creator == 0 && appCreator_ == 0) return failWith(fileErrCannotCreate);
      if (f.opens > 0) return failWith(fileErrBusy);
      if (has(f.attributes, kAttrDeleteProtected)) return failWith(fileErrCannotReplace);
      // In a dry run the old file is still in files_, so this flag tells the creation step below
      // that its name counts as free.
      destroyed = true;
      found = false;
      if (apply) files_.erase(key);
    }
  }
  // Reached by all writing modes, so modify and at-end also create a file that is missing, and
  // replace arrives here after dropping the old one.
  if (!found && writable) {
    uint32_t t = type != 0 ? type : (scratch ? kTypeTemp : kTypeStrm);
    uint32_t c = creator != 0 ? creator : appCreator_;
    if (c == 0) return failWith(fileErrCannotCreate);
    // The name can be taken although found is false, when a plain open named another creator.
    bool nameTaken = files_.count(key) != 0 && !destroyed;
    if (!hostNameValid(name) || nameTaken) return failWith(fileErrCannotCreate);
    if (apply) {
      File f;
      f.type = t;
      f.creator = c;
      f.attributes = static_cast<uint16_t>((onUnit ? 0 : kAttrPlainMade) | kAttrStream);
      files_[key] = f;
    }
    created = true;
    found = true;
  }
  if (!found) return failWith(fileErrNoSuchFile);

  // Attach. A database just made is open to no one, so only an existing one
  // can be refused here.
  if (!created) {
    const File& f = files_.at(key);
    if (writable && has(f.attributes, kAttrWriteProtected)) return failWith(fileErrWriteProtected);
    // A sole holder shuts out everyone, and a sole request needs a file nobody has open. Otherwise
    // readers may share the file with one writer.
    if (f.sole || (sole && f.opens > 0)) return failWith(fileErrBusy);
    if (writable && f.writers > 0) return failWith(fileErrBusy);
  }
  if (!apply) return Outcome{0, 0};

  File& f = files_.at(key);
  f.opens += 1;
  if (writable) f.writers += 1;
  if (sole) f.sole = true;
  Stream s;
  s.file = key;
  s.openMode = openMode;
  // A created file has no shortened record to grow back, so it starts without kCompressed.
  s.stateFlags = kOpened | (created ? kCreated : kCompressed);
  if (writable) s.stateFlags |= kWritable;
  if ((openMode & fileModeAtEnd) != 0) s.stateFlags |= kAppend;
  int id = nextStream_++;
  streams_[id] = s;
  return Outcome{0, id};
}

// ---- Close and delete ---------------------------------------------------------

Outcome World::close(int id) {
  // Copied, because the entry is erased below while its mode and file name are still needed.
  Stream s = streams_.at(id);
  File& f = files_.at(s.file);
  // Trims the last record to its data plus the header, so 100 data bytes leave a record of 100 +
  // kHeaderBytes. A stream that still has kCompressed set never grew that record and leaves it
  // alone.
  if (has(s.stateFlags, kWritable) && !has(s.stateFlags, kCompressed) && !f.blocks.empty()) {
    Block& last = f.blocks.back();
    uint32_t compact = static_cast<uint32_t>(last.data.size()) + kHeaderBytes;
    if (compact < last.recordSize) last.recordSize = compact;
  }
  f.opens -= 1;
  if (has(s.stateFlags, kWritable)) f.writers -= 1;
  if ((s.openMode & fileModeSole) != 0) f.sole = false;
  streams_.erase(id);
  // A scratch file goes once closed, unless someone else still has it open.
  if ((s.openMode & fileModeScratch) != 0 && f.opens == 0 &&
      !has(f.attributes, kAttrDeleteProtected))
    files_.erase(s.file);
  return Outcome{0, 0};
}

// A plain call with the wrong creator gets the same answer as for a missing file, and a
// delete-protected file the same as an open one.
Outcome World::remove(const char* name, uint32_t creator, bool onUnit, uint16_t unit) {
  if (onUnit && unit != 0) return Outcome{fileErrBadArgument, 0};
  if (!hostNameValid(name)) return Outcome{fileErrNoSuchFile, 0};
  auto it = files_.find(name);
  if (it == files_.end() || (!onUnit && creator != 0 && it->second.creator != creator))
    return Outcome{fileErrNoSuchFile, 0};
  if (it->second.opens > 0 || has(it->second.attributes, kAttrDeleteProtected))
    return Outcome{fileErrBusy, 0};
  files_.erase(it);
  return Outcome{0, 0};
}

// ---- Growth ----------------------------------------------------------------------

// Grows the file to end at pos (> its size): fills the last block, then
// appends blocks, the last holding pos mod 4096 bytes. What was grown before a
// failure stays. An end past the largest stream grows nothing; the trailing
// empty block, when there is no room for it, is left for a later growth.
uint32_t World::extend(Stream& s, File& f, int32_t pos) {
  if (pos > kMaxFileBytes) return fileErrNoMemory;
  const int32_t lastBlock = pos / kBlockBytes;
  const int32_t lastOffset = pos % kBlockBytes;
  const int32_t existing = static_cast<int32_t>(f.blocks.size());
  // Blocks before the last are already full, so work starts at the last one. Growing 5000 bytes to
  // 9000 fills block 1 from 904 to 4096 bytes and appends block 2 with 808.
  for (int32_t i = existing > 0 ? existing - 1 : 0; i <= lastBlock; ++i) {
    const int32_t wanted = i == lastBlock ? lastOffset : kBlockBytes;
    if (i < existing) {
      Block& b = f.blocks[static_cast<size_t>(i)];
      if (has(s.stateFlags, kCompressed)) {
        // The last record is grown back to full size first.
        if (!fits(kFullRecord - b.recordSize)) return fileErrDamaged;
        b.recordSize = kFullRecord;
        s.stateFlags &= static_cast<uint16_t>(~kCompressed);
      }
      if (static_cast<int32_t>(b.data.size()) < wanted)
        b.data.resize(static_cast<size_t>(wanted), kUndefined);
    } else {
      const bool room = fits(kFullRecord) && f.blocks.size() < static_cast<size_t>(kMaxBlocks);
      // Growing to exactly 8192 bytes gives lastBlock 2 with wanted 0; the two full blocks already
      // hold everything, so lacking the third is no failure.
      if (!room) return i == lastBlock && wanted == 0 ? 0 : fileErrNoMemory;
      Block b;
      b.data.assign(static_cast<size_t>(wanted), kUndefined);
      f.blocks.push_back(std::move(b));
    }
  }
  return 0;
}

// ---- Read and write ----------------------------------------------------------------

Outcome World::read(int id, bool baseNull, int32_t offset, int32_t objectSize,
                    int32_t objectCount, std::vector<Byte>* copied) {
  Stream& s = streams_.at(id);
  File& f = files_.at(s.file);
  copied->clear();
  Outcome out;
  auto finish = [&](Outcome o) {
    s.lastError = o.err;
    return o;
  };
  // An empty request succeeds before the base pointer and offset are looked at. The offset is only
  // checked for its sign; reading starts at the stream's own position.
  if (objectCount < 0 || objectSize < 0) return finish({fileErrBadArgument, 0});
  int64_t product = int64_t{objectCount} * objectSize;
  if (product == 0) return finish({0, 0});
  if (baseNull || offset < 0) return finish({fileErrBadArgument, 0});
  if (product > INT32_MAX) {
    // Nothing can be read for a request past the 32-bit range.
    s.stateFlags |= kEOF;
    return finish({fileErrEndOfFile, 0});
  }
  // Another stream may have cut the file below this position. The count is then negative, the loop
  // is skipped and the read ends with 0 objects and end of file.
  int32_t bytesToRead = std::min<int32_t>(static_cast<int32_t>(product), f.size() - s.curOffset);
  int32_t done = 0;
  const bool destructive = has(s.stateFlags, kDestructive);
  while (done < bytesToRead) {
    int32_t blockIndex = s.curOffset / kBlockBytes;
    int32_t blockOffset = s.curOffset % kBlockBytes;
    Block& b = f.blocks.at(static_cast<size_t>(blockIndex));
    int32_t dataSize = static_cast<int32_t>(b.data.size());
    int32_t chunk = std::min(dataSize - blockOffset, bytesToRead - done);
    copied->insert(copied->end(), b.data.begin() + blockOffset,
                   b.data.begin() + blockOffset + chunk);
    s.curOffset += chunk;
    done += chunk;
    // A block read to its end is dropped, and the next one starts at offset 0. From blocks of 4096
    // and 904 bytes, reading 4100 drops the first and stops at offset 4 of a 904-byte file.
    if (destructive && blockOffset + chunk == dataSize) {
      f.blocks.erase(f.blocks.begin() + blockIndex);
      s.curOffset = 0;
    }
  }
  // Only whole objects count, yet the position passes the odd bytes too: 3 objects of 4 bytes with
  // 10 bytes left copy 10 and return 2.
  out.result = done / objectSize;
  if (out.result < objectCount) {
    out.err = fileErrEndOfFile;
    s.stateFlags |= kEOF;
  }
  return finish(out);
}

Outcome World::write(int id, const uint8_t* dataP, int32_t objectSize, int32_t objectCount) {
  Stream& s = streams_.at(id);
  File& f = files_.at(s.file);
  auto finish = [&](Outcome o) {
    s.lastError = o.err;
    return o;
  };
  if (objectCount < 0 || objectSize < 0) return finish({fileErrBadArgument, 0});
  // Tested before the empty-request case, so even a zero-byte write fails on a read-only stream.
  // In destructive mode only an appending stream may write.
  if (!has(s.stateFlags, kWritable) ||
      (has(s.stateFlags, kDestructive) && !has(s.stateFlags, kAppend))) {
    s.stateFlags |= kIOError;
    return finish({fileErrNotPermitted, 0});
  }
  int64_t product = int64_t{objectCount} * objectSize;
  if (product > INT32_MAX) return finish({fileErrBadArgument, 0});
  int32_t byteCount = static_cast<int32_t>(product);
  if (byteCount == 0) return finish({0, 0});
  if (dataP == nullptr) return finish({fileErrBadArgument, 0});

  const int32_t saved = s.curOffset;
  int32_t at = has(s.stateFlags, kAppend) ? f.size() : s.curOffset;
  if (int64_t{at} + byteCount > INT32_MAX) return finish({fileErrBadArgument, 0});
  const int32_t newEnd = at + byteCount;
  // Past the size limit nothing is written, unlike running out of storage, which keeps the part
  // that fitted.
  if (newEnd > kMaxFileBytes) {
    // Refused before anything is written.
    s.stateFlags |= kIOError;
    return finish({fileErrNoMemory, 0});
  }
  s.curOffset = at;

  // A small write inside an existing full-size record needs no growth first.
  const int32_t blockIndex = at / kBlockBytes;
  const int32_t blockOffset = at % kBlockBytes;
  const int32_t blocks = static_cast<int32_t>(f.blocks.size());
  // Filling a block exactly to 4096 counts as in place and adds no empty block after it, whereas
  // extend would need a further record.
  const bool inPlace = byteCount < kBlockBytes && blockIndex < blocks &&
                       !(has(s.stateFlags, kCompressed) && blockIndex == blocks - 1) &&
                       blockOffset + byteCount <= kBlockBytes;
  // After a failed growth the write is cut to what the file did grow to. With 4000 bytes in a
  // full-size record and no room for another, a 5000-byte write keeps 96.
  if (newEnd > f.size() && !inPlace && extend(s, f, newEnd) != 0)
    byteCount = std::min(byteCount, f.size() - at);

  // Block by block: each block takes the bytes that fall in it, growing its
  // data size to the last of them.
  for (int32_t done = 0; done < byteCount;) {
    const int32_t pos = at + done;
    Block& b = f.blocks.at(static_cast<size_t>(pos / kBlockBytes));
    const size_t off = static_cast<size_t>(pos % kBlockBytes);
    const int32_t chunk = std::min(byteCount - done, kBlockBytes - static_cast<int32_t>(off));
    if (b.data.size() < off + static_cast<size_t>(chunk))
      b.data.resize(off + static_cast<size_t>(chunk), kUndefined);
    std::copy(dataP + done, dataP + done + chunk, b.data.begin() + static_cast<std::ptrdiff_t>(off));
    done += chunk;
  }
  s.curOffset = at + byteCount;
  // Appends go to the end while destructive reads go on from the front, so the read position is
  // put back.
  if (has(s.stateFlags, kAppend) && has(s.stateFlags, kDestructive)) s.curOffset = saved;

  Outcome out{0, byteCount / objectSize};
  if (out.result < objectCount) {
    out.err = fileErrNoMemory;
    s.stateFlags |= kIOError;
  }
  return finish(out);
}

// ---- Seek, tell, truncate --------------------------------------------------------------

Outcome World::seek(int id, int32_t offset, uint32_t origin) {
  Stream& s = streams_.at(id);
  File& f = files_.at(s.file);
  auto finish = [&](uint32_t err) {
    s.lastError = err;
    return Outcome{err, static_cast<int32_t>(err)};
  };
  if (has(s.stateFlags, kDestructive)) {
    s.stateFlags |= kIOError;
    return finish(fileErrNotPermitted);
  }
  // Computed in 64 bits, so that adding the offset cannot overflow before the range check.
  int64_t base;
  switch (origin) {
    case seekFromStart: base = 0; break;
    case seekFromCurrent: base = s.curOffset; break;
    case seekFromEnd: base = f.size(); break;
    default: return finish(fileErrBadArgument);
  }
  int64_t pos = base + offset;
  if (pos < 0 || pos > INT32_MAX) {
    s.stateFlags |= kIOError;
    return finish(fileErrBeyondBounds);
  }
  // Seeking past the end grows the file for a writer and fails for a reader. If growth fails, the
  // position stays put but blocks already added remain.
  if (pos > f.size()) {
    if (!has(s.stateFlags, kWritable)) {
      s.stateFlags |= kIOError;
      return finish(fileErrBeyondBounds);
    }
    uint32_t err = extend(s, f, static_cast<int32_t>(pos));
    if (err != 0) {
      s.stateFlags |= kIOError;
      return finish(err);
    }
  }
  s.curOffset = static_cast<int32_t>(pos);
  // A successful seek clears end of file but leaves kIOError set.
  s.stateFlags &= static_cast<uint16_t>(~kEOF);
  return finish(0);
}

Outcome World::tell(int id, int32_t* fileSizeP) {
  Stream& s = streams_.at(id);
  *fileSizeP = files_.at(s.file).size();
  // Counts as a successful call, so an earlier error can no longer be queried afterwards.
  s.lastError = 0;
  return Outcome{0, s.curOffset};
}

Outcome World::truncate(int id, int32_t newSize) {
  Stream& s = streams_.at(id);
  File& f = files_.at(s.file);
  auto finish = [&](uint32_t err) {
    s.lastError = err;
    return Outcome{err, static_cast<int32_t>(err)};
  };
  if (!has(s.stateFlags, kWritable) || has(s.stateFlags, kDestructive)) {
    s.stateFlags |= kIOError;
    return finish(fileErrNotPermitted);
  }
  if (newSize < 0 || newSize > f.size()) return finish(fileErrBadArgument);
  if (newSize == f.size()) return finish(0);
  // Keeps the block holding the new end, even if empty: 5000 leaves two blocks, the last with 904
  // bytes; 4096 leaves two, the last empty; 0 leaves none. Record sizes stay as they are, so the
  // last record frees no storage here.
  size_t keep = newSize == 0 ? 0 : static_cast<size_t>(newSize / kBlockBytes + 1);
  f.blocks.resize(keep);
  if (keep > 0) f.blocks.back().data.resize(static_cast<size_t>(newSize % kBlockBytes));
  // Only this stream's position is pulled back; readers of the same file may be left past the end.
  s.curOffset = std::min(s.curOffset, newSize);
  return finish(0);
}

// ---- Control ---------------------------------------------------------------------------

Outcome World::control(int id, uint32_t op, bool valueNull, bool sizeNull, int32_t valueSize,
                       std::optional<uint8_t>* createdP) {
  Stream& s = streams_.at(id);
  createdP->reset();
  // answer goes to the caller and status becomes the last error. They are separate so that a query
  // can report an error without recording it as its own failure.
  uint32_t answer = 0, status = 0;
  switch (op) {
    case fileOpEnterDestructiveRead:
      if (!has(s.stateFlags, kWritable)) {
        s.stateFlags |= kIOError;
        answer = status = fileErrNotPermitted;
      } else if (!has(s.stateFlags, kDestructive)) {
        // Entering restarts at the front. Asking again while already in the mode leaves the
        // position alone.
        s.curOffset = 0;
        s.stateFlags &= static_cast<uint16_t>(~kEOF);
        s.stateFlags |= kDestructive;
      }
      break;
    case fileOpQueryEOF:
      answer = has(s.stateFlags, kEOF) ? fileErrEndOfFile : 0;
      break;
    case fileOpQueryLastError:
      // status stays 0, so asking also clears the error and a second query in a row answers 0.
      answer = s.lastError;
      break;
    case fileOpResetStatus:
      s.stateFlags &= static_cast<uint16_t>(~(kIOError | kEOF));
      break;
    case fileOpQueryIOError:
      answer = has(s.stateFlags, kIOError) ? fileErrIOFailure : 0;
      break;
    case fileOpGetCreatedStatus:
      if (!valueNull && !sizeNull && valueSize == 1)
        *createdP = has(s.stateFlags, kCreated) ? 1 : 0;
      else
        answer = status = fileErrBadArgument;
      break;
    case fileOpGetOpenDbRef:
      if (valueNull || sizeNull || valueSize != kOpenRefBytes) answer = status = fileErrBadArgument;
      break;
    case fileOpFlushCache:
      break;
    default:
      answer = status = fileErrBadArgument;
      break;
  }
  s.lastError = status;
  return Outcome{answer, static_cast<int32_t>(answer)};
}

}  // namespace vantle::model
