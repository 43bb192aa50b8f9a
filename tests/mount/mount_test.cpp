// vantle mount end to end: real FUSE mounts of a store file, used by the
// programs people use (cp, cat, dd, truncate, mv, sqlite3) and by POSIX calls
// checked against a model. Every mount is unmounted again, also when a test
// fails.
#include <gtest/gtest.h>

#if VANTLE_PERSISTENT_STORE

#include <fcntl.h>
#include <linux/falloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CommandTest.h"
#include "Pattern.h"
#include "Programs.h"
#include "StoreDamage.h"
#include "TableCase.h"

namespace vantle::test {
namespace {

using Result = ProgramResult;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kLargestStream = 0x0FFFF000;  // 65535 blocks of 4096 bytes
// Longer than a database name: kept as a long name beside a stored one.
const std::string kLongName(32, 'n');
const std::string kLongestName(255, 'n');
const std::string kTooLongName(256, 'n');

std::string PatternText(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes = Pattern(size, seed);
  return {bytes.begin(), bytes.end()};
}

bool IsMounted(const std::string& dir) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line))
    if (line.find(" " + dir + " ") != std::string::npos) return true;
  return false;
}

// A mount served by `vantle mount -f` in a child process, whose log is a
// file. Unmounted (and the child ended) when it goes, whatever happened.
class Mount {
 public:
  Mount(const std::string& binary, const std::string& store, const std::string& dir,
        const std::string& log, const std::vector<std::string>& options = {})
      : dir_(dir) {
    std::vector<std::string> args = {binary, "--store", store, "mount", "-f"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(dir);
    // Appended to: the log holds every mount of the test, one after another.
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    server_.emplace(Launch{.args = args, .stderrTo = logFd});
    if (logFd >= 0) close(logFd);
    for (int i = 0; i < 400 && !IsMounted(dir_); ++i) {
      if (!server_->started() || server_->EndsWithin(0)) break;
      std::this_thread::sleep_for(25ms);
    }
    ready_ = IsMounted(dir_);
  }
  ~Mount() { Unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ready() const { return ready_; }

  // Ends the mount as a person does, and waits for the server to save and
  // go. Answers the server's exit status.
  int Unmount() {
    if (ended_) return server_->Wait();
    ended_ = true;
    for (int i = 0; i < 100 && IsMounted(dir_); ++i) {
      if (Quiet({"fusermount3", "-u", dir_}) == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    if (IsMounted(dir_)) Quiet({"fusermount3", "-u", "-z", dir_});
    if (!server_->EndsWithin(10000)) server_->Kill(SIGKILL);
    return server_->Wait();
  }

  void Signal(int signal) { server_->Kill(signal); }

  // kill -9 of the server. The dead mount stays until Unmount (or the next
  // mount) clears it away: until then every access to it fails, as it does
  // for a user, where an unmount would let a program that goes on write
  // into the bare folder beneath and count that as saved.
  void Kill() {
    server_->Kill(SIGKILL);
    server_->Wait();
  }

 private:
  static int Quiet(const std::vector<std::string>& args) { return RunSilently(args).status; }

  std::string dir_;
  std::optional<Process> server_;
  bool ready_ = false;
  bool ended_ = false;  // a later mount on the folder is not this one's
};

class MountTest : public CommandTest {
 protected:
  MountTest() : CommandTest("mount") {}
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (RunProgram({binary, "mount", "--help"}, dir).status != 0)
      GTEST_SKIP() << "vantle was built without mount (no libfuse 3)";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "/dev/fuse is missing or not usable: no FUSE mounts on this machine";
    mnt = dir + "/m";
    real = dir + "/real";
    log = dir + "/mount.log";
    fs::create_directory(mnt);
    fs::create_directory(real);
  }
  void TearDown() override {
    mount_.reset();
    // A folder still mounted on is left: removing it would go into the mount.
    if (mnt.empty() || !IsMounted(mnt)) CommandTest::TearDown();
  }

  // Mounts the store on `mnt`; the test stops when that fails.
  Mount& MountStore(const std::vector<std::string>& options = {}) {
    mount_.reset();
    mount_ = std::make_unique<Mount>(binary, store, mnt, log, options);
    EXPECT_TRUE(mount_->ready()) << ReadFile(log);
    return *mount_;
  }
  int Unmount() { return mount_ ? mount_->Unmount() : -1; }

  Result Vantle(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {binary, "--store", store});
    return RunProgram(args, dir, input);
  }
  Result Sh(const std::string& script) { return RunProgram({"/bin/sh", "-c", script}, dir); }
  std::string M(const std::string& name) const { return mnt + "/" + name; }
  // The stream as the store holds it, read by vantle get.
  std::string Stored(const std::string& name) {
    Result got = Vantle({"get", name, dir + "/.stored"});
    EXPECT_EQ(got.status, 0) << name << ": " << got.err;
    return ReadFile(dir + "/.stored");
  }

  std::string mnt, real, log;
  std::unique_ptr<Mount> mount_;
};

#define ASSERT_MOUNTED(options)                \
  do {                                         \
    Mount& m_ = MountStore(options);           \
    if (!m_.ready()) FAIL() << "not mounted";  \
  } while (false)

class CopySizes : public MountTest, public ::testing::WithParamInterface<size_t> {};

// cp in and out around the 4096-byte blocks and the kernel's transfers, up
// to 100 MB: the mount gives back what it took, and the store keeps it.
TEST_P(CopySizes, CopyInAndOut) {
  const size_t size = GetParam();
  std::string in = dir + "/in", out = dir + "/out";
  WriteFile(in, PatternText(size, static_cast<uint32_t>(size)));
  ASSERT_MOUNTED({});
  Result copied = Sh("cp " + in + " " + M("f") + " && cmp " + in + " " + M("f") + " && cp " +
                     M("f") + " " + out + " && cmp " + in + " " + out);
  EXPECT_EQ(copied.status, 0) << copied.out << copied.err;
  struct stat st;
  ASSERT_EQ(stat(M("f").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), size);
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  EXPECT_TRUE(Stored("f") == ReadFile(in));
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopySizes,
                         ::testing::Values(0, 1, 4095, 4096, 4097, 8192, 131071, 131072, 131073,
                                           (size_t{1} << 20) + 4097, size_t{100} << 20));

struct ShellCase {
  const char* name;
  const char* script;  // $D is the folder, $P a file of 64 KiB of pattern
};

// The same commands on a real folder and on the mount leave the same files.
const ShellCase kShellCases[] = {
    {"CatAppends",
     "printf abc > $D/f; printf def >> $D/f; head -c 5000 $P >> $D/f; cat $D/f >> $D/g;"
     " cat $D/f >> $D/g; head -c 4096 $P | cat >> $D/g"},
    {"DdRewritesTheMiddle",
     "head -c 20000 $P > $D/f; tail -c 3000 $P | dd of=$D/f bs=1000 seek=4 conv=notrunc;"
     " dd if=$P of=$D/f bs=1 skip=7 seek=4095 count=3 conv=notrunc"},
    {"DdPastTheEndLeavesZeros",
     "head -c 100 $P > $D/f; dd if=$P of=$D/f bs=512 seek=20 count=3 conv=notrunc;"
     " dd if=$P of=$D/g bs=4096 seek=3 count=1"},
    {"TruncateBothWays",
     "head -c 10000 $P > $D/f; truncate -s 5000 $D/f; truncate -s 9000 $D/f;"
     " truncate -s 4096 $D/f; truncate -s 12288 $D/g; truncate -s 0 $D/g"},
    {"OpenWithTruncation", "head -c 9000 $P > $D/f; printf short > $D/f; : > $D/g"},
    {"MoveAndRemove",
     "printf 1 > $D/a; printf 22 > $D/b; mv $D/a $D/c; mv $D/b $D/c; head -c 6000 $P > $D/d;"
     " mv $D/d $D/e; printf 3 > $D/x; rm $D/x"},
    {"TouchKeepsTheBytes", "head -c 5000 $P > $D/f; touch $D/f; touch $D/new"},
};

class ShellCases : public MountTest, public ::testing::WithParamInterface<ShellCase> {};

std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  return files;
}

TEST_P(ShellCases, SameAsOnARealFolder) {
  std::string pattern = dir + "/pattern";
  WriteFile(pattern, PatternText(65536, 7));
  ASSERT_MOUNTED({});
  for (const std::string& folder : {real, mnt}) {
    Result ran = Sh(std::string("D=") + folder + " P=" + pattern + "; set -e; " + GetParam().script);
    EXPECT_EQ(ran.status, 0) << folder << ": " << ran.err;
  }
  std::map<std::string, std::string> expected = Files(real);
  EXPECT_FALSE(expected.empty());
  EXPECT_TRUE(Files(mnt) == expected);
  for (const auto& [name, bytes] : expected) {
    struct stat st;
    ASSERT_EQ(stat(M(name).c_str(), &st), 0) << name;
    EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size()) << name;
  }
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  for (const auto& [name, bytes] : expected) EXPECT_TRUE(Stored(name) == bytes) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellCases, ::testing::ValuesIn(kShellCases), CaseName());

