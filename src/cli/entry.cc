#include "cli/entry.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/client.h"
#include "cli/command.h"
#include "cli/run.h"
#include "cli/usage.h"

namespace tovrin::cli {

int Main(const env::Environment& e, const std::vector<std::string>& args) {
  Dispatch d = Decide(e, args);
  switch (d.kind) {
    case Dispatch::Kind::Window:
      return OpenWindow(e);
    case Dispatch::Kind::Help:
      fmt::print(stdout, "{}", UsageText(e.Binary()));
      return 0;
    case Dispatch::Kind::Version:
      fmt::print(stdout, "{} {} ({})\n", e.AppName, env::Version(), e.Name);
      return 0;
    case Dispatch::Kind::Run:
      return RunAgent(e, d.rest);
    case Dispatch::Kind::Client:
      return RunClient(e, d.client);
    case Dispatch::Kind::Fail:
      fmt::print(stderr, "{}\n", d.message);
      return 1;
    case Dispatch::Kind::Unknown:
      break;
  }
  fmt::print(stderr, "{}", UsageText(e.Binary()));
  return 2;
}

}  // namespace tovrin::cli
