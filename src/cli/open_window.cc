#include "cli/open_window.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/open_url.h"
#include "base/log.h"
#include "base/spawn.h"
#include "base/unique_fd.h"
#include "cli/client.h"

namespace tovrin::cli {
namespace {

void runWindow(const std::vector<std::string>& argv, const std::string& display) {
  auto pipe = base::OpenPipe();
  if (!pipe) {
    base::Logf("open window: {}: {}", std::strerror(errno), "");
    return;
  }
  base::SpawnOptions options;
  options.environment = agent::childEnvironment(display);
  options.output = pipe->write.Get();
  options.errorsToOutput = true;
  auto pid = base::Spawn(argv, options);
  pipe->write.Reset();
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe->read.Get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buf, n);
  }
  pipe->read.Reset();
  if (!pid.ok()) {
    base::Logf("open window: {}: {}", pid.error(), output);
    return;
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    base::Logf("open window: exit status {}: {}", WEXITSTATUS(status), output);
  } else if (WIFSIGNALED(status)) {
    base::Logf("open window: signal: {}: {}", strsignal(WTERMSIG(status)), output);
  }
}

}  // namespace

void WindowLauncher::Open(const std::string& display) {
  launches_.Spawn(
      [argv = WindowCommand(env_), display](std::stop_token) { runWindow(argv, display); });
}

}  // namespace tovrin::cli
