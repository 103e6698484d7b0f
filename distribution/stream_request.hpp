#pragma once
// What a subscriber asks of its stream: the form of a picture stream's
// pictures, or of a lidar's clouds. Every other stream ignores it, and a
// subscriber that asks nothing gets every message as the stream sent it.

#include <cstdint>

namespace orvane::gui::backend {

// What a subscriber asked of a picture stream.
enum class picture_request : std::uint8_t {
  as_sent,  // the pictures as the stream has them (every older client)
  raw,      // raw planes: JPEG pictures decoded to yuv420p
  jpeg,     // JPEG files: raw pictures encoded
  // Video frames of a recording's own codec, as the file holds them: from
  // a keyframe on, never converted; a stream of another source or codec
  // sends such a client nothing.
  vp8,
  vp9,
  // H.264 video, encoded once from the stream's pictures for every client
  // that asks, from a keyframe on.
  h264,
};

// Of H.264: the camera's full-size encoding, its low one (half the width
// and height, about a quarter of the bitrate), or, for a client, the one
// its link carries (ws/outbox.hpp). Each is encoded once for all.
enum class video_layer : std::uint8_t { full, low, by_link };

// True for the forms that are video streams (a frame needs the ones before it).
constexpr bool is_video(picture_request p) {
  return p == picture_request::vp8 || p == picture_request::vp9 || p == picture_request::h264;
}

// What a subscriber asked of a lidar: its clouds as LidarPoints or packed
// (docs/packed_clouds.md), and thinned to one point per cube of
// `voxel_size` metres (0: not thinned). The default is the clouds as sent.
struct cloud_request {
  bool compressed = false;
  float voxel_size = 0;
  bool operator==(const cloud_request&) const = default;
};

struct stream_request {
  picture_request picture = picture_request::as_sent;
  cloud_request cloud;
  // Of h264 only; the others have one layer, full.
  video_layer layer = video_layer::full;

  stream_request() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a picture stream's request reads as its picture form
  stream_request(picture_request p) : picture(p) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a lidar's request reads as its cloud form
  stream_request(cloud_request c) : cloud(c) {}
  stream_request(picture_request p, video_layer l) : picture(p), layer(l) {}
  bool operator==(const stream_request&) const = default;
};

}  // namespace orvane::gui::backend
