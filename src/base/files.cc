#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/unique_fd.h"

namespace tovrin::base {

Error SystemError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

Status MakePrivateDirs(const std::string& path) { return MakeDirs(path, 0700); }

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error("mkdir: empty path");
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(fmt::format("mkdir {}: not a directory", path));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return SystemError(fmt::format("mkdir {}", path));
  }
  return {};
}

namespace {

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(fmt::format("write {}", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view content,
                       FileModes modes) {
  if (auto made = MakeDirs(dir, modes.dir); !made) return made;
  std::string target = fmt::format("{}/{}", dir, name);

  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    tmp = fmt::format("{}/.tmp-{}", dir, randomSuffix());
    fd.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return SystemError(fmt::format("create temporary file in {}", dir));

  Status result;
  // fchmod rather than the open mode: the umask must not change what the caller asked for.
  if (::fchmod(fd.Get(), modes.file) != 0) {
    result = SystemError(fmt::format("chmod {}", tmp));
  } else if (auto written = writeAll(fd.Get(), content, tmp); !written) {
    result = written;
  } else if (::fsync(fd.Get()) != 0) {
    result = SystemError(fmt::format("sync {}", tmp));
  }
  if (fd.Close() != 0 && result.ok()) result = SystemError(fmt::format("close {}", tmp));
  if (result.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    result = SystemError(fmt::format("rename {}", target));
  }
  // After a successful rename the name is gone and this does nothing.
  ::unlink(tmp.c_str());
  return result;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SystemError(fmt::format("open {}", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(fmt::format("read {}", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tovrin::base
