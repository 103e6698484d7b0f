/*
 * Collects a server's control frames and turns each write into a list of buffers. pong, ping and
 * close each build a waiting frame; frames() moves what waits into control_in_flight_ and puts it
 * before the messages. The buffers point into this object and into the messages, so both must stay
 * unchanged until written() is called after the write.
 */
#include "ws/frame_writer.hpp"

#include <algorithm>

namespace orvane::ws {

namespace {
// One control frame (at most 125 bytes of payload, as the caller ensures).
std::string control_frame(std::uint8_t opcode, const std::uint8_t* payload, std::size_t size) {
  std::string frame;
  // 0x80 marks the frame final. A close with code 1000 becomes 88 02 03 E8: opcode, length 2, then
  // the code with its high byte first.
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(size);
  frame.append(reinterpret_cast<const char*>(payload), size);
  return frame;
}
}  // namespace

void frame_writer::pong(const std::uint8_t* payload, std::size_t size) {
  if (close_.empty() && !close_written_) pong_ = control_frame(0xA, payload, size);
}

void frame_writer::ping() { ping_ = control_frame(0x9, nullptr, 0); }

void frame_writer::close(std::uint16_t code) {
  const std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
  close_ = control_frame(0x8, payload, sizeof payload);
  pong_.clear();
}

const std::vector<boost::asio::const_buffer>& frame_writer::frames(const std::vector<shared_message>& messages,
                                                                   bool binary) {
  if (!close_.empty()) close_written_ = true;
  control_in_flight_ = pong_ + ping_ + close_;
  pong_.clear(), ping_.clear(), close_.clear();
  buffers_.clear();
  if (!control_in_flight_.empty()) buffers_.emplace_back(control_in_flight_.data(), control_in_flight_.size());
  // Sized before the loop, since buffers_ keeps pointers to these headers and a later resize could
  // move them.
  text_headers_.resize(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (binary) {
      buffers_.emplace_back(m.header(), m.header_size());
    } else {
      auto& header = text_headers_[i];
      std::copy_n(m.header(), m.header_size(), header.begin());
      header[0] = 0x81;  // a final text frame
      buffers_.emplace_back(header.data(), m.header_size());
    }
    if (m.prefix_size()) buffers_.emplace_back(m.prefix(), m.prefix_size());
    buffers_.emplace_back(m.data(), m.size());
  }
  return buffers_;
}

}  // namespace orvane::ws
