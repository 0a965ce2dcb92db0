#include "base/socket_lines.h"

#include <sys/socket.h>

#include <cerrno>

namespace tovrin::base {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> LineReader::Next() {
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      if (nl + 1 > maxLine_) return std::nullopt;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (buf_.size() >= maxLine_) return std::nullopt;
    char chunk[8192];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace tovrin::base
