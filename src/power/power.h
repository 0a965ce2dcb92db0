// Sleep, wake and logind's inhibitor locks. A delay lock gives the agent a moment to
// tell the service before the computer sleeps; a block lock keeps it awake while
// keep-reachable is on (and it is enrolled and not paused), and another while a
// browser uses it. Everything but the bus's reader runs on the agent's loop.
#pragma once

#include <memory>
#include <string>

#include "agent/ports.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "power/inhibitor.h"

namespace tovrin::power {

class Logind;

class Power final : public agent::PowerPort {
 public:
  explicit Power(base::Loop& loop);
  ~Power() override;
  Power(const Power&) = delete;
  Power& operator=(const Power&) = delete;

  void Start() override;
  void Stop() override;
  void Set(bool keep, bool active) override;
  void BeginSession() override;
  void EndSession() override;
  bool Active() const override { return block_.Held(); }
  bool Refused() const override { return mode_ && refused_; }

 private:
  // On the loop, for each PrepareForSleep of the bus it was started with.
  void prepareForSleep(bool sleeping);
  Inhibitor inhibit(const std::string& what, const std::string& why, const std::string& mode);

  base::Loop& loop_;
  std::unique_ptr<Logind> bus_;
  // Which Start the bus's signals belong to: those of an earlier one are dropped.
  int generation_ = 0;
  Inhibitor delay_;
  Inhibitor block_;
  Inhibitor session_;
  bool mode_ = false;
  bool refused_ = false;
  // The threads that let sleep go ahead once the sleep work is done.
  base::TaskGroup releases_;
};

}  // namespace tovrin::power
