#pragma once
// Which records of a rate-limited log go out in full: the first `burst` of
// each interval; the log counts the rest.

#include <chrono>
#include <cstdint>

namespace orvane::gui::backend {

class burst_window {
 public:
  burst_window(std::chrono::steady_clock::duration interval, std::uint32_t burst)
      : interval_(interval), burst_(burst < 1 ? 1 : burst) {}

  // Whether a record at `now` is written in full. Not thread-safe: the
  // log's own lock guards it.
  bool admit(std::chrono::steady_clock::time_point now) {
    if (now - start_ >= interval_) {
      start_ = now;
      written_ = 0;
    }
    if (written_ >= burst_) return false;
    ++written_;
    return true;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  const std::uint32_t burst_;
  std::chrono::steady_clock::time_point start_{};
  std::uint32_t written_ = 0;
};

}  // namespace orvane::gui::backend
