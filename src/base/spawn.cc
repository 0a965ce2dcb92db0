#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

extern char** environ;

namespace tovrin::base {

std::vector<char*> ExecList(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Error("no program to start");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    if ((fd == 1 || (fd == 2 && options.errorsToOutput)) && options.output >= 0) {
      posix_spawn_file_actions_adddup2(&actions, options.output, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = argv;
  auto argp = ExecList(args);
  std::vector<std::string> vars;
  std::vector<char*> envp;
  if (options.environment) {
    vars = *options.environment;
    envp = ExecList(vars);
  }
  char** env = options.environment ? envp.data() : environ;
  pid_t pid = -1;
  int rc = options.searchPath ? ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), env)
                              : ::posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(std::strerror(rc));
  return pid;
}

}  // namespace tovrin::base
