/*
 * Turns a client's byte stream into whole messages and pings, one frame at a time. feed() gathers
 * a header, start_frame() checks it and sets up the payload, feed() then unmasks that payload
 * piece by piece, and end_frame() acts on the result. Progress is kept in members, so the input
 * may be cut at any byte. Control payloads go to control_ and data to message_, which lets a ping
 * arrive between fragments without disturbing the message. A fault goes through fail(), after
 * which feed() does nothing.
 */
#include "ws/frame_reader.hpp"

#include <algorithm>

namespace orvane::ws {

namespace {

constexpr std::uint8_t continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA;
// Control frames carry at most this much.
constexpr std::size_t max_control_payload = 125;
// A read buffer larger than this is given back after its message.
constexpr std::size_t kept_message_capacity = 4096;

// The close codes a peer may send: the RFC's own that are meant for the
// wire, and those for libraries (3000-3999) and applications (4000-4999).
bool valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  // 1004 to 1006 fall through to false: 1005 and 1006 are for local reporting and must not appear
  // in a frame.
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// Needs the first two header bytes. A masked frame with length field 126 has a header of 2 + 2 + 4
// = 8 bytes; field 127 gives 14, the size of header_.
std::size_t header_size_of(const std::uint8_t* header) {
  const auto length = header[1] & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & 0x80) ? 4 : 0);
}

}  // namespace

// The state outlives the call, so a character may be split between calls. For E2 82 AC, E2 sets
// needed_ to 2 and the next two bytes bring it back to 0.
bool utf8_checker::add(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = data[i];
    if (needed_ > 0) {
      if (b < low_ || b > high_) return false;
      // Only the byte right after the lead can have a narrowed range; later ones get the full
      // range again.
      low_ = 0x80, high_ = 0xBF;
      --needed_;
      continue;
    }
    if (b < 0x80) continue;
    // C0 and C1 could only begin overlong forms, so they fall to the refusal below.
    if (b >= 0xC2 && b <= 0xDF) {
      needed_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed_ = 2;
      if (b == 0xE0) low_ = 0xA0;   // no overlong forms
      if (b == 0xED) high_ = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed_ = 3;
      if (b == 0xF0) low_ = 0x90;   // no overlong forms
      if (b == 0xF4) high_ = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
  }
  return true;
}

// The problem text must not be empty: closed_by_peer() tells a fault from the peer's close by it
// alone.
void frame_reader::fail(std::uint16_t code, std::string problem) {
  ended_ = true;
  close_code_ = code;
  problem_ = std::move(problem);
  message_ = {};
  control_ = {};
}

void frame_reader::feed(const std::uint8_t* data, std::size_t size, handler& to) {
  while (size > 0 && !ended_) {
    if (!in_payload_) {
      // The first two bytes tell the header's full length, so it is gathered in two steps and no
      // payload byte is taken with it.
      const auto wanted = header_size_ < 2 ? 2 : header_size_of(header_);
      const auto take = std::min(size, wanted - header_size_);
      std::copy_n(data, take, header_ + header_size_);
      header_size_ += take, data += take, size -= take;
      // With fewer than two bytes in, header_[1] may still be the previous frame's, so the count
      // is tested first.
      if (header_size_ < 2 || header_size_ < header_size_of(header_)) continue;
      start_frame(to);
      continue;
    }
    // Compared in 64 bits because the payload size may not fit size_t; the result is at most size,
    // so the cast loses nothing.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, payload_size_ - payload_done_));
    const bool control = (opcode_ & 0x8) != 0;
    auto& into = control ? control_ : message_;
    const auto at = into.size();
    into.resize(at + take);
    // The mask position counts from the start of the frame: after 5 bytes, the next piece begins
    // with mask_[1].
    for (std::size_t i = 0; i < take; ++i) into[at + i] = data[i] ^ mask_[(payload_done_ + i) % 4];
    payload_done_ += take, data += take, size -= take;
    // Invalid text is refused as soon as it shows, not at the message's end.
    if (!control && text_ && !utf8_.add(into.data() + at, take)) {
      fail(invalid_data, "a text message that is not UTF-8");
      return;
    }
    if (payload_done_ == payload_size_) end_frame(to);
  }
}

