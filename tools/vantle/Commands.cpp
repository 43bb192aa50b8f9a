#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Progress.h"
#include "Session.h"

namespace vantle::cli {
namespace {

constexpr size_t kChunkBytes = size_t{1} << 20;
// The stored layout of a stream: records of a header and up to a block of data.
constexpr size_t kHeaderBytes = 8;
constexpr size_t kBlockBytes = 4096;
constexpr size_t kFullRecordBytes = kHeaderBytes + kBlockBytes;

// ---- The command table.

const std::vector<CommandSpec> kCommands = {
    {"put", "[--append] [--type CODE] NAME [FILE]",
     "store a file (or standard input) as stream NAME",
     "Reads FILE, or standard input when FILE is - or left out, into stream NAME.\n"
     "An existing stream is replaced; until the new content is complete the old\n"
     "one stays in the store.\n"
     "\n"
     "  -a, --append     add to the end of the stream instead\n"
     "  -t, --type CODE  type of the stream, when it is created (default 'strm')\n",
     {{"--append", "-a", false}, {"--type", "-t", true}},
     1,
     2},
    {"get", "NAME [FILE]", "write stream NAME to a file (or standard output)",
     "Writes the bytes of stream NAME to FILE, or to standard output when FILE is -\n"
     "or left out.\n",
     {},
     1,
     2},
    {"cat", "NAME...", "write streams to standard output",
     "Writes the bytes of each stream NAME to standard output, one after another.\n",
     {},
     1,
     SIZE_MAX},
    {"ls", "[-l]", "list the databases of the store",
     "Lists the databases of the store by name.\n"
     "\n"
     "  -l, --long  one line each: name, type, creator, whether it is a stream,\n"
     "              records, and bytes (the stream's size, or the record bytes of\n"
     "              another database)\n",
     {{"--long", "-l", false}},
     0,
     0},
    {"stat", "NAME...", "show the size, blocks and last record of streams",
     "Shows of each database NAME its type, creator and attributes; of a stream\n"
     "also its size, its blocks and the form of its last record (full, or\n"
     "compacted to its data when the stream was closed).\n",
     {},
     1,
     SIZE_MAX},
    {"rm", "NAME...", "delete streams", "Deletes each database NAME from the store.\n", {}, 1,
     SIZE_MAX},
    {"truncate", "NAME SIZE", "cut a stream to SIZE bytes, or extend it with zeros",
     "Sets the size of stream NAME to SIZE bytes: a larger stream loses its end, a\n"
     "smaller one is extended with zero bytes.\n",
     {},
     2,
     2},
    {"push", "[--type CODE] NAME [FILE]", "add a file (or standard input) to the end of a queue",
     "Appends FILE, or standard input when FILE is - or left out, to the end of\n"
     "stream NAME, which is created when missing. With pop, the stream works as a\n"
     "queue.\n"
     "\n"
     "  -t, --type CODE  type of the stream, when it is created (default 'strm')\n",
     {{"--type", "-t", true}},
     1,
     2},
    {"pop", "NAME [BYTES]", "take bytes from the front of a queue",
     "Writes the first BYTES bytes of stream NAME (all of them when BYTES is left\n"
     "out or more than there are) to standard output and removes them from the\n"
     "stream. Whole blocks are removed as they are read; when the bytes end inside\n"
     "a block, the rest of the stream is written anew after them.\n",
     {},
     1,
     2},
    {"verify", "[NAME...]", "check streams, and show what the library reports",
     "Opens each stream NAME (every stream of the store when none is named)\n"
     "read-only, reads it through and closes it, and shows every consistency\n"
     "report the library makes. Without names it also checks the store file.\n"
     "Exits with 1 when anything was reported or failed.\n",
     {},
     0,
     SIZE_MAX},
    {"help", "[COMMAND]", "show help of the command, or of one command", "", {}, 0, 1},
};

// ---- What each command works with.

class Context {
 public:
  Context(const GlobalOptions& options, const CommandLine& line) : options_(options), line(line) {}
  Session& session() {
    if (!session_) session_ = std::make_unique<Session>(options_);
    return *session_;
  }

 private:
  const GlobalOptions& options_;
  std::unique_ptr<Session> session_;

