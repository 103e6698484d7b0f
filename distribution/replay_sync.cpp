/*
 * Turns a frame's recorded timestamp into a wall-clock due time and blocks the caller until then.
 * start() sets the origin of a run and returns the id that wait_for_frame() must be given; stop()
 * and set_paused() change the shared state under the mutex and wake the waiters, which then check
 * it again. Pauses and clock jumps are kept as running totals that shift later due times.
 */
#include "distribution/replay_sync.hpp"

#include "distribution/data_provider.hpp"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace orvane::gui::backend {

namespace {
using clock = std::chrono::system_clock;
// The smallest positive normal double, not the most negative one, so a first frame stamped 0 is
// still told apart from no frame.
constexpr double no_frame_seen = std::numeric_limits<double>::min();
constexpr std::int64_t late_limit_ns = 10'000'000;
// A step of the recording's clock beyond this, either way, is a jump.
constexpr double max_step_s = 60;

std::int64_t to_ns(const clock::time_point& t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
clock::time_point from_ns(std::int64_t ns) {
  return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(ns)));
}
}  // namespace

data_provider_replay_sync::data_provider_replay_sync(const data_provider* counted_by, double time_offset_seconds,
                                                     bool paused, std::string stream)
    : time_offset_(time_offset_seconds),
      stream_(std::move(stream)),
      first_timestamp_(no_frame_seen),
      paused_(paused),
      counted_by_(counted_by) {}

std::int16_t data_provider_replay_sync::start(const time_point& start) {
  std::lock_guard lock(mutex_);
  if (run_id_ >= 0) throw std::runtime_error("data_provider_replay_sync is already running");
  start_ns_ = to_ns(start);
  if (paused_) pause_start_ns_ = start_ns_;
  paused_total_ns_ = 0;
  first_timestamp_ = no_frame_seen;
  last_timestamp_ = normal_interval_ = jump_shift_ = 0;
  jumps_ = 0;
  late_ = 0;
  // Run ids count up from 1; after 32767 runs they wrap back to 1.
  run_id_ = run_id_ == never_run || run_id_ == -32767 ? 1 : static_cast<std::int16_t>(1 - run_id_);
  return run_id_;
}

void data_provider_replay_sync::stop(std::int16_t run_id) {
  {
    std::lock_guard lock(mutex_);
    if (run_id_ <= 0 || (run_id != 0 && run_id != run_id_)) return;
    // Negated while stopped: no waiter's id matches any more, and start() still gets the next id
    // from it, as 1 - (-5) = 6 after run 5.
    run_id_ = static_cast<std::int16_t>(-run_id_);
  }
  cv_.notify_all();
}

void data_provider_replay_sync::set_paused(bool paused) {
  const auto now = to_ns(clock::now());
  {
    std::lock_guard lock(mutex_);
    // A repeated pause must not move pause_start_ns_, or the time already paused would be lost
    // from the total.
    if (paused == paused_) return;
    if (paused)
      pause_start_ns_ = now;
    else
      paused_total_ns_ += now - pause_start_ns_;
    paused_ = paused;
  }
  cv_.notify_all();
}

bool data_provider_replay_sync::is_running(std::int16_t run_id) {
  std::lock_guard lock(mutex_);
  return run_id >= 1 && run_id == run_id_;
}

std::uint64_t data_provider_replay_sync::late_frames() const {
  std::lock_guard lock(mutex_);
  return late_;
}

std::uint32_t data_provider_replay_sync::clock_jumps() const {
  std::lock_guard lock(mutex_);
  return jumps_;
}

bool data_provider_replay_sync::wait_for_frame(std::int16_t run_id, double timestamp) {
  std::unique_lock lock(mutex_);
  if (run_id <= 0 || run_id != run_id_) return false;
  const auto run_changed = [&] { return run_id != run_id_; };
  if (first_timestamp_ == no_frame_seen) {
    first_timestamp_ = timestamp;
  } else if (const double step = timestamp - last_timestamp_; std::abs(step) > max_step_s) {
    const double at = last_timestamp_ - jump_shift_ - first_timestamp_;  // into the replay
    // With stamps 100.0, 100.1 and 500.1 the step is 400 and the normal interval 0.1, so the shift
    // grows by 399.9 and the last frame lands 0.2 s into the replay.
    jump_shift_ += step - normal_interval_;
    ++jumps_;
    lock.unlock();
    jump_log_.write(boost::log::trivial::warning, [&] {
      std::ostringstream text;
      text << "Replay of " << stream_ << ": the recording's clock jumps " << (step > 0 ? "forward" : "back") << " by "
           << std::fixed << std::setprecision(3) << std::abs(step) << " s, " << at
           << " s into it; playing on as if it had not";
      return text.str();
    });
    lock.lock();
    // The run may have ended while the lock was released for logging; going on would write this
    // frame's stamp into the next run's state.
    if (run_changed()) return false;
  } else if (step > 0) {
    normal_interval_ = step;
  }
  last_timestamp_ = timestamp;
  // With a first stamp of 100, an offset of 0.5 and 3 s of finished pauses, a frame stamped 102.5
  // is due 2 + 3 = 5 s after the start.
  const auto target_ns = static_cast<std::int64_t>((timestamp - jump_shift_ - first_timestamp_ - time_offset_) * 1e9 +
                                                   static_cast<double>(start_ns_) +
                                                   static_cast<double>(paused_total_ns_));
  // A pause still going on holds every frame: the time it has lasted so
  // far makes no frame late.
  const auto now_ns = to_ns(clock::now());
  const auto pausing_ns = paused_ ? now_ns - pause_start_ns_ : 0;
  if (const auto late_ns = now_ns - target_ns - pausing_ns; late_ns > late_limit_ns) {
    const auto late = ++late_;
    lock.unlock();
    if (counted_by_) counted_by_->counters().late_frame();
    late_log_.write(boost::log::trivial::warning, [&] {
      return "Replay of " + stream_ + ": " + std::to_string(late) +
             " frames skipped so far in this run, as more than 10 ms late (the latest by " +
             std::to_string(late_ns / 1'000'000) + " ms); the machine may be too busy";
    });
    return false;
  }
  // True means the run changed before the due time; a timeout means the frame is due.
  if (cv_.wait_until(lock, from_ns(target_ns), run_changed)) return false;
  // The frame that fell due during a pause goes out as soon as it ends.
  cv_.wait(lock, [&] { return run_changed() || !paused_; });
  return !run_changed();
}

}  // namespace orvane::gui::backend
