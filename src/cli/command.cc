#include "cli/command.h"

#include <fmt/format.h>

#include <map>

namespace tovrin::cli {
namespace {

using Kind = Dispatch::Kind;

Dispatch client(std::string command, bool startAgent) {
  Dispatch d{Kind::Client, {}, {}, {}};
  d.client.command = std::move(command);
  d.client.startAgent = startAgent;
  return d;
}
Dispatch fail(std::string message) { return {Kind::Fail, {}, {}, std::move(message)}; }

// Commands that take no argument: whether they start an agent first.
const std::map<std::string, bool, std::less<>>& simpleCommands() {
  static const std::map<std::string, bool, std::less<>> commands = {
      {"status", false},   {"pause", true},       {"resume", true}, {"disconnect", true},
      {"reconnect", true}, {"replace-key", true}, {"remove", true}, {"quit", false},
  };
  return commands;
}

}  // namespace

Dispatch Decide(const env::Environment& e, const std::vector<std::string>& args) {
  if (args.empty()) return {Kind::Window, {}, {}, {}};
  const std::string& first = args[0];
  const size_t extra = args.size() - 1;

  if (first == "-h" || first == "help" || first == "--help") return {Kind::Help, {}, {}, {}};
  if (first == "version" || first == "--version") return {Kind::Version, {}, {}, {}};
  if (first == "run") return {Kind::Run, {}, {args.begin() + 1, args.end()}, {}};

  if (auto it = simpleCommands().find(first); it != simpleCommands().end()) {
    Dispatch d = client(first, it->second);
    d.client.confirm = first == "remove";
    return d;
  }
  if (first == "add") {
    std::string name;
    for (size_t i = 1; i < args.size(); ++i) {
      if (i > 1) name += ' ';
      name += args[i];
    }
    Dispatch d = client("add", true);
    d.client.name = std::move(name);
    return d;
  }
  if (first == "report") {
    if (extra != 1) {
      return fail(fmt::format("Say why: {} report asked-to-install|unknown-account|unwanted-access",
                              e.Binary()));
    }
    Dispatch d = client("report", true);
    d.client.reason = args[1];
    return d;
  }
  if (first == "keep-reachable" || first == "open-at-login") {
    if (extra != 1 || (args[1] != "on" && args[1] != "off")) {
      return fail(fmt::format("Use: {} {} on|off", e.Binary(), first));
    }
    Dispatch d = client(first, true);
    d.client.on = args[1] == "on";
    return d;
  }
  return {Kind::Unknown, {}, {}, {}};
}

}  // namespace tovrin::cli
