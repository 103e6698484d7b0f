#pragma once
// The server's own messages in the published Foxglove schemas, as protobuf
// bytes: radar and lidar clouds as foxglove.PointCloud, camera and freespace
// pictures (JPEG) as foxglove.CompressedImage, their video forms (H.264,
// VP8, VP9: one frame each) as foxglove.CompressedVideo, positions as
// foxglove.LocationFix, entities as foxglove.SceneUpdate (one cube per
// entity, coloured by class), the calibration's mountings as one
// foxglove.FrameTransforms, and the vehicle's place on the ground (from its
// positions) as another.
//
// Frames: each sensor's data is in the frame named like its stream
// ("radar/0", "lidar/1", "camera/0", "freespace/0", "localization/0"), placed
// in vehicle_frame by the calibration's transforms; entities are in
// vehicle_frame. Orientations are roll, pitch and yaw in radians (the
// demo's rear radar has a yaw of pi), turned about x, then y, then z.
// vehicle_frame itself is placed in map_frame, whose axes point east, north
// and up from where the vehicle first was.

#include "fbs/orvane_generated.h"
#include "foxglove/schemas.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::pictures {
class jpeg_encoder;
}

namespace orvane::foxglove {

inline constexpr const char* vehicle_frame = "vehicle";
inline constexpr const char* map_frame = "map";

class conversion_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A converted message: its bytes, in one allocation made for them and not
// cleared first, shared by whoever sends or records them.
class encoded {
 public:
  encoded() = default;
  explicit encoded(std::size_t size)
      : bytes_(std::make_shared_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // What keeps the bytes alive.
  std::shared_ptr<const void> owner() const { return bytes_; }

 private:
  std::shared_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// The schema a message of `type` becomes; nullopt for a Config.
std::optional<schema_kind> schema_for(orvane::fbs::MessageType type);

// `message` (verified) in its schema, stamped `time_ns` (nanoseconds since
// the Unix epoch), in `frame_id`. A packed cloud is unpacked. Throws
// conversion_error for a picture that is neither JPEG nor video, a packed
// cloud that does not unpack, and a message without a schema or without its
// payload.
encoded convert(const orvane::fbs::Message& message, std::uint64_t time_ns, const std::string& frame_id);

// The same for the bytes of a whole Message read from outside (a
// recording): verified first, and a raw picture encoded as JPEG at
// `jpeg_quality` with `encoder` (the caller's, one per thread). Throws
// conversion_error for bytes that are not a Message and for everything
// convert() refuses, and pictures::picture_error for a picture that cannot
// be encoded.
encoded convert_recorded(const std::uint8_t* data, std::size_t size, std::uint64_t time_ns,
                             const std::string& frame_id, orvane::pictures::jpeg_encoder& encoder, int jpeg_quality);

// The schema convert_recorded() gives the bytes of a whole Message read
// from outside: a picture's depends on its form. Nullopt for bytes that are
// not a Message, or a message without a schema.
std::optional<schema_kind> schema_for_recorded(const std::uint8_t* data, std::size_t size);

// The schema of the messages of `topic` ("radar/0": a kind's name and an
// item; "camera/0/h264": a picture stream's video form), or nullopt for a
// topic of no kind with a schema.
std::optional<schema_kind> schema_for_topic(const std::string& topic);

// One foxglove.FrameTransforms holding a transform from vehicle_frame for
// every sensor of the calibration that has extrinsics, each stamped
// `time_ns`.
std::string frame_transforms(const orvane::fbs::CalibrationT& calibration, std::uint64_t time_ns);

// The frames (streams' names: "radar/0", "localization/0") the
// calibration's transforms place in vehicle_frame.
std::vector<std::string> mounted_frames(const orvane::fbs::CalibrationT& calibration);

// Where the calibration mounts the GNSS antenna of localization/0 in
// vehicle_frame; nullopt when it does not.
std::optional<orvane::fbs::Position> antenna_mount(const orvane::fbs::CalibrationT& calibration);

// The vehicle on the ground, so that a 3D view can follow it and what it
// accumulates lies still: positions, taken in order, become transforms from
// map_frame to vehicle_frame. The map's origin is the first position since
// it was made or reset(); its axes point east, north and up there (WGS-84,
// on the ellipsoid: a position has no altitude). One owner uses it at a time.
class map_placement {
 public:
  // `antenna`: where the antenna is in vehicle_frame, in metres; none puts
  // it at the vehicle's origin. Only its x and y count: the vehicle stays on
  // the map's ground (z = 0), as a position has no height.
  explicit map_placement(std::optional<orvane::fbs::Position> antenna = std::nullopt);

  // One foxglove.FrameTransforms holding one transform, from map_frame to
  // vehicle_frame, stamped `time_ns`: the vehicle whose antenna is at
  // `latitude`, `longitude` (degrees), its x axis pointing `heading`
  // (degrees clockwise from north). A heading that is not finite keeps the
  // last one given; before any, x points east. Throws conversion_error for
  // a latitude or longitude that is not finite or out of range, and then
  // changes nothing.
  encoded place(double latitude, double longitude, double heading, std::uint64_t time_ns);

  // Forgets the origin and the heading: the next position is the new
  // origin (a replay that starts over).
  void reset();

 private:
  struct origin {
    double x, y, z;  // Earth-centred, Earth-fixed, in metres
    double sin_latitude, cos_latitude, sin_longitude, cos_longitude;
  };
  const double antenna_x_, antenna_y_;
  std::optional<origin> origin_;
  std::optional<double> yaw_;  // radians from east, counterclockwise
};

}  // namespace orvane::foxglove
