#pragma once
// A WebSocket client at the byte level, as cheap as a plain TCP reader: a
// blocking handshake on a raw socket, then an incremental parser of the
// server's (unmasked) frames. For tests and benchmarks that must not be
// slowed by their own client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvane::test {

// Connects to 127.0.0.1:`port` and completes the upgrade. Returns the
// socket; bytes that followed the response are left in `leftover`. Throws
// std::runtime_error on failure.
inline int raw_ws_connect(unsigned short port, std::string& leftover) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string response;
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("handshake failed");
    }
    response.append(buffer, static_cast<std::size_t>(n));
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (response.compare(0, 12, "HTTP/1.1 101") != 0) {
      ::close(fd);
      throw std::runtime_error("upgrade refused: " + response.substr(0, response.find('\r')));
    }
    leftover = response.substr(end + 4);
    return fd;
  }
}

// Parses a stream of server frames. At the end of each data message it
// calls on_message(prefix, size): the message's first bytes (up to
// prefix_capacity) and its whole size. Control frames are skipped.
class ws_frame_reader {
 public:
  static constexpr std::size_t prefix_capacity = 256;

  template <typename F>
  void feed(const std::uint8_t* data, std::size_t size, F&& on_message) {
    while (size > 0) {
      if (payload_left_ == 0 && !in_payload_) {
        const auto take = std::min(size, header_needed() - header_size_);
        std::memcpy(header_ + header_size_, data, take);
        header_size_ += take;
        data += take;
        size -= take;
        if (header_size_ < header_needed()) continue;
        start_payload();
        if (payload_left_ == 0) end_frame(on_message);
        continue;
      }
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, payload_left_));
      if (!control_ && message_size_ < prefix_capacity) {
        const auto copy = std::min(take, prefix_capacity - static_cast<std::size_t>(message_size_));
        std::memcpy(prefix_ + message_size_, data, copy);
      }
      if (!control_) message_size_ += take;
      payload_left_ -= take;
      data += take;
      size -= take;
      if (payload_left_ == 0) end_frame(on_message);
    }
  }

 private:
  std::size_t header_needed() const {
    if (header_size_ < 2) return 2;
    const std::uint8_t length = header_[1] & 0x7F;
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
  }

  void start_payload() {
    std::uint64_t length = header_[1] & 0x7F;
    if (length == 126) length = std::uint64_t{header_[2]} << 8 | header_[3];
    if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | header_[2 + i];
    }
    control_ = (header_[0] & 0x08) != 0;
    fin_ = (header_[0] & 0x80) != 0;
    payload_left_ = length;
    in_payload_ = true;
  }

  template <typename F>
  void end_frame(F& on_message) {
    header_size_ = 0;
    in_payload_ = false;
    if (control_ || !fin_) return;
    on_message(prefix_, static_cast<std::size_t>(message_size_));
    message_size_ = 0;
  }

  std::uint8_t header_[14] = {};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0, message_size_ = 0;
  bool in_payload_ = false, control_ = false, fin_ = false;
  std::uint8_t prefix_[prefix_capacity] = {};
};

}  // namespace orvane::test
