#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "Docs.h"
#include "Errors.h"
#include "Files.h"
#include "Names.h"
#if VANTLE_MOUNT
#include "Mount.h"
#endif
#include "Progress.h"
#include "Session.h"
#include "VantleLayout.h"

namespace vantle::cli {

// What each command works with: its command line, the global options, and
// the session, opened on first use so that a bad command line opens nothing.
class CommandContext {
 public:
  CommandContext(const GlobalOptions& options, const CommandLine& line)
      : options(options), line(line) {}
  Session& session(StoreUse use = StoreUse::Reads) {
    if (!session_) session_ = std::make_unique<Session>(options, use);
    return *session_;
  }
  // The store file and its companions; none for a store in memory.
  std::vector<std::string> storeFiles() const {
    return options.memory ? std::vector<std::string>{} : cli::storeFiles(storePath(options));
  }

  const GlobalOptions& options;
  const CommandLine& line;

 private:
  // Null until session() is called. It is destroyed with the context, after the Stream objects
  // local to a run function, which were given this session.
  std::unique_ptr<Session> session_;
};

namespace {

using Json = nlohmann::ordered_json;

// 1,048,576 bytes. Copies hold one chunk at a time, so their memory does not grow with the stream,
// and the value fits the int32_t that chunk lengths are cast to.
constexpr size_t kChunkBytes = size_t{1} << 20;
// The stored layout of a stream: records of a header and up to a block of data.

std::string argOr(const CommandLine& line, size_t index, const std::string& fallback) {
  // Optional arguments may be missing within the spec's minArgs and maxArgs. Callers pass "-" as
  // the fallback, which means standard input or output.
  return index < line.positional.size() ? line.positional[index] : fallback;
}

// Returns 0 when no --type was given; storeInput takes that as no wish about the type.
uint32_t typeOption(const CommandLine& line, const char* command) {
  auto type = line.options.find("--type");
  if (type == line.options.end()) return 0;
  try {
    return parseCode(type->second);
  } catch (const UsageError& error) {
    // parseCode is not told which command it works for, so its error is thrown again with the
    // command attached and the text unchanged.
    throw UsageError(error.what(), command);
  }
}

// The id must be that of an existing database, so callers look the name up first.
bool isStream(Session& session, HostDbId id) {
  return (session.sim().attributes(id) & dbAttrIsStream) != 0;
}

// "get notes": what a message about this command and name starts with.
std::string subject(const char* command, const std::string& name) {
  return std::string(command) + " " + quoteName(name);
}

// Prints a failure and goes on with the next name.
void report(const Failure& failure) {
  // What printf still holds is flushed first, so that on a shared terminal or log the message
  // comes after the output that preceded it.
  std::fflush(stdout);
  std::fprintf(stderr, "vantle: %s\n", failure.what());
}

// The words for input that would take a stream past its largest size;
// `held` is what the stream has before it (appending), `count` the input's
// size when known.
std::string tooLargeWords(std::optional<uint64_t> count, bool append, int64_t held = 0) {
  std::string limit = std::to_string(kMaxStreamBytes);
  if (count)
    return std::to_string(*count) + " bytes" + (append ? " more" : "") +
           " do not fit in a stream, which holds at most " + limit + " bytes";
  return "the input passes the " + limit + " bytes a stream can hold" +
         (held > 0 ? ", with the " + std::to_string(held) + " it has" : std::string()) +
         "; the stream is as it was";
}

void copyIn(Input& input, Stream& stream, const std::string& context) {
  Progress progress(context, input.size());
  // Not zeroed: a small put touches one page of it, not 256.
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);
  // Input of unknown size is stopped before the chunk that passes the limit,
  // which the library would refuse only as a lack of room.
  const int64_t held = stream.size();
  int64_t total = held;
  for (;;) {
    size_t got = input.read(buffer.get(), kChunkBytes);
    if (got == 0) break;
    total += static_cast<int64_t>(got);
    if (total > int64_t{kMaxStreamBytes})
      throw Failure(context + ": " + tooLargeWords(std::nullopt, held > 0, held));
    stream.write(buffer.get(), static_cast<int32_t>(got));
    progress.advance(got);
  }
  progress.finish();
}

// Reads `want` bytes at `at` block by block, writing each sound block, up
// to the first that fails: that failure is thrown.
void salvageChunk(Session& session, Stream& stream, int32_t at, int32_t want,
                  uint8_t* buffer, Output& output, const std::string& context) {
  stream.seek(at, seekFromStart);
  for (int32_t done = 0; done < want;) {
    int32_t piece = std::min<int32_t>(want - done, int32_t{kBlockDataBytes});
    int32_t got = stream.read(buffer, piece);
    if (got <= 0) session.fail(context, fileErrDamaged);
    output.write(buffer, static_cast<size_t>(got));
    done += got;
  }
}

// All `count` bytes from the current offset, or Failure. With `salvage`, a
// chunk that fails is read again block by block, so that what is sound before
// the damage is written before the failure is thrown.
void copyOut(Session& session, Stream& stream, int32_t count, Output& output,
             const std::string& context, bool salvage = false) {
  Progress progress(context, static_cast<uint64_t>(count));
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);  // not zeroed
  int32_t left = count;
  const int32_t start = salvage ? stream.offset() : 0;
  while (left > 0) {
    int32_t want = std::min<int32_t>(left, static_cast<int32_t>(kChunkBytes));
    int32_t got = 0;
    try {
      got = stream.read(buffer.get(), want);
    } catch (const Failure&) {
      if (!salvage) throw;
      // A chunk that reads whole the second time goes on as if it had the
      // first.
      salvageChunk(session, stream, start + (count - left), want, buffer.get(), output, context);
      progress.advance(static_cast<uint64_t>(want));
      left -= want;
      continue;
    }
    if (got <= 0) session.fail(context, fileErrDamaged);  // shorter than its size
    output.write(buffer.get(), static_cast<size_t>(got));
    progress.advance(static_cast<uint64_t>(got));
    left -= got;
  }
  progress.finish();
}

