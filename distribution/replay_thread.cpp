#include "distribution/replay_thread.hpp"

namespace orvane::gui::backend {

replay_thread::replay_thread(data_provider_replay_sync& clock, std::function<void(time_point)> body,
                             stop_hooks hooks)
    : clock_(clock), body_(std::move(body)), hooks_(std::move(hooks)) {}

replay_thread::~replay_thread() { stop(); }

void replay_thread::restart(const time_point& start) {
  std::lock_guard lock(mutex_);
  stop_and_join();
  cancelled_ = false;
  thread_ = std::thread([this, start] { body_(start); });
}

void replay_thread::stop() {
  std::lock_guard lock(mutex_);
  stop_and_join();
}

std::int16_t replay_thread::begin_run(const time_point& start) {
  const auto run = clock_.start(start);
  // A stop that came before this run began must still end it; the flag is
  // set before that stop, so one of the two sees the other.
  if (cancelled_) {
    clock_.stop(run);
    return 0;
  }
  return run;
}

void replay_thread::stop_and_join() {
  cancelled_ = true;
  clock_.stop(0);
  if (hooks_.interrupt) hooks_.interrupt();
  if (thread_.joinable()) thread_.join();
  clock_.stop(0);
  if (hooks_.reset) hooks_.reset();
}

}  // namespace orvane::gui::backend
