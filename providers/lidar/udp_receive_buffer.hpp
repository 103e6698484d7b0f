#pragma once
// Asks for a large socket receive buffer, so a burst of sensor packets is
// not dropped while the reading thread is busy, and logs what was granted.

#include <boost/log/trivial.hpp>
#include <sys/socket.h>

namespace orvane::gui::backend {

inline constexpr int sensor_receive_buffer_bytes = 4 << 20;

inline int request_receive_buffer(int fd, const char* what, unsigned port) {
  const int wanted = sensor_receive_buffer_bytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  int granted = 0;
  socklen_t size = sizeof granted;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
  // Linux reports twice what it counts for the payload.
  BOOST_LOG_TRIVIAL(info) << what << ": UDP port " << port << " receive buffer " << granted << " bytes (asked for "
                          << wanted << ")";
  return granted;
}

}  // namespace orvane::gui::backend