// A database that must exist, and must be a stream unless `anyKind`: its
// facts as of one save, else a Failure that says so by name. One deleted by
// another process since its look-up is not there.
host::DatabaseFacts requireStream(Session& session, const std::string& context,
                                  const std::string& name, bool anyKind = false) {
  std::optional<HostDbId> id = session.find(name);
  host::DatabaseFacts facts;
  host::StoreStatus found = id ? session.sim().facts(*id, &facts) : host::StoreStatus::ok();
  if (!id || found.kind() == host::StoreStatus::Kind::NotFound)
    throw Failure(context + ": " + describeStreamError(fileErrNoSuchFile, name));
  if (!found.isOk()) session.fail(context, found);
  if (!anyKind && (facts.attributes & dbAttrIsStream) == 0)
    throw Failure(context + ": " + describeStreamError(fileErrNotAStream, name));
  return facts;
}

// ---- The commands.

// A file or standard input into a stream: appended (push, put --append), or
// replacing what the stream held (put). After it the stream is of the type
// --type names, or the command fails.
int storeInput(CommandContext& context, const char* command, bool append) {
  const CommandLine& line = context.line;
  const std::string& name = line.positional[0];
  checkName(name, command);
  uint32_t type = typeOption(line, command);
  std::string what = subject(command, name);
  std::string inputPath = argOr(line, 1, "-");
  refuseStoreFile(what, inputPath, STDIN_FILENO, context.storeFiles());
  Input input(what, inputPath);
  Session& session = context.session(StoreUse::Makes);
  session.useApplication();
  host::Simulator& sim = session.sim();
  // One writer of the name at a time, each from the last one's save.
  session.claim(what, name);

  std::optional<HostDbId> existing = session.find(name);
  if (!append && existing && isApplicationDatabase(sim, *existing))
    throw Failure(what + ": " + explainError(nameInWords(name) +
                                                 " is the command's own application database, "
                                                 "not a stream, and is never replaced",
                                             nullptr, fileErrNotAStream));
  bool stream = existing && isStream(session, *existing);
  std::unique_ptr<Stream> target;
  if (append) {
    if (existing && !stream)
      throw Failure(what + ": " + describeStreamError(fileErrNotAStream, name));
    if (stream && type != 0 && sim.type(*existing) != type)
      throw Failure(what + ": " +
                    explainError("stream " + nameInWords(name) + " has type " +
                                     formatCode(sim.type(*existing)) + ", not " + formatCode(type),
                                 "leave out --type to append to it", fileErrKindMismatch));
    target = std::make_unique<Stream>(session, what, name, stream ? 0 : type, fileModeAtEnd);
  } else if (existing && !stream) {
    if (!line.has("--force"))
      throw Failure(what + ": " +
                    describeStreamError(fileErrNotAStream, name, "--force replaces it"));
    target =
        std::make_unique<Stream>(session, what, name, type, fileModeReplace | fileModeAnyKind);
  } else if (stream && (type == 0 || sim.type(*existing) == type)) {
    // Emptied and refilled under one open, the stream is saved once, at the
    // close: a run cut short leaves the old content.
    target = std::make_unique<Stream>(session, what, name, 0, fileModeModify);
    target->truncate(0);
  } else {
    target =
        std::make_unique<Stream>(session, what, name, type, fileModeReplace | fileModeAnyKind);
  }
  // What cannot fit is refused before a byte is written; input of unknown
  // size fails at the limit, and the stream is left as it was.
  int64_t held = append ? target->size() : 0;
  if (input.size() && *input.size() + static_cast<uint64_t>(held) > uint64_t{kMaxStreamBytes})
    throw Failure(what + ": " + tooLargeWords(input.size(), append));
  copyIn(input, *target, what);
  target->close();
  return kExitSuccess;
}

// With --append this takes the same path as push; only the command named in messages differs.
int runPut(CommandContext& context) {
  return storeInput(context, "put", context.line.has("--append"));
}

int runPush(CommandContext& context) { return storeInput(context, "push", true); }

