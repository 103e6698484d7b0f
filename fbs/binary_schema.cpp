/*
 * Exposes a byte array defined elsewhere as a read-only span, without copying it.
 */
#include "fbs/binary_schema.hpp"

namespace orvane::fbs {

extern const unsigned char binary_schema_bytes[];
extern const unsigned long binary_schema_bytes_size;

std::span<const std::uint8_t> binary_schema() { return {binary_schema_bytes, binary_schema_bytes_size}; }

}  // namespace orvane::fbs
