#include "cli/client.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/error.h"
#include "base/spawn.h"
#include "base/text.h"
#include "cli/status_report.h"

extern char** environ;

namespace tovrin::cli {
namespace {

using namespace std::chrono_literals;

// Ends the program with a client failure: the message on standard error, status 1.
[[noreturn]] void fail(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stdout);
  std::_Exit(1);
}

std::string errnoText() { return std::strerror(errno); }

// One connection to the agent, reading answers line by line.
class Connection {
 public:
  explicit Connection(base::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.Get()) {}

  bool Send(const agent::Request& request) { return agent::SendRequest(fd_.Get(), request); }
  base::Result<agent::Response> Next() { return reader_.Next(); }

 private:
  base::UniqueFd fd_;
  agent::ResponseReader reader_;
};

bool agentAnswers(const env::Environment& e) { return agent::Dial(e).Valid(); }

// Starts "run" detached from this terminal, in a session of its own, with signals as a fresh
// program expects them whatever this client blocked (the add flow blocks Ctrl+C for its own
// waiter). Not waited for: the agent outlives this short-lived client.
void startAgent(const std::string& program) {
  auto pid = base::Spawn({program, "run"}, {.newSession = true});
  if (!pid) fail(fmt::format("Couldn't start Tovrin: {}", pid.error().Message()));
}

}  // namespace

void EnsureRunning(const env::Environment& e) {
  if (agentAnswers(e)) return;
  auto program = env::ProgramFile();
  if (!program) fail(fmt::format("Couldn't start Tovrin: {}", program.error()));
  startAgent(*program);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    if (agentAnswers(e)) return;
  }
  fail(fmt::format("Tovrin didn't start. See ~/.local/state/{0}/{0}.log", e.Binary()));
}

agent::Response Request(const env::Environment& e, const agent::Request& request, bool ensure) {
  if (ensure) EnsureRunning(e);
  base::UniqueFd fd = agent::Dial(e);
  if (!fd) fail(fmt::format("Tovrin isn't running. Start it with: {}", e.Binary()));
  Connection c(std::move(fd));
  if (!c.Send(request)) fail("Couldn't reach Tovrin: " + errnoText());
  auto answer = c.Next();
  if (!answer) fail(fmt::format("Couldn't reach Tovrin: {}", answer.error()));
  if (!answer->ok) fail(answer->error);
  return *answer;
}

void Watch(const env::Environment& e, const std::function<bool(const agent::Status&)>& callback) {
  base::UniqueFd fd = agent::Dial(e);
  if (!fd) fail("Tovrin isn't running.");
  Connection c(std::move(fd));
  if (!c.Send({.command = "watch"})) fail("Tovrin stopped.");
  for (;;) {
    auto answer = c.Next();
    if (!answer) fail("Tovrin stopped.");
    if (answer->status && callback(*answer->status)) return;
  }
}

void PrintStatus(const env::Environment& e, const agent::Status& s) {
  fmt::print("{}", StatusReport(s, e.Binary()));
}

void WaitForWork(const env::Environment& e, const agent::Response& answer) {
  if (!answer.status) return;
  if (!answer.status->working) {
    PrintStatus(e, *answer.status);
    return;
  }
  Watch(e, [&](const agent::Status& s) {
    if (s.working) return false;
    PrintStatus(e, s);
    return true;
  });
}

bool Confirm(const std::string& question) {
  if (!::isatty(STDIN_FILENO)) return true;
  fmt::print("{} [y/N] ", question);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  std::string answer = base::ToLower(base::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::vector<std::string> WindowCommand(const env::Environment& e) {
  auto program = env::ProgramFile();
  std::filesystem::path exe = program ? std::filesystem::path(*program) : std::filesystem::path();
  std::filesystem::path script = exe.parent_path() / ".." / "lib" / e.Binary() / "tovrin_app.py";
  if (!std::filesystem::exists(script)) script = exe.parent_path() / "tovrin_app.py";
  return {"/usr/bin/python3", script.string(), "--app", e.Binary()};
}

int OpenWindow(const env::Environment& e) {
  EnsureRunning(e);
  std::vector<std::string> args = WindowCommand(e);
  std::vector<char*> argv = base::ExecList(args);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  std::string problem;
  if (rc != 0) {
    problem = std::strerror(rc);
  } else {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      problem = fmt::format("exit status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      problem = fmt::format("signal: {}", strsignal(WTERMSIG(status)));
    }
  }
  if (!problem.empty()) {
    fmt::print(stderr,
               "Couldn't open the Tovrin window ({}). The command line still works: {} status\n",
               problem, e.Binary());
    return 1;
  }
  return 0;
}

}  // namespace tovrin::cli
