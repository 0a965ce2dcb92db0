// What the first command-line argument asks for, decided before anything runs.
#pragma once

#include <string>
#include <vector>

#include "env/env.h"

namespace tovrin::cli {

// A command for the running agent, in the shape of a control request.
struct ClientCommand {
  std::string command;
  std::string name;         // add: the computer's name
  bool on = false;          // keep-reachable, open-at-login
  std::string reason;       // report
  bool startAgent = false;  // start an agent first when none answers
  bool confirm = false;     // ask before sending (remove)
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
