#pragma once
// Reads the WebSocket frames a client sends (RFC 6455, no extensions), from
// whatever pieces its socket delivers, and checks them as the RFC says:
// - every frame masked, no reserved bit set, no unknown opcode;
// - control frames (close, ping, pong) whole, with at most 125 bytes, and
//   allowed between the frames of a fragmented message;
// - a message of at most max_message bytes, refused by its header, before
//   any of its payload is read;
// - text valid UTF-8, checked as it arrives, across fragments too;
// - a close frame's code one a peer may send, and its reason UTF-8.
// It ends at the peer's close frame or at the first fault, with the code to
// answer in the server's close frame (the peer's own, 1002 protocol error,
// 1007 invalid text, 1009 too big); nothing after that is read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::ws {

// Checks UTF-8 piece by piece: overlong forms, surrogates and code points
// past U+10FFFF are invalid.
class utf8_checker {
 public:
  // False once the bytes so far cannot begin valid UTF-8.
  bool add(const std::uint8_t* data, std::size_t size);
  // True when the bytes so far are valid UTF-8 and end with a whole character.
  bool complete() const { return needed_ == 0; }
  void reset() { needed_ = 0; }

 private:
  unsigned needed_ = 0;  // continuation bytes still to come
  std::uint8_t low_ = 0x80, high_ = 0xBF;  // the next one's range
};

class frame_reader {
 public:
  // What a client's frames amount to.
  class handler {
   public:
    // A whole data message (text or binary); the bytes are valid during the call.
    virtual void on_message(const std::uint8_t* data, std::size_t size) = 0;
    // A ping, to be answered with a pong carrying `payload`.
    virtual void on_ping(const std::uint8_t* payload, std::size_t size) = 0;

   protected:
    ~handler() = default;
  };

  // Close codes this reader answers with.
  static constexpr std::uint16_t normal_close = 1000, protocol_error = 1002, invalid_data = 1007,
                                 message_too_big = 1009;

  explicit frame_reader(std::size_t max_message) : max_message_(max_message) {}

  // Reads `size` bytes: calls `to` for each message and ping they complete,
  // until the reader ends. Bytes fed after it ended are ignored.
  void feed(const std::uint8_t* data, std::size_t size, handler& to);
  // During handler::on_message: true when the message is text.
  bool message_is_text() const { return text_; }

  // True once a close frame came or the frames broke the protocol.
  bool ended() const { return ended_; }
  // True when the end was the peer's close frame.
  bool closed_by_peer() const { return ended_ && problem_.empty(); }
  // The code of the server's close frame: the peer's, echoed (1000 when it
  // gave none), or that of the fault.
  std::uint16_t close_code() const { return close_code_; }
  // What the fault was, for the records; empty for the peer's close.
  const std::string& problem() const { return problem_; }

 private:
  void start_frame(handler& to);
  void end_frame(handler& to);
  void fail(std::uint16_t code, std::string problem);

  const std::size_t max_message_;
  // The frame being read: its header, then its payload.
  std::uint8_t header_[14] = {};
  std::size_t header_size_ = 0;
  bool in_payload_ = false;
  std::uint8_t opcode_ = 0;
  bool fin_ = false;
  std::uint8_t mask_[4] = {};
  std::uint64_t payload_size_ = 0, payload_done_ = 0;
  // The data message being put together, and whether it is text.
  std::vector<std::uint8_t> message_;
  bool in_message_ = false, text_ = false;
  utf8_checker utf8_;
  // A control frame's payload.
  std::vector<std::uint8_t> control_;
  bool ended_ = false;
  std::uint16_t close_code_ = 0;
  std::string problem_;
};

}  // namespace orvane::ws
