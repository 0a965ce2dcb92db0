#include "agent/open_url.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/reaper.h"
#include "base/error.h"
#include "base/log.h"

extern char** environ;

namespace tovrin::agent {
namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> childEnvironment(const std::string& display) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!display.empty() && std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
    vars.emplace_back(*e);
  }
  if (!display.empty()) vars.push_back("DISPLAY=" + display);
  return vars;
}

base::Result<pid_t> startProgram(std::vector<std::string> argv, std::vector<std::string> env,
                                 int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Errorf("start {}: {}", argv[0], std::strerror(rc));
  return pid;
}

void openURL(const std::string& url, const std::string& display) {
  auto pid = startProgram({"xdg-open", url}, childEnvironment(display));
  if (!pid) {
    base::Logf("open {}: {}", url, pid.error());
    return;
  }
  if (auto watched = Reaper::Process().Watch(*pid); !watched) {
    base::Logf("wait for xdg-open: {}", watched.error());
  }
}

bool lookPath(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  if (dirs.empty()) return false;
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current folder.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace tovrin::agent
