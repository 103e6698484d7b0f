#pragma once
// One stream's fan-out: sends each finished message to every subscriber
// of the stream (client connections, the recorder) as one shared buffer.

#include "distribution/stream_counters.hpp"
#include "logging/rate_limited_log.hpp"
#include "fbs/orvane_generated.h"
#include "ws/subscriber.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace orvane::gui::backend {

class fan_out {
 public:
  // Counts into `counters`, and tags every message with their stream.
  explicit fan_out(std::shared_ptr<stream_counters> counters);
  fan_out(const fan_out&) = delete;
  fan_out& operator=(const fan_out&) = delete;

  // Hands `message` to every subscriber still alive, as a message of this
  // stream. The subscribers are copied (strong references) under the lock
  // and sent to after it is released, so a subscriber that goes away meanwhile is
  // destroyed outside any lock. A subscriber that refuses the message (a
  // full reply queue, a failed allocation) misses it, with a rate-limited
  // record naming `type`; the others still get it. Callable from any thread.
  void send(const orvane::ws::shared_message& message, orvane::fbs::MessageType type);

  // Adds `subscriber` unless it is already held; reuses the slot of one that
  // has gone away. Only a weak reference is kept.
  void add(const std::shared_ptr<orvane::ws::subscriber>& subscriber);

  stream_counters& counters() const { return *counters_; }

 private:
  const std::shared_ptr<stream_counters> counters_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<orvane::ws::subscriber>> subscribers_;
  rate_limited_log refusal_log_{"Failed to send messages"};
};

}  // namespace orvane::gui::backend
