/*
 * Checks and decodes the text parts of a request for a file: its name, one parameter of its query,
 * and the byte range it asks for. The functions share no state and open no file, so the caller
 * supplies the file's size. A range the code cannot read falls back to the whole file, while a
 * broken percent escape in the wanted parameter throws.
 */
#include "ws/folder_files.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace orvane::ws {

bool plain_file_name(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as well as hidden files; with no slash in the
  // allowed set, a name stays one path component.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// The first parameter of that name wins, and names are compared undecoded. An absent parameter and
// one without a value both give an empty string.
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
        // The end check catches "%4g", where from_chars stops after one digit without an error;
        // the size check catches an escape cut off by the end.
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

namespace {
// 1*DIGIT, as a number that stops at the largest uint64 rather than wrapping
// (a position past any file is still a position); nothing for anything else.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying avoids the wrap, and a value at the largest stays there while
    // later characters are still checked.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}
bool is_bytes_unit(std::string_view unit) {
  constexpr std::string_view bytes = "bytes";
  if (unit.size() != bytes.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i] >= 'A' && unit[i] <= 'Z' ? static_cast<char>(unit[i] - 'A' + 'a') : unit[i];
    if (c != bytes[i]) return false;
  }
  return true;
}
}  // namespace

// `range` is written only when the answer is part; both its ends are inclusive.
range_answer read_range(std::string_view value, std::uint64_t size, byte_range& range) {
  const auto equals = value.find('=');
  if (equals == std::string_view::npos || !is_bytes_unit(value.substr(0, equals))) return range_answer::whole;
  const auto asked = value.substr(equals + 1);
  // Several ranges are answered with the whole file, as the RFC allows.
  if (asked.find(',') != std::string_view::npos) return range_answer::whole;
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos) return range_answer::whole;
  const auto before = asked.substr(0, dash);
  const auto after = asked.substr(dash + 1);
  if (before.empty()) {
    // suffix-range: the last N bytes.
    const auto length = digits(after);
    if (!length) return range_answer::whole;
    if (*length == 0) return range_answer::unsatisfiable;
    // No part of an empty file can be named; its whole (nothing) is the answer.
    if (size == 0) return range_answer::whole;
    // Of 1000 bytes, "-300" gives 700 to 999, and "-5000" gives 0 to 999.
    range = {size - std::min(*length, size), size - 1};
    return range_answer::part;
  }
  // int-range: first-pos "-" [ last-pos ].
  const auto first = digits(before);
  const auto last = after.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : digits(after);
  if (!first || !last || *last < *first) return range_answer::whole;
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return range_answer::unsatisfiable;
  range = {*first, std::min(*last, size - 1)};
  return range_answer::part;
}

}  // namespace orvane::ws
