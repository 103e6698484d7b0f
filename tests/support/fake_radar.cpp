/*
 * Encodes point clouds as radar datagrams and plays the radar's side of the mode exchange over
 * UDP. The fake radar runs serve() on its own thread, which records each well-formed request under
 * the mutex and then answers from the script. Tests read that record through requests(), which
 * takes the same mutex, while the destructor stops and joins the thread.
 */
#include "support/fake_radar.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {

std::vector<std::uint8_t> point_cloud_packet(const packet_header& h, const std::vector<test_point>& points) {
  std::vector<std::uint8_t> packet(24 + 24 * points.size());
  auto* p = packet.data();
  put_be16(p, h.type);
  put_be16(p + 2, h.version);
  put_be32(p + 4, h.frame);
  put_be32(p + 8, static_cast<std::uint32_t>(h.timestamp >> 32));
  put_be32(p + 12, static_cast<std::uint32_t>(h.timestamp));
  put_be16(p + 16, h.position);
  put_be16(p + 18, h.expected ? h.expected : static_cast<std::uint16_t>(points.size()));
  put_be16(p + 20, static_cast<std::uint16_t>(points.size()));
  put_be16(p + 22, h.mode);
  // Version 1 records have no ground velocity and take 20 bytes, yet the buffer keeps 24 per
  // point. Two such points sit at bytes 24 and 44 and end at 64, leaving 8 zero bytes in a 72-byte
  // packet.
  const std::size_t stride = h.version == 1 ? 20 : 24;
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto* r = p + 24 + i * stride;
    const auto& pt = points[i];
    for (float v : {pt.x, pt.y, pt.z, pt.velocity, pt.snr}) {
      put_be_float(r, v);
      r += 4;
    }
    if (stride == 24) put_be_float(r, pt.ground_velocity);
  }
  return packet;
}

namespace {

sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
  return a;
}

}  // namespace

udp_socket::udp_socket(const std::string& address, std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  const auto local = endpoint(address, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed on " + address + ":" + std::to_string(port));
  }
  // With port 0 the kernel picks the port at bind, so the real one is read back for port().
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
}

udp_socket::~udp_socket() { ::close(fd_); }

void udp_socket::send_to(const std::vector<std::uint8_t>& datagram, const std::string& address,
                         std::uint16_t port) const {
  const auto to = endpoint(address, port);
  ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The thread starts last because thread_ is the last member declared; serve() uses all the others,
// so they must be constructed first.
fake_mode_radar::fake_mode_radar(script replies, const std::string& address, std::uint16_t port)
    : socket_(address, port), script_(std::move(replies)), thread_([this] { serve(); }) {}

fake_mode_radar::~fake_mode_radar() {
  stop_ = true;
  thread_.join();
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> fake_mode_radar::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void fake_mode_radar::serve() {
  std::size_t next = 0;
  while (!stop_) {
    pollfd p{socket_.fd(), POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the loop to see stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    std::uint8_t request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n = ::recvfrom(socket_.fd(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // The buffer is larger than a request so that an overlong datagram shows its excess length and
    // is dropped too.
    if (n != 8) continue;
    const auto position = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    const auto mode = static_cast<std::uint16_t>(request[6] << 8 | request[7]);
    {
      std::lock_guard lock(mutex_);
      // Recorded before any answer goes out, so a client that has its acknowledgement finds the
      // request in requests(), and unanswered ones are listed as well.
      requests_.emplace_back(position, mode);
    }
    if (next >= script_.size()) continue;
    const auto& r = script_[next++];
    std::vector<std::uint8_t> ack = r.raw;
    if (ack.empty()) {
      ack.resize(12);
      put_be16(ack.data(), 3);
      put_be16(ack.data() + 2, 1);
      // A request to 0xFFFF with mode 2, answered by reply(0), is acknowledged with position 0,
      // mode 2 and error code 0.
      const auto own = position == 0xFFFF ? std::uint16_t{0} : position;
      put_be16(ack.data() + 4, r.position < 0 ? own : static_cast<std::uint16_t>(r.position));
      put_be16(ack.data() + 6, r.mode < 0 ? mode : static_cast<std::uint16_t>(r.mode));
      put_be32(ack.data() + 8, r.error_code);
    }
    ::sendto(socket_.fd(), ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
  }
}

}  // namespace orvane::test
