/*
 * Keeps the process-wide table of stream names behind one mutex, and builds the frame header
 * stored with a message.
 */
#include "ws/shared_message.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace orvane::ws {

namespace {
std::mutex names_mutex;
// By id - 1; a deque keeps references stable as it grows.
std::deque<std::string>& names() {
  // Never destroyed, so a thread still running at process exit can use the table.
  static auto& kept = *new std::deque<std::string>;
  return kept;
}
}  // namespace

stream_id new_stream(const std::string& name) {
  std::lock_guard lock(names_mutex);
  names().push_back(name);
  // The size after the push is the id: the first stream gets 1, leaving 0 for no_stream.
  return static_cast<stream_id>(names().size());
}

std::string stream_name(stream_id id) {
  std::lock_guard lock(names_mutex);
  if (id == no_stream || id > names().size()) return {};
  return names()[id - 1];
}

void shared_message::make_header() {
  header_[0] = 0x82;  // a final binary frame
  if (size_ < 126) {
    header_[1] = static_cast<std::uint8_t>(size_);
    header_size_ = 2;
  } else if (size_ < 65536) {
    // The length goes high byte first: 300 bytes give 126, 0x01, 0x2C.
    header_[1] = 126;
    header_[2] = static_cast<std::uint8_t>(size_ >> 8);
    header_[3] = static_cast<std::uint8_t>(size_);
    header_size_ = 4;
  } else {
    header_[1] = 127;
    for (int i = 0; i < 8; ++i) header_[2 + i] = static_cast<std::uint8_t>(std::uint64_t{size_} >> (56 - 8 * i));
    header_size_ = 10;
  }
}

shared_message shared_message::copy_of(const std::uint8_t* data, std::size_t size, stream_id stream) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
  // Taken before the move below empties `bytes`; the vector itself stays where it is.
  const auto* start = bytes->data();
  return {std::move(bytes), start, size, stream};
}

}  // namespace orvane::ws
