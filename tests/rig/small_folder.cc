#include "rig/small_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tovrin::rig {
namespace {

// Once per process: later mounts then stay out of the machine's own namespace.
std::string privateMounts() {
  static const std::string problem = [] {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "private mounts: " + std::string(std::strerror(errno));
    }
    return std::string();
  }();
  return problem;
}

std::string options(long bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

}  // namespace

SmallFolder::SmallFolder(std::string path, long bytes) : path_(std::move(path)) {
  problem_ = privateMounts();
  if (!problem_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (::mount("tovrin-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options(bytes).c_str()) != 0) {
    problem_ = "mount tmpfs: " + std::string(std::strerror(errno));
    return;
  }
  mounted_ = true;
}

SmallFolder::~SmallFolder() {
  if (readOnly_) ::umount2(path_.c_str(), MNT_DETACH);
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallFolder::Fill() {
  int fd = ::open((path_ + "/.filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(4096, 'x');
  bool full = false;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

void SmallFolder::Free() { ::unlink((path_ + "/.filler").c_str()); }

bool SmallFolder::ReadOnly(bool on) {
  // A read-only view of the folder mounted over it: files a program holds open for writing
  // (a lock, say) stay on the writable mount below, which would refuse a read-only remount.
  if (!on) {
    if (!readOnly_ || ::umount2(path_.c_str(), MNT_DETACH) != 0) return false;
    readOnly_ = false;
    return true;
  }
  if (readOnly_ || ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  readOnly_ = true;
  return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace tovrin::rig
