// A file-system exerciser without mapped I/O: random reads, writes (also
// past the end), truncations both ways and, when asked, fsyncs and reopens
// of one file, each checked against a model of its bytes; the whole file
// is compared at the end. For the mount's tests and scripts/bench-mount.
//
// Usage: vantle_exercise [-N ops] [-l maxlen] [-o maxoplen] [-S seed]
//                        [-f every] [-c every] FILE
//   -N  operations (default 3000)       -l  largest file (default 8 MiB)
//   -o  largest read or write (64 KiB)  -S  seed (default 1)
//   -f  an fsync every so many operations, -c a close and reopen (0: never)
// Prints the operations and the seconds they took; exits 1 at the first
// difference (its operation and offset on standard error), 2 on bad use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Settings {
  uint64_t ops = 3000;
  uint64_t maxLength = uint64_t{8} << 20;
  uint64_t maxOp = uint64_t{64} << 10;
  uint64_t seed = 1;
  uint64_t fsyncEvery = 0;
  uint64_t reopenEvery = 0;
  const char* path = nullptr;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: vantle_exercise [-N ops] [-l maxlen] [-o maxoplen] [-S seed] [-f every]"
               " [-c every] FILE\n");
  std::exit(2);
}

uint64_t number(const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') usage();
  return value;
}

[[noreturn]] void fail(uint64_t op, const char* what, uint64_t offset, const char* why) {
  std::fprintf(stderr, "vantle_exercise: operation %llu (%s at %llu): %s\n",
               static_cast<unsigned long long>(op), what, static_cast<unsigned long long>(offset),
               why);
  std::exit(1);
}

// Reads or writes all of it, or says why not.
bool whole(bool writing, int fd, uint8_t* bytes, size_t count, uint64_t offset,
           std::string* why) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = writing ? pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done))
                        : pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      *why = "short read";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  int option;
  while ((option = getopt(argc, argv, "N:l:o:S:f:c:")) != -1) {
    switch (option) {
      case 'N': settings.ops = number(optarg); break;
      case 'l': settings.maxLength = number(optarg); break;
      case 'o': settings.maxOp = number(optarg); break;
      case 'S': settings.seed = number(optarg); break;
      case 'f': settings.fsyncEvery = number(optarg); break;
      case 'c': settings.reopenEvery = number(optarg); break;
      default: usage();
    }
  }
  if (optind + 1 != argc || settings.maxLength == 0 || settings.maxOp == 0) usage();
  settings.path = argv[optind];

  int fd = open(settings.path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail(0, "open", 0, std::strerror(errno));
  std::mt19937_64 random(settings.seed);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : random() % n; };
  std::vector<uint8_t> model;
  std::vector<uint8_t> buffer(settings.maxOp);
  std::string why;
  auto started = std::chrono::steady_clock::now();
  for (uint64_t op = 1; op <= settings.ops; ++op) {
    // As fsx without mapped I/O: reads and writes twice as often as
    // truncations.
    uint64_t kind = below(5);
    if (kind < 2) {
      uint64_t size = model.size();
      if (size == 0) continue;
      uint64_t offset = below(size);
      uint64_t count = 1 + below(std::min<uint64_t>(settings.maxOp, size - offset));
      if (!whole(false, fd, buffer.data(), count, offset, &why)) fail(op, "read", offset, why.c_str());
      if (std::memcmp(buffer.data(), model.data() + offset, count) != 0)
        fail(op, "read", offset, "the bytes differ from the model");
    } else if (kind < 4) {
      uint64_t offset = below(settings.maxLength);
      uint64_t count = 1 + below(std::min<uint64_t>(settings.maxOp, settings.maxLength - offset));
      for (uint64_t i = 0; i < count; ++i) buffer[i] = static_cast<uint8_t>(random());
      if (!whole(true, fd, buffer.data(), count, offset, &why)) fail(op, "write", offset, why.c_str());
      if (model.size() < offset + count) model.resize(offset + count, 0);
      std::memcpy(model.data() + offset, buffer.data(), count);
    } else {
      uint64_t size = below(settings.maxLength);
      if (ftruncate(fd, static_cast<off_t>(size)) != 0) fail(op, "truncate", size, std::strerror(errno));
      model.resize(size, 0);
    }
    if (settings.fsyncEvery != 0 && op % settings.fsyncEvery == 0 && fsync(fd) != 0)
      fail(op, "fsync", 0, std::strerror(errno));
    if (settings.reopenEvery != 0 && op % settings.reopenEvery == 0) {
      if (close(fd) != 0) fail(op, "close", 0, std::strerror(errno));
      fd = open(settings.path, O_RDWR);
      if (fd < 0) fail(op, "open", 0, std::strerror(errno));
    }
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != model.size())
    fail(settings.ops, "fstat", 0, "the size differs from the model");
  std::vector<uint8_t> all(model.size());
  if (!all.empty() && !whole(false, fd, all.data(), all.size(), 0, &why))
    fail(settings.ops, "read all", 0, why.c_str());
  if (all != model) fail(settings.ops, "read all", 0, "the bytes differ from the model");
  if (close(fd) != 0) fail(settings.ops, "close", 0, std::strerror(errno));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%llu operations, %.3f s\n", static_cast<unsigned long long>(settings.ops), seconds);
  return 0;
}
