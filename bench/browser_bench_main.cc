#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "browser_bench.h"
#include "rig/network.h"

namespace tovrin::bench {

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5))];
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
