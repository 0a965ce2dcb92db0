// The loop with time under the test's control: functions posted from any thread wait
// until the test runs them on its own thread, and timers fire only when the test
// moves the clock. A test stands in for the loop's thread while it uses one.
#pragma once

#include "base/loop.h"

namespace tovrin::rig {

class FakeLoop final : public base::Loop {
 public:
  FakeLoop() : base::Loop(Time::Manual) {}
};

}  // namespace tovrin::rig
