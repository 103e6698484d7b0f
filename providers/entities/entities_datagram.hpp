#pragma once
// The tracker's entities datagram: 1464 bytes, big-endian, packet type 1001,
// protocol version 1, a count at offset 16 and up to 90 records of 16 bytes
// (x, y, velocity as floats, class code) from offset 20.

#include "fbs/orvane_generated.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::gui::backend {

constexpr std::size_t entities_datagram_size = 1464;
constexpr std::size_t entities_max_records = 90;

// Decodes `size` bytes at `data` into `entities` (cleared first) and returns
// true. A datagram of another size, type or version, or one whose count
// describes more records than fit, is logged as a warning (rate-limited) and
// gives false.
// Never reads beyond `size` bytes.
bool decode_entities_datagram(const std::uint8_t* data, std::size_t size, std::vector<orvane::fbs::Entity>& entities);

}  // namespace orvane::gui::backend
