#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "browser_bench.h"
#include "rig/network.h"
#include "rig/process.h"

namespace tovrin::bench {

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
}

double cpuSecondsOf(const std::string& statPath) {
  std::string stat = tovrin::rig::ReadText(statPath);
  if (stat.empty()) return 0;
  auto close = stat.rfind(')');
  std::vector<std::string> f;
  std::string cur;
  for (char ch : stat.substr(close + 2)) {
    if (ch == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSeconds(pid_t pid) { return cpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

}  // namespace tovrin::bench

int main(int argc, char** argv) {
  // Entered before any thread starts: threads keep the namespace they started in.
  std::string why = tovrin::rig::EnterPrivateNetwork();
  if (!why.empty()) {
    std::fprintf(stderr, "no private network: %s\n", why.c_str());
    return 1;
  }
  try {
    return tovrin::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
