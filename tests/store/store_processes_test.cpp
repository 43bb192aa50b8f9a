// Processes that change, save and read one store at once, some killed with
// SIGKILL at random moments, checked against a model of what each save must
// show.
//
// Writers (child processes over the simulator, the persistent store and the
// module) take a few databases at a time: they claim them, read what the
// latest saves hold, change them through the module (append, overwrite,
// truncate, replace, make, delete) or rename one over another, and save all
// of them in one step. Each logs what it read and what its save will hold
// before the save, and that the save completed after it. Readers (the
// vantle command) read the databases at --wait 0 in a loop. The parent kills writers and readers at
// random and starts new ones. Afterwards the logs must tell one history per
// database: each change starts from what the one before it saved; a change
// in flight when its writer was killed is kept whole or not at all, in every
// database it touched; every read is of a state some save made, whole; and
// the store ends as the last save left it, and checks clean.
//
// VANTLE_STORE_KILLS (default 4; 0: none) sets how many processes are
// killed (over 3 s at least), VANTLE_STORE_WRITERS and VANTLE_STORE_READERS
// how many run at once (3 and 2), VANTLE_STORE_KILL_SEED the seed (default:
// from the clock, printed); scripts/store-kill-long runs it long.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "Programs.h"
#include "Simulator.h"
#include "StaticModule.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;
using host::PersistentStore;
using host::Simulator;
using host::StoreStatus;

const std::vector<std::string> kNames = {"n0", "n1", "n2", "n3", "n4"};
// Absent, in the logs.
const std::string kAbsent = "-";

