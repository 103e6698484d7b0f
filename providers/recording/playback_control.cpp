/*
 * Works out where playback stands from wall-clock times instead of counting messages. started()
 * marks the beginning of a run, set_paused() adds up the time spent paused, and position() scales
 * what is left by the rate. The mutex guards all of this state; the recording is constant and read
 * without it.
 */
#include "providers/recording/playback_control.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane::gui::backend {

playback_control::playback_control(const std::vector<std::string>& paths, playback_settings settings)
    : recording_(paths), settings_(settings) {
  check(settings_);
  settings_.start_s = std::min(settings_.start_s, length_seconds());
}

void playback_control::check(const playback_settings& settings) {
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(settings.rate >= min_rate && settings.rate <= max_rate))
    throw std::invalid_argument("recording_rate must be between 0.1 and 10");
  if (!(settings.start_s >= 0) || !std::isfinite(settings.start_s))
    throw std::invalid_argument("recording_start must not be negative");
}

playback_settings playback_control::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void playback_control::started(time_point now) {
  std::lock_guard lock(mutex_);
  run_start_ = now;
  paused_for_ = {};
  // A pause that began before the run counts only from the run's start.
  if (paused_since_) paused_since_ = now;
}

void playback_control::set_paused(bool paused, time_point now) {
  std::lock_guard lock(mutex_);
  if (paused == paused_since_.has_value()) return;
  if (paused) {
    paused_since_ = now;
  } else {
    if (run_start_) paused_for_ += now - std::max(*paused_since_, *run_start_);
    paused_since_.reset();
  }
}

bool playback_control::paused() const {
  std::lock_guard lock(mutex_);
  return paused_since_.has_value();
}

double playback_control::position(time_point now) const {
  std::lock_guard lock(mutex_);
  return position_locked(now);
}

double playback_control::position_locked(time_point now) const {
  if (!run_start_) return settings_.start_s;  // already at most the length
  // While paused, time stands still at the start of the pause. Starting at 10 s with rate 2, a run
  // begun at t=100 and paused from 103 to 105 has played 8 s by t=110 and stands at 26 s.
  const auto until = paused_since_ ? std::max(*paused_since_, *run_start_) : std::max(now, *run_start_);
  const auto played = std::chrono::duration<double>(until - *run_start_ - paused_for_).count();
  return std::min(settings_.start_s + std::max(played, 0.0) * settings_.rate, length_seconds());
}

playback_settings playback_control::move_to(std::optional<double> start_s, std::optional<double> rate,
                                            time_point now) {
  std::lock_guard lock(mutex_);
  // The old run start stays in force, so started() must follow for position() to count from the
  // new settings.
  auto next = settings_;
  // A rate alone goes on from where playback is.
  next.start_s = start_s ? *start_s : position_locked(now);
  if (rate) next.rate = *rate;
  check(next);
  next.start_s = std::min(next.start_s, length_seconds());
  settings_ = next;
  return settings_;
}

}  // namespace orvane::gui::backend
