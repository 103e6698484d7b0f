#pragma once
// Port numbers in texts (options, source items, URLs), read one strict way
// everywhere; each caller reports a bad one its own way.

#include <cstdint>
#include <string>

namespace orvane::ws {

// The port that `text` names: decimal digits only (no sign, blank or suffix),
// 0 to 65535. Throws std::invalid_argument
// ("Invalid port \"<text>\": expected a number from 0 to 65535") otherwise.
std::uint16_t parse_port(const std::string& text);

}  // namespace orvane::ws
