#pragma once
// The replays' shared timeline: the start every replay counts from, the
// pause that holds them all, the loop that starts them over together every
// replay_duration seconds, seeks in a recording played back, and the time
// on it that each message is stamped with.

#include "app/provider_registry.hpp"
#include "providers/recording/playback_control.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::gui::backend {

// For tests of slow seeks: with `each` above zero, restarting each provider
// takes that much longer. Only the tests' server sets it (--hook
// slow_restart=MS).
void slow_restarts(std::chrono::milliseconds each);

class replay_timeline {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // A time on the timeline (ns since the Unix epoch) and the run it is in:
  // each start of the replays (the first provision after none, a loop, a
  // seek) begins the next run, where the time may go back.
  struct instant {
    std::uint64_t time_ns;
    std::uint64_t run;
  };

  // Loops every `replay_duration` seconds when that is positive. `playback`
  // (may be null) is told when runs start and pause. `registry` must outlive
  // the timeline.
  replay_timeline(double replay_duration, std::shared_ptr<playback_control> playback, provider_registry& registry);
  // Stops and joins the loop thread.
  ~replay_timeline();
  replay_timeline(const replay_timeline&) = delete;
  replay_timeline& operator=(const replay_timeline&) = delete;

  // The start a new provider counts from: now for a fresh provision (no
  // provider alive), which also starts the loop's period; the current one
  // otherwise. Called by the registry with its lock held.
  time_point provision_start(bool fresh);

  bool paused() const { return paused_; }
  // Pauses or resumes every replay (and the playback position). Never
  // called on an I/O thread (client_controls.hpp).
  void set_paused(bool paused);

  // Moves the recording played back and restarts every provider there;
  // either may be absent. Restarting joins the providers' reader threads,
  // with no lock of the registry's held: never called on an I/O thread.
  // Throws std::invalid_argument for a start or rate playback_control
  // refuses; nothing changes then.
  void seek(std::optional<double> start_s, std::optional<double> rate);
  // Starts every replay over now, as the loop does; for replays of files
  // that loop (a recording played back seeks instead). Never called on an
  // I/O thread.
  void restart();

  // Where the replays are now. A recording played back: its own log time
  // (where playback is). Files replayed in a loop: the loop's start (the
  // time this timeline was made) moved on by the time played in the run,
  // pauses not counted. Live sources: the wall clock, in run 0.
  instant now() const;
  // The times replayed: the recording's first and last log times, or the
  // loop's span; none for live sources.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span() const;
  bool loops() const { return replay_duration_ > 0 && !playback_; }

  // Told, on the thread that made it, of each pause or resume (false, once
  // the providers hold or go on) and each start of a run by a loop, a seek
  // or restart() (true, before the providers start over, so that it comes
  // before anything of the new run), with no lock held. Set before any
  // provider is made.
  void on_change(std::function<void(bool restarted)> listener) { listener_ = std::move(listener); }

 private:
  void loop();
  // Restarts every provider now: for the loop's `generation`, unless that
  // has passed; without one (a seek), always, moving the loop's deadline.
  void restart_providers(std::optional<std::uint64_t> generation);
  // The next run begins at start_, with nothing paused in it yet (but from
  // its start, while paused). Under mutex_.
  void begin_run();

  const double replay_duration_;
  const std::shared_ptr<playback_control> playback_;
  provider_registry& registry_;
  // Read by the makers under the registry's lock.
  std::atomic<bool> paused_{false};
  std::function<void(bool)> listener_;
  // The loop's span starts here.
  const std::uint64_t origin_ns_;

  // One loop thread serves every provision: a new provision moves its
  // deadline (a new generation) instead of replacing the thread, so nothing
  // ever waits for the loop while holding the registry's lock.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::unique_ptr<std::thread> thread_;
  bool stop_ = false;
  std::uint64_t generation_ = 0;
  time_point start_{};
  // The run, and the time paused in it (for a loop of files' time).
  std::uint64_t run_ = 0;
  std::chrono::system_clock::duration paused_for_{};
  std::optional<time_point> paused_since_;
};

}  // namespace orvane::gui::backend
