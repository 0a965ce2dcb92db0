// What the first command-line argument asks for, decided before anything runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/control_protocol.h"
#include "env/env.h"

namespace tovrin::cli {

// What the words after a command are.
enum class Takes {
  Nothing,  // ignored
  Name,     // all of them, joined with single spaces; for add, "--server URL" apart
  Reason,   // exactly one
  OnOff,    // exactly one of "on", "off"
};

// What the client does with the agent's answer.
enum class Then {
  StatusReport,           // prints the status report
  StatusReportAfterWork,  // waits until the agent's background work is done, then reports
  QuitLine,               // says that Tovrin quit
  AddFlow,                // the add flow, which sends its own requests
};

// A command for the running agent: one row of the table in command.cc.
struct CommandSpec {
  std::string_view name;  // the first argument, and the request's command
  Takes takes;
  bool startsAgent;  // starts an agent first when none answers
  Then then;
  std::string_view confirm{};  // asked before anything is sent; empty: nothing asked
};

// A command for the running agent with its request.
struct ClientCommand {
  const CommandSpec* spec = nullptr;
  agent::Request request;
};

struct Dispatch {
  enum class Kind { Window, Help, Version, Run, Client, Unknown, Fail };
  Kind kind;
  ClientCommand client;           // Kind::Client
  std::vector<std::string> rest;  // Kind::Run: the arguments after "run"
  std::string message;            // Kind::Fail
};

// Decides from the arguments after the program name.
Dispatch Decide(const env::Environment& e, const std::vector<std::string>& args);

}  // namespace tovrin::cli
