/*
 * Holds the untemplated half of the log: write() in the header asks log_takes(), then admit(), and
 * calls emit() only if both agree. Counts left pending go out through emit() from the destructor.
 */
#include "logging/rate_limited_log.hpp"

namespace orvane::gui::backend {

bool log_takes(boost::log::trivial::severity_level level) {
  // An empty record is what the core gives when its filters or every sink
  // refuse the level; it is dropped unwritten.
  return static_cast<bool>(boost::log::trivial::logger::get().open_record((boost::log::keywords::severity = level)));
}

rate_limited_log::rate_limited_log(std::string topic, std::chrono::steady_clock::duration interval,
                                   std::uint32_t burst)
    : topic_(std::move(topic)), window_(interval, burst) {}

rate_limited_log::~rate_limited_log() {
  // The counted records' texts were never made, so the topic stands in for them.
  if (suppressed_) emit(last_level_, topic_, suppressed_);
}

bool rate_limited_log::admit(severity level, std::uint64_t& suppressed) {
  // Read before locking, so a thread may bring a time slightly older than the window's start; the
  // difference is then negative and the window stays open.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (!window_.admit(now)) {
    ++suppressed_;
    ++suppressed_total_;
    // The latest counted record sets the level of the destructor's report, even if an earlier one
    // was more severe.
    last_level_ = level;
    return false;
  }
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

void rate_limited_log::emit(severity level, const std::string& text, std::uint64_t suppressed) {
  BOOST_LOG_STREAM_WITH_PARAMS(boost::log::trivial::logger::get(), (boost::log::keywords::severity = level))
      << text
      << (suppressed ? " (" + std::to_string(suppressed) + " more since the last report)" : std::string());
}

std::uint64_t rate_limited_log::suppressed_total() const {
  std::lock_guard lock(mutex_);
  return suppressed_total_;
}

}  // namespace orvane::gui::backend