struct ErrorCase {
  const char* name;
  int expected;  // errno, or 0
  std::function<int(const std::string& dir)> call;  // -1 with errno on failure
  const char* creates = "";  // the stream the call makes, if any
};

int CreateFile(const std::string& path, int flags = 0) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd >= 0) close(fd);
  return fd < 0 ? -1 : 0;
}

// The kernel keeps written pages and sends them later: what the mount says
// of them comes back at the fsync.
int WriteAt(const std::string& path, off_t offset) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return -1;
  ssize_t n = pwrite(fd, "x", 1, offset);
  int synced = n == 1 ? fsync(fd) : -1;
  int saved = errno;
  close(fd);
  errno = saved;
  return synced;
}

// What a program is told, on a mount holding stream f (5000 bytes) and the
// tool's application database, which is not a stream.
const ErrorCase kErrorCases[] = {
    {"NameOf255Bytes", 0, [](const std::string& d) { return CreateFile(d + "/" + kLongestName); },
     kLongestName.c_str()},
    {"NameOf256Bytes", ENAMETOOLONG,
     [](const std::string& d) { return CreateFile(d + "/" + kTooLongName); }},
    {"RenameToATooLongName", ENAMETOOLONG,
     [](const std::string& d) {
       return rename((d + "/f").c_str(), (d + "/" + kTooLongName).c_str());
     }},
    {"ExchangeIsMoreThanTheStoreDoes", EINVAL,
     [](const std::string& d) {
       CreateFile(d + "/g");
       return renameat2(AT_FDCWD, (d + "/f").c_str(), AT_FDCWD, (d + "/g").c_str(),
                        RENAME_EXCHANGE);
     },
     "g"},
    {"NoReplaceOverAFile", EEXIST,
     [](const std::string& d) {
       CreateFile(d + "/g");
       return renameat2(AT_FDCWD, (d + "/f").c_str(), AT_FDCWD, (d + "/g").c_str(),
                        RENAME_NOREPLACE);
     },
     "g"},
    {"RenameAMissingFile", ENOENT,
     [](const std::string& d) { return rename((d + "/no").c_str(), (d + "/g").c_str()); }},
    {"RenameIntoAFolder", ENOENT,
     [](const std::string& d) { return rename((d + "/f").c_str(), (d + "/sub/f").c_str()); }},
    {"RenameOntoAnotherDatabase", EEXIST,
     [](const std::string& d) { return rename((d + "/f").c_str(), (d + "/Vantle-vntl").c_str()); }},
    {"CreateOverAnotherDatabase", EEXIST,
     [](const std::string& d) { return CreateFile(d + "/Vantle-vntl"); }},
    {"OpenAnotherDatabase", ENOENT,
     [](const std::string& d) { return open((d + "/Vantle-vntl").c_str(), O_RDONLY); }},
    {"ExclusiveCreateOfAFile", EEXIST,
     [](const std::string& d) { return CreateFile(d + "/f", O_EXCL); }},
    {"Mkdir", EPERM, [](const std::string& d) { return mkdir((d + "/sub").c_str(), 0755); }},
    {"Rmdir", ENOTDIR, [](const std::string& d) { return rmdir((d + "/f").c_str()); }},
    {"HardLink", EPERM,
     [](const std::string& d) { return link((d + "/f").c_str(), (d + "/g").c_str()); }},
    {"SymbolicLink", EPERM,
     [](const std::string& d) { return symlink("f", (d + "/g").c_str()); }},
    {"Fifo", EPERM, [](const std::string& d) { return mkfifo((d + "/g").c_str(), 0644); }},
    {"ChmodToTheSameMode", 0, [](const std::string& d) { return chmod((d + "/f").c_str(), 0644); }},
    {"ChmodOfAMissingFile", ENOENT,
     [](const std::string& d) { return chmod((d + "/no").c_str(), 0600); }},
    {"FallocatePunchingAHole", EOPNOTSUPP,
     [](const std::string& d) {
       int fd = open((d + "/f").c_str(), O_RDWR);
       int result = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096);
       int saved = errno;
       close(fd);
       errno = saved;
       return result;
     }},
    {"FallocateKeepingTheSizePastTheEnd", EOPNOTSUPP,
     [](const std::string& d) {
       int fd = open((d + "/f").c_str(), O_RDWR);
       int result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 100000);
       int saved = errno;
       close(fd);
       errno = saved;
       return result;
     }},
    {"TruncatePastTheLargestStream", EFBIG,
     [](const std::string& d) { return truncate((d + "/f").c_str(), kLargestStream + 1); }},
    {"WritePastTheLargestStream", EFBIG,
     [](const std::string& d) { return WriteAt(d + "/f", kLargestStream); }},
    {"RemoveAMissingFile", ENOENT, [](const std::string& d) { return unlink((d + "/no").c_str()); }},
    {"RemoveAnotherDatabase", ENOENT,
     [](const std::string& d) { return unlink((d + "/Vantle-vntl").c_str()); }},
};