int runGet(CommandContext& context) {
  const CommandLine& line = context.line;
  const std::string& name = line.positional[0];
  checkName(name, "get");
  std::string what = subject("get", name);
  std::string outputPath = argOr(line, 1, "-");
  refuseStoreFile(what, outputPath, STDOUT_FILENO, context.storeFiles());
  Session& session = context.session();
  requireStream(session, what, name);
  Stream stream(session, what, name, 0, fileModeRead);
  Output output(what, outputPath);
  copyOut(session, stream, stream.size(), output, what);
  // The close checks every block: only a stream found whole replaces the file.
  stream.close();
  output.close();
  return kExitSuccess;
}

int runCat(CommandContext& context) {
  for (const std::string& name : context.line.positional) checkName(name, "cat");
  refuseStoreFile("cat", "-", STDOUT_FILENO, context.storeFiles());
  Session& session = context.session();
  Output output("cat", "-");
  int status = kExitSuccess;
  for (const std::string& name : context.line.positional) {
    std::string what = subject("cat", name);
    try {
      requireStream(session, what, name);
      Stream stream(session, what, name, 0, fileModeRead);
      copyOut(session, stream, stream.size(), output, what, true);
      stream.close();
    } catch (const WriteFailure&) {
      throw;
    } catch (const Failure& failure) {
      report(failure);
      status = kExitFailure;
    }
  }
  return status;
}

// "1 byte", "13 bytes", "20971527 bytes (20.0 MiB)".
std::string sizeWords(uint64_t bytes) {
  std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  // Below 1024 the rounded form would add nothing: 1023 gives just "1023 bytes".
  if (bytes >= 1024) text += " (" + formatBytes(static_cast<double>(bytes)) + ")";
  return text;
}

// The order here is the order in which stat lists the names. A bit without an entry is shown in
// hexadecimal by attributeNames.
const std::pair<uint16_t, const char*> kAttributeNames[] = {
    {dbAttrWriteProtected, "write-protected"},
    {dbAttrDeleteProtected, "delete-protected"},
    {dbAttrIsStream, "stream"},
    {dbAttrPlainMade, "made by the plain call"},
};

std::vector<std::string> attributeNames(uint16_t attributes) {
  std::vector<std::string> names;
  // Starts as all the bits and loses each one that has a name, so what remains are the bits the
  // table does not know.
  uint16_t rest = attributes;
  for (const auto& [bit, name] : kAttributeNames) {
    if ((attributes & bit) == 0) continue;
    names.push_back(name);
    rest = static_cast<uint16_t>(rest & ~bit);
  }
  if (rest != 0) {
    // The text is at most 17 characters plus the terminator, since a 16-bit value needs no more
    // than four hex digits.
    char other[24];
    std::snprintf(other, sizeof other, "other bits 0x%04X", rest);
    names.push_back(other);
  }
  return names;
}

// "stream, delete-protected (0x00C0)", "none (0x0000)".
std::string attributeWords(uint16_t attributes) {
  std::string words;
  for (const std::string& name : attributeNames(attributes))
    words += (words.empty() ? "" : ", ") + name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", attributes);
  return (words.empty() ? std::string("none") : words) + " (" + hex + ")";
}

// A code as JSON shows it: the four characters, or 0x… when not printable.
std::string codeText(uint32_t code) {
  std::string text = formatCode(code);
  // formatCode starts with a quote only in its printable form. Taking four characters from index 1
  // drops both quotes, so 'strm' becomes strm; the hexadecimal form passes unchanged.
  return text.front() == '\'' ? text.substr(1, 4) : text;
}

// The size of a stream from the store's catalogue; null when the last
// record is no block.
std::optional<uint64_t> streamSize(const host::RecordTotals& totals) {
  int64_t size = VantleStreamSize(static_cast<uint32_t>(std::min<size_t>(totals.records, UINT32_MAX)),
                                  totals.lastHead.data(),
                                  static_cast<uint32_t>(totals.lastHead.size()));
  if (size < 0) return std::nullopt;
  return static_cast<uint64_t>(size);
}

// The name a file system shows: the long name a mount keeps beside a
// database's own, where there is one.
const std::string& shownName(const host::DatabaseFacts& facts) {
  return facts.file.longName.empty() ? facts.name : facts.file.longName;
}

// The databases by the names they show, as the catalogue lists them in one
// reading; the command's own application databases only when `all` asks.
std::vector<host::DatabaseFacts> databasesByName(Session& session, bool all) {
  std::vector<host::DatabaseFacts> listed;
  host::StoreStatus status = session.sim().catalogue(&listed);
  if (!status.isOk()) session.fail("cannot list the store", status);
  std::vector<host::DatabaseFacts> list;
  for (host::DatabaseFacts& facts : listed)
    if (all || !isApplicationDatabase(facts)) list.push_back(std::move(facts));
  std::sort(list.begin(), list.end(), [](const host::DatabaseFacts& a, const host::DatabaseFacts& b) {
    return shownName(a) < shownName(b);
  });
  return list;
}

// ordered_json keeps keys in the order they were inserted, so the fields print in the order the
// code gives them.
void printJson(const Json& json) { std::printf("%s\n", json.dump(2).c_str()); }

// A name as JSON holds it: as it is when it is UTF-8; else with U+FFFD for
// each byte that is not, and its bytes in hex beside it ("nameHex").
Json nameJson(const std::string& name) {
  if (isUtf8(name)) return Json{{"name", name}};
  return Json{{"name", replaceInvalidUtf8(name)}, {"nameHex", hexBytes(name)}};
}

