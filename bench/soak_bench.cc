// Whether the agent keeps what it holds flat over a long session and over many short ones,
// and gives memory back when a session ends: its resident memory (at rest, peak during a
// 1080p session, 10 s after the session's end), open descriptors, threads and SysV
// shared-memory segments, sampled through a session with the screen in constant motion,
// then across sessions opened and closed in a row. Figures that still climb after the
// warm-up are a leak. Not for CI: the full run takes over half an hour. Everything runs
// in a private network of its own.
// Run: build/bench/bench_soak [session minutes, default 30] [sessions, default 200]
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

// The aims for a resident agent.
constexpr double kSessionPeakAimMB = 150;
constexpr double kBackWithinMB = 10;
constexpr auto kSettle = 10s;  // after a session's end

std::size_t entries(const std::string& folder) {
  std::size_t n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n > 2 ? n - 2 : 0;  // not . and ..
}

// A kilobyte figure of /proc/<pid>/status, in megabytes.
double statusMB(pid_t pid, const char* key) {
  std::istringstream in(tovrin::rig::ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024;
  }
  return 0;
}

double residentMB(pid_t pid) { return statusMB(pid, "VmRSS"); }

// The kernel's peak resident size (VmHWM) starts again from the present size.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
double peakMB(pid_t pid) { return statusMB(pid, "VmHWM"); }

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

// Memory mappings: an exited thread that nobody joined keeps its stack and guard mapped,
// while the thread count does not show it.
long mappings(const std::string& proc) {
  std::istringstream in(tovrin::rig::ReadText(proc + "/maps"));
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct Sample {
  double rss = 0;
  long descriptors = 0, threads = 0, mappings = 0;
  int shm = 0;
};

Sample sample(const ViewerWorld& world, const std::string& when) {
  pid_t pid = world.AgentPID();
  const std::string proc = "/proc/" + std::to_string(pid);
  Sample s{residentMB(pid), static_cast<long>(entries(proc + "/fd")),
           static_cast<long>(entries(proc + "/task")), mappings(proc), segments(pid)};
  std::printf(
      "%-24s RSS %6.1f MB (anon %6.1f, file %5.1f, shmem %4.1f)  descriptors %3ld  threads "
      "%3ld  mappings %4ld  shm segments %d\n",
      when.c_str(), s.rss, statusMB(pid, "RssAnon"), statusMB(pid, "RssFile"),
      statusMB(pid, "RssShmem"), s.descriptors, s.threads, s.mappings, s.shm);
  std::fflush(stdout);
  return s;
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

std::string stat(ViewerWorld& world, const std::string& field) {
  auto answer = world.Eval("window.tovrinViewer.stats().then(s => s." + field + ")");
  auto value = answer.find("value");
  if (value == answer.end()) return "?";
  return value->is_string() ? value->get<std::string>() : value->dump();
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The worst figures over the sessions measured.
struct Worst {
  double peak = 0;
  double over = -1e9;  // 10 s after a session's end, over the level before it
  void note(double p, double o) {
    peak = std::max(peak, p);
    over = std::max(over, o);
  }
};

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  ViewerWorld world(1920, 1080);
  // Room for the whole picture: the stream is sent at the screen's own size.
  world.Drive({{"cmd", "viewport"}, {"width", 1920}, {"height", 1200}});
  const pid_t pid = world.AgentPID();
  std::this_thread::sleep_for(3s);
  const Sample idle = sample(world, "agent at rest");

  std::printf("one session of %d minutes, the screen in motion:\n", minutes);
  resetPeak(pid);
  if (!open(world)) throw std::runtime_error("the viewer did not go live: " + world.AgentLog());
  std::printf("  %s, %s x %s\n", stat(world, "codec").c_str(), stat(world, "frameWidth").c_str(),
              stat(world, "frameHeight").c_str());
  {
    Motion motion(world.X().display());
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    for (int minute = 0; std::chrono::steady_clock::now() < end; ++minute) {
      sample(world, "  minute " + std::to_string(minute));
      std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 60s));
    }
  }
  if (!close(world)) throw std::runtime_error("the session did not end");
  const double longPeak = peakMB(pid);
  std::printf("  peak during it         RSS %6.1f MB\n", longPeak);
  sample(world, "right after its end");
  std::this_thread::sleep_for(kSettle);
  const Sample afterLong = sample(world, "10 s after its end");
  Worst worst;
  worst.note(longPeak, afterLong.rss - idle.rss);

  // Every tenth session is measured on its own: started from a settled level, its peak,
  // and its level 10 s after its end. The others follow each other at once.
  std::printf("%d sessions opened and closed in a row:\n", sessions);
  const int every = std::max(1, sessions / 10);
  Sample first, last;
  for (int i = 1; i <= sessions; ++i) {
    const bool measured = i % every == 0;
    double before = 0;
    if (measured) {
      std::this_thread::sleep_for(kSettle);
      before = residentMB(pid);
      resetPeak(pid);
    }
    if (!open(world) || !close(world)) {
      throw std::runtime_error("session " + std::to_string(i) + " failed: " + world.AgentLog());
    }
    if (!measured) continue;
    const double peak = peakMB(pid);
    std::this_thread::sleep_for(kSettle);
    last = sample(world, "  10 s after session " + std::to_string(i));
    if (first.rss == 0) first = last;
    std::printf("  %24s before %6.1f MB, peak %6.1f MB, after %+5.1f MB\n", "", before, peak,
                last.rss - before);
    worst.note(peak, last.rss - before);
  }

  std::printf("\nfigures (aims):\n");
  std::printf("  RSS at rest                  %6.1f MB\n", idle.rss);
  std::printf("  peak during a 1080p session  %6.1f MB  (at most %.0f MB: %s)\n", worst.peak,
              kSessionPeakAimMB, verdict(worst.peak <= kSessionPeakAimMB));
  std::printf(
      "  10 s after a session's end   %+6.1f MB over the level before it, at worst (at most "
      "%+.0f MB: %s)\n",
      worst.over, kBackWithinMB, verdict(worst.over <= kBackWithinMB));
  std::printf(
      "  first to last measured session: RSS %+.1f MB, descriptors %+ld, threads %+ld, "
      "mappings %+ld, shm segments %+d\n",
      last.rss - first.rss, last.descriptors - first.descriptors, last.threads - first.threads,
      last.mappings - first.mappings, last.shm - first.shm);
  return 0;
}
