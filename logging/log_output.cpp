/*
 * Sets the lowest severity logged and, when standard error is the systemd journal, replaces
 * Boost.Log's default output with one that starts each record with a priority the journal
 * understands. The output is chosen once per process, while the level can be set again.
 */
#include "logging/log_output.hpp"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

namespace orvane::gui::backend {

namespace logging = boost::log;
using severity = logging::trivial::severity_level;

// Matches the exact lower-case name; anything else, "INFO" or an empty name, gives nullopt.
std::optional<severity> severity_named(const std::string& name) {
  static constexpr std::array<std::pair<const char*, severity>, 6> names{{{"trace", severity::trace},
                                                                          {"debug", severity::debug},
                                                                          {"info", severity::info},
                                                                          {"warning", severity::warning},
                                                                          {"error", severity::error},
                                                                          {"fatal", severity::fatal}}};
  for (const auto& [text, level] : names)
    if (name == text) return level;
  return std::nullopt;
}

// The prefixes are syslog levels, where a lower number is more severe. A value outside the
// enumeration counts as info.
const char* journal_priority(severity level) {
  switch (level) {
    case severity::trace:
    case severity::debug: return "<7>";
    case severity::info: return "<6>";
    case severity::warning: return "<4>";
    case severity::error: return "<3>";
    case severity::fatal: return "<2>";
  }
  return "<6>";
}

bool standard_error_is(const char* journal_stream) {
  if (!journal_stream) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The extra %c catches trailing text: "8:1234" converts two fields and is accepted, "8:1234x"
  // converts three and is refused.
  if (std::sscanf(journal_stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  // The variable can be inherited by a process whose standard error was redirected, so the device
  // and inode must match too.
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void set_up_log_output(severity level) {
  static std::once_flag format_chosen;
  std::call_once(format_chosen, [] {
    if (!standard_error_is(std::getenv("JOURNAL_STREAM"))) return;  // Boost.Log's default sink stays
    auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
    // std::clog is not ours to delete, hence the null deleter.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>>(backend);
    sink->set_formatter([](const logging::record_view& record, logging::formatting_ostream& out) {
      // A record without a severity is written as info.
      const auto record_level = logging::extract<severity>("Severity", record);
      out << journal_priority(record_level ? *record_level : severity::info) << record[logging::expressions::smessage];
    });
    // The first sink added replaces the default one.
    logging::core::get()->add_sink(sink);
  });
  // Outside the call_once, so every call applies its level.
  logging::core::get()->set_filter(logging::trivial::severity >= level);
}

}  // namespace orvane::gui::backend