int runLs(CommandContext& context) {
  Session& session = context.session();
  auto list = databasesByName(session, context.line.has("--all"));
  bool json = context.line.has("--json");
  if (context.line.has("--zero")) {
    if (json || context.line.has("--long"))
      throw UsageError("--zero lists names only, not with --long or --json", "ls");
    for (const host::DatabaseFacts& entry : list) {
      const std::string& name = shownName(entry);
      std::fwrite(name.data(), 1, name.size(), stdout);
      std::fputc('\0', stdout);
    }
    return kExitSuccess;
  }
  if (!context.line.has("--long") && !json) {
    for (const host::DatabaseFacts& entry : list)
      std::printf("%s\n", quoteName(shownName(entry)).c_str());
    return kExitSuccess;
  }
  Json entries = Json::array();
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "TYPE", "CREATOR", "STREAM", "RECORDS", "BYTES"}};
  for (const host::DatabaseFacts& facts : list) {
    const std::string& name = shownName(facts);
    bool stream = (facts.attributes & dbAttrIsStream) != 0;
    const host::RecordTotals& totals = facts.totals;
    // A stream's size from the catalogue; "?" when its last record is no
    // block; what the store holds of a damaged one is not to be trusted.
    bool damaged = !facts.damage.empty();
    int64_t bytes = static_cast<int64_t>(totals.bytes);
    if (stream) {
      std::optional<uint64_t> size = streamSize(totals);
      bytes = size ? static_cast<int64_t>(*size) : -1;
    }
    size_t records = totals.records;
    if (json) {
      Json entry = nameJson(name);
      if (name != facts.name) entry["storedName"] = facts.name;
      entry.update(Json{{"type", codeText(facts.type)},
                        {"creator", codeText(facts.creator)},
                        {"stream", stream},
                        {"records", damaged ? Json(nullptr) : Json(records)},
                        {"bytes", bytes >= 0 && !damaged ? Json(bytes) : Json(nullptr)}});
      if (damaged) entry["damage"] = facts.damage;
      entries.push_back(std::move(entry));
      continue;
    }
    rows.push_back({quoteName(name), formatCode(facts.type), formatCode(facts.creator),
                    stream ? "yes" : "no", damaged ? "?" : std::to_string(records),
                    damaged ? "damaged" : bytes >= 0 ? std::to_string(bytes) : "?"});
  }
  if (json) {
    printJson(entries);
    return kExitSuccess;
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  for (const auto& row : rows) {
    std::string text;
    for (size_t i = 0; i < row.size(); ++i) {
      bool number = i >= 4;  // records and bytes line up on the right
      std::string pad(widths[i] - displayWidth(row[i]), ' ');
      text += number ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
      if (i + 1 < row.size()) text += "  ";
    }
    std::printf("%s\n", text.c_str());
  }
  return kExitSuccess;
}

// The facts stat shows of one database.
struct Facts {
  std::string name;
  uint32_t type, creator;
  uint16_t attributes;
  size_t records;
  uint64_t recordBytes;
  std::optional<int32_t> size;  // of a stream
  size_t lastRecord = 0, lastData = 0;
  const char* lastForm = nullptr;  // null when there are no blocks
  host::FileAttributes file;       // as a mount keeps them
  std::string damage;  // not empty: the store's facts of it do not check out
};

// A time a mount keeps, in UTC to the nanosecond; empty when never set.
std::string timeText(int64_t ns) {
  if (ns == 0) return "";
  time_t seconds = static_cast<time_t>(ns / 1000000000);
  long rest = static_cast<long>(ns % 1000000000);
  if (rest < 0) {
    rest += 1000000000;
    seconds -= 1;
  }
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  char full[96];
  std::snprintf(full, sizeof full, "%s.%09ld UTC", text, rest);
  return full;
}

