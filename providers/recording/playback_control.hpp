#pragma once
// A recording being played back: its files, where each run of it starts and
// at what speed, and where playback is now. One is shared by every stream of
// the recording (each reads the settings when a run starts) and by the
// connections factory, which moves it when a client seeks or changes the
// rate, and then restarts every stream. Thread-safe; its lock is taken last.

#include "recording/recording_set.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::gui::backend {

struct playback_settings {
  double start_s = 0;  // seconds into the recording
  double rate = 1;     // min_rate to max_rate
};

class playback_control {
 public:
  using time_point = std::chrono::system_clock::time_point;
  static constexpr double min_rate = 0.1, max_rate = 10;

  // Reads the files (recording_set). Throws std::runtime_error for files that
  // cannot be played, and std::invalid_argument for a rate outside
  // min_rate..max_rate or a negative start; a start past the end is the end.
  playback_control(const std::vector<std::string>& paths, playback_settings settings);

  const orvane::recording::recording_set& recording() const { return recording_; }
  double length_seconds() const { return recording_.length_seconds(); }

  // What a run started now plays.
  playback_settings settings() const;
  // A run of every stream starts at `now` (the first client, a loop, a seek)
  // from settings().start_s.
  void started(time_point now);
  void set_paused(bool paused, time_point now);
  bool paused() const;
  // Seconds into the recording that playback has reached at `now`: the run's
  // start, moved on by the time played (pauses not counted) at its rate, and
  // at most the length.
  double position(time_point now) const;

  // New settings for the runs from `now` on: `start_s` (clamped to the
  // recording's length; without one, where playback is at `now`) and
  // `rate`, each when given. Throws
  // std::invalid_argument for a rate outside min_rate..max_rate or a
  // negative or not finite start; nothing changes then.
  playback_settings move_to(std::optional<double> start_s, std::optional<double> rate, time_point now);

 private:
  static void check(const playback_settings& settings);
  double position_locked(time_point now) const;

  const orvane::recording::recording_set recording_;
  mutable std::mutex mutex_;
  playback_settings settings_;
  std::optional<time_point> run_start_;  // none before the first run
  std::chrono::system_clock::duration paused_for_{};
  std::optional<time_point> paused_since_;
};

}  // namespace orvane::gui::backend
