#include "rig/terminal.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "rig/process.h"

namespace tovrin::rig {

Terminal::Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    std::vector<char*> args, envs;
    std::vector<std::string> a = argv, e = env;
    for (auto& s : a) args.push_back(s.data());
    for (auto& s : e) envs.push_back(s.data());
    args.push_back(nullptr);
    envs.push_back(nullptr);
    execve(args[0], args.data(), envs.data());
    _exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool Terminal::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return output_.find(text) != std::string::npos;
    output_.append(buf, n);
  }
  return true;
}

bool Terminal::Type(const std::string& text) {
  return write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> Terminal::Wait(std::chrono::milliseconds timeout) {
  Eventually(
      [&] {
        int raw;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
          status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

}  // namespace tovrin::rig
