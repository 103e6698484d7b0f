#pragma once
// What takes the converted messages of the Foxglove channels it watches: a
// client's session, or the server's own recorder. Called from a topic's
// converter thread.

#include "foxglove/protocol.hpp"
#include "ws/shared_message.hpp"

#include <cstdint>
#include <string>

namespace orvane::foxglove {

// When a message's provider sent it, taken once then: on the replay's
// timeline (`time_ns`: a recording's own clock, a loop of files' time from
// the start of its span, the wall clock for a live source), in which of the
// replay's runs (a seek or a loop starts the next one, and the time may go
// back), and by the wall clock.
struct stamp {
  std::uint64_t time_ns = 0;
  std::uint64_t run = 0;
  std::uint64_t wall_ns = 0;
};

class channel_receiver {
 public:
  virtual ~channel_receiver() = default;
  // A converted message of `channel_id`, stamped `at` (its payload holds
  // at.time_ns); its bytes are shared with every other receiver of the
  // channel, not copied. May throw std::overflow_error when the receiver
  // cannot take it.
  virtual void deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload, const stamp& at) = 0;
  // Something the server tells of `channel_id` (its video cannot be made,
  // or comes again), for a receiver that still watches it.
  virtual void tell_of(std::uint32_t channel_id, status_level level, const std::string& message) = 0;
};

}  // namespace orvane::foxglove
