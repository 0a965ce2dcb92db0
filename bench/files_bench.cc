// File transfer throughput: a 100 MiB file uploaded from the viewer page (picked in its file
// input) into the agent's Downloads folder, and downloaded after it is chosen in the real
// zenity on the display, through coturn and the local service with headless Chromium as the
// viewer; first in binary chunks, then in text (base64) chunks. Reports MB/s and the agent's
// CPU time per MB (user + system, from /proc). Times are taken by polling the page every
// 10 ms or so, which is small beside a transfer of seconds.
// Everything runs in a private network that this program makes for itself.
// Run: build/bench/bench_files [runs]   (default 1 of each)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "browser_bench.h"
#include "rig/viewer_world.h"

using namespace std::chrono_literals;
using tovrin::rig::ViewerWorld;

namespace {

constexpr std::size_t kSize = 104857600;

// The agent's CPU time so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Measure {
  ViewerWorld& world;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu = cpuSeconds(world.AgentPID());

  void report(const char* what) const {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double used = cpuSeconds(world.AgentPID()) - cpu;
    double mb = kSize / 1e6;
    std::printf("%-28s %6.1f MB/s  (%.2f s), agent CPU %.1f ms per MB\n", what, mb / seconds,
                seconds, used * 1000 / mb);
    std::fflush(stdout);
  }
};

const char* kLast = "window.tovrinViewer.files.transfers().at(-1)";

bool finished(ViewerWorld& world, const char* phase) {
  return world.Until(std::string("(t => !!t && t.phase !== 'waiting' && t.phase !== 'moving')(") +
                         kLast + ")",
                     300s) &&
         world.Eval(std::string(kLast) + ".phase").value("value", "") == phase;
}

bool once(ViewerWorld& world, const std::string& path, const char* mode) {
  {
    Measure m{world};
    world.Drive({{"cmd", "files"}, {"selector", "#file-input"}, {"paths", {path}}});
    if (!finished(world, "saved")) {
      std::fprintf(stderr, "upload (%s) did not finish\n", mode);
      return false;
    }
    m.report((std::string("upload, ") + mode).c_str());
  }
  // The next upload would get a new name; the disk need not hold them all.
  std::filesystem::remove_all(world.Home() + "/Downloads/Tovrin Transfers");
  world.Eval("document.getElementById('get-file').click()");
  if (!world.PickInChooser(path)) {
    std::fprintf(stderr, "the chooser took no path\n");
    return false;
  }
  {
    // From the chooser's answer: the person's choosing is not the transfer.
    Measure m{world};
    if (!finished(world, "downloaded")) {
      std::fprintf(stderr, "download (%s) did not finish\n", mode);
      return false;
    }
    m.report((std::string("download, ") + mode).c_str());
  }
  tovrin::rig::TempDir saved;
  world.Drive({{"cmd", "download"}, {"path", saved / "got"}});
  return true;
}

}  // namespace

int tovrin::bench::Run(int argc, char** argv) {
  int runs = argc > 1 ? std::stoi(argv[1]) : 1;
  ViewerWorld world(1280, 720);
  tovrin::rig::TempDir dir;
  const std::string path = dir / "hundred.bin";
  {
    std::mt19937_64 rng(7);
    std::string content(kSize, '\0');
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      std::uint64_t v = rng();
      std::memcpy(content.data() + i, &v, 8);
    }
    tovrin::rig::WriteText(path, content);
  }
  for (const char* mode : {"binary", "text"}) {
    world.Eval(std::string("localStorage.") + (mode == std::string("text")
                                                   ? "setItem('tovrin.fileChunks', 'text')"
                                                   : "removeItem('tovrin.fileChunks')"));
    world.Command({"disconnect"});
    if (!world.OpenViewer() || !world.Until("!document.getElementById('get-file').disabled && "
                                            "window.tovrinViewer.hostCapabilities !== null",
                                            20s)) {
      std::fprintf(stderr, "the viewer did not go live\n%s\n", world.AgentLog().c_str());
      return 1;
    }
    for (int i = 0; i < runs; ++i) {
      if (!once(world, path, mode)) return 1;
    }
  }
  return 0;
}
