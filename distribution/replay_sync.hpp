#pragma once
// The replay clock of a file provider: places each recorded frame on the
// common timeline that starts at the provision start time, skips frames more
// than 10 ms late, and holds frames while paused.
//
// A recording's clock that jumps by more than a minute, either way, is
// logged and played on as if the jump were one normal interval between
// frames; without that a jump forward would stall the stream and a jump back
// would make every later frame late. Late frames are counted per run and
// reported through a rate-limited record that names the stream.

#include "distribution/stream_counters.hpp"
#include "logging/rate_limited_log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

class data_provider;

class data_provider_replay_sync {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // `stream` names the recording in log records. Late frames count into the
  // counters of `counted_by` (which must outlive the clock) when it is given.
  data_provider_replay_sync(const data_provider* counted_by, double time_offset_seconds, bool paused,
                            std::string stream = "a recording");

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

  // Frames of the current (or last) run skipped as late, so far.
  std::uint64_t late_frames() const;
  // Jumps of the recording's clock played over in the current run.
  std::uint32_t clock_jumps() const;

 private:
  static constexpr std::int16_t never_run = -32768;

  const double time_offset_;
  const std::string stream_;
  std::int16_t run_id_ = never_run;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::int64_t start_ns_ = 0;
  std::int64_t pause_start_ns_ = 0;
  std::int64_t paused_total_ns_ = 0;
  double first_timestamp_;
  bool paused_;
  // What the recording's clock did so far in this run, in its seconds.
  double last_timestamp_ = 0, normal_interval_ = 0, jump_shift_ = 0;
  std::uint32_t jumps_ = 0;
  std::uint64_t late_ = 0;
  // Late frames over every run, for the health endpoints.
  const data_provider* const counted_by_;
  rate_limited_log late_log_{"Replay: late frames", std::chrono::seconds(5), 1};
  rate_limited_log jump_log_{"Replay: clock jumps", std::chrono::seconds(5), 3};
};

}  // namespace orvane::gui::backend
