// What the benchmarks with a browser share. Their main (browser_bench_main.cc) moves the
// program into a private network of its own first (coturn's port is fixed, the traffic
// stays inside) and reports what went wrong, so the servers and the browser are stopped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovrin::bench {

// The benchmark itself, in its private network; an exception ends it with status 1.
int Run(int argc, char** argv);

// The value at fraction p (0 to 1) of the values in order.
double Percentile(std::vector<double> values, double p);

// CPU seconds (user and system) of a /proc/.../stat file, and of a process.
double cpuSecondsOf(const std::string& statPath);
double cpuSeconds(pid_t pid);

}  // namespace tovrin::bench
