// Desktop notifications through the session bus's notification server.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/task_group.h"
#include "env/env.h"

namespace tovrin::agent {

// Shows a notification and waits for the server's reply, so callers run it on a
// thread of their own. Without a session bus it does nothing; a failed call is logged.
void Notify(std::string_view summary, std::string_view body, const env::Environment& e);

// Shows notifications without waiting, each on a thread of its own. A thread that has
// finished is joined when the next notification starts, so an agent that outlives many
// sessions does not keep a stack for each one it ever showed; the rest are joined when
// the notifier goes.
class Notifier {
 public:
  explicit Notifier(env::Environment e) : env_(std::move(e)) {}
  void Show(std::string summary, std::string body);

 private:
  env::Environment env_;
  base::TaskGroup shows_;  // last: joined before env_ goes
};

}  // namespace tovrin::agent