void frame_reader::start_frame(handler& to) {
  const auto* h = header_;
  fin_ = (h[0] & 0x80) != 0;
  opcode_ = h[0] & 0x0F;
  std::uint64_t length = h[1] & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    // Big-endian: bytes 01 00 make 256.
    length = std::uint64_t{h[2]} << 8 | h[3];
    at = 4;
    if (length < 126) return fail(protocol_error, "a frame length in a longer form than it needs");
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = length << 8 | h[2 + i];
    at = 10;
    if (length >> 63) return fail(protocol_error, "a frame length with its highest bit set");
    if (length < 65536) return fail(protocol_error, "a frame length in a longer form than it needs");
  }
  if (h[0] & 0x70) return fail(protocol_error, "a frame with a reserved bit set");
  if (!(h[1] & 0x80)) return fail(protocol_error, "a frame that is not masked");
  std::copy_n(h + at, 4, mask_);
  const bool control = (opcode_ & 0x8) != 0;
  if (control) {
    if (opcode_ != close && opcode_ != ping && opcode_ != pong)
      return fail(protocol_error, "a frame of an unknown opcode");
    if (!fin_) return fail(protocol_error, "a fragmented control frame");
    if (length > max_control_payload) return fail(protocol_error, "a control frame of more than 125 bytes");
    control_.clear();
  } else if (opcode_ == continuation) {
    if (!in_message_) return fail(protocol_error, "a continuation frame with no message to continue");
  } else if (opcode_ == text || opcode_ == binary) {
    if (in_message_) return fail(protocol_error, "a new message inside a fragmented one");
    in_message_ = true;
    text_ = opcode_ == text;
    utf8_.reset();
  } else {
    return fail(protocol_error, "a frame of an unknown opcode");
  }
  // Subtracting from the limit avoids the overflow a sum could have. With a limit of 100 and 60
  // bytes held, a fragment of 40 passes and one of 41 is refused.
  if (!control && length > max_message_ - std::min<std::size_t>(message_.size(), max_message_))
    return fail(message_too_big, "a message of more than " + std::to_string(max_message_) + " bytes");
  header_size_ = 0;
  payload_size_ = length;
  payload_done_ = 0;
  in_payload_ = true;
  // feed() may have no bytes left to loop on, so an empty frame is finished here.
  if (length == 0) end_frame(to);
}

void frame_reader::end_frame(handler& to) {
  in_payload_ = false;
  if (opcode_ == ping) {
    to.on_ping(control_.data(), control_.size());
    return;
  }
  if (opcode_ == pong) return;
  if (opcode_ == close) {
    if (control_.empty()) {
      ended_ = true;
      close_code_ = normal_close;
      return;
    }
    if (control_.size() == 1) return fail(protocol_error, "a close frame of one byte");
    // Big-endian, so bytes 03 E8 are code 1000.
    const auto code = static_cast<std::uint16_t>(control_[0] << 8 | control_[1]);
    if (!valid_close_code(code)) return fail(protocol_error, "a close frame with code " + std::to_string(code));
    utf8_checker reason;
    if (!reason.add(control_.data() + 2, control_.size() - 2) || !reason.complete())
      return fail(invalid_data, "a close frame whose reason is not UTF-8");
    ended_ = true;
    close_code_ = code;
    return;
  }
  if (!fin_) return;
  // Only the final fragment must end on a whole character, since one may span two frames.
  if (text_ && !utf8_.complete()) return fail(invalid_data, "a text message that is not UTF-8");
  in_message_ = false;
  to.on_message(message_.data(), message_.size());
  // Cleared first, because shrink_to_fit() cannot go below the current size.
  message_.clear();
  if (message_.capacity() > kept_message_capacity) message_.shrink_to_fit();
}

}  // namespace orvane::ws
