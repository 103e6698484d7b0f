#pragma once
// Source specifications: an option value names one source, or a bracketed
// list "[a,b,...]" of them; each may end in a time offset such as "+2.5s".

#include <cstdint>
#include <string>
#include <utility>

namespace orvane::gui::backend {

struct source_spec {
  double time_offset = 0;  // seconds; 0 without an offset suffix
  std::string parameters;  // after the first '@', with shell variables expanded
  std::string type;        // before the first '@' (the whole item without one)
};

// Parses item `index` of `value`. An index beyond a list gives an empty item.
// Throws std::invalid_argument for a malformed value (a '[' without the
// closing ']', an index above 0 on a value without brackets, an offset without
// a number) and for unreadable offset numbers (std::out_of_range when too
// large); std::runtime_error when the parameters cannot be expanded.
source_spec parse_source_spec(const std::string& value, std::uint8_t index);

// Splits at the first `separator`: {after, before}. Without it: {"", whole}.
std::pair<std::string, std::string> split_first(const std::string& text, char separator);

}  // namespace orvane::gui::backend
