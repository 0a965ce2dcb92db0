#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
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

std::map<std::string, double> threadSeconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = tovrin::rig::ReadText(t.path().string() + "/comm");
    if (!name.empty()) name.pop_back();
    std::string ran = tovrin::rig::ReadText(t.path().string() + "/schedstat");
    if (!ran.empty()) out[name] += std::stod(ran.substr(0, ran.find(' '))) / 1e9;
  }
  return out;
}

double threadsTotal(const std::map<std::string, double>& threads) {
  double sum = 0;
  for (const auto& [name, seconds] : threads) sum += seconds;
  return sum;
}

void printThreadShares(const std::map<std::string, double>& before,
                       const std::map<std::string, double>& after, double seconds) {
  for (const auto& [name, used] : after) {
    auto was = before.find(name);
    double share = (used - (was == before.end() ? 0 : was->second)) / seconds * 100;
    if (share > 0) std::printf("  %-16s %.2f%%\n", name.c_str(), share);
  }
}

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
