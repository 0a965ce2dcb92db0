#include "cli/entry.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/add_flow.h"
#include "cli/client.h"
#include "cli/command.h"
#include "cli/usage.h"

namespace tovrin::cli {
namespace {

// Sends a command to the agent and shows the outcome as its table row says.
int runClient(const env::Environment& e, const ClientCommand& command) {
  const CommandSpec& spec = *command.spec;
  if (!spec.confirm.empty() && !Confirm(std::string(spec.confirm))) return 0;
  if (spec.then == Then::AddFlow) AddFlow(e, command.request.name, command.request.server);
  agent::Response answer = Request(e, command.request, spec.startsAgent);
  switch (spec.then) {
    case Then::StatusReport:
      if (answer.status) PrintStatus(e, *answer.status);
      break;
    case Then::StatusReportAfterWork:
      WaitForWork(e, answer);
      break;
    case Then::QuitLine:
      fmt::print("Tovrin quit. Browsers can't reach this computer until it runs again.\n");
      break;
    case Then::AddFlow:
      break;  // never gets here
  }
  return 0;
}

}  // namespace

int Main(const env::Environment& e, const std::vector<std::string>& args, RunFunc run) {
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
      return run(e, d.rest);
    case Dispatch::Kind::Client:
      return runClient(e, d.client);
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
