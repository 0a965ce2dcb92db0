#include "cli/upgrade_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/log.h"
#include "base/spawn.h"
#include "env/env.h"

extern char** environ;

namespace tovrin::cli {
namespace {

// Tests shorten the check period through this variable; the agent checks every minute.
std::chrono::milliseconds checkPeriod() {
  if (const char* ms = std::getenv("TOVRIN_UPGRADE_CHECK_MS"); ms != nullptr && *ms != '\0') {
    char* end = nullptr;
    long value = std::strtol(ms, &end, 10);
    if (*end == '\0' && value > 0) return std::chrono::milliseconds(value);
  }
  return std::chrono::minutes(1);
}

}  // namespace

base::Loop::Func StartUpgradeWatcher(base::Loop& loop, agent::Model& model,
                                     std::vector<std::string> runArgs,
                                     std::function<void()> release) {
  auto found = env::ProgramFile();
  if (!found) return {};
  std::string program = *found;
  // The file the agent started from; an update puts a new file at the same path. (The
  // running image may be a copy of it, so its own link says nothing about the file.)
  struct stat started {};
  if (::stat(program.c_str(), &started) != 0) return {};

  return loop.Every(checkPeriod(), [&model, program, started, runArgs = std::move(runArgs),
                                    release = std::move(release)] {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) return;
    if (st.st_dev == started.st_dev && st.st_ino == started.st_ino) return;
    if (model.Busy()) return;

    base::Logf("a new version was installed; restarting into it");
    model.Shutdown();
    release();

    std::vector<std::string> args{program, "run"};
    args.insert(args.end(), runArgs.begin(), runArgs.end());
    std::vector<char*> argv = base::ExecList(args);
    ::setenv("TOVRIN_RESTARTED_FOR_UPDATE", "1", 1);
    ::execve(program.c_str(), argv.data(), environ);
    base::Logf("restart after update: {}", std::strerror(errno));
    std::_Exit(1);
  });
}

}  // namespace tovrin::cli
