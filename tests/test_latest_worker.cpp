// The latest-wins worker: jobs run on its own thread, a job offered while
// another waits replaces it, and destruction finishes the job under way and
// drops the one waiting.

#include "distribution/latest_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using orvane::gui::backend::latest_worker;
using namespace std::chrono_literals;

TEST(LatestWorker, ANewerJobReplacesTheOneWaiting) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> done;
  std::thread::id worker_thread;
  {
    latest_worker<int> worker([&](int& job) {
      std::unique_lock lock(mutex);
      worker_thread = std::this_thread::get_id();
      cv.notify_all();
      if (job == 1) cv.wait(lock, [&] { return release; });  // the first job holds the worker
      done.push_back(job);
      cv.notify_all();
    });
    EXPECT_FALSE(worker.offer(1));
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, 5s, [&] { return worker_thread != std::thread::id{}; });
    }
    // While 1 runs: 2 waits, 3 replaces it, 4 replaces 3.
    EXPECT_FALSE(worker.offer(2));
    EXPECT_TRUE(worker.offer(3));
    EXPECT_TRUE(worker.offer(4));
    {
      std::unique_lock lock(mutex);
      release = true;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return done.size() == 2; });
    }
    EXPECT_EQ(done, (std::vector<int>{1, 4}));
    EXPECT_NE(worker_thread, std::this_thread::get_id());
  }
}

TEST(LatestWorker, DestructionFinishesTheJobUnderWayAndDropsTheOneWaiting) {
  std::atomic<int> started{0}, finished{0};
  {
    latest_worker<int> worker([&](int&) {
      ++started;
      std::this_thread::sleep_for(200ms);
      ++finished;
    });
    worker.offer(1);
    for (int i = 0; i < 500 && started == 0; ++i) std::this_thread::sleep_for(1ms);
    worker.offer(2);  // waits behind the first, and is dropped
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
}