std::string HashOf(const Bytes& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull ^ bytes.size();
  for (uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string StateOf(const std::optional<Bytes>& content) {
  return content ? HashOf(*content) : kAbsent;
}

// One log line is one write: a kill leaves whole lines only.
class Log {
 public:
  explicit Log(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~Log() {
    if (fd_ >= 0) close(fd_);
  }
  void line(const std::string& text) {
    std::string whole = text + "\n";
    (void)!write(fd_, whole.data(), whole.size());
  }

 private:
  int fd_;
};

// The whole content of a stream through the module; nullopt when there is
// none; `error` set when the read failed.
std::optional<Bytes> ReadThrough(Simulator& sim, const std::string& name, std::string* error) {
  Status err = 0;
  StreamHandle stream = StreamOpen(name.c_str(), 0, 0, fileModeRead, &err);
  if (stream == nullptr) {
    if (err != fileErrNoSuchFile)
      *error = "open: " + std::to_string(err) + " " + sim.storeStatus().message();
    return std::nullopt;
  }
  int32_t size = 0;
  StreamTell(stream, &size, &err);
  Bytes content(static_cast<size_t>(size));
  int32_t got = size > 0 ? StreamReadInto(stream, content.data(), 0, 0, 1, size, &err) : 0;
  if (got != size) *error = "read: " + std::to_string(err) + " " + sim.storeStatus().message();
  Status closed = StreamClose(stream);
  if (closed != 0 && error->empty())
    *error = "close: " + std::to_string(closed) + " " + sim.storeStatus().message();
  return content;
}

std::unique_ptr<Simulator> OpenStore(const std::string& path, std::chrono::milliseconds wait,
                                     std::string* error) {
  host::StoreOptions options;
  options.wait = wait;
  auto store = std::make_unique<PersistentStore>(path, options);
  if (!store->status().isOk()) {
    *error = store->status().message();
    return nullptr;
  }
  auto sim = std::make_unique<Simulator>(std::move(store));
  sim->setStorageCapacity(SIZE_MAX);
  BindStaticModule(*sim);
  return sim;
}

// ---- A writer: changes in a loop until the stop file is there.

// What one change does to one stream's bytes, done through the module and
// in memory alike.
struct Edit {
  enum Kind { Append, Overwrite, Truncate, Replace } kind;
  size_t at = 0;    // Overwrite: the offset; Truncate: the new size
  Bytes bytes;      // Append, Overwrite, Replace
};

Bytes Applied(Bytes content, const Edit& edit) {
  switch (edit.kind) {
    case Edit::Append:
      content.insert(content.end(), edit.bytes.begin(), edit.bytes.end());
      break;
    case Edit::Overwrite:
      if (content.size() < edit.at + edit.bytes.size()) content.resize(edit.at + edit.bytes.size());
      std::copy(edit.bytes.begin(), edit.bytes.end(), content.begin() + static_cast<long>(edit.at));
      break;
    case Edit::Truncate:
      content.resize(edit.at);
      break;
    case Edit::Replace:
      content = edit.bytes;
      break;
  }
  return content;
}

bool Through(StreamHandle stream, const Edit& edit, size_t size) {
  Status err = 0;
  auto write = [&](const Bytes& bytes) {
    return bytes.empty() ||
           StreamWrite(stream, bytes.data(), 1, static_cast<int32_t>(bytes.size()), &err) ==
               static_cast<int32_t>(bytes.size());
  };
  switch (edit.kind) {
    case Edit::Append:
      return StreamSeek(stream, static_cast<int32_t>(size), seekFromStart) == 0 &&
             write(edit.bytes);
    case Edit::Overwrite:
      return StreamSeek(stream, static_cast<int32_t>(edit.at), seekFromStart) == 0 &&
             write(edit.bytes);
    case Edit::Truncate:
      return StreamTruncate(stream, static_cast<int32_t>(edit.at)) == 0;
    case Edit::Replace:
      return StreamTruncate(stream, 0) == 0 && write(edit.bytes);
  }
  return false;
}

Bytes RandomBytes(std::mt19937& random, size_t most) {
  // Mostly small, now and then many blocks.
  size_t size = random() % 8 == 0 ? random() % most : random() % 6000;
  return Pattern(size, static_cast<uint32_t>(random()));
}

Edit RandomEdit(std::mt19937& random, size_t size) {
  Edit edit;
  switch (random() % 4) {
    case 0:
      edit.kind = Edit::Append;
      edit.bytes = RandomBytes(random, 150000);
      break;
    case 1:
      edit.kind = Edit::Overwrite;
      edit.at = size > 0 ? random() % size : 0;
      edit.bytes = RandomBytes(random, 20000);
      break;
    case 2:
      edit.kind = Edit::Truncate;
      edit.at = size > 0 ? random() % size : 0;
      break;
    default:
      edit.kind = Edit::Replace;
      edit.bytes = RandomBytes(random, 300000);
      break;
  }
  return edit;
}

// One change as a writer plans it: the databases it claimed, what they
// held, and what they hold after it (absent: deleted; a rename moves the
// bytes of `from` to `to`).
struct Step {
  uint32_t number = 0;
  std::vector<std::string> names;
  std::map<std::string, std::optional<Bytes>> before, after;
  std::map<std::string, std::vector<Edit>> edits;
  std::string from, to;  // a rename
  bool durable = true;
};

class Writer {
 public:
  Writer(Simulator& sim, Log& log, uint32_t seed)
      : sim_(sim), log_(log), seed_(seed), random_(seed) {}

  // A failure ends the writer: false, with the reason logged.
  bool run(const std::string& stop) {
    for (uint32_t n = 1; !fs::exists(stop); ++n) {
      // Claimed in one order by every writer, so that none waits on
      // another that waits on it.
      std::set<std::string> chosen;
      for (size_t count = 1 + random_() % 3; chosen.size() < count;)
        chosen.insert(kNames[random_() % kNames.size()]);
      Step step;
      step.number = n;
      step.names.assign(chosen.begin(), chosen.end());
      for (const std::string& name : step.names)
        if (!claim(n, name)) return false;
      if (!readAll(step)) return false;
      bool rename = step.names.size() == 2 && step.before[step.names[0]] &&
                    step.before[step.names[1]] && random_() % 4 == 0;
      if (rename) {
        if (!renameOne(step, &n)) return false;
        continue;
      }
      for (const std::string& name : step.names) plan(step, name, true);
      if (!save(step)) return false;
    }
    return true;
  }

 private:
  bool fail(uint32_t n, const std::string& what) {
    log_.line("X " + std::to_string(n) + " " + what);
    return false;
  }

  bool claim(uint32_t n, const std::string& name) {
    StoreStatus claimed = sim_.claimName(name);
    return claimed.isOk() || fail(n, "claim " + name + ": " + claimed.message());
  }

  bool readAll(Step& step) {
    for (const std::string& name : step.names) {
      std::string error;
      step.before[name] = ReadThrough(sim_, name, &error);
      if (!error.empty()) return fail(step.number, "read " + name + ": " + error);
    }
    return true;
  }

  // What the change does to one database: deleted now and then, else made
  // or edited, and marked with the writer and the change, so that no two
  // saves leave the same bytes.
  void plan(Step& step, const std::string& name, bool mayDelete) {
    const std::optional<Bytes>& before = step.before[name];
    if (before && mayDelete && random_() % 7 == 0) {
      step.after[name] = std::nullopt;
      return;
    }
    Bytes content = before.value_or(Bytes{});
    Edit edit = before ? RandomEdit(random_, content.size())
                       : Edit{Edit::Replace, 0, RandomBytes(random_, 100000)};
    Edit mark{Edit::Overwrite, 0, Bytes(16)};
    for (int i = 0; i < 4; ++i) mark.bytes[i] = static_cast<uint8_t>(seed_ >> (8 * i));
    for (int i = 0; i < 4; ++i) mark.bytes[4 + i] = static_cast<uint8_t>(step.number >> (8 * i));
    mark.bytes[8] = static_cast<uint8_t>(name.back());
    step.edits[name] = {edit, mark};
    step.after[name] = Applied(Applied(content, edit), mark);
  }

  void logBegin(const Step& step) {
    std::string line = "B " + std::to_string(step.number);
    for (const auto& [name, after] : step.after)
      line += " " + name + "=" + StateOf(step.before.at(name)) + ">" + StateOf(after);
    log_.line(line);
  }

  // The claims of databases the change leaves as they were go back.
  bool release(const Step& step) {
    for (const std::string& name : step.names) {
      if (step.after.count(name) != 0) continue;
      std::optional<HostDbId> id = sim_.findDatabase(name);
      StoreStatus given = id ? sim_.sync(*id) : StoreStatus::ok();
      if (!given.isOk()) return fail(step.number, "release " + name + ": " + given.message());
    }
    return true;
  }

  // Writes the planned edits through the module, with every stream open,
  // and keeps them all in one save.
  bool save(Step& step) {
    step.durable = random_() % 3 != 0;
    logBegin(step);
    std::vector<StreamHandle> open;
    std::vector<HostDbId> ids;
    for (const auto& [name, after] : step.after) {
      const std::optional<Bytes>& before = step.before[name];
      if (!after) {
        Status err = StreamDelete(name.c_str(), 0);
        if (err != 0) return fail(step.number, "delete " + name + ": " + std::to_string(err));
        continue;
      }
      Status err = 0;
      StreamHandle stream =
          StreamOpen(name.c_str(), VANTLE_FOURCC('d', 'a', 't', 'a'), kTestCreator,
                     before ? fileModeModify : fileModeReplace, &err);
      if (stream == nullptr)
        return fail(step.number, "open " + name + ": " + std::to_string(err) + " " +
                                     sim_.storeStatus().message());
      open.push_back(stream);
      Bytes content = before.value_or(Bytes{});
      for (const Edit& edit : step.edits[name]) {
        if (!Through(stream, edit, content.size()))
          return fail(step.number, "write " + name + ": " + sim_.storeStatus().message());
        content = Applied(content, edit);
      }
      if (std::optional<HostDbId> id = sim_.findDatabase(name)) ids.push_back(*id);
    }
    // With the deletes in the same step (syncDeletes keeps them one by one).
    StoreStatus saved = sim_.sync(ids, step.durable);
    if (!saved.isOk()) return fail(step.number, "save: " + saved.message());
    log_.line("D " + std::to_string(step.number));
    if (!release(step)) return false;
    // The close shrinks the last block of each stream, a save of its own
    // under a claim taken anew: another writer may have saved the stream
    // since, and then the close leaves it as that one saved it.
    for (StreamHandle stream : open) {
      sim_.clearStoreStatus();
      Status closed = StreamClose(stream);
      StoreStatus why = sim_.storeStatus();
      if (closed != 0 && why.kind() != StoreStatus::Kind::Changed)
        return fail(step.number, "close: " + std::to_string(closed) + " " + why.message());
    }
    return true;
  }

  // A rename of one over the other, in two changes: `from` is changed first
  // (its bytes then are new, found nowhere before), and renamed once its
  // writer holds both again and finds it as it left it.
  bool renameOne(Step& step, uint32_t* n) {
    bool down = random_() % 2 == 0;
    std::string from = step.names[down ? 0 : 1], to = step.names[down ? 1 : 0];
    plan(step, from, false);
    if (!save(step)) return false;
    Bytes moved = *step.after[from];

    Step rename;
    rename.number = ++*n;
    rename.names = step.names;
    std::map<std::string, HostDbId> ids;
    for (const std::string& name : rename.names) {
      std::optional<HostDbId> id = sim_.findDatabase(name);
      if (!id) return true;  // gone since: nothing claimed yet
      ids[name] = *id;
    }
    // Claimed by id: each is as another writer left it, or gone, or renamed.
    bool held = true;
    for (const std::string& name : rename.names) {
      StoreStatus claimed = sim_.claim(ids[name]);
      if (claimed.kind() == StoreStatus::Kind::Changed ||
          claimed.kind() == StoreStatus::Kind::NotFound) {
        held = false;  // deleted since
        continue;
      }
      if (!claimed.isOk()) return fail(rename.number, "claim " + name + ": " + claimed.message());
      if (sim_.name(ids[name]) != name) held = false;
    }
    if (held && !readAll(rename)) return false;
    if (!held || !rename.before[from] || *rename.before[from] != moved) {
      // Not as it was left: what was claimed goes back as it is.
      for (const auto& [name, id] : ids) {
        StoreStatus given = sim_.exists(id) ? sim_.sync(id) : StoreStatus::ok();
        if (!given.isOk()) return fail(rename.number, "release " + name + ": " + given.message());
      }
      return true;
    }
    rename.after[from] = std::nullopt;
    rename.after[to] = moved;
    logBegin(rename);
    StoreStatus renamed = sim_.rename(ids[from], to, true);
    // The claim of the renamed one goes back as it was taken.
    if (renamed.isOk()) renamed = sim_.sync(ids[from]);
    if (!renamed.isOk()) return fail(rename.number, "rename: " + renamed.message());
    log_.line("D " + std::to_string(rename.number));
    return true;
  }

  Simulator& sim_;
  Log& log_;
  uint32_t seed_;
  std::mt19937 random_;
};

int RunWriter(const std::string& path, const std::string& logPath, const std::string& stop,
              uint32_t seed) {
  Log log(logPath);
  std::string error;
  std::unique_ptr<Simulator> sim = OpenStore(path, std::chrono::seconds(60), &error);
  if (!sim) {
    log.line("X 0 open: " + error);
    return 3;
  }
  return Writer(*sim, log, seed).run(stop) ? 0 : 4;
}

// ---- A reader: the vantle command, reading at --wait 0 until the stop
// file is there: cat of one stream, now and then a long listing.
int RunReader(const std::string& command, const std::string& path, const std::string& logPath,
              const std::string& stop, uint32_t seed) {
  Log log(logPath);
  std::mt19937 random(seed);
  const std::string scratch = fs::path(logPath).parent_path();
  for (int reads = 0; !fs::exists(stop); ++reads) {
    if (reads % 10 == 9) {
      ProgramResult listed = RunProgram({command, "--store", path, "--wait", "0", "ls", "-l"},
                                        scratch);
      if (listed.status != 0) {
        log.line("E - ls -l: " + std::to_string(listed.status) + " " + listed.err);
        return 3;
      }
      continue;
    }
    const std::string& name = kNames[random() % kNames.size()];
    ProgramResult cat = RunProgram({command, "--store", path, "--wait", "0", "cat", name}, scratch);
    if (cat.status == 0) {
      log.line("R " + name + " " + HashOf(Bytes(cat.out.begin(), cat.out.end())));
    } else if (cat.status == 1 && cat.err == "vantle: cat " + name +
                                                 ": there is no stream named '" + name +
                                                 "' (vantle ls lists them)\n") {
      log.line("R " + name + " " + kAbsent);
    } else {
      log.line("E " + name + " cat: " + std::to_string(cat.status) + " " + cat.err);
      return 4;
    }
  }
  return 0;
}

// ---- The model: what the logs say happened, and whether one history of
// saves explains it.

struct Change {
  std::string who;  // writer and change number
  std::map<std::string, std::pair<std::string, std::string>> states;  // name: before, after
  bool done = false;  // its save completed
  std::map<std::string, bool> kept;  // per name, as the history tells
};

struct History {
  std::vector<Change> changes;
  std::map<std::string, std::set<std::string>> reads;  // name: states read
  std::vector<std::string> failures;                   // lines of failed processes
  size_t readCount = 0;
};

void ReadLog(const std::string& path, const std::string& who, bool writer, History* history) {
  std::ifstream in(path);
  std::map<std::string, size_t> begun;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, number;
    words >> kind >> number;
    if (kind == "X" || kind == "E") {
      history->failures.push_back(who + ": " + line);
    } else if (writer && kind == "B") {
      Change change;
      change.who = who + "#" + number;
      for (std::string part; words >> part;) {
        size_t equals = part.find('='), arrow = part.find('>');
        change.states[part.substr(0, equals)] = {part.substr(equals + 1, arrow - equals - 1),
                                                 part.substr(arrow + 1)};
      }
      begun[number] = history->changes.size();
      history->changes.push_back(std::move(change));
    } else if (writer && kind == "D") {
      history->changes[begun.at(number)].done = true;
    } else if (!writer && kind == "R") {
      std::string state;
      words >> state;
      history->reads[number].insert(state);
      history->readCount += 1;
    }
  }
}

// Whether one history of saves explains the logs, database by database.
// Every state a change read after its claim was saved; each state of bytes
// is made once (each change marks its bytes), so a history is a path from
// the first state to the last through the saves kept, passing through
// "absent" between a delete and the next make. A change whose writer was
// killed before its save completed is kept when something shows its state
// (a later change read it, or it is the last), or, when it leaves none (a
// delete, a rename away), when nothing else went on from the state it
// started from. Empty when one history explains everything.
std::vector<std::string> Explain(History& history, const std::map<std::string, std::string>& first,
                                 const std::map<std::string, std::string>& last) {
  std::vector<std::string> problems;
  for (const std::string& name : kNames) {
    std::vector<Change*> touching;
    for (Change& change : history.changes)
      if (change.states.count(name) != 0) touching.push_back(&change);
    auto before = [&](const Change* change) { return change->states.at(name).first; };
    auto after = [&](const Change* change) { return change->states.at(name).second; };
    std::multiset<std::string> readBefore;
    for (const Change* change : touching) readBefore.insert(before(change));
    auto shown = [&](const std::string& state) {
      return state != kAbsent && (readBefore.count(state) > 0 || state == last.at(name));
    };
    std::map<std::string, std::vector<Change*>> from;
    for (Change* change : touching) from[before(change)].push_back(change);
    for (auto& [state, changes] : from) {
      for (Change* change : changes) change->kept[name] = change->done;
      bool anyDone = std::any_of(changes.begin(), changes.end(),
                                 [](const Change* change) { return change->done; });
      if (state == kAbsent) {
        // Makes: each on its own, by what it made.
        for (Change* change : changes) change->kept[name] = change->done || shown(after(change));
        continue;
      }
      if (anyDone) continue;
      Change* taken = nullptr;
      for (Change* change : changes)
        if (taken == nullptr && shown(after(change))) taken = change;
      if (taken == nullptr && state != last.at(name))
        for (Change* change : changes)
          if (taken == nullptr && after(change) == kAbsent) taken = change;
      if (taken != nullptr) taken->kept[name] = true;
    }

    std::set<std::string> saved = {first.at(name)};
    std::map<std::string, int> leaving, arriving;
    int deletes = 0, makes = 0;
    for (const Change* change : touching) {
      if (!change->kept.at(name)) continue;
      saved.insert(after(change));
      if (before(change) == kAbsent) makes += 1;
      if (after(change) == kAbsent) deletes += 1;
      if (before(change) != kAbsent && ++leaving[before(change)] > 1)
        problems.push_back(name + ": two saves went on from state " + before(change) +
                           " (the second by " + change->who + ")");
      if (after(change) != kAbsent && ++arriving[after(change)] > 1)
        problems.push_back(name + ": two saves made state " + after(change));
    }
    for (const Change* change : touching)
      if (saved.count(before(change)) == 0)
        problems.push_back(name + ": " + change->who + " started from state " + before(change) +
                           ", which no save left");
    // Each state of bytes saved goes on to the next save, but the last.
    for (const std::string& state : saved)
      if (state != kAbsent && state != last.at(name) && leaving.count(state) == 0)
        problems.push_back(name + ": state " + state + " was saved and then lost");
    if (saved.count(last.at(name)) == 0)
      problems.push_back(name + ": the store ends at " + last.at(name) + ", which no save left");
    // As often into "absent" as out of it.
    int into = deletes + (first.at(name) == kAbsent ? 1 : 0);
    int out = makes + (last.at(name) == kAbsent ? 1 : 0);
    if (into != out)
      problems.push_back(name + ": " + std::to_string(into) + " times absent, " +
                         std::to_string(out) + " times left absent");
    for (const std::string& read : history.reads[name])
      if (saved.count(read) == 0)
        problems.push_back(name + ": a reader read " + read + ", which no save left");
  }
  // All or none: a change is kept in every database it touched, or in none.
  for (const Change& change : history.changes) {
    std::set<bool> decided;
    for (const auto& [name, was] : change.kept) decided.insert(was);
    if (decided.size() > 1)
      problems.push_back(change.who + " was kept in some of its databases only");
  }
  return problems;
}

class StoreProcessesTest : public ::testing::Test {
 protected:
  StoreProcessesTest() {
    std::string pattern = ::testing::TempDir() + "vantle-processes-XXXXXX";
    dir = mkdtemp(pattern.data());
    path = dir + "/store.db";
    stop = dir + "/stop";
  }
  ~StoreProcessesTest() override { fs::remove_all(dir); }

  struct Child {
    pid_t pid;
    bool writer;
    std::string log;
  };
  Child Start(bool writer, uint32_t seed) {
    std::string log = dir + "/" + (writer ? "w" : "r") + std::to_string(started++) + ".log";
    pid_t pid = fork();
    if (pid == 0) {
      int code = 2;
      try {
        code = writer ? RunWriter(path, log, stop, seed)
                      : RunReader(command, path, log, stop, seed);
      } catch (const std::exception& error) {
        Log(log).line(std::string("X 0 ") + error.what());
      }
      _exit(code);
    }
    return {pid, writer, log};
  }

  std::string dir, path, stop, command;
  int started = 0;
};

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

TEST_F(StoreProcessesTest, KilledWritersLoseOnlyTheirUnsavedChangesAndReadersSeeWholeSaves) {
  const char* build = std::getenv("VANTLE_BUILD_DIR");
  command = build != nullptr ? std::string(build) + "/bin/vantle" : "";
  if (build == nullptr || !fs::exists(command)) GTEST_SKIP() << "no vantle command in this build";
  const long kills = Setting("VANTLE_STORE_KILLS", 4);
  const auto seed = static_cast<uint32_t>(
      Setting("VANTLE_STORE_KILL_SEED",
              std::chrono::system_clock::now().time_since_epoch().count() % 1000000));
  std::printf("VANTLE_STORE_KILL_SEED=%u\n", seed);
  std::mt19937 random(seed);

  // The first states: three streams, two names free.
  std::map<std::string, std::string> first;
  {
    std::string error;
    std::unique_ptr<Simulator> sim = OpenStore(path, std::chrono::seconds(5), &error);
    ASSERT_TRUE(sim) << error;
    for (size_t i = 0; i < kNames.size(); ++i) {
      std::optional<Bytes> content;
      if (i < 3) {
        content = Pattern(1000 + 9000 * i, static_cast<uint32_t>(i + 1));
        Status err = 0;
        StreamHandle stream = StreamOpen(kNames[i].c_str(), VANTLE_FOURCC('d', 'a', 't', 'a'),
                                         kTestCreator, fileModeReplace, &err);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(StreamWrite(stream, content->data(), 1, static_cast<int32_t>(content->size()),
                              &err),
                  static_cast<int32_t>(content->size()));
        ASSERT_EQ(StreamClose(stream), 0u);
      }
      first[kNames[i]] = StateOf(content);
    }
  }

  const int kWriters = static_cast<int>(Setting("VANTLE_STORE_WRITERS", 3));
  const int kReaders = static_cast<int>(Setting("VANTLE_STORE_READERS", 2));
  ASSERT_GT(kWriters, 0);
  std::vector<Child> running, ended;
  for (int i = 0; i < kWriters + kReaders; ++i) running.push_back(Start(i < kWriters, random()));
  long killed = 0, killedWriters = 0;
  std::vector<std::string> died;  // processes that ended on their own
  auto began = std::chrono::steady_clock::now();
  while (killed < kills || std::chrono::steady_clock::now() - began < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    if (kills == 0) continue;
    // Writers mostly: they are what a kill can catch in mid-save.
    size_t victim = random() % 5 == 0 && kReaders > 0 ? kWriters + random() % kReaders
                                                      : random() % kWriters;
    Child& child = running[victim];
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!WIFSIGNALED(status)) died.push_back(child.log + " ended with " + std::to_string(status));
    killed += 1;
    killedWriters += child.writer ? 1 : 0;
    ended.push_back(child);
    child = Start(child.writer, random());
    if (!died.empty()) break;
  }
  std::ofstream(stop).close();
  for (Child& child : running) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      died.push_back(child.log + " ended with " + std::to_string(status));
    ended.push_back(child);
  }

  History history;
  for (const Child& child : ended) ReadLog(child.log, child.log, child.writer, &history);
  for (const std::string& failure : history.failures) ADD_FAILURE() << failure;
  for (const std::string& death : died) ADD_FAILURE() << death;

  std::map<std::string, std::string> last;
  {
    std::string error;
    std::unique_ptr<Simulator> sim = OpenStore(path, std::chrono::seconds(5), &error);
    ASSERT_TRUE(sim) << error;
    for (const std::string& name : kNames) {
      last[name] = StateOf(ReadThrough(*sim, name, &error));
      EXPECT_EQ(error, "") << name;
    }
    auto* store = static_cast<PersistentStore*>(sim->storeBackend());
    for (const std::string& problem : store->check()) ADD_FAILURE() << problem;
    for (const host::DamagedRecord& record : store->damagedRecords())
      ADD_FAILURE() << record.database << " record " << record.index << ": " << record.why;
  }

  std::vector<std::string> problems = Explain(history, first, last);
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
  size_t done = 0, inFlight = 0, inFlightKept = 0;
  for (const Change& change : history.changes) {
    done += change.done ? 1 : 0;
    if (!change.done) {
      inFlight += 1;
      inFlightKept += !change.kept.empty() && change.kept.begin()->second ? 1 : 0;
    }
  }
  std::printf("kills: %ld (%ld writers); changes saved: %zu; in flight at a kill: %zu (%zu kept);"
              " reads: %zu\n",
              killed, killedWriters, done, inFlight, inFlightKept, history.readCount);
  EXPECT_GT(done, 0u);
  EXPECT_GT(history.readCount, 0u);
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreProcesses, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
