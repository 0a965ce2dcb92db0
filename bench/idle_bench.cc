// The agent's CPU while nothing happens: a still Xvfb screen, no session, with and
// without a status icon registered with a tray host on its session bus. Run:
//   build/bench/bench_idle [other-tovrin-local ...]
// Each program named after it (such as an older build's) is measured the same way.
#include <dirent.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "rig/dbus.h"
#include "rig/process.h"
#include "rig/xserver.h"

namespace {

using namespace std::chrono_literals;

// The run time of every thread of the process, in seconds, exact to the nanosecond.
double runSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = tovrin::rig::ReadText(tasks + "/" + e->d_name + "/schedstat");
    if (!stat.empty()) total += std::stod(stat.substr(0, stat.find(' '))) / 1e9;
  }
  ::closedir(dir);
  return total;
}

// Milliseconds of CPU per second of a settled agent, over 30 s.
double idleCPU(const std::string& program, bool icon) {
  tovrin::rig::TempDir home;
  tovrin::rig::XServer x;
  std::unique_ptr<tovrin::rig::DBusBus> bus;
  std::unique_ptr<tovrin::rig::SniWatcher> watcher;
  tovrin::rig::EnvChanges env{"HOME=" + home.path(),
                              "XDG_CONFIG_HOME=" + (home / "config"),
                              "XDG_RUNTIME_DIR=" + (home / "run"),
                              "XDG_STATE_HOME=" + (home / "state"),
                              x.DisplayEnv(),
                              "-DBUS_SESSION_BUS_ADDRESS",
                              "-DBUS_SYSTEM_BUS_ADDRESS"};
  if (icon) {
    bus = std::make_unique<tovrin::rig::DBusBus>();
    watcher = std::make_unique<tovrin::rig::SniWatcher>(*bus);
    env.push_back(bus->EnvChange());
  }
  tovrin::rig::Child agent({program, "run"}, env);
  bool up = tovrin::rig::Eventually([&] {
    return tovrin::rig::RunProcess({program, "status"}, env).status == 0;
  });
  if (!up) return -1;
  // An agent without an icon (an older build) is measured all the same.
  if (icon && !tovrin::rig::Eventually([&] { return !watcher->Items().empty(); }, 3s)) {
    std::printf("(%s registered no icon)\n", program.c_str());
  }
  std::this_thread::sleep_for(2s);
  const double before = runSeconds(agent.pid());
  const auto start = std::chrono::steady_clock::now();
  // Two of the model's 15-second ticks fall inside.
  std::this_thread::sleep_for(30s);
  const double used = runSeconds(agent.pid()) - before;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  agent.Signal(SIGTERM);
  agent.Wait(10s);
  return used * 1000 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs{tovrin::rig::ProgramDir() + "/tovrin-local"};
  for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
  for (const auto& program : programs) {
    for (bool icon : {false, true}) {
      std::printf("%-60s icon %-3s  %.3f ms CPU per s\n", program.c_str(), icon ? "on" : "off",
                  idleCPU(program, icon));
      std::fflush(stdout);
    }
  }
  return 0;
}
