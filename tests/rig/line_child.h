// A program spoken to in lines: one line to its standard input, one line back from its
// standard output. Its standard error is kept for the test's messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rig/process.h"

namespace tovrin::rig {

class LineChild {
 public:
  // Throws when the program cannot be started.
  LineChild(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool Send(const std::string& line);
  // The next line, or nothing when none came in time or the program closed its output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  std::string Err() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace tovrin::rig
