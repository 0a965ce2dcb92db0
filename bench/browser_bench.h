// What the benchmarks with a browser share. Their main (browser_bench_main.cc) moves the
// program into a private network of its own first (coturn's port is fixed, the traffic
// stays inside) and reports what went wrong, so the servers and the browser are stopped.
#pragma once

#include <sys/types.h>

#include <map>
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

// CPU seconds by thread name, to see who works on a still screen. The scheduler's own
// run time, exact to the nanosecond: the clock-tick counts of stat miss most of the
// short wake-ups a still screen is made of.
std::map<std::string, double> threadSeconds(pid_t pid);
// The threads' CPU seconds together (threads that ended in between are not counted).
double threadsTotal(const std::map<std::string, double>& threads);
// Each thread's share of one core between two looks, seconds apart.
void printThreadShares(const std::map<std::string, double>& before,
                       const std::map<std::string, double>& after, double seconds);

}  // namespace tovrin::bench
