#pragma once
// What a provider's fan-out sends to: a client connection, or the server's
// own recorder.

#include "ws/shared_message.hpp"

namespace orvane::ws {

class subscriber {
 public:
  virtual ~subscriber() = default;
  // Takes one message (a reference to its bytes, no copy) and returns at
  // once, from any thread. May throw std::overflow_error or std::bad_alloc
  // when it cannot take the message; the message is then not taken.
  virtual void send(shared_message message) = 0;
};

}  // namespace orvane::ws
