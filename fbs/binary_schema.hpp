#pragma once
// The message schema in FlatBuffers' binary form (.bfbs, as `flatc --schema
// -b` makes it from orvane.fbs), which recordings carry so that other tools
// can read their messages. The root type is orvane.fbs.Message.

#include <cstdint>
#include <span>

namespace orvane::fbs {

std::span<const std::uint8_t> binary_schema();

// How recordings name that schema, and the encoding of their messages.
inline constexpr const char* message_schema_name = "orvane.fbs.Message";
inline constexpr const char* message_encoding = "flatbuffer";

}  // namespace orvane::fbs
