// The local control socket: one JSON request per line, one JSON answer per line,
// from processes of the same user only. Holding it makes the agent single-instance.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/loop.h"
#include "agent/model.h"
#include "base/error.h"
#include "env/env.h"

namespace tovrin::agent {

struct Request {
  std::string command;
  std::string name;
  bool on = false;
  std::string reason;
  bool openBrowser = false;
};

struct Response {
  bool ok = false;
  std::string error;
  std::optional<agent::Status> status;
};

// JSON forms; keys other than command/ok are left out when empty or false.
std::string RequestJSON(const Request& r);
std::optional<Request> ParseRequest(std::string_view line);
std::string ResponseJSON(const Response& r);
std::optional<Response> ParseResponse(std::string_view line);

// The error Listen returns when another agent of this environment holds the lock.
inline constexpr const char* kAlreadyRunning = "already running";

std::string SocketPath(const env::Environment& e);

class ControlServer {
 public:
  ~ControlServer();
  // Takes the lock and the socket; fails with kAlreadyRunning when another agent has them.
  static base::Result<std::unique_ptr<ControlServer>> Listen(const env::Environment& e);

  // Accepts connections on a thread of its own until Close.
  void Serve(Loop& loop, Model& model, Loop::Func quit);
  // Stops accepting, removes the socket and releases the lock; connections go on.
  // Safe on the loop thread (the upgrade restart uses it there).
  void CloseListener();
  // CloseListener, then ends every connection and waits for their threads. Not on
  // the loop thread while the loop runs: a connection may be waiting for the loop.
  void Close();

 private:
  struct State;
  explicit ControlServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs one command on the model (on the loop) and gives its answer.
Response RunCommand(Model& model, const Request& request);

// Connects to the running agent's socket; -1 with errno set when none answers.
int Dial(const env::Environment& e);

}  // namespace tovrin::agent
