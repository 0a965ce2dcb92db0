#include <gtest/gtest.h>
#include <poll.h>

#include <ctime>
#include <thread>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/wake_fd.h"
#include "base/wake_queue.h"

namespace tovrin::base {
namespace {

TEST(ErrorTest, WrapReadsAsStepAndCauseAndKeepsTheCause) {
  Error e =
      Error::Wrap("save settings", Error::Wrap("write", Error("disk full", ErrorKind::Cancelled)));
  EXPECT_EQ(e.Message(), "save settings: write: disk full");
  // The cause's kind stays reachable through every wrapping; the wrapper's own is Other.
  EXPECT_TRUE(e.Is(ErrorKind::Cancelled));
  EXPECT_EQ(e.Kind(), ErrorKind::Other);
  EXPECT_FALSE(e.Is(ErrorKind::Held));
  EXPECT_EQ(Error("plain").Kind(), ErrorKind::Other);
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "write: disk full");
  ASSERT_NE(e.Cause()->Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Cause()->Kind(), ErrorKind::Cancelled);
}

TEST(ResultTest, HoldsAValueOrAnError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  Status fine;
  Status failed = Errorf("step {}: {}", 2, "cause");
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error().Message(), "step 2: cause");
}

TEST(BoundedQueueTest, TryPushRefusesWhenFullAndCloseDrainsThenEnds) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueueTest, PushWaitsForRoomAndPopWaitsForAnItem) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread producer([&] { EXPECT_TRUE(q.Push(2)); });
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  std::jthread late([&] { q.TryPush(3); });
  EXPECT_EQ(q.Pop(), 3);
}

TEST(BoundedQueueTest, StopEndsAWaitingPop) {
  BoundedQueue<int> q(1);
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(q.Pop(stop.get_token()), std::nullopt);
}

TEST(WakeQueueTest, ManyNotificationsMakeOneWakeUp) {
  WakeQueue w;
  for (int i = 0; i < 100; ++i) w.Notify();
  EXPECT_TRUE(w.TryTake());
  EXPECT_FALSE(w.TryTake());
  w.Notify();
  w.Close();
  EXPECT_FALSE(w.Wait());
}

bool readable(const WakeFd& wake) {
  pollfd fd{wake.Get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

TEST(WakeFdTest, SignalsStayReadableUntilDrainedAndAStopSignalsToo) {
  WakeFd wake;
  ASSERT_TRUE(wake.Valid());
  EXPECT_FALSE(readable(wake));
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(readable(wake));
  wake.Drain();
  EXPECT_FALSE(readable(wake));
  wake.Drain();  // nothing pending: returns at once

  std::stop_source stop;
  {
    WakeOnStop onStop(stop.get_token(), wake);
    EXPECT_FALSE(readable(wake));
    stop.request_stop();
    EXPECT_TRUE(readable(wake));
  }
  wake.Drain();
  // A token already stopped signals at once.
  WakeOnStop late(stop.get_token(), wake);
  EXPECT_TRUE(readable(wake));
}

TEST(SignalTest, RaisedOnceStaysRaisedAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  std::jthread raiser([&] { s.Raise(); });
  s.Wait();
  s.Raise();
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitFor(std::chrono::milliseconds(0)));
}

TEST(LogTest, PrefixIsLocalYearMonthDayAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogPrefix(1738332309), "2025/01/31 14:05:09 ");
}

TEST(LogTest, QuotedEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nope", "\"nope\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nnext\t\x01", "\"line\\nnext\\t\\x01\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tovrin::base
