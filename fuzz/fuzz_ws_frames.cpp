// A client's WebSocket frames, as the server reads them after the
// handshake: fed in pieces of every size (the first byte picks them), so a
// header or a payload split anywhere is read too.
#include "ws/frame_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

struct counting final : orvane::ws::frame_reader::handler {
  std::size_t bytes = 0, pings = 0;
  void on_message(const std::uint8_t* data, std::size_t size) override {
    if (size) bytes += data[size - 1];
    bytes += size;
  }
  void on_ping(const std::uint8_t*, std::size_t size) override {
    if (size > 125) std::abort();
    ++pings;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  ++data, --size;
  orvane::ws::frame_reader reader(64 * 1024);
  counting got;
  for (std::size_t at = 0; at < size && !reader.ended(); at += piece)
    reader.feed(data + at, std::min(piece, size - at), got);
  if (reader.ended() && reader.close_code() < 1000) std::abort();
  return 0;
}
