#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Errors.h"

namespace vantle::cli {
namespace {

bool isStandard(const std::string& path) { return path.empty() || path == "-"; }

std::string systemError() { return std::strerror(errno); }

}  // namespace

Input::Input(std::string context, const std::string& path) : context_(std::move(context)) {
  if (isStandard(path)) {
    fd_ = STDIN_FILENO;
    label_ = "standard input";
  } else {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    label_ = path;
    if (fd_ < 0) throw Failure(context_ + ": cannot open " + label_ + ": " + systemError());
    owned_ = true;
  }
  struct stat info {};
  if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
    size_ = static_cast<uint64_t>(info.st_size);
  if (fstat(fd_, &info) == 0 && S_ISDIR(info.st_mode))
    throw Failure(context_ + ": cannot read " + label_ + ": " + std::strerror(EISDIR));
}

Input::~Input() {
  if (owned_) ::close(fd_);
}

size_t Input::read(void* buffer, size_t count) {
  size_t got = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (got < count) {
    ssize_t n = ::read(fd_, bytes + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(context_ + ": cannot read " + label_ + ": " + systemError());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Output::Output(std::string context, const std::string& path) : context_(std::move(context)) {
  if (isStandard(path)) {
    fd_ = STDOUT_FILENO;
    label_ = "standard output";
    return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  label_ = path;
  if (fd_ < 0) throw Failure(context_ + ": cannot open " + label_ + ": " + systemError());
  owned_ = true;
}

Output::~Output() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void Output::write(const void* data, size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(fd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(context_ + ": cannot write " + label_ + ": " + systemError());
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void Output::close() {
  if (!owned_) return;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw Failure(context_ + ": cannot write " + label_ + ": " + systemError());
}

}  // namespace vantle::cli
