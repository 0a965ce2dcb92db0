// Starting other programs with no shell in between.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovrin::base {

struct SpawnOptions {
  // Looks argv[0] up on the search path when it has no slash, as a shell would.
  bool searchPath = false;
  // Starts it in a session of its own, detached from this process's terminal.
  bool newSession = false;
  // Its environment; this process's when not given.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Its standard output goes to this descriptor; to /dev/null when negative.
  int output = -1;
  // Its standard error goes where its standard output goes.
  bool errorsToOutput = false;
};

// Starts argv[0] with argv as its arguments, its standard streams on /dev/null (output aside) and
// its signals as a fresh program expects them (none blocked, every one at its default), whatever
// this process blocked or caught. The error is the system's text. The caller waits for the
// child or leaves it to a reaper.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// An argument or environment list as exec takes it: a pointer to each string, which must
// outlive the list, and a null pointer at the end.
std::vector<char*> ExecList(std::vector<std::string>& strings);

}  // namespace tovrin::base
