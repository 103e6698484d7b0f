#pragma once
// The reader thread of a provider that reads a file or a live socket or
// device on a thread of its own. It owns the thread and serialises starts,
// restarts and stops, so a restart that arrives before the reader began its
// run on the replay clock still ends the old reader promptly.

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

  // For a body that can block outside the replay clock (a read from a
  // device, a socket's I/O loop): `interrupt` wakes it when the thread is
  // stopped, and `reset` runs after the join, before a new run starts.
  struct stop_hooks {
    std::function<void()> interrupt;
    std::function<void()> reset;
  };

  // `body` runs on the thread with the start time it was given; a body that
  // places frames on `clock` calls begin_run once it is ready to.
  replay_thread(data_provider_replay_sync& clock, std::function<void(time_point)> body, stop_hooks hooks = {});
  // Stops the run and joins.
  ~replay_thread();
  replay_thread(const replay_thread&) = delete;
  replay_thread& operator=(const replay_thread&) = delete;

  // Stops the current run, if any, joins its thread, and starts a new one.
  // Callable from any thread but the reader's own.
  void restart(const time_point& start);
  // Stops the current run and joins its thread. Providers call it first
  // thing in their destructor, before the members the body reads go away.
  void stop();

  // For the body: begins its run on the clock and returns the run id, or 0
  // when a stop came first (the body then just ends).
  std::int16_t begin_run(const time_point& start);

 private:
  void stop_and_join();

  data_provider_replay_sync& clock_;
  const std::function<void(time_point)> body_;
  const stop_hooks hooks_;
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace orvane::gui::backend
