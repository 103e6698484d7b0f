#pragma once
// The replay clock of a file provider: places each recorded frame on the
// common timeline that starts at the provision start time, skips frames more
// than 10 ms late, and holds frames while paused.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvane::gui::backend {

class data_provider_replay_sync {
 public:
  using time_point = std::chrono::system_clock::time_point;

  data_provider_replay_sync(double time_offset_seconds, bool paused);

  // Begins a run whose first frame is due at `start` and returns its id.
  // Throws std::runtime_error if a run is active.
  std::int16_t start(const time_point& start);
  // Ends the active run if its id is `run_id` (0: whichever is active) and
  // wakes every waiting frame.
  void stop(std::int16_t run_id);
  void set_paused(bool paused);
  // Blocks until the frame stamped `timestamp` (seconds) is due. True: send
  // it now. False: it is late, or the run has ended.
  bool wait_for_frame(std::int16_t run_id, double timestamp);
  bool is_running(std::int16_t run_id);

 private:
  static constexpr std::int16_t never_run = -32768;

  const double time_offset_;
  std::int16_t run_id_ = never_run;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t start_ns_ = 0;
  std::int64_t pause_start_ns_ = 0;
  std::int64_t paused_total_ns_ = 0;
  double first_timestamp_;
  bool paused_;
};

}  // namespace orvane::gui::backend
