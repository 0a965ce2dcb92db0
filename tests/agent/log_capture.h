// Sends the process log to a file for the life of a test, to check what was logged.
#pragma once

#include <fcntl.h>

#include "base/log.h"
#include "rig/process.h"

namespace tovrin::agent {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogFile(::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  ~LogCapture() { base::SetLogFile(-1); }
  // Everything logged so far.
  std::string Text() const { return rig::ReadText(path()); }

 private:
  std::string path() const { return dir_ / "log"; }
  rig::TempDir dir_;
};

}  // namespace tovrin::agent
