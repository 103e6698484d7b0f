#pragma once
// Port numbers in source texts, read the same strict way by every provider.

#include <cstdint>
#include <string>

namespace orvane::gui::backend {

// The port that `text` names: decimal digits only (no sign, blank or suffix),
// 0 to 65535. Throws std::invalid_argument
// ("Invalid port \"<text>\": expected a number from 0 to 65535") otherwise.
std::uint16_t parse_port(const std::string& text);

}  // namespace orvane::gui::backend
