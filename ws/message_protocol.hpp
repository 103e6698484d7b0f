#pragma once
// A message protocol spoken over one WebSocket connection, chosen at its
// handshake (connection::speak): it gets the connection's messages and its
// opening and end, on the connection's strand, and sees neither frames nor
// lanes. It sends through its connection.

#include <cstddef>
#include <cstdint>

namespace orvane::ws {

class message_protocol {
 public:
  virtual ~message_protocol() = default;
  // The handshake is answered; once, before any message.
  virtual void on_open() {}
  // One complete message, `text` when it came as a text frame.
  virtual void on_message(const std::uint8_t* data, std::size_t size, bool text) = 0;
  // The connection has ended; once, and nothing more is read then.
  virtual void on_close() {}
};

}  // namespace orvane::ws
