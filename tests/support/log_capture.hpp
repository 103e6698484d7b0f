#pragma once
// Captures the log records of the test process.

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <cstddef>
#include <sstream>
#include <string>

namespace orvane::test {

// Collects log records while it lives.
class log_capture {
 public:
  log_capture() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&stream_, [](std::ostream*) {}));
    backend->auto_flush(true);
    sink_ = boost::make_shared<sink_type>(backend);
    boost::log::core::get()->add_sink(sink_);
  }
  ~log_capture() { boost::log::core::get()->remove_sink(sink_); }
  // Safe while other threads log: the sink's lock covers the stream.
  std::string text() const {
    const auto backend = sink_->locked_backend();
    return stream_.str();
  }

 private:
  using sink_type = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  std::stringstream stream_;
  boost::shared_ptr<sink_type> sink_;
};

// Turns the process's logging off while it lives (for fuzzing loops).
class log_silence {
 public:
  log_silence() { boost::log::core::get()->set_logging_enabled(false); }
  ~log_silence() { boost::log::core::get()->set_logging_enabled(true); }
  log_silence(const log_silence&) = delete;
  log_silence& operator=(const log_silence&) = delete;
};

// How often `text` occurs in `log`.
inline std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

}  // namespace orvane::test
