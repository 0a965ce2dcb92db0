#include "agent/downloads.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "agent/open_url.h"
#include "base/files.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "env/env.h"

namespace tovrin::agent {
namespace {

constexpr char kTitle[] = "Send a file through Tovrin";

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Blocks until one of the descriptors is readable; the index of the first, -1 on error.
int waitReadable(std::initializer_list<int> fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  for (;;) {
    int n = ::poll(p.data(), p.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents != 0) return static_cast<int>(i);
    }
  }
}

}  // namespace

DownloadsFolder DownloadsDirectory() {
  const std::string home = env::HomeDir();
  std::string path = home + "/Downloads";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string config = xdg != nullptr && *xdg != '\0' ? xdg : home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  for (std::string line; std::getline(in, line);) {
    std::string_view t = base::TrimSpace(line);
    if (t.substr(0, key.size()) != key) continue;
    std::string value = replaceAll(trimQuotes(t.substr(key.size())), "$HOME", home);
    if (!value.empty() && value[0] == '/' && value != home) path = value;
  }
  std::string display = path;
  if (path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
      path[home.size()] == '/') {
    display = "~/" + path.substr(home.size() + 1);
  }
  return {path, display};
}

base::Result<std::optional<std::string>> PickFile(const std::string& display,
                                                  std::stop_token stop) {
  std::vector<std::string> argv;
  if (lookPath("zenity")) {
    argv = {"zenity", "--file-selection", std::string("--title=") + kTitle};
  } else if (lookPath("kdialog")) {
    argv = {"kdialog", "--getopenfilename", env::HomeDir(), "--title", kTitle};
  } else {
    return base::Error("no file chooser: install zenity");
  }
  auto pipe = base::OpenPipe();
  if (!pipe) return base::SystemError("pipe");
  base::UniqueFd& out = pipe->read;
  auto pid = base::Spawn(
      argv,
      {.searchPath = true, .environment = childEnvironment(display), .output = pipe->write.Get()});
  pipe->write.Reset();  // the child's copy is all that stays open
  if (!pid) return base::Errorf("start {}: {}", argv[0], pid.error().Message());
  base::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  base::WakeFd wake;
  base::WakeOnStop onStop(stop, wake);

  auto kill = [&]() -> base::Result<std::optional<std::string>> {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return std::optional<std::string>();
  };
  if (!exited) {
    auto error = base::SystemError("watch the file chooser");
    (void)kill();
    return error;
  }
  // The output is read until the program exits: what it started (an accessibility bus,
  // say) may keep the pipe open longer.
  std::string output;
  char buffer[4096];
  bool reading = true;
  for (;;) {
    int ready = reading ? waitReadable({wake.Get(), exited.Get(), out.Get()})
                        : waitReadable({wake.Get(), exited.Get()});
    if (ready == 0) return kill();
    if (ready == 1 || ready < 0) break;
    ssize_t n = ::read(out.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    reading = n > 0;
  }
  // What it wrote before it exited is in the pipe still.
  ::fcntl(out.Get(), F_SETFL, O_NONBLOCK);
  for (ssize_t n; reading && (n = ::read(out.Get(), buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
  }
  while (!output.empty() && output.back() == '\n') output.pop_back();
  if (waited < 0) {
    if (output.empty()) return std::optional<std::string>();
    return base::SystemError("wait for the file chooser");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(output);
}

}  // namespace tovrin::agent
