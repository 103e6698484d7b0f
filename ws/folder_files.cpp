#include "ws/folder_files.hpp"

#include <charconv>

namespace orvane::ws {

bool plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

namespace {
// A whole decimal number, or nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

range_answer read_range(std::string_view value, std::uint64_t size, byte_range& range) {
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit)) return range_answer::whole;
  const auto spec = value.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return range_answer::whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return range_answer::whole;
  const auto first = number(spec.substr(0, dash));
  const auto last = number(spec.substr(dash + 1));
  if (!first) {
    // The last N bytes.
    if (!last) return range_answer::whole;
    if (*last == 0 || size == 0) return range_answer::unsatisfiable;
    range = {size - std::min(*last, size), size - 1};
    return range_answer::part;
  }
  if (last && *last < *first) return range_answer::whole;
  if (*first >= size) return range_answer::unsatisfiable;
  range = {*first, last ? std::min(*last, size - 1) : size - 1};
  return range_answer::part;
}

}  // namespace orvane::ws
