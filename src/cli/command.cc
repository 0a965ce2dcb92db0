#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace tovrin::cli {
namespace {

using Kind = Dispatch::Kind;

constexpr std::string_view kRemoveQuestion =
    "Remove this computer from its account? Browsers won't be able to reach it until it's added "
    "again.";

// Every command the client sends to the agent.
// clang-format off
constexpr CommandSpec kCommands[] = {
    // name            takes           starts agent  then, asks first
    {"add",            Takes::Name,    true,         Then::AddFlow},
    {"status",         Takes::Nothing, false,        Then::StatusReport},
    {"pause",          Takes::Nothing, true,         Then::StatusReportAfterWork},
    {"resume",         Takes::Nothing, true,         Then::StatusReportAfterWork},
    {"disconnect",     Takes::Nothing, true,         Then::StatusReportAfterWork},
    {"reconnect",      Takes::Nothing, true,         Then::StatusReportAfterWork},
    {"replace-key",    Takes::Nothing, true,         Then::StatusReportAfterWork},
    {"remove",         Takes::Nothing, true,         Then::StatusReportAfterWork, kRemoveQuestion},
    {"report",         Takes::Reason,  true,         Then::StatusReportAfterWork},
    {"quit",           Takes::Nothing, false,        Then::QuitLine},
    {"keep-reachable", Takes::OnOff,   true,         Then::StatusReport},
    {"open-at-login",  Takes::OnOff,   true,         Then::StatusReport},
};
// clang-format on

// The arguments this process answers by itself.
const std::map<std::string, Kind, std::less<>>& localCommands() {
  static const std::map<std::string, Kind, std::less<>> commands = {
      {"-h", Kind::Help},         {"help", Kind::Help},         {"--help", Kind::Help},
      {"version", Kind::Version}, {"--version", Kind::Version}, {"run", Kind::Run},
  };
  return commands;
}

const CommandSpec* findCommand(std::string_view name) {
  auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                         [name](const CommandSpec& c) { return c.name == name; });
  return it == std::end(kCommands) ? nullptr : &*it;
}

Dispatch fail(std::string message) { return {Kind::Fail, {}, {}, std::move(message)}; }

}  // namespace

Dispatch Decide(const env::Environment& e, const std::vector<std::string>& args) {
  if (args.empty()) return {Kind::Window, {}, {}, {}};
  const std::string& first = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (auto it = localCommands().find(first); it != localCommands().end()) {
    return {it->second, {}, it->second == Kind::Run ? rest : std::vector<std::string>{}, {}};
  }
  const CommandSpec* spec = findCommand(first);
  if (spec == nullptr) return {Kind::Unknown, {}, {}, {}};

  Dispatch d{Kind::Client, {spec, {}}, {}, {}};
  agent::Request& request = d.client.request;
  request.command = first;
  switch (spec->takes) {
    case Takes::Nothing:
      break;
    case Takes::Name:
      for (size_t i = 0; i < rest.size(); ++i) {
        std::string_view word = rest[i];
        if (first == "add" && (word == "--server" || word.starts_with("--server="))) {
          std::string url;
          if (word == "--server") {
            if (i + 1 == rest.size()) {
              return fail(fmt::format("Use: {} add [NAME] --server https://HOST", e.Binary()));
            }
            url = rest[++i];
          } else {
            url = word.substr(9);
          }
          // Checked here too, so a mistake shows before an agent starts.
          auto origin = env::ServerOrigin(url);
          if (!origin) return fail(origin.error().Message());
          request.server = *origin;
          continue;
        }
        if (!request.name.empty()) request.name += ' ';
        request.name += word;
      }
      break;
    case Takes::Reason:
      if (rest.size() != 1) {
        return fail(fmt::format(
            "Say why: {} report asked-to-install|unknown-account|unwanted-access", e.Binary()));
      }
      request.reason = rest[0];
      break;
    case Takes::OnOff:
      if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off")) {
        return fail(fmt::format("Use: {} {} on|off", e.Binary(), first));
      }
      request.on = rest[0] == "on";
      break;
  }
  return d;
}

}  // namespace tovrin::cli
