#pragma once
// Buffered reading of a file or a serial device that another thread can
// interrupt, so a reader blocked on a silent device ends promptly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// An event another thread raises to wake every reader waiting on it.
class interrupt_event {
 public:
  interrupt_event();  // throws std::system_error when no eventfd is left
  ~interrupt_event();
  interrupt_event(const interrupt_event&) = delete;
  interrupt_event& operator=(const interrupt_event&) = delete;

  void raise();  // callable from any thread
  void clear();  // only while no reader waits
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class interruptible_reader {
 public:
  // Opens `path` for reading without waiting for a device to be ready;
  // is_open() tells whether that worked.
  interruptible_reader(const std::string& path, const interrupt_event& interrupt);
  ~interruptible_reader();
  interruptible_reader(const interruptible_reader&) = delete;
  interruptible_reader& operator=(const interruptible_reader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The next byte, or -1 at the end of input, on an error or an interrupt.
  int peek();
  // The bytes buffered now, reading more when none are; empty at the end of
  // input, on an error or an interrupt.
  std::span<const std::uint8_t> available() {
    return fill() ? std::span<const std::uint8_t>(buffer_.data() + begin_, end_ - begin_)
                  : std::span<const std::uint8_t>();
  }
  // Moves past `count` of the bytes that available() or peek() just showed.
  void consume(std::size_t count) { begin_ += count; }
  // Reads exactly `size` bytes; false when the input ends first.
  bool read(std::uint8_t* out, std::size_t size);
  // Skips `size` bytes; false when the input ends first.
  bool skip(std::size_t size);
  // Reads up to and without the next '\n' (or the end of input). A line
  // longer than `max_line` bytes keeps only its start. False when nothing
  // was left.
  bool read_line(std::string& line, std::size_t max_line = 4096);

 private:
  bool fill();

  int fd_ = -1;
  const int interrupt_fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
};

}  // namespace orvane::gui::backend
