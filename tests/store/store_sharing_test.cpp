// Several vantle processes on one store file at once: a producer pushing to a
// queue while a consumer pops from it; and commands killed at random moments.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CommandTest.h"
#include "StoreDamage.h"
#include "LibraryFixture.h"
#include "PersistentStore.h"
#include "Programs.h"
#include "Simulator.h"
#include "StaticModule.h"
#include "Vantle.h"

namespace vantle::test {
namespace {

namespace fs = std::filesystem;

using Outcome = ProgramResult;


class StoreSharingTest : public CommandTest {
 public:
  StoreSharingTest() : CommandTest("sharing") {}
  Outcome Vantle(const std::vector<std::string>& args) {
    std::vector<std::string> all = {binary, "--store", store, "--wait", "30"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, dir);
  }
};

// A shell pushes numbered items in a loop while this process pops in a loop:
// every byte comes out once and in order, whatever the interleaving.
TEST_F(StoreSharingTest, AProducerAndAConsumerShareAQueue) {
  constexpr int kRounds = 300;
  ASSERT_EQ(Vantle({"put", "q", "/dev/null"}).status, 0);
  ASSERT_EQ(Vantle({"put", "other", "/dev/null"}).status, 0);
  std::string expected;
  for (int i = 1; i <= kRounds; ++i) expected += std::to_string(i) + ",";

  std::string loop = "i=1; while [ $i -le " + std::to_string(kRounds) +
                     " ]; do printf '%s,' $i | \"$0\" --store \"$1\" --wait 30 push q || exit 1;"
                     " i=$((i+1)); done";
  Process producer(
      {.args = {"/bin/sh", "-c", loop, binary, store}, .out = Outputs::Files, .scratch = dir});
  ASSERT_TRUE(producer.started());

  std::string received;
  int pops = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    Outcome pop = Vantle({"pop", "q"});
    ASSERT_EQ(pop.status, 0) << "pop " << pops << ": " << pop.err;
    received += pop.out;
    ++pops;
  }
  EXPECT_EQ(producer.Wait(), 0) << producer.err();
  received += Vantle({"pop", "q"}).out;
  EXPECT_EQ(received, expected);
  // The consumer ran alongside the producer, not only after it.
  EXPECT_GT(pops, 2);
  Outcome ls = Vantle({"ls", "-l"});
  EXPECT_EQ(ls.status, 0);
  Outcome verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// Eight writers of one stream started at once, on a new store (which they
// make between them), on one in use and on one of format 2 (which one of
// them upgrades while the others wait): each waits its turn and succeeds.
// Appends keep all eight items; of eight replacing puts one is the last,
// and the stream holds its item alone.
TEST_F(StoreSharingTest, EightWritersAtOnceAllSucceed) {
  struct Case {
    const char* what;
    const char* command;  // after "vantle --store FILE --wait 30"
    bool appends;
  };
  const std::vector<Case> cases = {
      {.what = "push", .command = "push target", .appends = true},
      {.what = "put", .command = "put target", .appends = false},
      {.what = "put --append", .command = "put --append target", .appends = true},
  };
  const std::string kept = store;
  enum Kind { New, Used, FormatTwo };
  const char* kinds[] = {"new", "used", "format-2"};
  for (Kind kind : {New, Used, FormatTwo}) {
    for (const Case& c : cases) {
      std::string what = std::string(c.what) + " on a " + kinds[kind] + " store";
      store = dir + "/" + kinds[kind] + "-" + std::to_string(&c - cases.data()) + ".db";
      if (kind == FormatTwo) fs::copy_file(build + "/tests/data/store-v2.db", store);
      if (kind == Used) {
        for (int i = 0; i < 20; ++i)
          ASSERT_EQ(Vantle({"put", "other" + std::to_string(i)}).status, 0);
        ASSERT_EQ(Vantle({"put", "target", "/dev/null"}).status, 0);
      }
      const std::string script =
          "for i in 1 2 3 4 5 6 7 8; do (echo p$i | \"$0\" --store \"$1\" --wait 30 " +
          std::string(c.command) + "; echo $? >> \"$1.status\") & done; wait";
      Outcome race = RunProgram({"/bin/sh", "-c", script, binary, store}, dir);
      ASSERT_EQ(race.status, 0) << what;
      EXPECT_EQ(race.err, "") << what;
      EXPECT_EQ(ReadFile(store + ".status"), "0\n0\n0\n0\n0\n0\n0\n0\n") << what;
      Outcome cat = Vantle({"cat", "target"});
      ASSERT_EQ(cat.status, 0) << what << ": " << cat.err;
      std::vector<std::string> items;
      size_t start = 0;
      for (size_t end; (end = cat.out.find('\n', start)) != std::string::npos; start = end + 1)
        items.push_back(cat.out.substr(start, end - start));
      std::sort(items.begin(), items.end());
      if (c.appends) {
        EXPECT_EQ(items, (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"}))
            << what << ": " << cat.out;
      } else {
        ASSERT_EQ(items.size(), 1u) << what << ": " << cat.out;
        EXPECT_TRUE(items[0].size() == 2 && items[0][0] == 'p') << what << ": " << cat.out;
      }
      Outcome verify = Vantle({"verify"});
      EXPECT_EQ(verify.status, 0) << what << "\n" << verify.out;
    }
  }
  store = kept;
}

// Readers at --wait 0 beside a writer that puts and removes streams in a
// loop: a listing always succeeds, and a cat gives a whole saved stream or
// finds none by that name; none fails because of the writer.
TEST_F(StoreSharingTest, ReadersBesideAWriterNeverFailAtWaitZero) {
  for (const char* name : {"s0", "s1", "s2"})
    ASSERT_EQ(Vantle({"put", name, "/dev/null"}).status, 0);
  const std::string stop = dir + "/stop";
  // Each item is its name and a number, and ends the stream.
  const std::string loop =
      "i=0; while [ ! -e \"$2\" ]; do n=s$((i % 3)); printf '%s-%s.' $n $i | \"$0\" --store "
      "\"$1\" --wait 30 put $n || exit 1; [ $((i % 4)) = 3 ] && { \"$0\" --store \"$1\" "
      "--wait 30 rm s$(((i + 1) % 3)) || exit 1; }; i=$((i + 1)); done";
  Process writer({.args = {"/bin/sh", "-c", loop, binary, store, stop},
                  .out = Outputs::Files,
                  .scratch = dir});
  ASSERT_TRUE(writer.started());
  int listings = 0, whole = 0, missing = 0;
  std::vector<std::string> failures;
  for (int round = 0; round < 300 && failures.size() < 5; ++round) {
    Outcome ls = RunProgram({binary, "--store", store, "--wait", "0", "ls", "-l"}, dir);
    if (ls.status == 0) ++listings;
    else failures.push_back("ls -l: " + ls.err);
    std::string name = "s" + std::to_string(round % 3);
    Outcome cat = RunProgram({binary, "--store", store, "--wait", "0", "cat", name}, dir);
    bool item = cat.out.empty() ||
                (cat.out.rfind(name + "-", 0) == 0 && cat.out.back() == '.' &&
                 cat.out.find('.') == cat.out.size() - 1);
    if (cat.status == 0 && item) {
      ++whole;
    } else if (cat.status == 1 &&
               cat.err == "vantle: cat " + name + ": there is no stream named '" + name +
                              "' (vantle ls lists them)\n") {
      ++missing;
    } else {
      failures.push_back("cat " + name + ": " + std::to_string(cat.status) + " " + cat.out + " " +
                         cat.err);
    }
  }
  WriteFile(stop, "");
  EXPECT_EQ(writer.Wait(), 0) << writer.err();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(listings, 300);
  EXPECT_GT(whole, 0);
  Outcome verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// A process that holds a stream open, for reading or for writing with no
// change made, blocks no one: puts of other streams, and of the one held
// for reading, go through at --wait 0 (without waiting at all).
TEST_F(StoreSharingTest, OpenHoldersBlockNoOne) {
  for (const char* name : {"read", "written", "other"})
    ASSERT_EQ(RunProgram({binary, "--store", store, "put", name}, dir, name).status, 0);
  struct Holder {
    const char* name;
    uint32_t mode;
  };
  std::vector<pid_t> holders;
  for (const Holder& holder : {Holder{"read", fileModeRead}, Holder{"written", fileModeModify}}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      auto backend = std::make_unique<host::PersistentStore>(store);
      if (!backend->status().isOk()) _exit(3);
      host::Simulator sim(std::move(backend));
      BindStaticModule(sim);
      Status err = 0;
      if (StreamOpen(holder.name, 0, 0, holder.mode, &err) == nullptr) _exit(4);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << holder.name << " is not held";
    close(ready[0]);
    holders.push_back(pid);
  }
  for (const char* name : {"other", "new", "read"}) {
    Outcome put = RunProgram({binary, "--store", store, "--wait", "0", "put", name}, dir,
                             std::string(name) + " again");
    EXPECT_EQ(put.status, 0) << name << ": " << put.err;
  }
  for (pid_t pid : holders) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(Vantle({"cat", "other", "new", "read", "written"}).out,
            "other againnew againread againwritten");
  Outcome verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

using State = std::map<std::string, std::string>;

// Every database of the store with the bytes of the streams.
State StateOf(StoreSharingTest& test) {
  State state;
  Outcome ls = test.Vantle({"ls", "-a"});
  EXPECT_EQ(ls.status, 0);
  size_t start = 0;
  for (size_t end; (end = ls.out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string name = ls.out.substr(start, end - start);
    state[name] = name.rfind("Vantle-", 0) == 0 ? "" : test.Vantle({"cat", name}).out;
  }
  return state;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// kill -9 of each changing command at random moments: afterwards every stream
// is as of the last completed change, the one before the command or the one
// it would have made, and the store checks clean.
TEST_F(StoreSharingTest, CommandsKilledAtRandomLeaveTheLastCompletedChange) {
  const std::string input = dir + "/input";
  WriteBytes(input, Pattern(1u << 20, 7));
  auto setUp = [&] {
    WriteBytes(dir + "/a", Pattern(600000, 1));
    WriteBytes(dir + "/q", Pattern(100000, 2));
    ASSERT_EQ(Vantle({"put", "a", dir + "/a"}).status, 0);
    ASSERT_EQ(Vantle({"put", "b", dir + "/q"}).status, 0);
    ASSERT_EQ(Vantle({"put", "q", dir + "/q"}).status, 0);
  };
  const std::vector<std::vector<std::string>> commands = {
      {"put", "a", input}, {"push", "q", input}, {"pop", "q", "60000"},
      {"rm", "a"},         {"truncate", "a", "5000"}};
  std::mt19937 random(12345);
  const std::string kept = store;
  for (const auto& command : commands) {
    // What the command makes when it completes, on a copy.
    store = dir + "/copy.db";
    RemoveStore(store);
    setUp();
    State before = StateOf(*this);
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Vantle(command).status, 0) << command[0];
    auto took = std::chrono::steady_clock::now() - started;
    State after = StateOf(*this);
    ASSERT_NE(before, after) << command[0];

    store = kept;
    RemoveStore(store);
    setUp();
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    for (int trial = 0; trial < 4; ++trial) {
      std::vector<std::string> args = {binary, "--store", store};
      args.insert(args.end(), command.begin(), command.end());
      Process changing({.args = args});
      ASSERT_TRUE(changing.started());
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      changing.Kill(SIGKILL);
      changing.Wait();
      State now = StateOf(*this);
      if (now != before) {
        ASSERT_TRUE(now == after) << command[0] << " trial " << trial
                                  << ": a state that no completed change made";
        RemoveStore(store);
        setUp();
      }
      Outcome verify = Vantle({"verify"});
      ASSERT_EQ(verify.status, 0) << command[0] << " trial " << trial << "\n" << verify.out;
    }
  }
}

}  // namespace
}  // namespace vantle::test

#else

TEST(StoreSharing, NotBuilt) { GTEST_SKIP() << "built without the persistent store"; }

#endif
