#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tovrin::base {
namespace {

TEST(WorkerPoolTest, EveryPartRunsOncePerRunOnItsOwnThread) {
  for (int size : {1, 2, 5}) {
    WorkerPool pool(size);
    ASSERT_EQ(pool.Size(), size);
    for (int run = 0; run < 50; run++) {
      std::vector<int> calls(size, 0);
      std::vector<std::thread::id> threads(size);
      auto job = [&](int part) {
        calls[part]++;
        threads[part] = std::this_thread::get_id();
      };
      pool.Run(job);
      EXPECT_EQ(calls, std::vector<int>(size, 1)) << size;
      EXPECT_EQ(threads[0], std::this_thread::get_id());
      EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), static_cast<std::size_t>(size));
    }
  }
}

TEST(WorkerPoolTest, SizesAreAtLeastOne) {
  EXPECT_EQ(WorkerPool(0).Size(), 1);
  EXPECT_GE(WorkerPool::Processors(8), 1);
  EXPECT_LE(WorkerPool::Processors(8), 8);
  EXPECT_EQ(WorkerPool::Processors(1), 1);
  EXPECT_EQ(WorkerPool::Processors(0), 1);
}

}  // namespace
}  // namespace tovrin::base
