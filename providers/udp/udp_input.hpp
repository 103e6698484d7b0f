#pragma once
// One way of reading a sensor's UDP datagrams, for every live provider: a
// socket bound to its port with a large kernel buffer, each datagram read
// whole into a buffer one byte longer than the longest the format allows,
// so that a longer one is seen as such and never taken for a datagram of
// the right size cut short. What it refuses (a longer datagram, one from
// another sender than the sensor) is counted in the stream's counters and
// told in a rate-limited record naming the input; so is a failed read,
// after which it pauses a moment and reads on: the socket stays open.

#include "distribution/stream_counters.hpp"
#include "logging/rate_limited_log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// What the kernel is asked to keep of a burst while the reading thread is
// busy; Linux reports twice what it counts for the payload.
inline constexpr int sensor_receive_buffer_bytes = 4 << 20;

class udp_input {
 public:
  struct settings {
    std::string what;             // names the input in records: "Velodyne"
    std::uint16_t port = 0;       // 0: a free one (see port())
    std::size_t longest = 1472;   // the longest datagram the format allows
    // Only datagrams from this IPv4 address (dotted) are taken; empty: any.
    std::string sensor;
    // Several sockets may share the port (radars send to one port).
    bool share_port = false;
    // What a longer datagram is: refused here (false), or handed over with
    // its first `longest` bytes and cut set, for a format that tells other
    // traffic on its port apart.
    bool hand_over_longer = false;
  };

  struct datagram {
    std::span<const std::uint8_t> bytes;  // valid until the next receive()
    std::size_t length = 0;               // its whole length, beyond `bytes` when cut
    bool cut = false;                     // longer than settings.longest
  };

  // Opens and binds the socket. Throws std::system_error naming the step
  // ("bind to UDP port 2368: Address already in use"), and
  // std::invalid_argument for a sensor that is no IPv4 address.
  udp_input(settings with, stream_counters& counters);
  ~udp_input();
  udp_input(const udp_input&) = delete;
  udp_input& operator=(const udp_input&) = delete;

  // Waits at most `timeout` for the next datagram it takes; nothing when
  // none came in time, or the one that came was refused or not read.
  std::optional<datagram> receive(std::chrono::milliseconds timeout);
  // Waits at most `timeout` until one of `inputs` has a datagram waiting.
  static void wait_any(std::span<udp_input* const> inputs, std::chrono::milliseconds timeout);

  // The port bound.
  std::uint16_t port() const { return port_; }
  // The kernel buffer granted, as Linux reports it.
  int receive_buffer() const { return granted_; }

 private:
  const settings settings_;
  stream_counters& counters_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int granted_ = 0;
  std::uint32_t sensor_ = 0;  // network order; 0 for any
  std::vector<std::uint8_t> buffer_;
  rate_limited_log refusal_log_;
  rate_limited_log error_log_;
};

}  // namespace orvane::gui::backend
