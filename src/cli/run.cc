#include "cli/run.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include "agent/loop.h"
#include "base/log.h"
#include "cli/agent_log.h"
#include "cli/run_options.h"

namespace tovrin::cli {
namespace {

// Waits for the first termination signal and posts quit; later ones do nothing.
std::jthread waitForSignal(const sigset_t& set, agent::Loop& loop, agent::Loop::Func quit) {
  return std::jthread([set, &loop, quit = std::move(quit)](std::stop_token stop) {
    const timespec poll{0, 200'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &poll);
      if (sig > 0) {
        base::Logf("received signal {}", sig);
        loop.Post(quit);
        return;
      }
    }
  });
}

}  // namespace

int RunAgent(const env::Environment& e, const std::vector<std::string>& args) {
  RunOptionsParse parsed = ParseRunOptions(args);
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.output.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
    return parsed.exitStatus;
  }

  // Blocked before any thread starts, so that only the waiter receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SetUpAgentLog(e);
  base::Logf("{} {} ({}) starting", e.AppName, env::Version(), e.Name);

  agent::Loop loop;
  auto quit = [&loop] { loop.Stop(); };
  std::jthread signalWaiter = waitForSignal(signals, loop, quit);

  loop.Run();
  base::Logf("stopped");
  return 0;
}

}  // namespace tovrin::cli
