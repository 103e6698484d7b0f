#pragma once
// The published Foxglove schemas this server's channels use, each as the
// name and the protobuf FileDescriptorSet (the schema's file and every file
// it imports) that the Foxglove WebSocket protocol advertises and MCAP schema
// records carry.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::foxglove {

enum class schema_kind : std::uint8_t {
  point_cloud,       // foxglove.PointCloud
  compressed_image,  // foxglove.CompressedImage
  location_fix,      // foxglove.LocationFix
  scene_update,      // foxglove.SceneUpdate
  frame_transforms,  // foxglove.FrameTransforms
  compressed_video,  // foxglove.CompressedVideo
};

struct schema {
  std::string name;            // "foxglove.PointCloud"
  std::string descriptor_set;  // a serialized google.protobuf.FileDescriptorSet
};

// Made once, on first use; callable from any thread.
const schema& schema_of(schema_kind kind);

// RFC 4648 base64, with padding.
std::string base64(std::string_view bytes);

}  // namespace orvane::foxglove
