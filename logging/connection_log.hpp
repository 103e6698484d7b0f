#pragma once
// Records of connections opened and closed. A client that reconnects in a
// loop, or a thousand of them at once, must not flood the log: the first
// `burst` records of each interval are written in full (at info level);
// the rest are only counted, opened and closed apart, and the next record
// written after them ends with "(N opened and M closed since the last
// report)". A count still pending when the log is destroyed is written
// then, as "Connections: N opened and M closed since the last report".

#include "logging/burst_window.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

class connection_log {
 public:
  enum class event { opened, closed };
  struct counts {
    std::uint64_t opened = 0;
    std::uint64_t closed = 0;
  };

  explicit connection_log(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                          std::uint32_t burst = 5);
  ~connection_log();
  connection_log(const connection_log&) = delete;
  connection_log& operator=(const connection_log&) = delete;

  // Writes `text` as the record of `what`, or counts it. Callable from any
  // thread; no lock is held while writing.
  void write(event what, const std::string& text);

  // Records counted and not written so far, over the log's life.
  counts suppressed_total() const;

 private:
  burst_window window_;
  mutable std::mutex mutex_;
  counts suppressed_{};
  counts suppressed_total_{};
};

// The log of every connection the server opens and closes, shared for the
// run (never destroyed: see rate_limited_log.hpp).
connection_log& connections_log();

}  // namespace orvane::gui::backend
