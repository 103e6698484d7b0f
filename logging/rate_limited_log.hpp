#pragma once
// Log records that outside input can trigger at packet or message rate: a
// flood of bad datagrams or a client that cannot keep up must not flood the
// log. The first `burst` records of each interval are written in full; the
// rest are only counted, and the next record written after them ends with
// "(N more since the last report)". A count still pending when the log is
// destroyed is written then, under its topic. A record of a level that the
// log's output leaves out is neither written nor counted, so that debug
// records never crowd out or inflate the counts of the ones that are kept.
//
// A log shared for the whole run (a function-local static) is made with
// `new` and never destroyed: at exit, the logging core may be gone before a
// static's destructor would write its count.

#include "logging/burst_window.hpp"

#include <boost/log/trivial.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

// Whether a record of `level` would be written now: logging is on and some
// sink takes that level.
bool log_takes(boost::log::trivial::severity_level level);

class rate_limited_log {
 public:
  using severity = boost::log::trivial::severity_level;

  explicit rate_limited_log(std::string topic, std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                            std::uint32_t burst = 1);
  ~rate_limited_log();
  rate_limited_log(const rate_limited_log&) = delete;
  rate_limited_log& operator=(const rate_limited_log&) = delete;

  // Writes the record that `text()` makes, or counts it; `text` is called
  // only when the record is written. Callable from any thread; no lock is
  // held while writing.
  template <typename Text>
  void write(severity level, Text&& text) {
    if (!log_takes(level)) return;
    std::uint64_t suppressed = 0;
    if (!admit(level, suppressed)) return;
    emit(level, std::string(text()), suppressed);
  }

  // Records counted and not written so far, over the log's life.
  std::uint64_t suppressed_total() const;

 private:
  // True when a record may be written now; `suppressed` is then the count
  // left out since the last one written.
  bool admit(severity level, std::uint64_t& suppressed);
  static void emit(severity level, const std::string& text, std::uint64_t suppressed);

  const std::string topic_;
  burst_window window_;
  mutable std::mutex mutex_;
  std::uint64_t suppressed_ = 0;
  std::uint64_t suppressed_total_ = 0;
  severity last_level_ = boost::log::trivial::info;
};

}  // namespace orvane::gui::backend
