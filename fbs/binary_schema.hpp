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

// Says in `settings` what a recording's messages are: the schema's name,
// encoding and bytes, and the messages' encoding. `settings` is any type with
// those members (the recorder's settings), so this layer needs none of them.
template <typename Settings>
void describe_recorded_messages(Settings& settings) {
  settings.schema_name = message_schema_name;
  settings.schema_encoding = message_encoding;
  const auto schema = binary_schema();
  settings.schema.assign(schema.begin(), schema.end());
  settings.message_encoding = message_encoding;
}

}  // namespace orvane::fbs
