#include "base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace tovrin::base {
namespace {

using namespace std::chrono_literals;

// Runs the loop on a thread of its own for the test's duration.
struct Running {
  Loop loop;
  std::jthread thread{[this] { loop.Run(); }};
  ~Running() { loop.Stop(); }
};

TEST(LoopTest, PostsBeforeRunRunInOrderOnceRunStarts) {
  Loop loop;
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) loop.Post([&, i] { seen.push_back(i); });
  loop.Post([&] { loop.Stop(); });
  loop.Run();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(LoopTest, PostFromAPostedFunctionRunsAfterTheCurrentBatch) {
  Loop loop;
  std::vector<std::string> seen;
  loop.Post([&] {
    seen.push_back("a");
    loop.Post([&] {
      seen.push_back("c");
      loop.Stop();
    });
  });
  loop.Post([&] { seen.push_back("b"); });
  loop.Run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LoopTest, StopInsideABatchDropsTheRestOfIt) {
  Loop loop;
  bool ranAfterStop = false;
  loop.Post([&] { loop.Stop(); });
  loop.Post([&] { ranAfterStop = true; });
  loop.Run();
  EXPECT_FALSE(ranAfterStop);
  EXPECT_TRUE(loop.Stopped());
}

TEST(LoopTest, CallWaitsForTheResultAndReturnsAtOnceAfterStop) {
  auto r = std::make_unique<Running>();
  int value = 0;
  EXPECT_TRUE(r->loop.Call([&] { value = 42; }));
  EXPECT_EQ(value, 42);

  r->loop.Stop();
  bool ran = false;
  EXPECT_FALSE(r->loop.Call([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(LoopTest, CallWaitingWhenTheLoopStopsReturnsWithoutRunning) {
  Loop loop;  // never runs
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.Stop();
  });
  bool ran = false;
  EXPECT_FALSE(loop.Call([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(LoopTest, ThousandsOfPostsFromManyThreadsKeepEachPostersOrder) {
  Running r;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<int>> seen(kThreads);
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) r.loop.Post([&, t, i] { seen[t].push_back(i); });
      });
    }
  }
  ASSERT_TRUE(r.loop.Call([] {}));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(LoopTest, AfterRunsOnTheLoopUnlessCancelled) {
  Running r;
  base::Signal fired;
  std::thread::id ranOn;
  r.loop.After(5ms, [&] {
    ranOn = std::this_thread::get_id();
    fired.Raise();
  });
  ASSERT_TRUE(fired.WaitFor(5s));
  EXPECT_EQ(ranOn, r.thread.get_id());

  std::atomic<bool> cancelledRan = false;
  Loop::Func cancel;
  r.loop.Call([&] { cancel = r.loop.After(20ms, [&] { cancelledRan = true; }); });
  r.loop.Call([&] { cancel(); });
  std::this_thread::sleep_for(60ms);
  r.loop.Call([] {});
  EXPECT_FALSE(cancelledRan);
}

TEST(LoopTest, AfterCancelledWhileItsWrapperIsQueuedDoesNotRun) {
  Loop loop;
  bool ran = false;
  Loop::Func cancel;
  loop.Post([&] {
    cancel = loop.After(1ms, [&] { ran = true; });
    // Hold the loop until the timer has certainly fired and queued its wrapper.
    std::this_thread::sleep_for(50ms);
    cancel();
    cancel();  // a second cancel does nothing
    loop.After(20ms, [&] { loop.Stop(); });
  });
  loop.Run();
  EXPECT_FALSE(ran);
}

TEST(LoopTest, AfterCancelledAfterItRanDoesNothing) {
  Loop loop;
  int runs = 0;
  Loop::Func cancel;
  loop.Post([&] {
    cancel = loop.After(1ms, [&] {
      ++runs;
      cancel();
      loop.Stop();
    });
  });
  loop.Run();
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(LoopTest, EveryTicksUntilStoppedAndStoppingTwiceIsHarmless) {
  Running r;
  std::atomic<int> ticks = 0;
  base::Signal three;
  auto stop = r.loop.Every(2ms, [&] {
    if (++ticks == 3) three.Raise();
  });
  ASSERT_TRUE(three.WaitFor(5s));
  stop();
  stop();
  r.loop.Call([] {});  // let a tick posted before the stop run
  int after = ticks;
  std::this_thread::sleep_for(30ms);
  r.loop.Call([] {});
  EXPECT_EQ(ticks, after);
}

TEST(LoopTest, EveryEndsWhenTheLoopStops) {
  std::atomic<int> ticks = 0;
  Loop::Func stop;
  {
    Running r;
    stop = r.loop.Every(1ms, [&] { ++ticks; });
    r.loop.Call([] {});
  }
  int after = ticks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, after);
  stop();  // safe even after the loop is gone
}

}  // namespace
}  // namespace tovrin::base