std::string modeText(uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// From the store's catalogue: no record is read.
Facts gather(Session& session, const std::string& name, const std::string& what) {
  host::DatabaseFacts found = requireStream(session, what, name, true);
  const host::RecordTotals& totals = found.totals;
  Facts facts{};
  facts.name = name;
  facts.type = found.type;
  facts.creator = found.creator;
  facts.attributes = found.attributes;
  facts.file = found.file;
  facts.records = totals.records;
  facts.recordBytes = totals.bytes;
  facts.damage = found.damage;
  if ((found.attributes & dbAttrIsStream) == 0 || !facts.damage.empty()) return facts;
  std::optional<uint64_t> size = streamSize(totals);
  if (!size) throw Failure(what + ": the last record of the stream is no block");
  facts.size = static_cast<int32_t>(*size);
  if (facts.records > 0) {
    // Every block but the last is full.
    facts.lastData = static_cast<size_t>(*size) - (facts.records - 1) * size_t{kBlockDataBytes};
    facts.lastRecord = totals.lastSize;
    facts.lastForm = facts.lastRecord == size_t{kBlockRecordBytes}               ? "full"
                     : facts.lastRecord == kBlockHeaderBytes + facts.lastData ? "compacted"
                                                                         : "shorter than full";
  }
  return facts;
}

Json factsJson(const Facts& facts) {
  Json json = nameJson(facts.name);
  json.update(Json{{"type", codeText(facts.type)},
                   {"creator", codeText(facts.creator)},
                   {"attributes",
                    {{"value", facts.attributes}, {"names", attributeNames(facts.attributes)}}},
                   {"stream", facts.size.has_value()},
                   {"records", facts.records},
                   {"recordBytes", facts.recordBytes}});
  // What a mount keeps of it as a file; null fields were never set.
  const host::FileAttributes& file = facts.file;
  auto timeJson = [](int64_t ns) { return ns != 0 ? Json(ns) : Json(nullptr); };
  json["file"] = Json{{"mode", file.mode != 0 ? Json(modeText(file.mode)) : Json(nullptr)},
                      {"owner", file.mode != 0 ? Json(file.owner) : Json(nullptr)},
                      {"group", file.mode != 0 ? Json(file.group) : Json(nullptr)},
                      {"accessedNs", timeJson(file.accessed)},
                      {"modifiedNs", timeJson(file.modified)},
                      {"changedNs", timeJson(file.changed)},
                      {"longName", file.longName.empty() ? Json(nullptr) : Json(file.longName)}};
  if (!facts.damage.empty()) {
    json["stream"] = (facts.attributes & dbAttrIsStream) != 0;
    json["records"] = nullptr;
    json["recordBytes"] = nullptr;
    json["damage"] = facts.damage;
    return json;
  }
  if (facts.size) {
    json["size"] = *facts.size;
    json["blocks"] = facts.records;
    json["lastRecord"] = facts.lastForm == nullptr
                             ? Json(nullptr)
                             : Json{{"bytes", facts.lastRecord},
                                    {"dataBytes", facts.lastData},
                                    {"form", facts.lastForm}};
  }
  return json;
}

void printFacts(const Facts& facts) {
  std::printf("name:        %s\n", quoteName(facts.name).c_str());
  const host::FileAttributes& file = facts.file;
  if (!file.longName.empty()) std::printf("file name:   %s\n", quoteName(file.longName).c_str());
  if (file.mode != 0)
    std::printf("mode:        %s, owner %u, group %u\n", modeText(file.mode).c_str(), file.owner,
                file.group);
  const std::pair<const char*, int64_t> times[] = {
      {"accessed:    ", file.accessed}, {"modified:    ", file.modified}, {"changed:     ", file.changed}};
  for (const auto& [label, ns] : times)
    if (ns != 0) std::printf("%s%s\n", label, timeText(ns).c_str());
  std::printf("type:        %s\n", formatCode(facts.type).c_str());
  std::printf("creator:     %s\n", formatCode(facts.creator).c_str());
  std::printf("attributes:  %s\n", attributeWords(facts.attributes).c_str());
  if (!facts.damage.empty()) {
    std::printf("stream:      %s\n", (facts.attributes & dbAttrIsStream) != 0 ? "yes" : "no");
    std::printf("damaged:     %s\n", facts.damage.c_str());
    return;
  }
  std::printf("stream:      %s\n", facts.size ? "yes" : "no");
  if (facts.size) {
    std::printf("size:        %s\n", sizeWords(static_cast<uint64_t>(*facts.size)).c_str());
    std::printf("blocks:      %zu\n", facts.records);
    if (facts.lastForm != nullptr)
      std::printf("last record: %zu bytes for %zu data bytes (%s)\n", facts.lastRecord,
                  facts.lastData, facts.lastForm);
    else
      std::printf("last record: none\n");
  } else {
    std::printf("records:     %zu\n", facts.records);
    std::printf("size:        %s in its records\n", sizeWords(facts.recordBytes).c_str());
  }
}

int runStat(CommandContext& context) {
  for (const std::string& name : context.line.positional) checkName(name, "stat");
  Session& session = context.session();
  bool json = context.line.has("--json");
  Json entries = Json::array();
  int status = kExitSuccess;
  bool first = true;
  for (const std::string& name : context.line.positional) {
    try {
      Facts facts = gather(session, name, subject("stat", name));
      // What the store holds of it does not check out: shown, and failed.
      if (!facts.damage.empty()) {
        report(Failure(subject("stat", name) + ": " + quoteName(name) + " is damaged: " +
                       facts.damage + "; 'vantle verify' tells what is damaged"));
        status = kExitFailure;
      }
      if (json) {
        entries.push_back(factsJson(facts));
        continue;
      }
      if (!first) std::printf("\n");
      first = false;
      printFacts(facts);
    } catch (const Failure& failure) {
      report(failure);
      status = kExitFailure;
    }
  }
  if (json) printJson(entries);
  return status;
}

int runRm(CommandContext& context) {
  for (const std::string& name : context.line.positional) checkName(name, "rm");
  Session& session = context.session(StoreUse::Changes);
  int status = kExitSuccess;
  for (const std::string& name : context.line.positional) {
    std::string what = subject("rm", name);
    try {
      host::DatabaseFacts facts = requireStream(session, what, name, true);
      if ((facts.attributes & dbAttrIsStream) == 0 && !context.line.has("--force"))
        throw Failure(what + ": " +
                      describeStreamError(fileErrNotAStream, name, "--force deletes it"));
      Status err = session.module().StreamDelete(name.c_str(), 0u);
      if (err != 0) session.fail(what, err);
      host::StoreStatus kept = session.sim().syncDeletes();
      if (!kept.isOk()) session.fail(what, kept);
    } catch (const Failure& failure) {
      report(failure);
      status = kExitFailure;
    }
  }
  return status;
}

int runTruncate(CommandContext& context) {
  const std::string& name = context.line.positional[0];
  checkName(name, "truncate");
  int32_t size = parseSize(context.line.positional[1], "truncate");
  std::string what = subject("truncate", name);
  Session& session = context.session(StoreUse::Changes);
  requireStream(session, what, name);
  session.claim(what, name);
  Stream stream(session, what, name, 0, fileModeModify);
  stream.resize(size);
  stream.close();
  return kExitSuccess;
}

int runPop(CommandContext& context) {
  const CommandLine& line = context.line;
  const std::string& name = line.positional[0];
  checkName(name, "pop");
  std::optional<int32_t> wanted;
  if (line.positional.size() > 1) wanted = parseCount(line.positional[1], "pop");
  std::string what = subject("pop", name);
  refuseStoreFile(what, "-", STDOUT_FILENO, context.storeFiles());
  Session& session = context.session(StoreUse::Changes);
  requireStream(session, what, name);
  session.claim(what, name);
  // Append mode: the writes that put a cut block's rest back go to the end.
  Stream stream(session, what, name, 0, fileModeAtEnd);
  stream.control(fileOpEnterDestructiveRead);
  int32_t count = stream.size();
  if (wanted && *wanted < count) count = *wanted;
  // What follows the bytes in their last block is written anew: without the
  // room for it, nothing is taken and nothing written out.
  if (count % kBlockDataBytes != 0 && count < stream.size() &&
      session.sim().storageRoom() < uint64_t{kBlockRecordBytes})
    session.fail(what, host::StoreStatus::noRoom("the disk is full"));
  Output output(what, "-");
  copyOut(session, stream, count, output, what);
  int32_t offset = stream.offset();
  if (offset != 0) {
    // The bytes ended inside a block. A stream holds whole blocks but for the
    // last, so what follows them is read out and written again.
    std::vector<uint8_t> rest(static_cast<size_t>(stream.size() - offset));
    int32_t got = stream.read(rest.data(), static_cast<int32_t>(rest.size()));
    if (got != static_cast<int32_t>(rest.size())) session.fail(what, fileErrDamaged);
    stream.write(rest.data(), got);
  }
  // The bytes are taken from the stream only once they were all written out.
  output.close();
  stream.close();
  return kExitSuccess;
}

int runVerify(CommandContext& context) {
  for (const std::string& name : context.line.positional) checkName(name, "verify");
  Session& session = context.session();
  host::Simulator& sim = session.sim();
  const bool quick = context.line.has("--quick");
  // Each database by the name it shows and the one it is stored under (they
  // differ for a long name a mount keeps), and its id where listed.
  struct Named {
    std::string label, name;
    HostDbId id = 0;
  };
  std::vector<Named> names;
  for (const std::string& name : context.line.positional) names.push_back({name, name});
  bool everything = names.empty();
  std::vector<bool> streams;
  if (everything) {
    for (const host::DatabaseFacts& facts : databasesByName(session, true)) {
      names.push_back({shownName(facts), facts.name, facts.id});
      streams.push_back((facts.attributes & dbAttrIsStream) != 0 && facts.damage.empty());
    }
  } else {
    streams.assign(names.size(), true);
  }
  // What the store's checks find, by database (by id: a damaged row may
  // give the name of another) and of the store's own.
  std::map<HostDbId, std::vector<std::string>> found;
  std::map<HostDbId, std::string> foundNames;
  std::vector<std::string> ofStore;
  if (everything && session.store() != nullptr)
    for (const host::StoreProblem& problem : session.store()->problems(quick)) {
      if (problem.id == 0) {
        ofStore.push_back(problem.what);
        continue;
      }
      found[problem.id].push_back(problem.what);
      foundNames[problem.id] = problem.database;
    }

  int status = kExitSuccess;
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunkBytes);  // not zeroed
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [label, name, id] = names[i];
    std::string what = subject("verify", name);
    sim.clearReports();
    bool failed = false;
    auto noteFailure = [&](const Failure& failure) {
      report(failure);
      failed = true;
    };
    // Each stream read through the library, which checks every block; a
    // quick check reads none.
    if (streams[i] && !quick) {
      try {
        requireStream(session, what, name);
        Stream stream(session, what, name, 0, fileModeRead);
        try {
          for (int32_t left = stream.size(); left > 0;) {
            int32_t got = stream.read(
                buffer.get(), std::min<int32_t>(left, static_cast<int32_t>(kChunkBytes)));
            if (got <= 0) break;
            left -= got;
          }
        } catch (const Failure& failure) {
          noteFailure(failure);  // the close still checks every block
        }
        stream.close();
      } catch (const Failure& failure) {
        noteFailure(failure);
      }
    }
    const auto& reports = sim.reports();
    const std::vector<std::string>& damage = found[id];
    std::string shown = quoteName(label);
    if (reports.empty() && !failed && damage.empty()) {
      std::printf("%s: ok\n", shown.c_str());
      continue;
    }
    status = kExitFailure;
    // What the store found is what is wrong; the library's reports then
    // only follow from it (--verbose shows them).
    if (!damage.empty()) {
      std::printf("%s: damaged\n", shown.c_str());
      for (const std::string& line : damage) std::printf("  %s\n", line.c_str());
      continue;
    }
    std::printf("%s: %zu report%s\n", shown.c_str(), reports.size(),
                reports.size() == 1 ? "" : "s");
    for (const host::Report& r : reports)
      std::printf("  %s:%u: %s\n", r.file.c_str(), static_cast<unsigned>(r.line),
                  r.message.c_str());
  }
  if (everything && session.store() != nullptr) {
    // Problems of databases the listing does not show (a row that is being
    // made or deleted) are the store's.
    for (const auto& [id, lines] : found)
      if (std::none_of(names.begin(), names.end(), [&](const Named& n) { return n.id == id; }))
        for (const std::string& line : lines)
          ofStore.push_back(quoteName(foundNames[id]) + ": " + line);
    if (ofStore.empty()) {
      std::printf("store %s: ok\n", session.store()->path().c_str());
    } else {
      status = kExitFailure;
      std::printf("store %s: damaged\n", session.store()->path().c_str());
      for (const std::string& problem : ofStore) std::printf("  %s\n", problem.c_str());
    }
  }
  return status;
}

