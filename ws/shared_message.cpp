/*
 * Makes the frame headers of shared messages and keeps the process-wide table of stream names.
 * Every message built here gets its header from make_header, which must run once the sizes are set
 * because it encodes prefix plus bytes. The table only grows, under one mutex, so an id is its
 * name's position plus one.
 */
#include "ws/shared_message.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <mutex>
#include <vector>

namespace orvane::ws {

namespace {
std::mutex names_mutex;
// By id - 1; a deque keeps references stable as it grows.
std::deque<std::string>& names() {
  // Never deleted, so threads still running at process exit can use it.
  static auto& kept = *new std::deque<std::string>;
  return kept;
}
}  // namespace

stream_id new_stream(const std::string& name) {
  std::lock_guard lock(names_mutex);
  names().push_back(name);
  return static_cast<stream_id>(names().size());
}

std::string stream_name(stream_id id) {
  std::lock_guard lock(names_mutex);
  if (id == no_stream || id > names().size()) return {};
  return names()[id - 1];
}

void shared_message::make_header(std::uint8_t opcode) {
  header_[0] = 0x80 | opcode;  // a final frame
  const std::size_t length = prefix_size_ + size_;
  if (length < 126) {
    header_[1] = static_cast<std::uint8_t>(length);
    header_size_ = 2;
  } else if (length < 65536) {
    // A length of 300 is sent as 126, 1, 44: high byte first.
    header_[1] = 126;
    header_[2] = static_cast<std::uint8_t>(length >> 8);
    header_[3] = static_cast<std::uint8_t>(length);
    header_size_ = 4;
  } else {
    header_[1] = 127;
    for (int i = 0; i < 8; ++i) header_[2 + i] = static_cast<std::uint8_t>(std::uint64_t{length} >> (56 - 8 * i));
    header_size_ = 10;
  }
}

shared_message shared_message::text(std::string text, stream_id stream) {
  auto bytes = std::make_shared<std::string>(std::move(text));
  // Read before the move below empties `bytes`; the string itself stays put.
  const auto* start = reinterpret_cast<const std::uint8_t*>(bytes->data());
  const auto size = bytes->size();
  shared_message message(std::move(bytes), start, size, stream);
  message.make_header(0x1);
  return message;
}

shared_message shared_message::with_prefix(const std::uint8_t* prefix, std::size_t size) const {
  if (size > max_prefix) throw std::length_error("A message prefix is longer than 16 bytes");
  auto copy = *this;
  // Replaces any earlier prefix.
  std::copy_n(prefix, size, copy.prefix_);
  copy.prefix_size_ = static_cast<std::uint8_t>(size);
  // Keeps the opcode but recounts the length: 120 bytes plus a 16-byte prefix need the 4-byte
  // header.
  copy.make_header(header_[0] & 0x0F);
  return copy;
}

shared_message shared_message::copy_of(const std::uint8_t* data, std::size_t size, stream_id stream) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
  const auto* start = bytes->data();
  return {std::move(bytes), start, size, stream};
}

}  // namespace orvane::ws
