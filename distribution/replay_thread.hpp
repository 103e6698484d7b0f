#pragma once
// The reader thread of a file provider. It owns the thread and serialises
// restarts, so a restart that arrives before the reader began its run on the
// replay clock still ends the old reader promptly.

#include "distribution/replay_sync.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::gui::backend {

class replay_thread {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // `body` runs on the thread with the start time it was given; it calls
  // begin_run once it is ready to place frames on `clock`.
  replay_thread(data_provider_replay_sync& clock, std::function<void(time_point)> body);
  // Stops the run and joins.
  ~replay_thread();
  replay_thread(const replay_thread&) = delete;
  replay_thread& operator=(const replay_thread&) = delete;

  // Stops the current run, joins its thread, and starts a new one.
  // Callable from any thread.
  void restart(const time_point& start);

  // For the body: begins its run on the clock and returns the run id, or 0
  // when a restart or the destructor came first (the body then just ends).
  std::int16_t begin_run(const time_point& start);

 private:
  void stop_and_join();

  data_provider_replay_sync& clock_;
  const std::function<void(time_point)> body_;
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace orvane::gui::backend
