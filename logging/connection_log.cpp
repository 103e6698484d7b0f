/*
 * Each event passes a level check, then the burst window under the mutex, and is either written or
 * added to two tallies. The pending tally is emptied into the next record written, while the
 * lifetime total only grows.
 */
#include "logging/connection_log.hpp"

#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

namespace orvane::gui::backend {

namespace {
std::string since_the_last_report(const connection_log::counts& left_out) {
  return std::to_string(left_out.opened) + " opened and " + std::to_string(left_out.closed) +
         " closed since the last report";
}
}  // namespace

connection_log::connection_log(std::chrono::steady_clock::duration interval, std::uint32_t burst)
    : window_(interval, burst) {}

connection_log::~connection_log() {
  // Reads the tally without the lock, so no other thread may still be calling write().
  if (suppressed_.opened || suppressed_.closed)
    BOOST_LOG_TRIVIAL(info) << "Connections: " << since_the_last_report(suppressed_);
}

void connection_log::write(event what, const std::string& text) {
  // Checked before the window, so a record the output would drop neither uses up a burst slot nor
  // gets counted.
  if (!log_takes(boost::log::trivial::info)) return;
  counts left_out;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!window_.admit(now)) {
      auto& count = what == event::opened ? suppressed_.opened : suppressed_.closed;
      auto& total = what == event::opened ? suppressed_total_.opened : suppressed_total_.closed;
      ++count;
      ++total;
      return;
    }
    // Taken and cleared under the lock that admitted the record, so no count is reported twice or
    // lost. With a burst of 5, seven openings in one interval write five, and the next admitted
    // record reports "2 opened and 0 closed".
    left_out = suppressed_;
    suppressed_ = {};
  }
  if (left_out.opened || left_out.closed)
    BOOST_LOG_TRIVIAL(info) << text << " (" << since_the_last_report(left_out) << ")";
  else
    BOOST_LOG_TRIVIAL(info) << text;
}

connection_log::counts connection_log::suppressed_total() const {
  std::lock_guard lock(mutex_);
  return suppressed_total_;
}

connection_log& connections_log() {
  static auto& log = *new connection_log();
  return log;
}

}  // namespace orvane::gui::backend
