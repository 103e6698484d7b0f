#pragma once
// What the kernel counts of a TCP connection's delivery: the bytes its peer
// acknowledged, and the time it had data in flight or waiting for the
// peer's window. Their ratio over a while is the rate the link carries
// while it is busy, which writes into a socket buffer with room cannot
// inflate.

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvane::ws::impl {

struct tcp_delivery {
  std::uint64_t bytes_acked = 0;
  std::chrono::microseconds busy{};
};

// Of the socket `fd`; nothing when the kernel does not say (not TCP, or a
// kernel before 4.10).
std::optional<tcp_delivery> read_tcp_delivery(int fd);

}  // namespace orvane::ws::impl
