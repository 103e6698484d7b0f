#pragma once
// Where the process's log records go, and which: every record at or above
// a severity, to standard error. In a terminal they keep Boost.Log's own
// format. Under systemd, when standard error is the journal (JOURNAL_STREAM
// names its device and inode), each record starts with the journal's
// priority prefix instead ("<3>" for an error), so the journal files it at
// its priority and `journalctl -p err` finds the errors.

#include <boost/log/trivial.hpp>

#include <optional>
#include <string>

namespace orvane::gui::backend {

// The severity called `name`: trace, debug, info, warning, error or fatal.
std::optional<boost::log::trivial::severity_level> severity_named(const std::string& name);

// The journal's priority prefix of `level`: "<7>" for trace and debug,
// "<6>" info, "<4>" warning, "<3>" error, "<2>" fatal.
const char* journal_priority(boost::log::trivial::severity_level level);

// Whether standard error is the stream that `journal_stream` (the value of
// JOURNAL_STREAM, "device:inode") names.
bool standard_error_is(const char* journal_stream);

// Keeps the records of `level` and above. The first call also chooses the
// format, from the environment; later calls change only the level.
void set_up_log_output(boost::log::trivial::severity_level level);

}  // namespace orvane::gui::backend
