#include "rig/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tovrin::rig {
namespace {

std::vector<std::string> serverArgs(const XServerOptions& o) {
  std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
  // -displayfd picks a free display; -noreset keeps created modes when the last client
  // leaves; nothing listens on TCP.
  std::vector<std::string> args;
  if (o.kind == XServerOptions::Xvfb) {
    args = {"Xvfb",     "-displayfd", "3",
            "-noreset", "-nolisten",  "tcp",
            "-screen",  "0",          size + "x" + std::to_string(o.depth)};
  } else {
    args = {"Xvnc", "-displayfd",     "3",    "-noreset",   "-nolisten",
            "tcp",  "-SecurityTypes", "None", "-localhost", "-rfbport",
            "-1",   "-geometry",      size,   "-depth",     std::to_string(o.depth)};
  }
  if (!o.authFile.empty()) {
    args.push_back("-auth");
    args.push_back(o.authFile);
  }
  if (!o.display.empty()) args.insert(args.begin() + 1, o.display);
  args.insert(args.end(), o.extra.begin(), o.extra.end());
  return args;
}

}  // namespace

XServer::XServer(const XServerOptions& options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = serverArgs(options);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = dir_ / "log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error(args[0] + ": " + std::strerror(rc));
  }
  running_ = true;

  // The server writes its display number once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    std::string why = Log();
    Kill();
    throw std::runtime_error(args[0] + " did not start: " + why);
  }
  std::string display(1, ':');
  display.append(number, 0, number.find('\n'));
  display_ = std::move(display);
}

XServer::~XServer() {
  if (!running_) return;
  kill(pid_, SIGTERM);
  if (!Eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                  std::chrono::seconds(5))) {
    Kill();
  }
}

void XServer::Kill() {
  if (!running_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  running_ = false;
}

std::string XServer::Log() const { return ReadText(dir_ / "log"); }

}  // namespace tovrin::rig
