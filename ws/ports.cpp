/*
 * Turns decimal text into a 16-bit port number, judging it once the whole text is scanned.
 */
#include "ws/ports.hpp"

#include <stdexcept>

namespace orvane::ws {

std::uint16_t parse_port(const std::string& text) {
  unsigned long value = 0;
  // Five digits at most keep value under 100000, clear of overflow; 000080 is refused for its
  // length.
  bool valid = !text.empty() && text.size() <= 5;
  for (const char c : text) {
    if (c < '0' || c > '9') valid = false;
    if (valid) value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!valid || value > 65535)
    throw std::invalid_argument("Invalid port \"" + text + "\": expected a number from 0 to 65535");
  return static_cast<std::uint16_t>(value);
}

}  // namespace orvane::ws
