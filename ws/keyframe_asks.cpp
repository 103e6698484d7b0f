/*
 * Keeps a process-wide table of who listens on which stream and when each stream was last asked
 * for a keyframe. Constructing a listener adds a row and destroying it removes that row by id,
 * while an ask checks the stream's interval, copies the matching callbacks under the mutex and
 * calls them after unlocking. Id 0 marks a listener that holds no row, as after a move.
 */
#include "ws/keyframe_asks.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane::ws {

namespace {

// The callback is shared so that an ask can go on calling its copy after the row is gone; it may
// therefore still run just after its listener was destroyed.
struct listening {
  std::uint64_t id;
  stream_id stream;
  std::shared_ptr<const std::function<void()>> on_ask;
};

struct asks {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<listening> listeners;
  std::map<stream_id, std::chrono::steady_clock::time_point> last_ask;
};

asks& registry() {
  // Never destroyed: connections may ask while the process exits.
  static auto& all = *new asks;
  return all;
}

}  // namespace

keyframe_listener::keyframe_listener(stream_id stream, std::function<void()> on_ask) {
  auto& r = registry();
  auto callback = std::make_shared<const std::function<void()>>(std::move(on_ask));
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.listeners.push_back({id_, stream, std::move(callback)});
}

keyframe_listener::~keyframe_listener() {
  if (!id_) return;
  auto& r = registry();
  // Declared before the lock, so it is destroyed after the unlock.
  std::shared_ptr<const std::function<void()>> gone;  // let go of outside the lock
  std::lock_guard lock(r.mutex);
  for (auto it = r.listeners.begin(); it != r.listeners.end(); ++it) {
    if (it->id != id_) continue;
    gone = std::move(it->on_ask);
    r.listeners.erase(it);
    break;
  }
}

keyframe_listener::keyframe_listener(keyframe_listener&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

keyframe_listener& keyframe_listener::operator=(keyframe_listener&& other) noexcept {
  if (this != &other) {
    keyframe_listener old(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool ask_keyframe(stream_id stream, std::chrono::steady_clock::time_point now) {
  auto& r = registry();
  std::vector<std::shared_ptr<const std::function<void()>>> callbacks;
  {
    std::lock_guard lock(r.mutex);
    // A first ask passes at once. With asks at 0 s, 0.6 s and 1 s, the second returns false
    // without moving the stored time, so the third passes. An ask that passes starts the interval
    // even when nobody listens.
    auto [last, fresh] = r.last_ask.try_emplace(stream, now);
    if (!fresh && now - last->second < keyframe_ask_interval) return false;
    last->second = now;
    for (const auto& l : r.listeners)
      if (l.stream == stream) callbacks.push_back(l.on_ask);
  }
  for (const auto& callback : callbacks) (*callback)();
  return true;
}

}  // namespace orvane::ws
