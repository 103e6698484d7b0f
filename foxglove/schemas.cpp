/*
 * Pairs each schema kind with its message's full name and the serialized files defining it, and
 * turns bytes into base64 text. schema_of fills one static table through make, which has add_file
 * walk the imports, starting from the message's own file. base64 stands apart from that table.
 */
#include "foxglove/schemas.hpp"

#include "foxglove/CompressedImage.pb.h"
#include "foxglove/CompressedVideo.pb.h"
#include "foxglove/FrameTransforms.pb.h"
#include "foxglove/LocationFix.pb.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/SceneUpdate.pb.h"

#include <google/protobuf/descriptor.pb.h>

#include <array>
#include <set>

namespace orvane::foxglove {

namespace {
namespace gp = google::protobuf;

// `file` after every file it imports, each once.
void add_file(const gp::FileDescriptor* file, std::set<std::string>& added, gp::FileDescriptorSet& set) {
  // Noting the name before the walk keeps a file that is imported along two paths from going in
  // twice.
  if (!added.insert(file->name()).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) add_file(file->dependency(i), added, set);
  // Copied after its imports, so a reader can build the files in order.
  file->CopyTo(set.add_file());
}

schema make(const gp::Descriptor* message) {
  gp::FileDescriptorSet set;
  std::set<std::string> added;
  add_file(message->file(), added, set);
  return {message->full_name(), set.SerializeAsString()};
}
}  // namespace

const schema& schema_of(schema_kind kind) {
  // The kind is the index, so rows must keep schema_kind's order: location_fix is 2, the third
  // row.
  static const std::array<schema, 6> schemas = {
      make(::foxglove::PointCloud::descriptor()), make(::foxglove::CompressedImage::descriptor()),
      make(::foxglove::LocationFix::descriptor()), make(::foxglove::SceneUpdate::descriptor()),
      make(::foxglove::FrameTransforms::descriptor()), make(::foxglove::CompressedVideo::descriptor())};
  return schemas.at(static_cast<std::size_t>(kind));
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i avoids size - 2, which would wrap on empty input.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63], out += alphabet[v >> 12 & 63], out += alphabet[v >> 6 & 63], out += alphabet[v & 63];
  }
  if (const auto left = bytes.size() - i; left > 0) {
    // One or two bytes remain: "M" becomes "TQ==", "Ma" becomes "TWE=".
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63], out += alphabet[v >> 12 & 63];
    out += left == 2 ? alphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace orvane::foxglove
