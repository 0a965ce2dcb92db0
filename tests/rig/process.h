// Test rig: real child processes and private temporary folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::rig {

// The folder holding the built programs (tovrin, tovrin-local); TOVRIN_PROGRAM_DIR in the
// environment names another, for running the benchmarks against a copy that a rebuild
// will not replace.
std::string ProgramDir();

// A private folder (0700), removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Environment changes for a child: "NAME=value" sets, "-NAME" removes.
using EnvChanges = std::vector<std::string>;

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end with the given standard input, capturing its output.
// A program still running after the timeout is killed (status 128 + 9).
ProcessResult RunProcess(const std::vector<std::string>& argv, const EnvChanges& env = {},
                         std::string_view input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program running in the background; its output goes to files in a folder of its
// own. Killed (SIGKILL) if still running when this goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (128 + signal when killed), or nothing if still running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls until the condition holds or the timeout passes; returns the last result.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, std::string_view text);
// The names in a folder, hidden ones too, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& path);

}  // namespace tovrin::rig
