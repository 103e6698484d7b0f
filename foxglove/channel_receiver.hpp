#pragma once
// What takes the converted messages of the Foxglove channels it watches: a
// client's session, or the server's own recorder. Called from a topic's
// converter thread.

#include "foxglove/protocol.hpp"
#include "ws/shared_message.hpp"

#include <cstdint>
#include <string>

namespace orvane::foxglove {

class channel_receiver {
 public:
  virtual ~channel_receiver() = default;
  // A converted message of `channel_id`, stamped `time_ns`; its bytes are
  // shared with every other receiver of the channel, not copied. May throw
  // std::overflow_error when the receiver cannot take it.
  virtual void deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload, std::uint64_t time_ns) = 0;
  // Something the server tells of `channel_id` (its video cannot be made,
  // or comes again), for a receiver that still watches it.
  virtual void tell_of(std::uint32_t channel_id, status_level level, const std::string& message) = 0;
};

}  // namespace orvane::foxglove
