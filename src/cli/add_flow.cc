#include "cli/add_flow.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "cli/client.h"

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;

// Ends the process now: the question may still be waiting for input on its thread.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void failWith(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  finish(1);
}

// The first Ctrl+C cancels the addition at the agent and ends the program.
void installInterruptHandler(const env::Environment& e) {
  static std::once_flag once;
  std::call_once(once, [&e] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // Blocked here and in every thread started later, so only the waiter sees it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    static std::jthread waiter([set, e] {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      if (base::UniqueFd fd = agent::Dial(e)) {
        if (agent::SendRequest(fd.Get(), {.command = "cancel-add"})) {
          (void)agent::ResponseReader(fd.Get()).Next();
        }
      }
      fmt::print("\nCancelled. This computer wasn't added.\n");
      finish(130);
    });
  });
}

void askToAllow(const env::Environment& e, const agent::PendingComputerStatus& pending) {
  fmt::print(
      "\n{0} approved adding this computer.\n\nAllow this account to control this computer?\n"
      "Anyone signed in to {0} can see this screen and use its mouse and keyboard whenever "
      "Tovrin is running. You can pause or disconnect any time.\n\nNot your account? If someone "
      "called, texted or messaged you and asked you to install Tovrin, it's a scam. Answer "
      "no.\n\n",
      pending.accountEmail);
  if (pending.allowInSeconds > 0) {
    fmt::print("This account is new, so take a moment to read the warning above…\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(pending.allowInSeconds));
  }
  for (;;) {
    fmt::print("Allow? Type yes, no, or report: ");
    std::fflush(stdout);
    std::string line;
    std::string answer = std::getline(std::cin, line) ? base::ToLower(base::TrimSpace(line)) : "no";
    std::string command;
    if (answer == "y" || answer == "yes") {
      command = "allow";
    } else if (answer == "n" || answer == "no") {
      command = "deny";
    } else if (answer == "report") {
      command = "deny-report";
    } else {
      continue;
    }
    // The watch prints the outcome.
    Request(e, {.command = command}, false);
    return;
  }
}

}  // namespace

void AddFlow(const env::Environment& e, const std::string& name, const std::string& server) {
  // Before anything is printed or any thread starts: a Ctrl+C that follows the first line
  // at once must still cancel, and no thread may take the signal's default action.
  installInterruptHandler(e);
  agent::Response first = Request(e, {.command = "status"}, true);
  agent::Status status = first.status.value_or(agent::Status{});
  // Adding to another server keeps this computer on its current one until allowed.
  const bool moving = !server.empty() && server != status.server;
  if (status.enrolled && !moving) {
    fmt::print("This computer is already added to {}.\n", status.accountEmail);
    finish(0);
  }
  if (!status.desktop.screen) fmt::print("Note: {}\n\n", status.desktop.problem);
  if (status.pendingCode || status.pendingComputer) {
    fmt::print("Continuing the addition already in progress.\n");
  } else {
    const char* display = std::getenv("DISPLAY");
    const char* ssh = std::getenv("SSH_CONNECTION");
    bool openBrowser = display != nullptr && *display != '\0' && ssh == nullptr;
    agent::Response added = Request(
        e, {.command = "add", .name = name, .openBrowser = openBrowser, .server = server}, false);
    if (!added.ok && !added.error.empty()) failWith(added.error);
  }

  std::string lastCode;
  bool questionStarted = false;
  std::jthread question;
  Watch(e, [&](const agent::Status& s) {
    if (s.enrolled && (!moving || s.server == server)) {
      fmt::print("\nAdded. {} is now reachable from {} while Tovrin is running.\n", s.deviceName,
                 s.appURL);
      finish(0);
    }
    const bool pending = s.pendingCode || s.pendingComputer;
    if (s.pendingComputer && !questionStarted && !s.working) {
      questionStarted = true;
      question = std::jthread([&e, p = *s.pendingComputer] { askToAllow(e, p); });
      return false;
    }
    if (s.pendingCode && s.pendingCode->userCode != lastCode) {
      lastCode = s.pendingCode->userCode;
      fmt::print(
          "On any device signed in to Tovrin, open:\n\n  {}\n\nand approve code {}. Only approve "
          "a code you started yourself.\nWaiting for approval… (Ctrl+C cancels)\n",
          s.pendingCode->approvalURL, s.pendingCode->displayCode);
      std::fflush(stdout);
      return false;
    }
    if (!s.error.empty() && !pending && !s.working) failWith(s.error);
    if (!s.notice.empty() && !pending && !s.working && questionStarted) {
      fmt::print("{}\n", s.notice);
      finish(0);
    }
    return false;
  });
  finish(0);
}

}  // namespace tovrin::cli
