// The options of "run".
#pragma once

#include <string>
#include <vector>

namespace tovrin::cli {

struct RunOptions {
  std::string display;  // --display: the X display to show; empty means $DISPLAY
};

struct RunOptionsParse {
  RunOptions options;
  int exitStatus = -1;  // >= 0: end the process with it (help, or a bad option)
  std::string output;   // what to print first: the error and usage, or the usage alone
};

RunOptionsParse ParseRunOptions(const std::vector<std::string>& args);

}  // namespace tovrin::cli
