#include "cli/upgrade_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"

extern char** environ;

namespace tovrin::cli {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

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

agent::Loop::Func StartUpgradeWatcher(agent::Loop& loop, agent::Model& model,
                                      std::vector<std::string> runArgs,
                                      std::function<void()> release) {
  std::error_code ec;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return {};
  if (program.size() > kDeleted.size() && program.ends_with(kDeleted)) {
    program.resize(program.size() - kDeleted.size());
  }

  return loop.Every(
      checkPeriod(), [&model, program, runArgs = std::move(runArgs), release = std::move(release)] {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec || !target.ends_with(kDeleted)) return;
        if (model.Busy()) return;
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0 || (st.st_mode & 0111) == 0) return;

        base::Logf("a new version was installed; restarting into it");
        model.Shutdown();
        release();

        std::vector<std::string> args{program, "run"};
        args.insert(args.end(), runArgs.begin(), runArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::setenv("TOVRIN_RESTARTED_FOR_UPDATE", "1", 1);
        ::execve(program.c_str(), argv.data(), environ);
        base::Logf("restart after update: {}", std::strerror(errno));
        std::_Exit(1);
      });
}

}  // namespace tovrin::cli
