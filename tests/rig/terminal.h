// A program on the other end of a pseudo-terminal, as a person at a terminal runs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::rig {

class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until the text appears (true) or the time runs out.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Types the text; false when it could not all be written.
  bool Type(const std::string& text);
  bool Interrupt() { return Type("\x03"); }
  // The exit status (128 + signal when killed), or nothing if still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  const std::string& Output() const { return output_; }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace tovrin::rig
