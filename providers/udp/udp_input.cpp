/*
 * Opens an IPv4 datagram socket and hands its datagrams over one per call, after checking sender
 * and length. The constructor does all the setup and throws if a required step fails, so a
 * constructed input has a bound socket until its destructor closes it. receive() tries a read
 * first and polls only when nothing is queued, then filters what came; a refusal ends the call
 * with nothing, even with time left. The bytes handed over lie in the input's single buffer, which
 * the next read overwrites.
 */
#include "providers/udp/udp_input.hpp"

#include <boost/log/trivial.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace orvane::gui::backend {

namespace {
// After a failed read: the socket stays ours, and is read again after this.
constexpr std::chrono::milliseconds error_pause{200};

// Saves errno before close() can change it. Closing here is needed because the destructor does not
// run for an object whose constructor throws.
[[noreturn]] void fail(int fd, const std::string& step) {
  const int code = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(code, std::generic_category(), step);
}

int poll_timeout(std::chrono::milliseconds timeout) {
  // poll() takes a negative timeout as "wait for ever", so -5 ms becomes 0, an immediate check.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0));
}
}  // namespace

udp_input::udp_input(settings with, stream_counters& counters)
    : settings_(std::move(with)),
      counters_(counters),
      buffer_(settings_.longest + 1),
      refusal_log_(settings_.what + ": datagrams refused", std::chrono::seconds(5), 1),
      error_log_(settings_.what + ": failed reads", std::chrono::seconds(1), 5) {
  if (!settings_.sensor.empty()) {
    in_addr address{};
    if (::inet_pton(AF_INET, settings_.sensor.c_str(), &address) != 1)
      throw std::invalid_argument("not an IPv4 address: " + settings_.sensor);
    sensor_ = address.s_addr;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(fd, "open a UDP socket");
  if (settings_.share_port) {
    const int on = 1;
    // Both options have to be set before bind() to have an effect on it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      fail(fd, "share UDP port " + std::to_string(settings_.port));
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(settings_.port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    fail(fd, "bind to UDP port " + std::to_string(settings_.port));
  socklen_t size = sizeof local;
  // With port 0 the kernel picks the port, which only the bound socket can tell.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) fail(fd, "read the UDP port bound");
  port_ = ntohs(local.sin_port);
  // The kernel may cap the request, so the size is read back; Linux reports a full grant of
  // 4194304 as 8388608.
  const int wanted = sensor_receive_buffer_bytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
  size = sizeof granted_;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted_, &size);
  fd_ = fd;
  BOOST_LOG_TRIVIAL(info) << settings_.what << ": UDP port " << port_ << " receive buffer " << granted_
                          << " bytes (asked for " << wanted << ")";
}

udp_input::~udp_input() { ::close(fd_); }

// Reads nothing and does not tell which input is ready: the caller finds out by calling receive()
// on them.
void udp_input::wait_any(std::span<udp_input* const> inputs, std::chrono::milliseconds timeout) {
  std::vector<pollfd> ready;
  for (const auto* input : inputs) ready.push_back({input->fd_, POLLIN, 0});
  ::poll(ready.data(), ready.size(), poll_timeout(timeout));
}

std::optional<udp_input::datagram> udp_input::receive(std::chrono::milliseconds timeout) {
  sockaddr_in sender{};
  socklen_t sender_size = sizeof sender;
  // MSG_TRUNC: the datagram's whole length, even when it did not fit. A
  // busy sensor's next datagram is usually there already: one system call.
  const auto read = [&] {
    return ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC | MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&sender), &sender_size);
  };
  auto n = read();
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeout.count() > 0) {
    pollfd ready{fd_, POLLIN, 0};
    // A timeout and an interrupted wait both end the call with nothing.
    if (::poll(&ready, 1, poll_timeout(timeout)) <= 0) return std::nullopt;
    n = read();
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    // Kept before logging, which may change errno.
    const int code = errno;
    error_log_.write(boost::log::trivial::error, [&] {
      return settings_.what + ": failed to read from UDP port " + std::to_string(port_) + ": " +
             std::generic_category().message(code) + "; trying again";
    });
    // Keeps a lasting error from spinning the caller's loop; this pause comes on top of `timeout`.
    std::this_thread::sleep_for(error_pause);
    return std::nullopt;
  }
  const auto length = static_cast<std::size_t>(n);
  // Both addresses are in network order, so they compare unconverted. Checking the sender first
  // means a refused datagram is counted once, whatever its length.
  if (sensor_ != 0 && sender.sin_addr.s_addr != sensor_) {
    counters_.refused("datagram from another sender");
    refusal_log_.write(boost::log::trivial::warning, [&] {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
      return settings_.what + ": datagrams on UDP port " + std::to_string(port_) + " from " + text +
             ", not the sensor " + settings_.sensor + ", ignored";
    });
    return std::nullopt;
  }
  // With longest = 1472, a datagram of 1472 bytes is whole; one of 1473 is cut, and if handed over
  // has 1472 bytes and length 1473.
  const bool cut = length > settings_.longest;
  if (cut && !settings_.hand_over_longer) {
    counters_.refused("datagram longer than the format allows");
    refusal_log_.write(boost::log::trivial::warning, [&] {
      return settings_.what + ": a datagram of " + std::to_string(length) + " bytes on UDP port " +
             std::to_string(port_) + ", longer than the " + std::to_string(settings_.longest) +
             " the format allows, refused";
    });
    return std::nullopt;
  }
  return datagram{{buffer_.data(), cut ? settings_.longest : length}, length, cut};
}

}  // namespace orvane::gui::backend
