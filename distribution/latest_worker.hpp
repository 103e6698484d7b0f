#pragma once
// A worker that keeps only the newest job: each job offered runs on the
// worker's own thread, and a job offered while an older one still waits
// replaces it, so a worker that falls behind skips to the newest. The
// worker starts its thread when made and joins it when destroyed.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace orvane::gui::backend {

template <typename T>
class latest_worker {
 public:
  // Runs `work` with each job taken, on the worker's thread, with no lock held.
  explicit latest_worker(std::function<void(T& job)> work) : work_(std::move(work)), thread_([this] { run(); }) {}
  // Stops and joins the thread: a job under way is finished, one waiting is dropped.
  ~latest_worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  latest_worker(const latest_worker&) = delete;
  latest_worker& operator=(const latest_worker&) = delete;

  // Hands `job` to the worker; returns at once, true when it replaced a job
  // that was still waiting. The job replaced is destroyed outside the lock.
  bool offer(T job) {
    return offer(std::move(job), [](T&, T&) {});
  }
  // The same, calling `carry(replaced, job)` first, under the lock, when
  // `job` replaces a waiting one: it may take what it needs of it (cheap
  // moves only).
  template <typename Carry>
  bool offer(T job, Carry&& carry) {
    std::optional<T> replaced;
    {
      std::lock_guard lock(mutex_);
      replaced.swap(waiting_);
      if (replaced) carry(*replaced, job);
      waiting_.emplace(std::move(job));
    }
    wake_.notify_one();
    return replaced.has_value();
  }

 private:
  void run() {
    for (;;) {
      std::optional<T> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || waiting_; });
        if (stopping_) return;
        next.swap(waiting_);
      }
      work_(*next);
    }
  }

  const std::function<void(T&)> work_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<T> waiting_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace orvane::gui::backend
