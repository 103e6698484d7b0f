#pragma once
// Makes the frames a server sends (RFC 6455: unmasked, never fragmented):
// each outgoing message as one binary or text frame, its header made once
// beside the bytes (shared_message), and the control frames (the answer to
// the latest ping, a ping of ours, the close frame) between messages. No
// socket here: one write's buffers come out, ready for a gathered write.

#include "ws/shared_message.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::ws {

class frame_writer {
 public:
  // Control frames to go out with the next write. Only the latest ping
  // needs its answer; after close() no pong goes, and once the close frame
  // is in a write, nothing more does.
  void pong(const std::uint8_t* payload, std::size_t size);
  void ping();
  void close(std::uint16_t code);
  bool control_waiting() const { return !pong_.empty() || !ping_.empty() || !close_.empty(); }
  // True once the close frame went into a write.
  bool close_written() const { return close_written_; }

  // The buffers of one write: the control frames waiting, then each of
  // `messages` as one frame, of the kind the message says (binary or text),
  // or text for every one when `binary` is false. They refer to
  // the messages' bytes and to this writer's, and hold until written().
  const std::vector<boost::asio::const_buffer>& frames(const std::vector<shared_message>& messages, bool binary);
  // The write of the last frames() ended.
  void written() { control_in_flight_.clear(); }

 private:
  std::string pong_, ping_, close_;
  std::string control_in_flight_;
  bool close_written_ = false;
  // Kept from write to write.
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<std::array<std::uint8_t, 10>> text_headers_;
};

}  // namespace orvane::ws
