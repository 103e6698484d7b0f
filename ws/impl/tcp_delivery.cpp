#include "tcp_delivery.hpp"

// The kernel's own struct: glibc's copy in <netinet/tcp.h> ends before
// these fields.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace orvane::ws::impl {

std::optional<tcp_delivery> read_tcp_delivery(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // An older kernel fills less of it.
  if (size < offsetof(tcp_info, tcpi_busy_time) + sizeof info.tcpi_busy_time) return std::nullopt;
  return tcp_delivery{info.tcpi_bytes_acked, std::chrono::microseconds(info.tcpi_busy_time)};
}

}  // namespace orvane::ws::impl
