#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/loop.h"

namespace tovrin::base {
namespace {

using namespace std::chrono_literals;

// Timers fire in time order, each seeing its own due time, and only once the clock
// passes them; a cancelled one never fires.
TEST(ManualLoopTest, TimersFireInTimeOrderAtTheirOwnTime) {
  Loop loop(Loop::Time::Manual);
  const auto start = loop.Now();
  std::vector<std::string> fired;
  auto at = [&](const char* name) {
    return [&, name] { fired.push_back(name + std::to_string((loop.Now() - start) / 1s)); };
  };
  loop.After(3s, at("c"));
  loop.After(1s, at("a"));
  auto cancel = loop.After(2s, at("x"));
  loop.After(3s, at("d"));  // equal times: in the order they were set
  auto ticks = loop.Every(2s, at("t"));
  cancel();
  loop.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  loop.Advance(2001ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a1", "t2", "c3", "d3"}));
  EXPECT_EQ(loop.Now() - start, 3s);
  EXPECT_EQ(loop.Timers(), 1u);
  ticks();
  ticks();
  loop.Advance(10s);
  EXPECT_EQ(fired.size(), 4u);
  EXPECT_EQ(loop.Timers(), 0u);
}

// Posts from other threads wait for the test's thread; Call returns once it ran there.
TEST(ManualLoopTest, PostedWorkRunsOnlyWhenTheTestRunsIt) {
  Loop loop(Loop::Time::Manual);
  std::vector<int> seen;
  loop.Post([&] { seen.push_back(1); });
  EXPECT_TRUE(seen.empty());
  bool called = false;
  std::thread caller([&] { called = loop.Call([&] { seen.push_back(2); }); });
  ASSERT_TRUE(loop.RunUntil([&] { return seen.size() == 2; }));
  caller.join();
  EXPECT_TRUE(called);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(ManualLoopTest, ACallWaitingWhenTheLoopGoesReturnsWithoutRunning) {
  auto loop = std::make_unique<Loop>(Loop::Time::Manual);
  bool ran = false, called = true;
  std::thread caller([&] { called = loop->Call([&] { ran = true; }); });
  ASSERT_TRUE(loop->WaitPosted());
  loop.reset();
  caller.join();
  EXPECT_FALSE(called);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovrin::base
