#pragma once
// A radar for tests: builds point-cloud packets, sends them over UDP, and
// answers set-mode requests with scripted acknowledgements.

#include "fixtures/bytes.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

struct test_point {
  float x = 0, y = 0, z = 0, velocity = 0, snr = 10, ground_velocity = 0;
};

struct packet_header {
  std::uint16_t type = 1;
  std::uint16_t version = 2;
  std::uint32_t frame = 1;
  std::uint64_t timestamp = 0;
  std::uint16_t position = 0;
  std::uint16_t expected = 0;  // 0: the number of points given
  std::uint16_t mode = 2;
};

// A point-cloud packet carrying `points` at the version's stride, padded to
// the protocol's size rule (24 bytes a point).
std::vector<std::uint8_t> point_cloud_packet(const packet_header& header, const std::vector<test_point>& points);

// A UDP socket bound to `address`:`port` (0: any free port) in the calling
// thread's network namespace.
class udp_socket {
 public:
  explicit udp_socket(const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~udp_socket();
  udp_socket(const udp_socket&) = delete;
  udp_socket& operator=(const udp_socket&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void send_to(const std::vector<std::uint8_t>& datagram, const std::string& address, std::uint16_t port) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers each set-mode request with the next scripted acknowledgement: an
// error code (or a whole datagram), or silence once the script runs out.
class fake_mode_radar {
 public:
  struct reply {
    reply(std::uint32_t code, std::int32_t ack_mode = -1, std::int32_t ack_position = -1)
        : error_code(code), mode(ack_mode), position(ack_position) {}
    explicit reply(std::vector<std::uint8_t> datagram) : raw(std::move(datagram)) {}
    std::uint32_t error_code = 0;
    std::int32_t mode = -1;          // -1: the requested mode
    std::int32_t position = -1;      // -1: the requested one, 0 for every radar
    std::vector<std::uint8_t> raw;   // sent as it is when not empty
  };
  using script = std::vector<reply>;

  explicit fake_mode_radar(script replies, const std::string& address = "127.0.0.1", std::uint16_t port = 0);
  ~fake_mode_radar();

  std::uint16_t port() const { return socket_.port(); }
  // The requests received so far, as (position, mode).
  std::vector<std::pair<std::uint16_t, std::uint16_t>> requests();

 private:
  void serve();

  udp_socket socket_;
  script script_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvane::test
