#include "distribution/replay_sync.hpp"

#include <limits>
#include <stdexcept>

namespace orvane::gui::backend {

namespace {
using clock = std::chrono::system_clock;
constexpr double no_frame_seen = std::numeric_limits<double>::min();
constexpr std::int64_t late_limit_ns = 10'000'000;

std::int64_t to_ns(const clock::time_point& t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
clock::time_point from_ns(std::int64_t ns) {
  return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(ns)));
}
}  // namespace

data_provider_replay_sync::data_provider_replay_sync(double time_offset_seconds, bool paused)
    : time_offset_(time_offset_seconds), first_timestamp_(no_frame_seen), paused_(paused) {}

std::int16_t data_provider_replay_sync::start(const time_point& start) {
  std::lock_guard lock(mutex_);
  if (run_id_ >= 0) throw std::runtime_error("data_provider_replay_sync is already running");
  start_ns_ = to_ns(start);
  if (paused_) pause_start_ns_ = start_ns_;
  paused_total_ns_ = 0;
  first_timestamp_ = no_frame_seen;
  // Run ids count up from 1; after 32767 runs they wrap back to 1.
  run_id_ = run_id_ == never_run || run_id_ == -32767 ? 1 : static_cast<std::int16_t>(1 - run_id_);
  return run_id_;
}

void data_provider_replay_sync::stop(std::int16_t run_id) {
  {
    std::lock_guard lock(mutex_);
    if (run_id_ <= 0 || (run_id != 0 && run_id != run_id_)) return;
    run_id_ = static_cast<std::int16_t>(-run_id_);
  }
  cv_.notify_all();
}

void data_provider_replay_sync::set_paused(bool paused) {
  const auto now = to_ns(clock::now());
  {
    std::lock_guard lock(mutex_);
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

bool data_provider_replay_sync::wait_for_frame(std::int16_t run_id, double timestamp) {
  std::unique_lock lock(mutex_);
  if (run_id <= 0 || run_id != run_id_) return false;
  if (first_timestamp_ == no_frame_seen) first_timestamp_ = timestamp;
  const auto run_changed = [&] { return run_id != run_id_; };
  const auto target_ns = static_cast<std::int64_t>((timestamp - first_timestamp_ - time_offset_) * 1e9 +
                                                   static_cast<double>(start_ns_) +
                                                   static_cast<double>(paused_total_ns_));
  if (to_ns(clock::now()) - target_ns > late_limit_ns) return false;
  if (cv_.wait_until(lock, from_ns(target_ns), run_changed)) return false;
  // The frame that fell due during a pause goes out as soon as it ends.
  cv_.wait(lock, [&] { return run_changed() || !paused_; });
  return !run_changed();
}

}  // namespace orvane::gui::backend