#if VANTLE_MOUNT
int runMountCommand(CommandContext& context) {
  // The mount's log is read after the fact, by whoever looks into a failure:
  // it names the library's codes.
  showErrorCodes(true);
  return runMount(context.line, context.options);
}

// CommandContext is defined in this file alone, so the run pointer of the mount command is filled
// in here, on a copy of its spec.
CommandSpec withRunner(CommandSpec spec, int (*run)(CommandContext&)) {
  spec.run = run;
  return spec;
}
#endif

int runHelp(CommandContext& context) {
  if (context.line.positional.empty()) {
    // Help never asks for the session, so it works without a store or a module.
    std::fputs(mainHelp().c_str(), stdout);
    return kExitSuccess;
  }
  const CommandSpec* spec = findCommand(context.line.positional[0]);
  // No command is attached to the error, since the word given is not one.
  if (spec == nullptr) throw UsageError("unknown command '" + context.line.positional[0] + "'");
  std::fputs(commandHelp(*spec).c_str(), stdout);
  return kExitSuccess;
}

// ---- The command table: the one place a command is defined.

const char* const kTypeHelp =
    "  -t, --type CODE  the type the stream has afterwards: a new stream is made\n"
    "                   with it (default 'strm'); ";

const std::vector<CommandSpec> kCommands = {
    {"put", "[--append] [--force] [--type CODE] NAME [FILE]",
     "store a file (or standard input) as stream NAME",
     "Reads FILE, or standard input when FILE is - or left out, into stream NAME.\n"
     "An existing stream is replaced; until the new content is complete the old\n"
     "one stays in the store. A database that is not a stream is left as it is\n"
     "unless --force is given, and the command's own application databases\n"
     "always are. Input of more than a stream holds fails, and the stream is left\n"
     "as it was. A damaged stream is replaced as any other; appending to one\n"
     "leaves its damage where it is.\n"
     "\n"
     "  -a, --append     add to the end of the stream instead\n"
     "  -f, --force      replace a database that is not a stream\n" +
         std::string(kTypeHelp) +
         "a replaced one takes it;\n"
         "                   appending needs the stream to have it already\n",
     {{"--append", "-a", false}, {"--force", "-f", false}, {"--type", "-t", true}},
     1,
     2,
     runPut},
    {"get", "NAME [FILE]", "write stream NAME to a file (or standard output)",
     "Writes the bytes of stream NAME to FILE, or to standard output when FILE is -\n"
     "or left out. FILE is replaced only once the whole stream was read: a get\n"
     "that fails, on a damaged stream too, leaves it as it was (vantle verify NAME\n"
     "shows where the damage is). A replaced FILE keeps its owner, group and mode\n"
     "where the command may set them; through a symbolic link, the file it leads\n"
     "to is written. A get that is killed leaves no file behind, or, where the\n"
     "file system cannot make a file without a name, a hidden .FILE.vantle-XXXXXX\n"
     "that the next get into that folder removes.\n",
     {},
     1,
     2,
     runGet},
    {"cat", "NAME...", "write streams to standard output",
     "Writes the bytes of each stream NAME to standard output, one after another.\n"
     "A name that fails is reported and the rest still written; the exit status\n"
     "is then 1. Of a damaged stream, the bytes before its first damaged block\n"
     "are written, then the damage is reported.\n",
     {},
     1,
     SIZE_MAX,
     runCat},
    {"ls", "[-a] [-l] [--json | --zero]", "list the databases of the store",
     "Lists the databases of the store by name. Names that a shell would need\n"
     "quoted are shown quoted, as GNU ls shows them. The listing comes from the\n"
     "store's catalogue, without reading a record: a damaged stream is listed as\n"
     "any other (vantle verify finds the damage).\n"
     "\n"
     "  -a, --all   also the command's own application databases (Vantle-vntl,\n"
     "              and one for each --creator used)\n"
     "  -l, --long  one line each: name, type, creator, whether it is a stream,\n"
     "              records, and bytes (the stream's size, or the record bytes of\n"
     "              another database)\n"
     "  --json      the long listing as JSON, names unquoted; a name that is not\n"
     "              UTF-8 has U+FFFD for each bad byte, and its bytes in hex as\n"
     "              nameHex\n"
     "  --zero      names only, unquoted, each ended by a NUL byte (for xargs -0)\n",
     {{"--all", "-a", false},
      {"--long", "-l", false},
      {"--json", nullptr, false},
      {"--zero", nullptr, false}},
     0,
     0,
     runLs},
    {"stat", "[--json] NAME...", "show the size, blocks and last record of streams",
     "Shows of each database NAME its type, creator and attributes; of a stream\n"
     "also its size, its blocks and the form of its last record (full, or\n"
     "compacted to its data when the stream was closed). The facts come from the\n"
     "store's catalogue, without reading a record: a damaged stream shows as any\n"
     "other (vantle verify finds the damage).\n"
     "\n"
     "  --json  the same as JSON, names as ls --json gives them\n",
     {{"--json", nullptr, false}},
     1,
     SIZE_MAX,
     runStat},
    {"rm", "[--force] NAME...", "delete streams",
     "Deletes each stream NAME from the store. A database that is not a stream is\n"
     "left as it is unless --force is given. A damaged stream is deleted as any\n"
     "other.\n"
     "\n"
     "  -f, --force  delete databases that are not streams too\n",
     {{"--force", "-f", false}},
     1,
     SIZE_MAX,
     runRm},
    {"truncate", "NAME SIZE", "cut a stream to SIZE bytes, or extend it with zeros",
     "Sets the size of stream NAME to SIZE bytes (or K, M, G: 64K): a larger\n"
     "stream loses its end, a smaller one is extended with zero bytes. A cut\n"
     "before a stream's damage takes the damage with it; one that ends in a\n"
     "damaged block fails and changes nothing.\n",
     {},
     2,
     2,
     runTruncate},
    {"push", "[--type CODE] NAME [FILE]", "add a file (or standard input) to the end of a queue",
     "Appends FILE, or standard input when FILE is - or left out, to the end of\n"
     "stream NAME, which is created when missing. With pop, the stream works as a\n"
     "queue. Input of more than the stream can still hold fails, and the stream\n"
     "is left as it was; appending to a damaged stream leaves the damage where\n"
     "it is.\n"
     "\n" +
         std::string(kTypeHelp) +
         "an existing\n"
         "                   stream must have it already\n",
     {{"--type", "-t", true}},
     1,
     2,
     runPush},
    {"pop", "NAME [BYTES]", "take bytes from the front of a queue",
     "Writes the first BYTES bytes of stream NAME (all of them when BYTES is left\n"
     "out or more than there are; or K, M, G: 4K) to standard output and removes\n"
     "them from the stream. Whole blocks are removed as they are read; when the\n"
     "bytes end inside a block, the rest of the stream is written anew after\n"
     "them. Nothing is taken unless all of it went out; on a damaged stream the\n"
     "pop fails and takes nothing, though bytes before the damage may have been\n"
     "written.\n",
     {},
     1,
     2,
     runPop},
    {"verify", "[--quick] [NAME...]", "check the store and its streams",
     "Opens each stream NAME read-only, reads it through and closes it, and shows\n"
     "every consistency report the library makes. Without names it checks every\n"
     "database of the store so, and the store file: SQLite's full integrity check\n"
     "of it, and the store's checks of every catalogue row, record entry and\n"
     "record's bytes. It says of each database what is wrong (a damaged record by\n"
     "its number), and what is wrong with the store file itself. Exits with 1 when\n"
     "anything was reported or failed.\n"
     "\n"
     "  --quick  SQLite's quick check in place of the full one, and the rows and\n"
     "           entries only: no record's bytes are read\n",
     {{"--quick", nullptr, false}},
     0,
     SIZE_MAX,
     runVerify},
#if VANTLE_MOUNT
    withRunner(mountCommand(), runMountCommand),
#endif
    {"help", "[COMMAND]", "show help of the command, or of one command", "", {}, 0, 1, runHelp},
};

}  // namespace

const std::vector<CommandSpec>& commandSpecs() { return kCommands; }

// Names must match exactly. The pointer leads into the constant table, so it stays valid and is
// not the caller's to free; null means there is no such command.
const CommandSpec* findCommand(const std::string& name) {
  for (const CommandSpec& spec : kCommands)
    if (name == spec.name) return &spec;
  return nullptr;
}

int runCommand(const CommandSpec& spec, const CommandLine& line, const GlobalOptions& options) {
  // Lives for this one call, so a session the command opened is closed on return and also when an
  // exception passes through.
  CommandContext context(options, line);
  return spec.run(context);
}

}  // namespace vantle::cli
