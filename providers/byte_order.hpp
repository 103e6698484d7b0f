#pragma once
// Reads fixed-width fields of sensor packets from byte buffers of any
// alignment. The caller checks the buffer holds the field.

#include <cstdint>
#include <cstring>

namespace orvane::gui::backend::wire {

inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline float be_float(const std::uint8_t* p) {
  const std::uint32_t bits = be32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

}  // namespace orvane::gui::backend::wire
