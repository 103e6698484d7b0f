/*
 * Keeps the clock the replays share: start_, the run number and the time paused, guarded by
 * mutex_. A fresh provision, a loop, a seek and restart() each set start_ and then call begin_run.
 * The loop thread sleeps until start_ plus the period; a new generation_ with a notify makes it
 * count afresh. Restarts and pauses go through the registry in two callbacks, the first changing
 * the state here, the second acting on the providers.
 */
#include "app/replay_timeline.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace orvane::gui::backend {

namespace {
std::atomic<std::int64_t> slow_restart_ms{0};
}  // namespace

void slow_restarts(std::chrono::milliseconds each) { slow_restart_ms = each.count(); }

namespace {
std::uint64_t ns_of(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
}  // namespace

replay_timeline::replay_timeline(double replay_duration, std::shared_ptr<playback_control> playback,
                                 provider_registry& registry)
    : replay_duration_(replay_duration),
      playback_(std::move(playback)),
      registry_(registry),
      origin_ns_(ns_of(std::chrono::system_clock::now())) {}

replay_timeline::instant replay_timeline::now() const {
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mutex_);
  const auto run = run_;
  if (playback_) {
    lock.unlock();
    const auto start = playback_->recording().start_time();
    return {start + static_cast<std::uint64_t>(playback_->position(now) * 1e9), run};
  }
  if (replay_duration_ <= 0) return {ns_of(now), 0};
  // Pauses are taken off: with a start at 100 s, 3 s of ended pauses and one open since 118 s, 120
  // s gives 20 - 3 - 2 = 15 s played. The clock was read before the lock, so a restart in between
  // can put start_ after it; the clamp then gives 0.
  auto played = now - start_ - paused_for_;
  if (paused_since_) played -= now - *paused_since_;
  const auto played_ns = std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(played).count(), 0,
      static_cast<std::int64_t>(replay_duration_ * 1e9));
  return {origin_ns_ + static_cast<std::uint64_t>(played_ns), run};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> replay_timeline::span() const {
  if (playback_) return std::pair{playback_->recording().start_time(), playback_->recording().end_time()};
  if (replay_duration_ > 0)
    return std::pair{origin_ns_, origin_ns_ + static_cast<std::uint64_t>(replay_duration_ * 1e9)};
  return std::nullopt;
}

void replay_timeline::begin_run() {
  ++run_;
  paused_for_ = {};
  paused_since_.reset();
  // start_ must already be the new run's: the open pause then covers the run from its beginning,
  // and a loop of files stays at 0 s played until resumed.
  if (paused_) paused_since_ = start_;
}

void replay_timeline::restart() {
  BOOST_LOG_TRIVIAL(info) << "Starting the replays over";
  restart_providers(std::nullopt);
}

replay_timeline::~replay_timeline() {
  std::unique_lock lock(mutex_);
  if (!thread_) return;
  // Set under the lock, so the loop cannot miss it between testing its condition and falling
  // asleep. The join then waits for any restart under way.
  stop_ = true;
  lock.unlock();
  cv_.notify_all();
  thread_->join();
}

replay_timeline::time_point replay_timeline::provision_start(bool fresh) {
  std::unique_lock lock(mutex_);
  if (!fresh) return start_;
  start_ = std::chrono::system_clock::now();
  begin_run();
  if (playback_) playback_->started(start_);
  if (replay_duration_ > 0) {
    // Wakes a loop still waiting for the old deadline. A thread made here first blocks on mutex_,
    // and so reads the start_ set above.
    ++generation_;
    if (!thread_) thread_ = std::make_unique<std::thread>([this] { loop(); });
  }
  const auto start = start_;
  lock.unlock();
  cv_.notify_all();
  return start;
}

void replay_timeline::set_paused(bool paused) {
  registry_.with_providers(
      [&] {
        const auto now = std::chrono::system_clock::now();
        {
          std::lock_guard lock(mutex_);
          // Pausing twice keeps the first time, and resuming twice adds nothing to paused_for_.
          if (paused && !paused_since_) paused_since_ = now;
          if (!paused && paused_since_) {
            paused_for_ += now - *paused_since_;
            paused_since_.reset();
          }
          paused_ = paused;
        }
        if (playback_) playback_->set_paused(paused, now);
        return true;
      },
      [&](const provider_registry::providers& providers) {
        for (const auto& provider : providers) provider->set_paused(paused);
      });
  if (listener_) listener_(false);
}

void replay_timeline::seek(std::optional<double> start_s, std::optional<double> rate) {
  if (!playback_) return;
  const auto settings = playback_->move_to(start_s, rate, std::chrono::system_clock::now());
  BOOST_LOG_TRIVIAL(info) << "Playing the recording from " << settings.start_s << " s at rate " << settings.rate;
  restart_providers(std::nullopt);
}

void replay_timeline::loop() {
  const auto period = std::chrono::milliseconds(static_cast<std::int64_t>(replay_duration_ * 1000));
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) return;
    const auto generation = generation_;
    const auto deadline = start_ + period;
    const auto moved = [&] { return stop_ || generation_ != generation; };
    // True means a stop or a new generation: go round and read start_ again. False means the
    // deadline passed with neither, so the run is over.
    if (cv_.wait_until(lock, deadline, moved)) continue;
    // provision_start takes mutex_ with the registry's lock held; entering the registry with
    // mutex_ held would reverse that order and could deadlock.
    lock.unlock();
    restart_providers(generation);
    lock.lock();
  }
}

void replay_timeline::restart_providers(std::optional<std::uint64_t> generation) {
  time_point now;
  registry_.with_providers(
      [&] {
        {
          std::lock_guard lock(mutex_);
          // A new provision or a stop may have come while this waited for
          // the registry; then the deadline that woke the loop no longer
          // holds.
          if (generation && (stop_ || generation_ != *generation)) return false;
          // A seek starts a new generation: the loop counts from now.
          if (!generation) ++generation_;
          now = std::chrono::system_clock::now();
          start_ = now;
          begin_run();
        }
        // The loop's own restart needs no wake-up: its thread is running this call and reads the
        // new start_ on its next turn.
        if (!generation) cv_.notify_all();
        if (playback_) playback_->started(now);
        return true;
      },
      [&](const provider_registry::providers& providers) {
        // Told before the providers start over: what they send of the new
        // run comes after it.
        if (listener_) listener_(true);
        for (const auto& provider : providers) {
          if (const auto slow = slow_restart_ms.load(); slow > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(slow));
          // Each provider gets the same instant, the one in start_, however long those before it
          // took to restart.
          provider->restart(now);
        }
      });
}

}  // namespace orvane::gui::backend
