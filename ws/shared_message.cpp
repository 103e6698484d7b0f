#include "ws/shared_message.hpp"

#include <deque>
#include <mutex>
#include <vector>

namespace orvane::ws {

namespace {
std::mutex names_mutex;
// By id - 1; a deque keeps references stable as it grows.
std::deque<std::string>& names() {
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

shared_message shared_message::copy_of(const std::uint8_t* data, std::size_t size, stream_id stream) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
  const auto* start = bytes->data();
  return {std::move(bytes), start, size, stream};
}

}  // namespace orvane::ws
