#include "SmallFileSystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace vantle::test {
namespace {

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteTo(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return whole;
}

// As root of a user namespace of its own, mapped to the user it is.
std::string EnterUserNamespace() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return Failed("unshare of a user and mount namespace");
  if (!WriteTo("/proc/self/setgroups", "deny") ||
      !WriteTo("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !WriteTo("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return Failed("mapping the user namespace");
  return "";
}

// Empty when the process is in a mount namespace of its own, else why not.
// Root without the right to mount (in a container) tries a user namespace.
std::string EnterOwnNamespace() {
  static bool entered = false;
  if (entered) return "";
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
    std::string why = EnterUserNamespace();
    if (!why.empty()) return why;
  }
  // What is mounted from here on stays in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Failed("making the mounts private");
  entered = true;
  return "";
}

}  // namespace

SmallFileSystem::SmallFileSystem(std::string folder, size_t bytes) : folder_(std::move(folder)) {
  why_ = EnterOwnNamespace();
  if (!why_.empty()) return;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    why_ = Failed("mount of a tmpfs on " + folder_);
}

bool SmallFileSystem::remount(bool readOnly) {
  unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
  return mounted() && mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted()) umount2(folder_.c_str(), MNT_DETACH);
}

std::string FillUp(const std::string& folder, size_t leave) {
  std::string path = folder + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return path;
  static const char kBlock[4096] = {};
  struct statvfs space {};
  if (leave > 0 && fstatvfs(fd, &space) == 0) {
    size_t free = static_cast<size_t>(space.f_bavail) * space.f_frsize;
    for (size_t left = free > leave ? free - leave : 0; left > 0;) {
      ssize_t wrote = write(fd, kBlock, std::min(left, sizeof kBlock));
      if (wrote <= 0) break;
      left -= static_cast<size_t>(wrote);
    }
  } else {
    // Whole blocks, then what is left of the last one.
    for (size_t size = sizeof kBlock; size > 0; size /= 2)
      while (write(fd, kBlock, size) == static_cast<ssize_t>(size)) {
      }
  }
  close(fd);
  return path;
}

}  // namespace vantle::test
