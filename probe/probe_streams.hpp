#pragma once
// The streams the probe knows: the schema's kinds, each with the name a user
// writes, the message type, whether it takes an index ("radar:1"), how to
// subscribe to it and what its messages hold.

#include "fbs/orvane_generated.h"

#include <cstdint>
#include <span>
#include <string>

namespace orvane::probe {

// What a subscription asks of its stream: a picture form (`image`, 0 for
// none), or a lidar's encoding and voxel size.
struct subscription_form {
  flatbuffers::Offset<orvane::fbs::Image> image;
  bool compressed = false;
  float voxel_size = 0;
};

struct stream_kind {
  const char* name;  // "radar"; written "radar:N" when indexed
  orvane::fbs::MessageType type;
  bool indexed;
  const char* items;  // what its messages hold ("points"); null: nothing counted
  bool pictures;      // may ask for a form: "camera:0/jpeg", "camera:0/raw"
  bool clouds;        // may ask for a form: "lidar:0/compressed", "lidar:0/voxel=0.2", both
  // The subscription payload for item `index`, asking for `form`.
  flatbuffers::Offset<void> subscription(flatbuffers::FlatBufferBuilder& builder, std::int8_t index,
                                         const subscription_form& form) const;
  // The item a message belongs to, how many items it holds and a short
  // description of its content (a picture's size, a position).
  void describe(const orvane::fbs::Message& message, std::uint8_t& index, std::uint64_t& held,
                std::string& detail) const;
};

// Every kind of the schema's table (fbs/stream_kinds_generated.h), in its order.
std::span<const stream_kind> stream_kinds();
// The row of `type`; null for a type that is not a stream.
const stream_kind* find_stream_kind(orvane::fbs::MessageType type);
// "radar:N, lidar:N[/compressed][/voxel=M], camera:N[/jpeg|/raw], ..., entities or localization".
std::string stream_forms();

}  // namespace orvane::probe
