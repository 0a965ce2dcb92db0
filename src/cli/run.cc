#include "cli/run.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "agent/control.h"
#include "agent/model.h"
#include "agent/notify.h"
#include "agent/service_signaling.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/memory.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "cli/agent_log.h"
#include "cli/open_window.h"
#include "cli/run_options.h"
#include "cli/upgrade_watcher.h"
#include "power/power.h"
#include "tray/tray.h"

namespace tovrin::cli {
namespace {

// Waits for the first termination signal and posts quit; later ones do nothing. The
// signals arrive through one descriptor and the stop through another, so the thread
// sleeps until one of them comes.
std::jthread waitForSignal(const sigset_t& set, base::Loop& loop, base::Loop::Func quit) {
  return std::jthread([set, &loop, quit = std::move(quit)](std::stop_token stop) {
    base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    base::WakeFd stopped;
    if (signals && stopped.Valid()) {
      base::WakeOnStop wake(stop, stopped);
      pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {stopped.Get(), POLLIN, 0}};
      signalfd_siginfo info;
      while (!stop.stop_requested()) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) && ::read(signals.Get(), &info, sizeof info) == sizeof info) {
          loop.Post(quit);
          break;
        }
      }
    } else {
      // Out of descriptors: look for the signals ten times a second instead.
      const timespec poll{0, 100'000'000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&set, nullptr, &poll) > 0) {
          loop.Post(quit);
          break;
        }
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
  base::TuneAllocator();

  auto listened = agent::ControlServer::Listen(e);
  if (!listened) {
    if (listened.error().Kind() == base::ErrorKind::Held) {
      std::fputs("Tovrin is already running.\n", stderr);
      return 0;
    }
    base::Logf("control socket: {}", listened.error());
    return 1;
  }
  std::unique_ptr<agent::ControlServer> control = std::move(*listened);

  // Blocked before any thread starts, so that only the waiter receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SetUpAgentLog(e);
  base::Logf("{} {} ({}) starting", e.AppName, env::Version(), e.Name);

  base::Loop loop;
  // Made before the model, so it outlives the model that points at it.
  agent::ServiceSignaling signaling(e, loop);
  power::Power power(loop);
  agent::Model model(e, loop, parsed.options.display);
  model.SetSignaling(&signaling);
  model.SetPower(&power);
  agent::Notifier notifier(e);
  model.OnSession = [&notifier](bool active, const std::string& summary) {
    if (active) {
      notifier.Show("A browser is controlling this computer",
                    summary + " Use Tovrin in the panel to disconnect.");
    } else {
      notifier.Show("Session ended", "No browser is controlling this computer now.");
    }
  };
  WindowLauncher windows(e);
  tray::Tray icon(model, loop);
  icon.OnOpen = [&windows, &model] { windows.Open(model.Display()); };
  auto quit = [&loop, &model, &icon] {
    model.Shutdown();
    icon.Stop();
    loop.Stop();
  };
  icon.OnQuit = quit;
  std::jthread signalWaiter = waitForSignal(signals, loop, quit);

  loop.Post([&model] { model.Start(); });
  loop.Post([&icon] { icon.Start(); });
  control->Serve(loop, model, quit);
  base::Loop::Func stopWatcher = StartUpgradeWatcher(loop, model, args, [&control, &icon] {
    icon.Stop();
    control->CloseListener();
  });

  loop.Run();
  if (stopWatcher) stopWatcher();
  base::Logf("stopped");
  control->Close();
  return 0;
}

}  // namespace tovrin::cli