 public:
  const CommandLine& line;
};

std::string argOr(const CommandLine& line, size_t index, const std::string& fallback) {
  return index < line.positional.size() ? line.positional[index] : fallback;
}

uint32_t typeOption(const CommandLine& line, const char* command) {
  auto type = line.options.find("--type");
  if (type == line.options.end()) return 0;
  try {
    return parseCode(type->second);
  } catch (const UsageError& error) {
    throw UsageError(error.what(), command);
  }
}

bool isStream(Session& session, HostDbId id) {
  return (session.sim().attributes(id) & dbAttrIsStream) != 0;
}

// Prints a failure and goes on with the next name.
void report(const Failure& failure) { std::fprintf(stderr, "vantle: %s\n", failure.what()); }

void copyIn(Input& input, Stream& stream, const std::string& context) {
  Progress progress(context, input.size());
  std::vector<uint8_t> buffer(kChunkBytes);
  for (;;) {
    size_t got = input.read(buffer.data(), buffer.size());
    if (got == 0) break;
    stream.write(buffer.data(), static_cast<int32_t>(got));
    progress.advance(got);
  }
  progress.finish();
}

void copyOut(Stream& stream, int32_t count, Output& output, const std::string& context) {
  Progress progress(context, static_cast<uint64_t>(count));
  std::vector<uint8_t> buffer(kChunkBytes);
  int32_t left = count;
  while (left > 0) {
    int32_t want = std::min<int32_t>(left, static_cast<int32_t>(buffer.size()));
    int32_t got = stream.read(buffer.data(), want);
    if (got <= 0) break;
    output.write(buffer.data(), static_cast<size_t>(got));
    progress.advance(static_cast<uint64_t>(got));
    left -= got;
  }
  progress.finish();
}

// The errors of opening a stream that must exist, from the library itself.
void requireStream(Session& session, const std::string& context, const std::string& name) {
  Stream probe(session, context, name, 0, fileModeRead);
  probe.close();
}

// ---- The commands.

// A file or standard input into a stream: appended (push, put --append), or
// replacing what the stream held (put).
int storeInput(Context& context, const char* command, bool append) {
  const CommandLine& line = context.line;
  const std::string& name = line.positional[0];
  checkName(name, command);
  uint32_t type = typeOption(line, command);
  std::string what = std::string(command) + " " + name;
  Input input(what, argOr(line, 1, "-"));
  Session& session = context.session();
  session.useApplication();

  std::unique_ptr<Stream> stream;
  if (append) {
    stream = std::make_unique<Stream>(session, what, name, type, fileModeAtEnd);
  } else {
    std::optional<HostDbId> existing = session.find(name);
    if (existing && isStream(session, *existing) &&
        (type == 0 || session.sim().type(*existing) == type)) {
      // Emptied and refilled under one open, the stream is saved once, at
      // the close: a run cut short leaves the old content.
      stream = std::make_unique<Stream>(session, what, name, 0, fileModeModify);
      stream->truncate(0);
    } else {
      stream = std::make_unique<Stream>(session, what, name, type,
                                        fileModeReplace | fileModeAnyKind);
    }
  }
  // What cannot fit is refused before a byte is written; input of unknown
  // size fails at the limit, and the stream is left as it was.
  if (input.size() &&
      *input.size() + static_cast<uint64_t>(append ? stream->size() : 0) >
          static_cast<uint64_t>(kMaxStreamBytes))
    throw Failure(what + ": " + std::to_string(*input.size()) + " bytes" +
                  (append ? " more" : "") + " do not fit in a stream, which holds at most " +
                  std::to_string(kMaxStreamBytes) + " bytes");
  copyIn(input, *stream, what);
  stream->close();
  return kExitSuccess;
}

int runPut(Context& context) { return storeInput(context, "put", context.line.has("--append")); }

int runPush(Context& context) { return storeInput(context, "push", true); }

int runGet(Context& context) {
  const CommandLine& line = context.line;
  const std::string& name = line.positional[0];
  checkName(name, "get");
  std::string what = "get " + name;
  Session& session = context.session();
  Stream stream(session, what, name, 0, fileModeRead);
  Output output(what, argOr(line, 1, "-"));
  copyOut(stream, stream.size(), output, what);
  output.close();
  stream.close();
  return kExitSuccess;
}

int runCat(Context& context) {
  for (const std::string& name : context.line.positional) checkName(name, "cat");
  Session& session = context.session();
  Output output("cat", "-");
  for (const std::string& name : context.line.positional) {
    std::string what = "cat " + name;
    Stream stream(session, what, name, 0, fileModeRead);
    copyOut(stream, stream.size(), output, what);
    stream.close();
  }
  return kExitSuccess;
}

std::string attributeWords(uint16_t attributes) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {dbAttrWriteProtected, "write-protected"},
      {dbAttrDeleteProtected, "delete-protected"},
      {dbAttrIsStream, "stream"},
      {dbAttrPlainMade, "made by the plain call"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", attributes);
  std::string words;
  uint16_t rest = attributes;
  for (const auto& [bit, name] : kNames) {
    if ((attributes & bit) == 0) continue;
    words += (words.empty() ? "" : ", ") + std::string(name);
    rest = static_cast<uint16_t>(rest & ~bit);
  }
  if (rest != 0) {
    char other[24];
    std::snprintf(other, sizeof other, "other bits 0x%04X", rest);
    words += (words.empty() ? "" : ", ") + std::string(other);
  }
  return words.empty() ? hex : std::string(hex) + " (" + words + ")";
}

// The size of a stream from the store's catalogue: its blocks but the last
// are full, and the last one's header holds its data size. Null when the
// last record is no block.
std::optional<uint64_t> streamSize(const host::RecordTotals& totals) {
  if (totals.records == 0) return 0;
  const std::vector<uint8_t>& head = totals.lastHead;
  if (head.size() < kHeaderBytes || head[0] != 'D' || head[1] != 'B' || head[2] != 'L' ||
      head[3] != 'K')
    return std::nullopt;
  uint32_t data = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) |
                  (uint32_t{head[6]} << 8) | uint32_t{head[7]};
  if (data > kBlockBytes) return std::nullopt;
  return (totals.records - 1) * kBlockBytes + data;
}

std::vector<std::pair<std::string, HostDbId>> databasesByName(Session& session) {
  std::vector<std::pair<std::string, HostDbId>> list;
  for (HostDbId id : session.sim().databases()) list.emplace_back(session.sim().name(id), id);
  std::sort(list.begin(), list.end());
  return list;
}

int runLs(Context& context) {
  Session& session = context.session();
  auto list = databasesByName(session);
  if (!context.line.has("--long")) {
    for (const auto& entry : list) std::printf("%s\n", entry.first.c_str());
    return kExitSuccess;
  }
  std::vector<std::vector<std::string>> rows = {
      {"NAME", "TYPE", "CREATOR", "STREAM", "RECORDS", "BYTES"}};
  for (const auto& [name, id] : list) {
    bool stream = isStream(session, id);
    host::RecordTotals totals = session.sim().recordTotals(id);
    std::string bytes;
    if (stream) {
      std::optional<uint64_t> size = streamSize(totals);
      bytes = size ? std::to_string(*size) : "?";
    } else {
      bytes = std::to_string(totals.bytes);
    }
    rows.push_back({name, formatCode(session.sim().type(id)), formatCode(session.sim().creator(id)),
                    stream ? "yes" : "no", std::to_string(totals.records), bytes});
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (const auto& row : rows) {
    std::string text;
    for (size_t i = 0; i < row.size(); ++i) {
      bool number = i >= 4;  // records and bytes line up on the right
      std::string pad(widths[i] - row[i].size(), ' ');
      text += number ? pad + row[i] : row[i] + (i + 1 < row.size() ? pad : "");
      if (i + 1 < row.size()) text += "  ";
    }
    std::printf("%s\n", text.c_str());
  }
  return kExitSuccess;
}

int runStat(Context& context) {
  for (const std::string& name : context.line.positional) checkName(name, "stat");
  Session& session = context.session();
  int status = kExitSuccess;
  bool first = true;
  for (const std::string& name : context.line.positional) {
    std::string what = "stat " + name;
    try {
      std::optional<HostDbId> found = session.find(name);
      // The library's own words for a missing stream.
      if (!found) requireStream(session, what, name);
      HostDbId id = *found;
      host::Simulator& sim = session.sim();
      host::RecordTotals totals = sim.recordTotals(id);
      bool stream = isStream(session, id);
      uint64_t size = 0;
      if (stream) {
        std::optional<uint64_t> known = streamSize(totals);
        if (!known) throw Failure(what + ": the last record of the stream is no block");
        size = *known;
      }
      size_t records = totals.records;
      if (!first) std::printf("\n");
      first = false;
      std::printf("name:        %s\n", name.c_str());
      std::printf("type:        %s\n", formatCode(sim.type(id)).c_str());
      std::printf("creator:     %s\n", formatCode(sim.creator(id)).c_str());
      std::printf("attributes:  %s\n", attributeWords(sim.attributes(id)).c_str());
      std::printf("stream:      %s\n", stream ? "yes" : "no");
      if (stream) {
        std::printf("size:        %llu bytes\n", static_cast<unsigned long long>(size));
        std::printf("blocks:      %zu\n", records);
        if (records > 0) {
          // Every block but the last is full.
          size_t data = static_cast<size_t>(size) - (records - 1) * kBlockBytes;
          size_t last = totals.lastSize;
          const char* form = last == kFullRecordBytes          ? "full"
                             : last == kHeaderBytes + data ? "compacted"
                                                           : "shorter than full";
          std::printf("last record: %zu bytes for %zu data bytes (%s)\n", last, data, form);
        } else {
          std::printf("last record: none\n");
        }
      } else {
        std::printf("records:     %zu\n", records);
        std::printf("bytes:       %llu\n", static_cast<unsigned long long>(totals.bytes));
      }
    } catch (const Failure& failure) {
      std::fflush(stdout);
      report(failure);
      status = kExitFailure;
    }
  }
  return status;
}

int runRm(Context& context) {
  for (const std::string& name : context.line.positional) checkName(name, "rm");
  Session& session = context.session();
  int status = kExitSuccess;
  for (const std::string& name : context.line.positional) {
    try {
      Status err = session.module().StreamDelete(name.c_str(), 0u);
      if (err != 0) session.fail("rm " + name, err);
    } catch (const Failure& failure) {
      report(failure);
      status = kExitFailure;
    }
  }
  return status;
}

int runTruncate(Context& context) {
  const std::string& name = context.line.positional[0];
  checkName(name, "truncate");
  int32_t size = parseSize(context.line.positional[1], "truncate");
  std::string what = "truncate " + name;
  Session& session = context.session();
  requireStream(session, what, name);
  Stream stream(session, what, name, 0, fileModeModify);
  int32_t current = stream.size();
  if (size <= current) {
    stream.truncate(size);
  } else {
    // What an extension leaves in a block is not defined: write the zeros.
    stream.seek(0, seekFromEnd);
    std::vector<uint8_t> zeros(std::min<size_t>(kChunkBytes, static_cast<size_t>(size - current)));
    for (int32_t left = size - current; left > 0;) {
      int32_t count = std::min<int32_t>(left, static_cast<int32_t>(zeros.size()));
      stream.write(zeros.data(), count);
      left -= count;
    }
  }
  stream.close();
  return kExitSuccess;
}

int runPop(Context& context) {
  const CommandLine& line = context.line;
  const std::string& name = line.positional[0];
  checkName(name, "pop");
  std::optional<int32_t> wanted;
  if (line.positional.size() > 1) wanted = parseSize(line.positional[1], "pop");
  std::string what = "pop " + name;
  Session& session = context.session();
  requireStream(session, what, name);
  // Append mode: the writes that put a cut block's rest back go to the end.
  Stream stream(session, what, name, 0, fileModeAtEnd);
  stream.control(fileOpEnterDestructiveRead);
  int32_t count = stream.size();
  if (wanted && *wanted < count) count = *wanted;
  Output output(what, "-");
  copyOut(stream, count, output, what);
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

int runVerify(Context& context) {
  for (const std::string& name : context.line.positional) checkName(name, "verify");
  Session& session = context.session();
  host::Simulator& sim = session.sim();
  std::vector<std::string> names = context.line.positional;
  bool everything = names.empty();
  if (everything)
    for (const auto& [name, id] : databasesByName(session))
      if (isStream(session, id)) names.push_back(name);

  int status = kExitSuccess;
  std::vector<uint8_t> buffer(kChunkBytes);
  for (const std::string& name : names) {
    std::string what = "verify " + name;
    sim.clearReports();
    bool failed = false;
    auto noteFailure = [&](const Failure& failure) {
      std::fflush(stdout);
      report(failure);
      failed = true;
    };
    try {
      Stream stream(session, what, name, 0, fileModeRead);
      try {
        for (int32_t left = stream.size(); left > 0;) {
          int32_t got = stream.read(
              buffer.data(), std::min<int32_t>(left, static_cast<int32_t>(buffer.size())));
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
    const auto& reports = sim.reports();
    if (reports.empty() && !failed) {
      std::printf("%s: ok\n", name.c_str());
    } else {
      status = kExitFailure;
      std::printf("%s: %zu report%s\n", name.c_str(), reports.size(),
                  reports.size() == 1 ? "" : "s");
      for (const host::Report& r : reports)
        std::printf("  %s:%u: %s\n", r.file.c_str(), static_cast<unsigned>(r.line),
                    r.message.c_str());
    }
  }
  if (everything && session.store() != nullptr) {
    std::vector<std::string> problems = session.store()->check();
    for (const host::DamagedRecord& record : session.store()->damagedRecords())
      problems.push_back(record.database + ": record " + std::to_string(record.index) + ": " +
                         record.why);
    if (problems.empty()) {
      std::printf("store %s: ok\n", session.store()->path().c_str());
    } else {
      status = kExitFailure;
      std::printf("store %s: damaged\n", session.store()->path().c_str());
      for (const std::string& problem : problems) std::printf("  %s\n", problem.c_str());
    }
  }
  return status;
}

int runHelp(Context& context) {
  if (context.line.positional.empty()) {
    std::fputs(mainHelp().c_str(), stdout);
    return kExitSuccess;
  }
  const CommandSpec* spec = findCommand(context.line.positional[0]);
  if (spec == nullptr) throw UsageError("unknown command '" + context.line.positional[0] + "'");
  std::fputs(commandHelp(*spec).c_str(), stdout);
  return kExitSuccess;
}

using Runner = int (*)(Context&);

Runner runnerOf(const std::string& name) {
  static const std::pair<const char*, Runner> kRunners[] = {
      {"put", runPut},   {"get", runGet},           {"cat", runCat},   {"ls", runLs},
      {"stat", runStat}, {"rm", runRm},             {"push", runPush}, {"pop", runPop},
      {"verify", runVerify}, {"truncate", runTruncate}, {"help", runHelp},
  };
  for (const auto& [command, runner] : kRunners)
    if (name == command) return runner;
  return nullptr;
}

}  // namespace

const std::vector<CommandSpec>& commandSpecs() { return kCommands; }

const CommandSpec* findCommand(const std::string& name) {
  for (const CommandSpec& spec : kCommands)
    if (name == spec.name) return &spec;
  return nullptr;
}

std::string mainHelp() {
  std::string text =
      "vantle: keep files as Vantle streams in a device store, look inside it and\n"
      "check it. The Vantle module (libVantle.so) is loaded and bound as the device\n"
      "simulator's host does.\n"
      "\n"
      "Usage: vantle [--store FILE | --memory] [--module PATH] [--creator CODE]\n"
      "              [--wait SECONDS] [--capacity BYTES] [--verbose] COMMAND ARGS\n"
      "\n"
      "Commands:\n";
  for (const CommandSpec& spec : kCommands) {
    std::string head = std::string(spec.name) + " " + spec.synopsis;
    if (head.size() < 34) head.resize(34, ' ');
    else head += "\n" + std::string(36, ' ');
    text += "  " + head + spec.summary + "\n";
  }
  text +=
      "\n"
      "Options:\n"
      "  --store FILE    the store file; default $VANTLE_STORE, else\n"
      "                  $XDG_DATA_HOME/vantle/store.db or ~/.local/share/vantle/store.db\n"
      "  --memory        an empty store in memory, gone when the command ends\n"
      "  --module PATH   the module to load; default $VANTLE_MODULE, else\n"
      "                  ../lib/libVantle.so beside the command\n"
      "  --creator CODE  creator of the streams made (default 'vntl')\n"
      "  --wait SECONDS  how long to wait for another process writing the store\n"
      "                  (default 5; 0 fails at once)\n"
      "  --capacity BYTES  the most record bytes the store may hold (default: as\n"
      "                  much as its file system holds)\n"
      "  -v, --verbose   show the library's consistency reports\n"
      "  -h, --help      this help; 'vantle COMMAND --help' for a command's\n"
      "\n"
      "Four-character codes are written as 'strm' (or strm) or 0x7374726D.\n"
      "Exit status: 0 on success, 1 when an operation failed, 2 on bad usage.\n";
  return text;
}

std::string commandHelp(const CommandSpec& spec) {
  std::string summary = spec.summary;
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string text =
      "Usage: vantle " + std::string(spec.name) + " " + spec.synopsis + "\n\n" + summary + ".\n";
  if (spec.details[0] != '\0') text += "\n" + std::string(spec.details);
  return text;
}

int runCommand(const CommandSpec& spec, const CommandLine& line, const GlobalOptions& options) {
  Runner runner = runnerOf(spec.name);
  if (runner == nullptr) throw UsageError("unknown command '" + std::string(spec.name) + "'");
  Context context(options, line);
  return runner(context);
}

}  // namespace vantle::cli
