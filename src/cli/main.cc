// The whole program in one image: client and agent.
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/run.h"
#include "env/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovrin::cli::Main(tovrin::env::Current(), args, tovrin::cli::RunAgent);
}
