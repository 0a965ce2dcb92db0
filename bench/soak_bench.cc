// Whether the agent keeps what it holds flat over a long session and over many short ones:
// its resident memory, open descriptors, threads and SysV shared-memory segments, sampled
// through a session with the screen in constant motion, then across sessions opened and
// closed in a row. Figures that still climb after the warm-up are a leak. Not for CI: the
// full run takes over half an hour. Everything runs in a private network of its own.
// Run: [MALLOC_ARENA_MAX=N] build/bench/bench_soak [session minutes, default 30]
//      [sessions, default 200]
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "motion.h"
#include "rig/process.h"
#include "rig/viewer_world.h"

using namespace std::chrono_literals;
using tovrin::bench::Motion;
using tovrin::rig::ViewerWorld;

namespace {

std::size_t entries(const std::string& folder) {
  std::size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n > 2 ? n - 2 : 0;  // not . and ..
}

// Resident kilobytes from /proc/<pid>/status.
long residentKB(pid_t pid) {
  std::istringstream in(tovrin::rig::ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// SysV shared-memory segments the process created.
int segments(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the header
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long key, id, perms, size, cpid;
    if (f >> key >> id >> perms >> size >> cpid && cpid == pid) ++n;
  }
  return n;
}

void sample(const ViewerWorld& world, const char* when) {
  pid_t pid = world.AgentPID();
  const std::string proc = "/proc/" + std::to_string(pid);
  std::printf("%-24s RSS %7ld kB  descriptors %4zu  threads %3zu  shm segments %2d\n", when,
              residentKB(pid), entries(proc + "/fd"), entries(proc + "/task"), segments(pid));
  std::fflush(stdout);
}

bool open(ViewerWorld& world) {
  return world.OpenViewer() && world.Until(
                                   "window.tovrinViewer.stats().then(s => "
                                   "s.framesDecoded > 0)",
                                   20s);
}

bool close(ViewerWorld& world) {
  world.Command({"disconnect"});
  return world.Until("window.tovrinViewer.state === 'ended'", 20s);
}

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  // MALLOC_ARENA_MAX goes on to the agent: with one arena, memory the allocator merely
  // keeps per thread no longer looks like growth.
  std::vector<std::string> agentEnv;
  if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) {
    agentEnv.push_back(std::string("MALLOC_ARENA_MAX=") + arenas);
  }
  ViewerWorld world(1280, 720, {}, agentEnv);
  world.Drive({{"cmd", "viewport"}, {"width", 1280}, {"height", 800}});
  sample(world, "agent at rest");

  std::printf("one session of %d minutes, the screen in motion:\n", minutes);
  if (!open(world)) throw std::runtime_error("the viewer did not go live: " + world.AgentLog());
  {
    Motion motion(world.X().display());
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    for (int minute = 0; std::chrono::steady_clock::now() < end; ++minute) {
      sample(world, ("  minute " + std::to_string(minute)).c_str());
      std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 60s));
    }
  }
  if (!close(world)) throw std::runtime_error("the session did not end");
  sample(world, "after the session");

  std::printf("%d sessions opened and closed in a row:\n", sessions);
  const int every = std::max(1, sessions / 10);
  for (int i = 1; i <= sessions; ++i) {
    if (!open(world) || !close(world)) {
      throw std::runtime_error("session " + std::to_string(i) + " failed: " + world.AgentLog());
    }
    if (i % every == 0) sample(world, ("  after session " + std::to_string(i)).c_str());
  }
  return 0;
}
