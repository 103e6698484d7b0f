#pragma once
// Who makes a video stream's keyframes, and the asks for one. An encoder
// listens on its stream while it runs; a client's outbox that must skip to
// a keyframe (a client that joins, or one whose link lost a frame) asks
// through its connection. However many clients ask, at most one ask a
// second per stream reaches the listeners, as video calls do.

#include "ws/shared_message.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvane::ws {

inline constexpr std::chrono::seconds keyframe_ask_interval{1};

// Listens while it lives; move-only. The listener is called on the asking
// thread (a connection's), with no lock held: it must only note the ask.
class keyframe_listener {
 public:
  keyframe_listener() = default;
  keyframe_listener(stream_id stream, std::function<void()> on_ask);
  ~keyframe_listener();
  keyframe_listener(keyframe_listener&& other) noexcept;
  keyframe_listener& operator=(keyframe_listener&& other) noexcept;
  keyframe_listener(const keyframe_listener&) = delete;
  keyframe_listener& operator=(const keyframe_listener&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Asks `stream`'s listeners for a keyframe, unless one was asked for less
// than keyframe_ask_interval ago. Returns whether the ask went through.
// Callable from any thread.
bool ask_keyframe(stream_id stream, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace orvane::ws
