// The agent's end of the control socket: from processes of the same user only, each
// request runs on the model through the loop. Holding the socket makes the agent
// single-instance.
#pragma once

#include <memory>

#include "agent/control_protocol.h"
#include "agent/model.h"
#include "base/error.h"
#include "base/loop.h"
#include "env/env.h"

namespace tovrin::agent {

class ControlServer {
 public:
  ~ControlServer();
  // Takes the lock and the socket; fails with an error of kind Held when
  // another agent has them.
  static base::Result<std::unique_ptr<ControlServer>> Listen(const env::Environment& e);

  // Accepts connections on a thread of its own until Close.
  void Serve(base::Loop& loop, Model& model, base::Loop::Func quit);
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

}  // namespace tovrin::agent
