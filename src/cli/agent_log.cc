#include "cli/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "base/files.h"
#include "base/log.h"

namespace tovrin::cli {

constexpr off_t kRotateAbove = 5 * 1024 * 1024;

void SetUpAgentLog(const env::Environment& e) {
  const std::string dir = e.StateDir();
  if (!base::MakePrivateDirs(dir)) return;
  const std::string path = dir + "/" + e.dir + ".log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  base::SetLogFile(fd);
}

}  // namespace tovrin::cli
