// The program as installed: the client, carrying the whole program for "run" (see
// CMakeLists.txt).
#include <string>
#include <vector>

#include "cli/agent_loader.h"
#include "cli/entry.h"
#include "env/env.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovrin::cli::Main(tovrin::env::Current(), args, tovrin::cli::RunCarriedAgent);
}
