#include "ws/folder_files.hpp"

#include <charconv>
#include <stdexcept>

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

std::string query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) != name) continue;
    const auto raw = equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] != '%') {
        value += raw[i];
      } else {
        unsigned byte = 0;
        const auto hex = raw.substr(i + 1, 2);
        const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), byte, 16);
        if (hex.size() != 2 || ec != std::errc() || end != hex.data() + 2)
          throw std::invalid_argument("A broken percent escape in the query");
        value += static_cast<char>(byte);
        i += 2;
      }
    }
    return value;
  }
  return {};
}

range_answer read_range(std::string_view value, std::uint64_t size, byte_range& range) {
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit)) return range_answer::whole;
  const auto asked = value.substr(unit.size());
  if (asked.find(',') != std::string_view::npos) return range_answer::whole;
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return range_answer::whole;
  const auto first = number(asked.substr(0, dash));
  const auto last = number(asked.substr(dash + 1));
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
