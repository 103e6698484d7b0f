/*
 * Builds and splits integers with shifts, one byte at a time, so the host's byte order doesn't
 * matter; the caller makes sure enough bytes are there.
 */
#ifndef ORVANE_RADAR_API_IMPL_WIRE_H
#define ORVANE_RADAR_API_IMPL_WIRE_H
/* Big-endian field access on byte buffers of any alignment. */

#include <stdint.h>
#include <string.h>

static inline uint16_t orvane_read_be16(const uint8_t* p) { return (uint16_t)((unsigned)p[0] << 8 | p[1]); }

static inline uint32_t orvane_read_be32(const uint8_t* p) {
  /* Widened first: a byte of 0x80 or more, promoted to int, would overflow when shifted by 24. */
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline uint64_t orvane_read_be64(const uint8_t* p) {
  return (uint64_t)orvane_read_be32(p) << 32 | orvane_read_be32(p + 4);
}

static inline float orvane_read_be_float(const uint8_t* p) {
  const uint32_t bits = orvane_read_be32(p);
  float value;
  /* Copies the bits, as reading them through a float pointer would break C's aliasing rules. */
  memcpy(&value, &bits, sizeof value);
  return value;
}

static inline void orvane_write_be16(uint8_t* p, uint16_t value) {
  p[0] = (uint8_t)(value >> 8);
  p[1] = (uint8_t)value;
}

#endif
