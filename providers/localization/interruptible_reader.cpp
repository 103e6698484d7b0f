/*
 * Reads bytes from a file or device through a 64 KiB buffer, with waits that another thread can
 * end through an eventfd. Peeking, reading, skipping and line reading go through fill(), which
 * refills only once begin_ has reached end_, so unread bytes are not overwritten. An end of input,
 * an error or an interrupt sets ended_, which stays set: reading again needs a new reader.
 */
#include "providers/localization/interruptible_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvane::gui::backend {

interrupt_event::interrupt_event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

interrupt_event::~interrupt_event() { ::close(fd_); }

// Readers only poll the eventfd and leave its count alone, so it stays readable until clear() and
// also stops a reader that starts waiting later.
void interrupt_event::raise() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void interrupt_event::clear() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

interruptible_reader::interruptible_reader(const std::string& path, const interrupt_event& interrupt)
    : fd_(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)), interrupt_fd_(interrupt.fd()), buffer_(65536) {}

interruptible_reader::~interruptible_reader() {
  if (fd_ >= 0) ::close(fd_);
}

bool interruptible_reader::fill() {
  if (begin_ < end_) return true;
  if (ended_ || fd_ < 0) return false;
  begin_ = end_ = 0;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The interrupt is tested before the data, so a device that keeps sending cannot hold off a
    // stop.
    if (ready < 0 || (fds[1].revents & POLLIN)) break;
    const auto n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
  ended_ = true;
  return false;
}

int interruptible_reader::peek() { return fill() ? buffer_[begin_] : -1; }

bool interruptible_reader::read(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    if (!fill()) return false;
    const auto n = std::min(size, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, out);
    begin_ += n;
    out += n;
    size -= n;
  }
  return true;
}

bool interruptible_reader::skip(std::size_t size) {
  while (size > 0) {
    if (!fill()) return false;
    const auto n = std::min(size, end_ - begin_);
    begin_ += n;
    size -= n;
  }
  return true;
}

bool interruptible_reader::read_line(std::string& line, std::size_t max_line) {
  line.clear();
  if (!fill()) return false;
  while (fill()) {
    const auto* first = buffer_.data() + begin_;
    const auto* last = buffer_.data() + end_;
    const auto* newline = std::find(first, last, std::uint8_t{'\n'});
    // With max_line 10 and 8 bytes already in the line, room is 2. A full line gets 0, yet begin_
    // still moves on to the newline, so the rest of a long line is dropped.
    const auto room = max_line - std::min(max_line, line.size());
    line.append(first, first + std::min<std::size_t>(room, static_cast<std::size_t>(newline - first)));
    begin_ = static_cast<std::size_t>(newline - buffer_.data());
    if (newline != last) {
      ++begin_;
      break;
    }
  }
  return true;
}

}  // namespace orvane::gui::backend