class ErrorCases : public MountTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorCases, AnswerTheErrnoAndChangeNothing) {
  const ErrorCase& c = GetParam();
  std::string content = PatternText(5000, 3);
  ASSERT_EQ(Vantle({"put", "f"}, content).status, 0);
  ASSERT_MOUNTED({});
  errno = 0;
  int result = c.call(mnt);
  if (c.expected == 0) {
    EXPECT_EQ(result, 0) << std::strerror(errno);
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, c.expected) << std::strerror(errno);
  }
  EXPECT_TRUE(ReadFile(M("f")) == content);
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  EXPECT_TRUE(Stored("f") == content);
  Result listing = Vantle({"ls", "-a"});
  std::string created = c.creates;
  EXPECT_EQ(listing.out, "Vantle-vntl\nf\n" + (created.empty() ? "" : created + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorCases, ::testing::ValuesIn(kErrorCases), CaseName());

TEST_F(MountTest, ListsStreamsOnlyWithTheirSizes) {
  ASSERT_EQ(Vantle({"put", "alpha"}, PatternText(10000, 1)).status, 0);
  ASSERT_EQ(Vantle({"put", "beta"}, "").status, 0);
  ASSERT_MOUNTED({});
  Result listing = Sh("ls -l " + mnt);
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find(" 10000 "), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(" alpha\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(" beta\n"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("Vantle-vntl"), std::string::npos) << listing.out;
  Result names = Sh("ls " + mnt);
  EXPECT_EQ(names.out, "alpha\nbeta\n");
  Result bad = Sh("ls " + M(kTooLongName) + " " + M("missing"));
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("File name too long"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("No such file or directory"), std::string::npos) << bad.err;
}

TEST_F(MountTest, ReadOnlyMountRefusesChanges) {
  ASSERT_EQ(Vantle({"put", "f"}, "kept").status, 0);
  ASSERT_MOUNTED(std::vector<std::string>({"-o", "ro"}));
  EXPECT_EQ(ReadFile(M("f")), "kept");
  errno = 0;
  int write = open(M("f").c_str(), O_WRONLY);
  EXPECT_EQ(write, -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(CreateFile(M("g")), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(unlink(M("f").c_str()), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(Unmount(), 0);
  EXPECT_EQ(Stored("f"), "kept");
}

// A file renamed or removed while a program holds it open: the program goes
// on with it, and what it wrote ends where the name went.
TEST_F(MountTest, RenameAndRemoveWhileOpen) {
  ASSERT_MOUNTED({});
  std::string first = PatternText(6000, 1), second = PatternText(3000, 2);
  int fd = open(M("a").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(rename(M("a").c_str(), M("b").c_str()), 0);
  ASSERT_EQ(write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  EXPECT_EQ(close(fd), 0);
  EXPECT_TRUE(ReadFile(M("b")) == first + second);
  EXPECT_FALSE(fs::exists(M("a")));

  WriteFile(M("c"), "replaced");
  int held = open(M("b").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(rename(M("c").c_str(), M("b").c_str()), 0);  // over the held file
  EXPECT_EQ(ReadFile(M("b")), "replaced");
  std::string seen(first.size() + second.size(), '\0');
  EXPECT_EQ(pread(held, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
  EXPECT_TRUE(seen == first + second);
  EXPECT_EQ(close(held), 0);
  int removed = open(M("b").c_str(), O_RDONLY);
  ASSERT_GE(removed, 0);
  ASSERT_EQ(unlink(M("b").c_str()), 0);  // removed while held
  EXPECT_FALSE(fs::exists(M("b")));
  char text[16] = {};
  EXPECT_EQ(pread(removed, text, sizeof text, 0), 8);
  EXPECT_STREQ(text, "replaced");
  EXPECT_EQ(close(removed), 0);
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  // Nothing is left of the files once their holders closed them.
  EXPECT_EQ(Vantle({"ls", "-a"}).out, "Vantle-vntl\n");
}

// A descriptor duplicated before a close goes on: the close saved the file
// (and closed its stream), the other descriptor still writes, reads and is
// kept open through an unlink.
TEST_F(MountTest, DuplicatedDescriptorGoesOnAfterAClose) {
  ASSERT_MOUNTED({});
  int fd = open(M("d").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  int other = dup(fd);
  ASSERT_GE(other, 0);
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(Vantle({"cat", "d"}).out, "abc");  // saved by the close
  ASSERT_EQ(write(other, "def", 3), 3);
  EXPECT_EQ(fsync(other), 0);
  struct stat st;
  ASSERT_EQ(fstat(other, &st), 0);
  EXPECT_EQ(st.st_size, 6);
  int reader = dup(other);
  EXPECT_EQ(close(other), 0);
  ASSERT_EQ(unlink(M("d").c_str()), 0);
  char bytes[8] = {};
  EXPECT_EQ(pread(reader, bytes, sizeof bytes, 0), 6);
  EXPECT_STREQ(bytes, "abcdef");
  EXPECT_EQ(close(reader), 0);
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  EXPECT_EQ(Vantle({"ls"}).out, "");
}

// Storage full: the writes that fit are kept and the fsync (or the close)
// says ENOSPC, as the kernel sends written pages later; the file then has
// the size the store holds, and the store stays sound. df counts in 4 KiB
// blocks up to the capacity.
TEST_F(MountTest, FullStorageAnswersNoSpace) {
  ASSERT_MOUNTED(std::vector<std::string>({"-o", "capacity=1M"}));
  std::string data = PatternText(2 << 20, 5);
  int fd = open(M("f").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, std::min<size_t>(65536, data.size() - done));
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  EXPECT_EQ(error, ENOSPC);
  close(fd);
  std::this_thread::sleep_for(100ms);  // the kernel forgets the size it counted
  struct stat st;
  ASSERT_EQ(stat(M("f").c_str(), &st), 0);
  size_t kept = static_cast<size_t>(st.st_size);
  EXPECT_GT(kept, size_t{0});
  EXPECT_LE(kept, size_t{1} << 20);
  EXPECT_TRUE(ReadFile(M("f")) == data.substr(0, kept));

  std::string big = dir + "/big";
  WriteFile(big, data);
  Result copy = Sh("cp " + big + " " + M("g"));
  EXPECT_NE(copy.status, 0);
  EXPECT_NE(copy.err.find("No space left on device"), std::string::npos) << copy.err;
  Result space = Sh("df -k " + mnt);
  EXPECT_EQ(space.status, 0) << space.err;
  EXPECT_NE(space.out.find(" 1024 "), std::string::npos) << space.out;
  struct statvfs fs;
  ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
  EXPECT_EQ(fs.f_bsize, 4096u);
  EXPECT_EQ(fs.f_frsize, 4096u);
  EXPECT_EQ(fs.f_blocks, 256u);
  EXPECT_LE(fs.f_bavail, fs.f_blocks);

  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  EXPECT_TRUE(Stored("f") == data.substr(0, kept));
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// Storage full: a growth, or a write past the end none of which fits, says
// ENOSPC and leaves the file as it was, with no zeros before the write.
TEST_F(MountTest, WhatDoesNotFitLeavesTheFileAsItWas) {
  std::string content = PatternText(5000, 3);
  ASSERT_EQ(Vantle({"put", "f"}, content).status, 0);
  ASSERT_MOUNTED(std::vector<std::string>({"-o", "capacity=1M"}));
  constexpr off_t kPastTheRoom = off_t{3} << 20;
  struct Case {
    const char* label;
    std::function<int(const std::string&)> call;
  };
  const Case cases[] = {
      {.label = "GrowthByTruncate",
       .call = [](const std::string& f) { return truncate(f.c_str(), kPastTheRoom); }},
      {.label = "GrowthByFallocate",
       .call =
           [](const std::string& f) {
             int fd = open(f.c_str(), O_RDWR);
             int result = fallocate(fd, 0, 0, kPastTheRoom);
             int saved = errno;
             close(fd);
             errno = saved;
             return result;
           }},
      {.label = "WritePastTheEnd",
       .call = [](const std::string& f) { return WriteAt(f, kPastTheRoom); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    errno = 0;
    EXPECT_EQ(c.call(M("f")), -1);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    std::this_thread::sleep_for(100ms);  // the kernel forgets the size it counted
    struct stat st;
    ASSERT_EQ(stat(M("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_TRUE(ReadFile(M("f")) == content);
  }
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  EXPECT_TRUE(Stored("f") == content);
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// Without a capacity, df tells the room of the file system that holds the
// store (less the store's reserve), never more.
TEST_F(MountTest, FreeSpaceIsTheStoresRoom) {
  ASSERT_MOUNTED({});
  WriteFile(M("f"), PatternText(100000, 1));
  struct statvfs onMount, host;
  ASSERT_EQ(statvfs(mnt.c_str(), &onMount), 0);
  ASSERT_EQ(statvfs(dir.c_str(), &host), 0);
  EXPECT_EQ(onMount.f_frsize, 4096u);
  uint64_t hostFree = uint64_t{host.f_bavail} * host.f_frsize;
  uint64_t free = uint64_t{onMount.f_bavail} * onMount.f_frsize;
  EXPECT_GT(free, uint64_t{0});
  EXPECT_LE(free, hostFree);
  EXPECT_GT(free, hostFree / 2);  // the reserve is a few MiB, not half the disk
  EXPECT_GE(uint64_t{onMount.f_blocks} * 4096 + 4096, free + 100000);  // blocks are whole
  EXPECT_EQ(onMount.f_namemax, 255u);
}

// Random writes, reads and truncations over several files, through several
// descriptors at once, each step checked against a model of the bytes.
TEST_F(MountTest, RandomSequenceMatchesAModel) {
  ASSERT_MOUNTED({});
  constexpr int kFiles = 3;
  std::mt19937 random(2024);
  auto below = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  std::vector<std::string> model(kFiles);
  std::vector<int> writers(kFiles), readers(kFiles), appenders(kFiles);
  auto path = [&](int i) { return M("file" + std::to_string(i)); };
  for (int i = 0; i < kFiles; ++i) {
    writers[i] = open(path(i).c_str(), O_RDWR | O_CREAT, 0644);
    readers[i] = open(path(i).c_str(), O_RDONLY);
    appenders[i] = open(path(i).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writers[i], 0);
    ASSERT_GE(readers[i], 0);
    ASSERT_GE(appenders[i], 0);
  }
  uint32_t seed = 1;
  for (int step = 0; step < 400; ++step) {
    int i = static_cast<int>(below(kFiles));
    std::string& bytes = model[i];
    int64_t op = below(10);
    std::string what;
    if (op < 4) {  // a write anywhere, also past the end
      int64_t at = below(static_cast<int64_t>(bytes.size()) + 9000);
      std::string data = PatternText(static_cast<size_t>(1 + below(12000)), seed++);
      ASSERT_EQ(pwrite(writers[i], data.data(), data.size(), at),
                static_cast<ssize_t>(data.size()))
          << step << std::strerror(errno);
      if (static_cast<size_t>(at) > bytes.size()) bytes.resize(static_cast<size_t>(at), '\0');
      bytes.replace(static_cast<size_t>(at), std::min(data.size(), bytes.size() - at), data);
      what = "write";
    } else if (op < 6) {  // truncate both ways
      int64_t size = below(static_cast<int64_t>(bytes.size()) * 3 / 2 + 5000);
      ASSERT_EQ(ftruncate(writers[i], size), 0) << step << std::strerror(errno);
      bytes.resize(static_cast<size_t>(size), '\0');
      what = "truncate";
    } else if (op < 7) {  // an append, whatever the offsets
      std::string data = PatternText(static_cast<size_t>(1 + below(5000)), seed++);
      ASSERT_EQ(write(appenders[i], data.data(), data.size()), static_cast<ssize_t>(data.size()));
      bytes += data;
      what = "append";
    } else if (op < 8) {  // a reader opened anew
      close(readers[i]);
      readers[i] = open(path(i).c_str(), O_RDONLY);
      ASSERT_GE(readers[i], 0);
      what = "reopen";
    } else if (op < 9) {
      ASSERT_EQ(fsync(writers[i]), 0);
      what = "fsync";
    } else {  // a read of a random piece through the writer
      int64_t at = below(static_cast<int64_t>(bytes.size()) + 100);
      std::string piece(static_cast<size_t>(1 + below(9000)), '\0');
      ssize_t n = pread(writers[i], piece.data(), piece.size(), at);
      size_t expect = static_cast<size_t>(at) >= bytes.size()
                          ? 0
                          : std::min(piece.size(), bytes.size() - static_cast<size_t>(at));
      ASSERT_EQ(n, static_cast<ssize_t>(expect)) << step;
      EXPECT_TRUE(piece.substr(0, expect) == bytes.substr(static_cast<size_t>(at), expect))
          << step;
      what = "read";
    }
    // Every reader sees what the writer wrote.
    struct stat st;
    ASSERT_EQ(fstat(readers[i], &st), 0);
    ASSERT_EQ(static_cast<size_t>(st.st_size), bytes.size()) << "step " << step << " " << what;
    std::string seen(bytes.size() + 10, '\0');
    ssize_t n = pread(readers[i], seen.data(), seen.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << "step " << step << " " << what;
    seen.resize(static_cast<size_t>(n));
    ASSERT_TRUE(seen == bytes) << "step " << step << " " << what;
  }
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(close(writers[i]), 0);
    EXPECT_EQ(close(readers[i]), 0);
    EXPECT_EQ(close(appenders[i]), 0);
  }
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(Stored("file" + std::to_string(i)) == model[i]) << i;
}

// The sqlite3 shell keeps a database on the mount: journals, syncs,
// truncations and rewrites in place give the same answers as on a real file.
TEST_F(MountTest, SqliteDatabaseGivesTheSameAnswers) {
  if (RunProgram({"sqlite3", "-version"}, dir).status != 0) GTEST_SKIP() << "no sqlite3 shell";
  std::string script = "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v INTEGER);\n"
                       "CREATE INDEX tk ON t(k);\n";
  for (int batch = 0; batch < 5; ++batch) {
    script += "BEGIN;\n";
    for (int i = 0; i < 1000; ++i) {
      int id = batch * 1000 + i;
      script += "INSERT INTO t(k, v) VALUES ('key" + std::to_string(id * 7919 % 5000) + "-" +
                std::string(static_cast<size_t>(id % 50), 'x') + "', " + std::to_string(id) +
                ");\n";
    }
    script += "COMMIT;\n";
  }
  script += "BEGIN;\n";
  for (int i = 0; i < 2000; ++i)
    script += "UPDATE t SET v = v * 3 + " + std::to_string(i) + " WHERE id = " +
              std::to_string(i * 37 % 5000 + 1) + ";\n";
  script += "COMMIT;\nBEGIN;\nDELETE FROM t WHERE id % 3 = 0;\nCOMMIT;\n"
            "BEGIN;\nUPDATE t SET k = k || '-changed' WHERE v % 5 = 1;\nROLLBACK;\n"
            "VACUUM;\n"
            "SELECT count(*), sum(v), min(k), max(k) FROM t;\n"
            "SELECT k, v FROM t WHERE id % 500 = 1 ORDER BY k;\n"
            "PRAGMA integrity_check;\n";
  ASSERT_MOUNTED({});
  Result onReal = RunProgram({"sqlite3", real + "/db.sqlite"}, dir, script);
  ASSERT_EQ(onReal.status, 0) << onReal.err;
  Result onMount = RunProgram({"sqlite3", M("db.sqlite")}, dir, script);
  ASSERT_EQ(onMount.status, 0) << onMount.err;
  EXPECT_EQ(onMount.out, onReal.out);
  EXPECT_NE(onMount.out.find("\nok\n"), std::string::npos) << onMount.out;
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);

  // Read back from the store by a new mount.
  ASSERT_MOUNTED({});
  std::string query = "SELECT count(*), sum(v) FROM t;\nPRAGMA integrity_check;\n";
  Result again = RunProgram({"sqlite3", M("db.sqlite")}, dir, query);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, RunProgram({"sqlite3", real + "/db.sqlite"}, dir, query).out);
  EXPECT_TRUE(ReadFile(M("db.sqlite")) == ReadFile(real + "/db.sqlite"));
}

// ---- What everyday programs leave: the same as on a real folder.

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  int64_t modified = 0;  // ns; 0 when times are not compared
  bool operator==(const FileState&) const = default;
};

int64_t Ns(const timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

std::map<std::string, FileState> States(const std::string& folder, bool times) {
  std::map<std::string, FileState> states;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) != 0) continue;
    states[entry.path().filename().string()] = {ReadFile(entry.path().string()),
                                                st.st_mode & 07777, times ? Ns(st.st_mtim) : 0};
  }
  return states;
}

// A flat folder of files with names up to 31 bytes and some longer (the
// temporary names rsync and editors make of them are longer still), modes
// from 0600 to 0755, times in the past to the nanosecond.
void MakeSource(const std::string& folder, int count) {
  fs::create_directories(folder);
  const mode_t modes[] = {0644, 0600, 0755, 0640, 0700, 0444};
  for (int i = 0; i < count; ++i) {
    std::string name = "file-" + std::to_string(i);
    if (i % 3 == 1) name += std::string(static_cast<size_t>(31) - name.size(), 'x');
    if (i % 7 == 2) name = "a-long-name-of-" + std::to_string(i) + std::string(40, 'y') + ".txt";
    std::string path = folder + "/" + name;
    WriteFile(path, PatternText(static_cast<size_t>(i * 997 % 20000), static_cast<uint32_t>(i)));
    chmod(path.c_str(), modes[i % 6]);
    timespec times[2] = {{1600000000 + i, 123456789}, {1500000000 + i * 60, 987654321 - i}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

struct ToolCase {
  const char* name;
  const char* program;  // skipped when missing
  const char* script;   // $S the files, $A a tar of them, $D the folder
  bool keepsTimes;
};

const ToolCase kToolCases[] = {
    {"RsyncArchive", "rsync", "rsync -a $S/ $D/", true},
    {"CopyArchive", "cp", "cp -a $S/. $D/", true},
    {"TarExtract", "tar", "tar -xf $A -C $D", true},
    {"InstallExecutables", "install", "install -p -m 755 $S/* $D/", true},
    {"EditorSaves", "sed", "cp -a $S/. $D/ && for f in $D/*; do sed -i 's/a/b/g' \"$f\"; done",
     false},
    {"SavesWithFsyncAndRename", "sync",
     "for f in $S/*; do n=$(basename \"$f\"); cat \"$f\" > \"$D/.$n.new\" && chmod 640 \"$D/.$n.new\""
     " && sync \"$D/.$n.new\" && mv \"$D/.$n.new\" \"$D/$n\"; done",
     false},
};

class ToolCases : public MountTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolCases, LeaveWhatTheyLeaveOnARealFolder) {
  const ToolCase& c = GetParam();
  if (RunProgram({"sh", "-c", std::string("command -v ") + c.program}, dir).status != 0)
    GTEST_SKIP() << c.program << " is not installed (scripts/test installs it)";
  std::string source = dir + "/source", archive = dir + "/source.tar";
  MakeSource(source, 40);
  ASSERT_EQ(RunProgram({"tar", "-cf", archive, "-C", source, "."}, dir).status, 0);
  ASSERT_MOUNTED({});
  for (const std::string& folder : {real, mnt}) {
    Result ran = Sh("S=" + source + " A=" + archive + " D=" + folder + "; " + c.script);
    EXPECT_EQ(ran.status, 0) << folder << ": " << ran.err;
  }
  std::map<std::string, FileState> expected = States(real, c.keepsTimes);
  EXPECT_EQ(expected.size(), 40u);
  EXPECT_TRUE(States(mnt, c.keepsTimes) == expected);
  if (std::string(c.name) == "RsyncArchive") {
    Result again = Sh("rsync -a --itemize-changes " + source + "/ " + mnt + "/");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "") << "the second rsync transferred something";
  }
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  ASSERT_MOUNTED({});
  EXPECT_TRUE(States(mnt, c.keepsTimes) == expected) << "after a remount";
  if (std::string(c.name) == "RsyncArchive") {
    Result third = Sh("rsync -a --itemize-changes " + source + "/ " + mnt + "/");
    EXPECT_EQ(third.out, "") << "rsync after a remount transferred something";
  }
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolCases, ::testing::ValuesIn(kToolCases), CaseName());

// make of a small C project: the same on the mount as on a real folder,
// the program it links runs from the mount, and nothing is made again after
// a remount.
TEST_F(MountTest, MakeBuildsOnceAndNotAgainAfterARemount) {
  if (RunProgram({"sh", "-c", "command -v make && command -v cc"}, dir).status != 0)
    GTEST_SKIP() << "make or cc is not installed (scripts/test installs them)";
  const std::map<std::string, std::string> project = {
      {"a.c", "int a(void) { return 41; }\n"},
      {"main.c", "int a(void);\nint main(void) { return a() == 41 ? 0 : 1; }\n"},
      {"Makefile", "prog: a.o main.o\n\tcc -o prog a.o main.o\n%.o: %.c\n\tcc -c $< -o $@\n"}};
  ASSERT_MOUNTED({});
  for (const std::string& folder : {real, mnt}) {
    for (const auto& [name, text] : project) WriteFile(folder + "/" + name, text);
    Result made = RunProgram({"make", "-C", folder}, dir);
    EXPECT_EQ(made.status, 0) << folder << ": " << made.err;
    EXPECT_EQ(RunProgram({folder + "/prog"}, dir).status, 0) << folder;
    Result again = RunProgram({"make", "-C", folder}, dir);
    EXPECT_NE(again.out.find("is up to date"), std::string::npos) << folder << ": " << again.out;
  }
  std::map<std::string, FileState> expected = States(real, false);
  EXPECT_EQ(expected.size(), 6u);
  auto onMount = States(mnt, false);
  for (const char* name : {"a.c", "main.c", "Makefile"})
    EXPECT_TRUE(onMount[name] == expected[name]) << name;
  for (const char* name : {"a.o", "main.o", "prog"})
    EXPECT_EQ(onMount[name].mode, expected[name].mode) << name;
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  ASSERT_MOUNTED({});
  EXPECT_EQ(RunProgram({"make", "-q", "-C", mnt}, dir).status, 0) << "make would run again";
  EXPECT_EQ(RunProgram({M("prog")}, dir).status, 0);
  // A source changed after the remount is built again, and only what needs it.
  std::this_thread::sleep_for(10ms);
  WriteFile(M("a.c"), "int a(void) { return 41 + 0; }\n");
  Result rebuilt = RunProgram({"make", "-C", mnt}, dir);
  EXPECT_NE(rebuilt.out.find("a.c -o a.o"), std::string::npos) << rebuilt.out;
  EXPECT_EQ(rebuilt.out.find("main.c -o main.o"), std::string::npos) << rebuilt.out;
}

// ---- Modes, owners, times, rename flags and fallocate, kept and after a
// remount.

struct AttributeCase {
  const char* name;
  const char* target;  // the file looked at ("" for the folder)
  std::function<int(const std::string& dir)> call;  // -1 with errno on failure
  int expected = 0;
  std::function<void(const struct stat& st, const std::string& target)> check;
};

int WithFile(const std::string& path, const std::function<int(int fd)>& work) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return -1;
  int result = work(fd);
  int saved = errno;
  if (close(fd) != 0 && result == 0) result = -1;
  else errno = saved;
  return result;
}

int SetTimes(const std::string& path, timespec access, timespec modify) {
  timespec times[2] = {access, modify};
  return utimensat(AT_FDCWD, path.c_str(), times, 0);
}

const timespec kNow{0, UTIME_NOW};
const timespec kOmit{0, UTIME_OMIT};

const AttributeCase kAttributeCases[] = {
    {.name = "ChmodToAnotherMode",
     .target = "f",
     .call = [](const std::string& d) { return chmod((d + "/f").c_str(), 0750); },
     .check = [](const struct stat& st, const std::string&) { EXPECT_EQ(st.st_mode & 07777, 0750u); }},
    {.name = "FchmodOfAFileBeingWritten",
     .target = "f",
     .call = [](const std::string& d) {
       return WithFile(d + "/f", [](int fd) {
         return pwrite(fd, "new", 3, 0) == 3 ? fchmod(fd, 0600) : -1;
       });
     },
     .check = [](const struct stat& st, const std::string& t) {
       EXPECT_EQ(st.st_mode & 07777, 0600u);
       EXPECT_EQ(ReadFile(t).substr(0, 3), "new");
     }},
    {.name = "ChownGivesTheFileAway",
     .target = "f",
     .call = [](const std::string& d) { return chown((d + "/f").c_str(), 1234, 5678); },
     .expected = getuid() == 0 ? 0 : EPERM,
     .check = [](const struct stat& st, const std::string&) {
       if (getuid() != 0) return;
       EXPECT_EQ(st.st_uid, 1234u);
       EXPECT_EQ(st.st_gid, 5678u);
     }},
    {.name = "ChownToNobodyChangesNothing",
     .target = "f",
     .call = [](const std::string& d) { return chown((d + "/f").c_str(), -1, -1); },
     .check = [](const struct stat& st, const std::string&) { EXPECT_EQ(st.st_uid, getuid()); }},
    {.name = "UtimensatToTheNanosecond",
     .target = "f",
     .call = [](const std::string& d) { return SetTimes(d + "/f", {100, 5}, {200, 7}); },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_EQ(Ns(st.st_atim), 100000000005);
       EXPECT_EQ(Ns(st.st_mtim), 200000000007);
     }},
    {.name = "UtimensatOmitsTheAccessTime",
     .target = "f",
     .call = [](const std::string& d) {
       return SetTimes(d + "/f", {100, 0}, {100, 0}) == 0 ? SetTimes(d + "/f", kOmit, {300, 0}) : -1;
     },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_EQ(st.st_atim.tv_sec, 100);
       EXPECT_EQ(st.st_mtim.tv_sec, 300);
     }},
    {.name = "UtimensatNow",
     .target = "f",
     .call = [](const std::string& d) {
       return SetTimes(d + "/f", {100, 0}, {100, 0}) == 0 ? SetTimes(d + "/f", kNow, kNow) : -1;
     },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_LT(std::abs(st.st_mtim.tv_sec - time(nullptr)), 60);
       EXPECT_LT(std::abs(st.st_atim.tv_sec - time(nullptr)), 60);
     }},
    {.name = "FutimensOfAnOpenFile",
     .target = "f",
     .call = [](const std::string& d) {
       return WithFile(d + "/f", [](int fd) {
         timespec times[2] = {{400, 1}, {500, 2}};
         return futimens(fd, times);
       });
     },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_EQ(Ns(st.st_mtim), 500000000002);
     }},
    {.name = "ChangeTimeFollowsAChmod",
     .target = "f",
     .call = [](const std::string& d) {
       return SetTimes(d + "/f", {100, 0}, {100, 0}) == 0 ? chmod((d + "/f").c_str(), 0604) : -1;
     },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_LT(std::abs(st.st_ctim.tv_sec - time(nullptr)), 60);
       EXPECT_EQ(st.st_mtim.tv_sec, 100);
     }},
    {.name = "TheFolderTakesTimes",
     .target = "",
     .call = [](const std::string& d) { return SetTimes(d, {10, 1}, {20, 2}); },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_EQ(Ns(st.st_mtim), 20000000002);
     }},
    {.name = "TouchOfTheFolder",
     .target = "",
     .call = [](const std::string& d) { return utimensat(AT_FDCWD, d.c_str(), nullptr, 0); },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_LT(std::abs(st.st_mtim.tv_sec - time(nullptr)), 60);
     }},
    {.name = "ChmodOfTheFolder",
     .target = "",
     .call = [](const std::string& d) { return chmod(d.c_str(), 0700); },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_TRUE(S_ISDIR(st.st_mode));
       EXPECT_EQ(st.st_mode & 07777, 0700u);
     }},
    {.name = "FallocateGrowsWithZeros",
     .target = "f",
     .call = [](const std::string& d) {
       return WithFile(d + "/f", [](int fd) { return fallocate(fd, 0, 4000, 6000); });
     },
     .check = [](const struct stat& st, const std::string& t) {
       EXPECT_EQ(st.st_size, 10000);
       EXPECT_EQ(st.st_blocks, 3 * 8);
       EXPECT_TRUE(ReadFile(t).substr(5000) == std::string(5000, '\0'));
     }},
    {.name = "FallocateKeepingTheSizeWithin",
     .target = "f",
     .call = [](const std::string& d) {
       return WithFile(d + "/f", [](int fd) { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096); });
     },
     .check = [](const struct stat& st, const std::string&) { EXPECT_EQ(st.st_size, 5000); }},
    {.name = "RenameNoReplaceToANewName",
     .target = "g",
     .call = [](const std::string& d) {
       return renameat2(AT_FDCWD, (d + "/f").c_str(), AT_FDCWD, (d + "/g").c_str(),
                        RENAME_NOREPLACE);
     },
     .check = [](const struct stat& st, const std::string&) { EXPECT_EQ(st.st_size, 5000); }},
    {.name = "RenameToALongNameKeepsTheMode",
     .target = "a-name-of-forty-bytes-for-the-stored-map",
     .call = [](const std::string& d) {
       return chmod((d + "/f").c_str(), 0610) == 0
                  ? rename((d + "/f").c_str(), (d + "/a-name-of-forty-bytes-for-the-stored-map").c_str())
                  : -1;
     },
     .check = [](const struct stat& st, const std::string&) {
       EXPECT_EQ(st.st_mode & 07777, 0610u);
       EXPECT_EQ(st.st_size, 5000);
     }},
};

class AttributeCases : public MountTest, public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(AttributeCases, AreKeptAndSurviveARemount) {
  const AttributeCase& c = GetParam();
  ASSERT_EQ(Vantle({"put", "f"}, PatternText(5000, 3)).status, 0);
  ASSERT_MOUNTED({});
  errno = 0;
  int result = c.call(mnt);
  if (c.expected == 0) {
    ASSERT_EQ(result, 0) << std::strerror(errno);
  } else {
    ASSERT_EQ(result, -1);
    EXPECT_EQ(errno, c.expected) << std::strerror(errno);
  }
  std::string target = std::string(c.target).empty() ? mnt : M(c.target);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0) << target;
  c.check(st, target);
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  ASSERT_MOUNTED({});
  ASSERT_EQ(stat(target.c_str(), &st), 0) << target;
  c.check(st, target);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttributeCases, ::testing::ValuesIn(kAttributeCases), CaseName());

// The exerciser (random reads, writes, truncations, fsyncs and reopens,
// checked against its model) finds the file as it left it, at every step.
TEST_F(MountTest, ExerciserFindsWhatItWrote) {
  std::string exerciser = build + "/tests/vantle_exercise";
  if (!fs::exists(exerciser)) GTEST_SKIP() << "no vantle_exercise in this build";
  ASSERT_MOUNTED({});
  for (const char* every : {"0", "37"}) {
    Result ran = RunProgram({exerciser, "-N", "1500", "-l", std::to_string(3 << 20), "-S", every,
                             "-f", every, "-c", every[0] == '0' ? "0" : "101", M("x")},
                            dir);
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// kill -9 of the mount in the middle of writes: the store holds every file
// as of its last save (the last close or fsync), and nothing is damaged.
TEST_F(MountTest, KilledMountKeepsWhatWasSaved) {
  Mount& mount = MountStore();
  ASSERT_TRUE(mount.ready());
  std::string closed = PatternText(200000, 1), synced = PatternText(300000, 2);
  WriteFile(M("closed"), closed);
  int fd = open(M("synced").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, synced.data(), synced.size()), static_cast<ssize_t>(synced.size()));
  ASSERT_EQ(fsync(fd), 0);
  std::string more = PatternText(100000, 3);
  ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  int again = open(M("closed").c_str(), O_WRONLY);
  ASSERT_GE(again, 0);
  ASSERT_EQ(pwrite(again, more.data(), 5000, 1000), 5000);
  // A writer that goes on until the mount dies.
  pid_t writer = fork();
  if (writer == 0) {
    int out = open(M("busy").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string chunk = PatternText(65536, 4);
    for (;;)
      if (out < 0 || write(out, chunk.data(), chunk.size()) < 0) _exit(0);
  }
  std::this_thread::sleep_for(300ms);
  mount.Kill();
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  close(fd);
  close(again);

  EXPECT_TRUE(Stored("closed") == closed);
  EXPECT_TRUE(Stored("synced") == synced);
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
  // Never closed nor synced, the file the writer was making was never saved:
  // the store shows nothing half made.
  EXPECT_EQ(verify.out.find("busy"), std::string::npos) << verify.out;
}

// ---- kill -9 of the mount under load, a few times (VANTLE_MOUNT_KILLS
// sets how many; scripts/mount-kill-long runs hundreds).

int KillRounds() {
  const char* given = std::getenv("VANTLE_MOUNT_KILLS");
  int rounds = given != nullptr ? std::atoi(given) : 3;
  return rounds > 0 ? rounds : 3;
}

// A child process that runs `work` until it fails (the mount died) and
// tells the numbers it saved through a pipe.
class Worker {
 public:
  explicit Worker(const std::function<void(int tell)>& work) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      work(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    read_ = fds[0];
  }
  ~Worker() { Stop(); }
  // Ends it; answers the last number it told (0 when none).
  long Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (read_ >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(read_, buffer, sizeof buffer)) > 0) told_.append(buffer, static_cast<size_t>(n));
      close(read_);
      read_ = -1;
    }
    size_t end = told_.rfind('\n');
    if (end == std::string::npos) return 0;
    size_t start = told_.rfind('\n', end - 1);
    return std::atol(told_.substr(start == std::string::npos ? 0 : start + 1).c_str());
  }
  static void Tell(int fd, long number) {
    std::string line = std::to_string(number) + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(0);
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  std::string told_;
};

std::string Version(long number) {
  return PatternText(static_cast<size_t>(3000 + number % 7 * 4096 + number), static_cast<uint32_t>(number));
}

// The number of the version `bytes` is, from `from` to `upTo`, or -1 when
// it is none of them.
long WhichVersion(const std::string& bytes, long from, long upTo) {
  for (long number = upTo; number >= from && number >= 1; --number)
    if (bytes == Version(number)) return number;
  return -1;
}

void SleepSomeMilliseconds(std::mt19937& random, int low, int high) {
  std::this_thread::sleep_for(std::chrono::milliseconds(low + static_cast<int>(random() % (high - low))));
}

// A file rewritten in place and never closed or synced is whole as it was
// after each kill, never a mix; the file saved every 0.1 s beside it holds
// a whole version, the last one saved or the one being saved.
TEST_F(MountTest, SurviveKillsUnsavedRewriteAndSavedFile) {
  std::mt19937 random(7);
  const std::string old = PatternText(300000, 99);
  ASSERT_EQ(Vantle({"put", "rewritten"}, old).status, 0);
  long saves = 0;
  for (int round = 0; round < KillRounds(); ++round) {
    Mount& mount = MountStore();
    ASSERT_TRUE(mount.ready());
    std::string rewritten = M("rewritten"), saved = M("saved");
    Worker rewriter([&](int) {
      int fd = open(rewritten.c_str(), O_RDWR);
      std::string chunk = PatternText(65536, static_cast<uint32_t>(round + 1));
      for (off_t at = 0; fd >= 0; at = (at + 65536) % 300000)
        if (pwrite(fd, chunk.data(), chunk.size(), at) < 0) break;
    });
    long base = round * 100000L;
    Worker saver([&](int tell) {
      for (long number = base + 1;; ++number) {
        std::string bytes = Version(number);
        int fd = open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fsync(fd) != 0 || close(fd) != 0)
          return;
        Worker::Tell(tell, number);
        std::this_thread::sleep_for(100ms);
      }
    });
    SleepSomeMilliseconds(random, 300, 1200);
    mount.Kill();
    rewriter.Stop();
    long acknowledged = saver.Stop();
    EXPECT_TRUE(Stored("rewritten") == old) << "round " << round << ": a mix after a kill";
    if (acknowledged > 0) {
      long found = WhichVersion(Stored("saved"), acknowledged, acknowledged + 1);
      EXPECT_GE(found, acknowledged) << "round " << round << ": " << Stored("saved").size() << " bytes, acknowledged " << Version(acknowledged).size() << ", next " << Version(acknowledged + 1).size() << ", previous " << WhichVersion(Stored("saved"), base + 1, acknowledged);
      saves += acknowledged - base;
    }
    Result verify = Vantle({"verify"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    if (HasFailure()) break;
  }
  std::printf("%d kills, %ld saves acknowledged\n", KillRounds(), saves);
}

// A file removed while a program holds it open (read or being written) is
// not back after a kill, nor after the next mount.
TEST_F(MountTest, SurviveKillsFileRemovedWhileOpen) {
  for (int round = 0; round < KillRounds(); ++round) {
    Mount& mount = MountStore();
    ASSERT_TRUE(mount.ready());
    std::string name = "removed" + std::to_string(round % 2);
    WriteFile(M(name), PatternText(20000, static_cast<uint32_t>(round)));
    std::string path = M(name);
    bool writes = round % 2 == 1;
    Worker holder([&](int tell) {
      int fd = open(path.c_str(), writes ? O_RDWR : O_RDONLY);
      if (fd < 0) return;
      Worker::Tell(tell, 1);
      std::string chunk = PatternText(8192, 5);
      for (;;) {
        if (writes && pwrite(fd, chunk.data(), chunk.size(), 4096) < 0) return;
        std::this_thread::sleep_for(5ms);
      }
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(unlink(path.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round % 5 * 20));
    mount.Kill();
    EXPECT_EQ(holder.Stop(), 1) << "the holder had it open";
    Result listing = Vantle({"ls", "-a"});
    EXPECT_EQ(listing.out.find(name), std::string::npos) << "round " << round << ": " << listing.out;
    if (HasFailure()) break;
  }
  ASSERT_MOUNTED({});
  EXPECT_EQ(Sh("ls -A " + mnt).out, "");
}

// Saves by write, fsync and rename over (an editor's, rsync's), with names
// past 31 bytes: after each kill the name holds a whole version, the last
// one renamed or a later one, and nothing else is left but at most the
// temporary file of the save under way.
TEST_F(MountTest, SurviveKillsSavesByRenameOver) {
  std::mt19937 random(11);
  const std::string target = "the-document-with-a-name-of-40-bytes.txt";
  long renames = 0, previous = 0;
  for (int round = 0; round < KillRounds(); ++round) {
    Mount& mount = MountStore();
    ASSERT_TRUE(mount.ready());
    long base = round * 100000L;
    std::string folder = mnt;
    Worker saver([&](int tell) {
      for (long number = base + 1;; ++number) {
        std::string temp = folder + "/." + target + "." + std::to_string(number % 1000000);
        std::string bytes = Version(number);
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fchmod(fd, 0644) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
            rename(temp.c_str(), (folder + "/" + target).c_str()) != 0)
          return;
        Worker::Tell(tell, number);
      }
    });
    SleepSomeMilliseconds(random, 200, 900);
    mount.Kill();
    long acknowledged = saver.Stop();
    ASSERT_MOUNTED(std::vector<std::string>({"-o", "ro"}));
    std::map<std::string, std::string> files = Files(mnt);
    bool hadOne = round > 0 || acknowledged > base;
    if (hadOne) {
      ASSERT_EQ(files.count(target), 1u) << "round " << round << ": the name is gone";
      // The last renamed, or the one being saved; with none renamed this
      // round, the last of the round before or this round's first.
      bool renamed = acknowledged > base;
      long low = renamed ? acknowledged : previous, high = renamed ? acknowledged + 1 : base + 1;
      long found = files[target] == Version(high) ? high : WhichVersion(files[target], low, low);
      EXPECT_GT(found, 0) << "round " << round << ": the name holds no whole version";
      previous = found;
      struct stat st;
      ASSERT_EQ(stat(M(target).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0444u);  // 0644, as a read-only mount shows it
    }
    size_t others = files.size() - files.count(target);
    EXPECT_LE(others, 1u) << "round " << round;
    for (const auto& [name, bytes] : files) {
      if (name == target) continue;
      long pending = acknowledged > base ? acknowledged + 1 : base + 1;
      EXPECT_EQ(WhichVersion(bytes, pending, pending), pending) << name;
    }
    renames += acknowledged > base ? acknowledged - base : 0;
    // The temporary file a kill left goes before the next round.
    EXPECT_EQ(Unmount(), 0);
    ASSERT_MOUNTED({});
    for (const auto& [name, bytes] : files)
      if (name != target) unlink(M(name).c_str());
    EXPECT_EQ(Unmount(), 0);
    if (HasFailure()) break;
  }
  std::printf("%d kills, %ld renames acknowledged\n", KillRounds(), renames);
}

// Ctrl-C (or a TERM) ends a mount in the foreground: it unmounts, and what
// programs still hold open is saved.
TEST_F(MountTest, InterruptUnmountsAndSaves) {
  for (int signal : {SIGINT, SIGTERM}) {
    Mount& mount = MountStore();
    ASSERT_TRUE(mount.ready());
    std::string name = "held" + std::to_string(signal);
    std::string data = PatternText(50000, static_cast<uint32_t>(signal));
    int fd = open(M(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    mount.Signal(signal);
    for (int i = 0; i < 200 && IsMounted(mnt); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(IsMounted(mnt)) << signal;
    EXPECT_EQ(Unmount(), 0) << ReadFile(log);
    close(fd);
    EXPECT_TRUE(Stored(name) == data) << signal;
  }
}

// While mounted, the command works on the same store and sees what the mount
// saved; the mount sees what the command saved.
TEST_F(MountTest, CommandsShareTheStoreWhileMounted) {
  ASSERT_MOUNTED({});
  WriteFile(M("a"), "from the mount");
  Result cat = Vantle({"cat", "a"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "from the mount");
  Result put = Vantle({"put", "b"}, "from the command");
  EXPECT_EQ(put.status, 0) << put.err;
  std::this_thread::sleep_for(1100ms);  // the kernel's cache of names
  EXPECT_EQ(ReadFile(M("b")), "from the command");
  Result verify = Vantle({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// What the mount keeps is what the command shows: vantle stat gives the
// mode, owner and times (--json too), vantle ls the long name. And a file
// another process saves after the mount read it shows its new size and
// bytes within the kernel's second and at the next open.
TEST_F(MountTest, CommandsShowWhatTheMountKeptAndTheMountSeesTheirSaves) {
  ASSERT_MOUNTED({});
  WriteFile(M("f"), "first");
  WriteFile(M(kLongName), "long");
  ASSERT_EQ(chmod(M("f").c_str(), 0750), 0);
  ASSERT_EQ(SetTimes(M("f"), {100, 5}, {200, 7}), 0);
  EXPECT_EQ(ReadFile(M("f")), "first");
  Result appended = Vantle({"put", "-a", "f", "-"}, "+more");
  ASSERT_EQ(appended.status, 0) << appended.err;
  std::string seen;
  for (int i = 0; i < 40 && seen != "first+more"; ++i) {
    std::this_thread::sleep_for(100ms);
    seen = ReadFile(M("f"));
  }
  EXPECT_EQ(seen, "first+more");
  struct stat st;
  ASSERT_EQ(stat(M("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(Unmount(), 0) << ReadFile(log);

  Result stat = Vantle({"stat", "f"});
  EXPECT_NE(stat.out.find("mode:        0750, owner " + std::to_string(getuid())), std::string::npos)
      << stat.out;
  EXPECT_NE(stat.out.find("accessed:    1970-01-01 00:01:40.000000005 UTC\n"), std::string::npos)
      << stat.out;
  EXPECT_NE(stat.out.find("modified:    1970-01-01 00:03:20.000000007 UTC\n"), std::string::npos)
      << stat.out;
  Result json = Vantle({"stat", "--json", "f"});
  EXPECT_NE(json.out.find("\"mode\": \"0750\""), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"modifiedNs\": 200000000007"), std::string::npos) << json.out;
  Result listing = Vantle({"ls"});
  EXPECT_EQ(listing.out, "f\n" + kLongName + "\n");
  Result stored = Vantle({"ls", "--json"});
  EXPECT_NE(stored.out.find("\"storedName\": \"~L-"), std::string::npos) << stored.out;
}

// Without -f the command returns once the mount is ready; unmounting ends
// the server, which saves and lets the store go.
TEST_F(MountTest, ServesInTheBackground) {
  Result started = Vantle({"mount", "-o", "log=" + log, mnt});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(IsMounted(mnt));
  WriteFile(M("x"), "in the background");
  EXPECT_EQ(ReadFile(M("x")), "in the background");
  // The store is shared: a second mount serves what the first saved.
  Result second = Vantle({"mount", real});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ReadFile(real + "/x"), "in the background");
  EXPECT_EQ(RunProgram({"fusermount3", "-u", real}, dir).status, 0);
  ASSERT_EQ(RunProgram({"fusermount3", "-u", mnt}, dir).status, 0);
  Result got;
  for (int i = 0; i < 400; ++i) {
    got = Vantle({"cat", "x"});
    if (got.status == 0) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "in the background");
}

TEST_F(MountTest, BadCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"mount", dir + "/missing"}, 1, "is not a folder"},
      {{"mount", "-o", "fast", mnt}, 2, "unknown mount option 'fast'"},
      {{"mount", "-o", "capacity=lots", mnt}, 2, "bad size 'lots'"},
      {{"mount", "-o", "cache=lots", mnt}, 2, "bad size 'lots'"},
      {{"mount"}, 2, "missing arguments"},
  };
  for (const Case& c : cases) {
    Result result = Vantle(c.args);
    EXPECT_EQ(result.status, c.status) << c.says;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_FALSE(IsMounted(mnt));
}

// A damaged block: EIO for the bytes it holds, the library's report in the
// mount's log, and the rest of the file still readable.
TEST_F(MountTest, DamagedStreamAnswersIoError) {
  std::string content = PatternText(10000, 9);
  ASSERT_EQ(Vantle({"put", "f"}, content).status, 0);
  ASSERT_TRUE(DamageRecord(store, "f", 1));

  ASSERT_MOUNTED({});
  int fd = open(M("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string first(4096, '\0');
  EXPECT_EQ(pread(fd, first.data(), first.size(), 0), 4096);
  EXPECT_TRUE(first == content.substr(0, 4096));
  char byte;
  errno = 0;
  EXPECT_EQ(pread(fd, &byte, 1, 5000), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_EQ(Unmount(), 0);
  std::string written = ReadFile(log);
  EXPECT_NE(written.find("vantle mount: f: "), std::string::npos) << written;
  // The store refuses the record whose bytes no longer match their checksum,
  // and the library reports the block it could not lock.
  EXPECT_NE(written.find("record 1 of 'f' is damaged: its bytes do not match their checksum"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("PrvLockBlockByPos for read failed"), std::string::npos) << written;
}

}  // namespace
}  // namespace vantle::test

#else

TEST(Mount, NotBuilt) { GTEST_SKIP() << "built without the persistent store and the vantle command"; }

#endif
