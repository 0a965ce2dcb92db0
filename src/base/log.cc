#include "base/log.h"

#include <unistd.h>

#include <ctime>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace tovrin::base {
namespace {

Mutex logMu;
UniqueFd logFd TOVRIN_GUARDED_BY(logMu);

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogPrefix(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void LogLine(std::string_view text) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  MutexLock lock(logMu);
  writeAll(STDERR_FILENO, line);
  if (logFd) writeAll(logFd.Get(), line);
}

void SetLogFile(int fd) {
  MutexLock lock(logMu);
  logFd.Reset(fd);
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tovrin::base
