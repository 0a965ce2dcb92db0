#include <string>
#include <vector>

#include "cli/entry.h"
#include "env/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovrin::cli::Main(tovrin::env::Current(), args);
}
