/*
 * Converts native FlatBuffers messages into serialized Foxglove protobuf messages, and tells which
 * schema a message or topic will have. convert handles a message already verified;
 * convert_recorded first verifies raw bytes and encodes uncompressed pictures to JPEG, which
 * convert itself refuses. Large payloads are written straight into the output buffer behind the
 * other fields. Calibration becomes one transform per sensor under the vehicle frame, and
 * map_placement adds the vehicle's own place on a map, keeping an origin and a yaw from call to
 * call until reset. Failures in conversion are reported as conversion_error.
 */
#include "foxglove/conversion.hpp"

#include "clouds/cloud_packing.hpp"
#include "fbs/stream_kinds_generated.h"
#include "pictures/jpeg_codec.hpp"
#include "foxglove/CompressedImage.pb.h"
#include "foxglove/CompressedVideo.pb.h"
#include "foxglove/FrameTransforms.pb.h"
#include "foxglove/LocationFix.pb.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/SceneUpdate.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <span>

namespace orvane::foxglove {

namespace fbs = orvane::fbs;

namespace {

// Splits nanoseconds into whole seconds and the rest: 1'500'000'000 becomes 1 second and
// 500'000'000 nanoseconds.
void stamp(google::protobuf::Timestamp* timestamp, std::uint64_t time_ns) {
  timestamp->set_seconds(static_cast<std::int64_t>(time_ns / 1'000'000'000));
  timestamp->set_nanos(static_cast<std::int32_t>(time_ns % 1'000'000'000));
}

// `message` (whose bytes field `field` is left empty) and then that field,
// `size` bytes that `fill` writes in place. SerializeAsString would copy the
// bytes once more; the wire format lets a field come after the others.
template <typename Fill>
encoded with_bytes_field(const google::protobuf::MessageLite& message, int field, std::size_t size, Fill fill) {
  using google::protobuf::io::CodedOutputStream;
  using google::protobuf::internal::WireFormatLite;
  const auto tag = WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  // The size is that of the message without the bytes field. If the caller had set that field too,
  // it would appear twice on the wire.
  const auto head = message.ByteSizeLong();
  // The buffer is sized exactly: the head, the tag, the length as a varint, and the bytes. With a
  // one-byte tag and 300 bytes of data, that is head + 1 + 2 + 300, as 300 needs a two-byte
  // varint.
  encoded out(head + CodedOutputStream::VarintSize32(tag) + CodedOutputStream::VarintSize64(size) + size);
  auto* at = out.data();
  if (!message.SerializeToArray(at, static_cast<int>(head))) throw conversion_error("a message does not serialize");
  at = CodedOutputStream::WriteTagToArray(tag, at + head);
  at = CodedOutputStream::WriteVarint64ToArray(size, at);
  // `fill` has exactly `size` bytes of room here and has to write all of them, since the length is
  // already on the wire.
  fill(at);
  return out;
}

encoded serialized(const google::protobuf::MessageLite& message) {
  encoded out(message.ByteSizeLong());
  if (!message.SerializeToArray(out.data(), static_cast<int>(out.size())))
    throw conversion_error("a message does not serialize");
  return out;
}

// One column of a packed point: its name, its offset in bytes from the start of the point, and its
// number type.
struct field {
  const char* name;
  std::uint32_t offset;
  ::foxglove::PackedElementField::NumericType type;
};

// A cloud whose points are `stride` bytes each, with `fields`; `fill`
// writes the points into the bytes given.
template <typename Fill>
encoded point_cloud(std::uint64_t time_ns, const std::string& frame_id, std::uint32_t stride,
                        std::initializer_list<field> fields, std::size_t points, Fill fill) {
  ::foxglove::PointCloud cloud;
  stamp(cloud.mutable_timestamp(), time_ns);
  cloud.set_frame_id(frame_id);
  // The identity rotation. Protobuf numbers default to 0, and a quaternion of four zeros is no
  // rotation.
  cloud.mutable_pose()->mutable_orientation()->set_w(1);
  cloud.set_point_stride(stride);
  for (const auto& f : fields) {
    auto* added = cloud.add_fields();
    added->set_name(f.name);
    added->set_offset(f.offset);
    added->set_type(f.type);
  }
  // The data's length follows from the same stride the message announces, so `fill` must write
  // points of exactly that size.
  return with_bytes_field(cloud, ::foxglove::PointCloud::kDataFieldNumber, points * stride, fill);
}

constexpr auto float32 = ::foxglove::PackedElementField::FLOAT32;
constexpr auto uint8 = ::foxglove::PackedElementField::UINT8;

// A RadarPoint's and a LidarPoint's bytes are their fields in order, little
// endian, as the fields below say.
static_assert(sizeof(fbs::RadarPoint) == 24 && sizeof(fbs::LidarPoint) == 16);

// The wire layout equals the struct's, so the whole vector is copied at once with a stride of 24.
// A message without points gives an empty cloud, not an error.
encoded radar_cloud(const fbs::RadarPointCloud& radar, std::uint64_t time_ns, const std::string& frame_id) {
  const auto* points = radar.points();
  const std::size_t count = points ? points->size() : 0;
  return point_cloud(time_ns, frame_id, sizeof(fbs::RadarPoint),
                     {{"x", 0, float32},
                      {"y", 4, float32},
                      {"z", 8, float32},
                      {"velocity", 12, float32},
                      {"ground_relative_velocity", 16, float32},
                      {"snr", 20, float32}},
                     count, [&](std::uint8_t* out) {
                       // With no points the vector may be null, and its data must not be asked
                       // for.
                       if (count) std::memcpy(out, points->Data(), count * sizeof(fbs::RadarPoint));
                     });
}

// Three 4-byte floats and one intensity byte. A LidarPoint takes 16 bytes in memory, and the last
// three are not sent.
constexpr std::uint32_t lidar_stride = 13;

encoded lidar_cloud(const fbs::LidarPointCloud& lidar, std::uint64_t time_ns, const std::string& frame_id) {
  const std::initializer_list<field> fields = {
      {"x", 0, float32}, {"y", 4, float32}, {"z", 8, float32}, {"intensity", 12, uint8}};
  // Packed clouds are unpacked first, because the output always holds plain points; both branches
  // write the same fields and stride.
  if (lidar.encoding() == fbs::PointEncoding_compressed) {
    std::vector<clouds::point> points;
    try {
      const auto* packed = lidar.packed_points();
      // Thrown as a cloud_error so that the handler below turns it into the same conversion_error
      // as a failed unpacking.
      if (!packed) throw clouds::cloud_error("no packed points");
      points = clouds::unpack({packed->data(), packed->size()});
    } catch (const clouds::cloud_error& e) {
      throw conversion_error(std::string("a packed cloud does not unpack: ") + e.what());
    }
    return point_cloud(time_ns, frame_id, lidar_stride, fields, points.size(), [&](std::uint8_t* out) {
      for (const auto& p : points) {
        // Copies x, y and z in one go, which relies on clouds::point beginning with these three
        // floats. The intensity is set by name, so its place in the struct does not matter.
        std::memcpy(out, &p, 12);
        out[12] = p.intensity;
        out += lidar_stride;
      }
    });
  }
  const auto* points = lidar.points();
  const std::size_t count = points ? points->size() : 0;
  return point_cloud(time_ns, frame_id, lidar_stride, fields, count, [&](std::uint8_t* out) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(count ? points->Data() : nullptr);
    // Input and output advance by different strides: the third point is read from byte 32 and
    // written at byte 26. An empty cloud leaves `in` null, and the loop does not run.
    for (std::size_t i = 0; i < count; ++i, in += sizeof(fbs::LidarPoint), out += lidar_stride)
      std::memcpy(out, in, lidar_stride);
  });
}

encoded compressed_image(std::span<const std::uint8_t> jpeg, std::uint64_t time_ns, const std::string& frame_id) {
  ::foxglove::CompressedImage out;
  stamp(out.mutable_timestamp(), time_ns);
  out.set_frame_id(frame_id);
  out.set_format("jpeg");
  return with_bytes_field(out, ::foxglove::CompressedImage::kDataFieldNumber, jpeg.size(),
                          [&](std::uint8_t* to) { std::memcpy(to, jpeg.data(), jpeg.size()); });
}

// The format a foxglove.CompressedVideo names a codec by; null for a
// picture that is not video.
const char* video_format(fbs::ImageFormat format) {
  switch (format) {
    case fbs::ImageFormat_h264: return "h264";
    case fbs::ImageFormat_vp8: return "vp8";
    case fbs::ImageFormat_vp9: return "vp9";
    default: return nullptr;
  }
}

encoded compressed_video(std::span<const std::uint8_t> frame, const char* format, std::uint64_t time_ns,
                         const std::string& frame_id) {
  ::foxglove::CompressedVideo out;
  stamp(out.mutable_timestamp(), time_ns);
  out.set_frame_id(frame_id);
  out.set_format(format);
  return with_bytes_field(out, ::foxglove::CompressedVideo::kDataFieldNumber, frame.size(),
                          [&](std::uint8_t* to) { std::memcpy(to, frame.data(), frame.size()); });
}

// A JPEG picture as a CompressedImage, a video frame as a CompressedVideo.
encoded compressed_picture(const fbs::Image* image, std::uint64_t time_ns, const std::string& frame_id) {
  // JPEG files and video frames are held whole in the first plane, so the other planes are not
  // looked at.
  if (!image || !image->plane_0()) throw conversion_error("a picture without its bytes");
  const std::span<const std::uint8_t> bytes{image->plane_0()->data(), image->plane_0()->size()};
  if (image->format() == fbs::ImageFormat_jpeg) return compressed_image(bytes, time_ns, frame_id);
  if (const char* format = video_format(image->format())) return compressed_video(bytes, format, time_ns, frame_id);
  // Raw pictures end here. convert_recorded encodes them before it comes to this point, while
  // convert has no encoder to do so.
  throw conversion_error("a picture is neither JPEG nor video");
}

// Gives the picture of the two message types that carry one, and null for other types or when the
// frame has no image.
const fbs::Image* image_of(const fbs::Message& message) {
  if (const auto* frame = message.message_as_CameraFrame()) return frame->image();
  if (const auto* frame = message.message_as_FreespaceFrame()) return frame->image();
  return nullptr;
}

// An absent plane becomes an empty span, so raw layouts with fewer than three planes need no
// special case.
std::span<const std::uint8_t> bytes_of(const flatbuffers::Vector<std::uint8_t>* plane) {
  if (!plane) return {};
  return {plane->data(), plane->size()};
}

encoded location_fix(const fbs::Localization& position, std::uint64_t time_ns, const std::string& frame_id) {
  ::foxglove::LocationFix fix;
  stamp(fix.mutable_timestamp(), time_ns);
  fix.set_frame_id(frame_id);
  fix.set_latitude(position.latitude());
  fix.set_longitude(position.longitude());
  // Tells the viewer that no accuracy is given, so that the zeros left in the covariance are not
  // read as a perfect fix.
  fix.set_position_covariance_type(::foxglove::LocationFix::UNKNOWN);
  return serialized(fix);
}

// The viewer's colours for entity classes, as red, green, blue.
constexpr std::uint32_t class_colours[] = {0x9aa3b2, 0xffd35c, 0xff6b6b, 0x5fa8ff,
                                           0x7ee081, 0xc792ea, 0xff9f43, 0x4dd0e1};

encoded scene_update(const fbs::EntitiesList& list, std::uint64_t time_ns) {
  ::foxglove::SceneUpdate update;
  // Entities carry no identity from one list to the next: each list
  // replaces every entity shown before.
  auto* deletion = update.add_deletions();
  stamp(deletion->mutable_timestamp(), time_ns);
  deletion->set_type(::foxglove::SceneEntityDeletion::ALL);
  const auto* entities = list.entities();
  // A missing list skips the loop and leaves only the deletion, so the viewer is cleared.
  for (std::uint32_t i = 0; entities && i < entities->size(); ++i) {
    const auto* e = entities->Get(i);
    auto* entity = update.add_entities();
    stamp(entity->mutable_timestamp(), time_ns);
    entity->set_frame_id(vehicle_frame);
    // The id is only the place in this list, which is enough because the deletion above clears the
    // earlier ones.
    entity->set_id(std::to_string(i));
    auto* metadata = entity->add_metadata();
    metadata->set_key("class");
    metadata->set_value(std::to_string(e->entity_class()));
    metadata = entity->add_metadata();
    metadata->set_key("velocity");
    metadata->set_value(std::to_string(e->velocity()));
    auto* cube = entity->add_cubes();
    auto* position = cube->mutable_pose()->mutable_position();
    position->set_x(e->position().x());
    position->set_y(e->position().y());
    position->set_z(e->position().z());
    // The position is the entity's, while the rotation is the identity and each side is 1, so
    // every entity is drawn as an upright unit cube.
    cube->mutable_pose()->mutable_orientation()->set_w(1);
    cube->mutable_size()->set_x(1);
    cube->mutable_size()->set_y(1);
    cube->mutable_size()->set_z(1);
    // The remainder keeps the index inside the table of eight: class 9 takes entry 1, the same
    // colour as class 1.
    const auto rgb = class_colours[e->entity_class() % std::size(class_colours)];
    auto* colour = cube->mutable_color();
    // Each byte is scaled to the range 0 to 1: 0xffd35c gives red 255/255 = 1, green 211/255 =
    // 0.83 and blue 92/255 = 0.36.
    colour->set_r((rgb >> 16 & 0xFF) / 255.0);
    colour->set_g((rgb >> 8 & 0xFF) / 255.0);
    colour->set_b((rgb & 0xFF) / 255.0);
    colour->set_a(0.8);
  }
  return serialized(update);
}

// Writes the pose of a sensor within the vehicle frame. Roll, pitch and yaw are in radians and are
// applied about the fixed x, y and z axes in that order.
void frame_transform(const fbs::Extrinsics& extrinsics, const std::string& child, std::uint64_t time_ns,
                     ::foxglove::FrameTransform& transform) {
  stamp(transform.mutable_timestamp(), time_ns);
  transform.set_parent_frame_id(vehicle_frame);
  transform.set_child_frame_id(child);
  auto* translation = transform.mutable_translation();
  translation->set_x(extrinsics.position().x());
  translation->set_y(extrinsics.position().y());
  translation->set_z(extrinsics.position().z());
  // A quaternion is built from half angles. A yaw of pi/2 alone gives w = z = 0.707 and x = y = 0.
  const double r = extrinsics.orientation().roll() / 2, p = extrinsics.orientation().pitch() / 2,
               y = extrinsics.orientation().yaw() / 2;
  const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p), cy = std::cos(y),
               sy = std::sin(y);
  auto* rotation = transform.mutable_rotation();
  rotation->set_w(cr * cp * cy + sr * sp * sy);
  rotation->set_x(sr * cp * cy - cr * sp * sy);
  rotation->set_y(cr * sp * cy + sr * cp * sy);
  rotation->set_z(cr * cp * sy - sr * sp * cy);
}

// Calls `mounted` with each sensor's frame and extrinsics, in the
// calibration's order.
template <class Mounted>
void each_mount(const fbs::CalibrationT& calibration, const Mounted& mounted) {
  const auto add = [&](const auto& list, const char* kind) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The number in the name is the sensor's place in its list, also when earlier ones are
      // skipped: if radar 0 has no extrinsics, the next is still "radar/1".
      if (list[i] && list[i]->extrinsics) mounted(std::string(kind) + "/" + std::to_string(i), *list[i]->extrinsics);
    }
  };
  add(calibration.radars, "radar");
  add(calibration.cameras, "camera");
  add(calibration.freespaces, "freespace");
  add(calibration.lidars, "lidar");
  // Localization is a single object and not a list, so its index is fixed at 0. antenna_mount
  // looks for exactly this name.
  if (calibration.localization && calibration.localization->extrinsics)
    mounted("localization/0", *calibration.localization->extrinsics);
}

}  // namespace

// Goes by the message type alone, so a camera or freespace stream counts as compressed images
// here. schema_for_recorded and schema_for_topic decide when it is video instead. Types without a
// Foxglove schema give null.
std::optional<schema_kind> schema_for(fbs::MessageType type) {
  switch (type) {
    case fbs::MessageType_RadarPointCloud:
    case fbs::MessageType_LidarPointCloud:
      return schema_kind::point_cloud;
    case fbs::MessageType_CameraFrame:
    case fbs::MessageType_FreespaceFrame:
      return schema_kind::compressed_image;
    case fbs::MessageType_Localization:
      return schema_kind::location_fix;
    case fbs::MessageType_EntitiesList:
      return schema_kind::scene_update;
    default:
      return std::nullopt;
  }
}

// The message must be verified already. Each case either returns or, when the payload is missing,
// breaks out to the throw at the end; a type with no schema throws at once.
encoded convert(const fbs::Message& message, std::uint64_t time_ns, const std::string& frame_id) {
  switch (message.message_type()) {
    case fbs::MessageType_RadarPointCloud:
      if (const auto* radar = message.message_as_RadarPointCloud()) return radar_cloud(*radar, time_ns, frame_id);
      break;
    case fbs::MessageType_LidarPointCloud:
      if (const auto* lidar = message.message_as_LidarPointCloud()) return lidar_cloud(*lidar, time_ns, frame_id);
      break;
    case fbs::MessageType_CameraFrame:
      if (const auto* frame = message.message_as_CameraFrame())
        return compressed_picture(frame->image(), time_ns, frame_id);
      break;
    case fbs::MessageType_FreespaceFrame:
      if (const auto* frame = message.message_as_FreespaceFrame())
        return compressed_picture(frame->image(), time_ns, frame_id);
      break;
    case fbs::MessageType_Localization:
      if (const auto* position = message.message_as_Localization()) return location_fix(*position, time_ns, frame_id);
      break;
    case fbs::MessageType_EntitiesList:
      // No frame_id is passed on, as entities are placed in the vehicle frame.
      if (const auto* list = message.message_as_EntitiesList()) return scene_update(*list, time_ns);
      break;
    default:
      throw conversion_error("a message of type " + std::string(fbs::EnumNameMessageType(message.message_type())) +
                             " has no Foxglove schema");
  }
  throw conversion_error("a message without its payload");
}

namespace {
// The bytes of a whole Message read from outside, verified: a record's
// bytes lie anywhere in their chunk, and FlatBuffers reads them aligned, so
// `aligned` may take a copy. Null when they are not a Message.
const fbs::Message* verified_message(const std::uint8_t* data, std::size_t size,
                                     std::unique_ptr<std::uint64_t[]>& aligned) {
  // An address already on an 8-byte boundary is used as it is. The message returned then points
  // into the caller's bytes, and otherwise into `aligned`, so both must outlive it.
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) != 0) {
    // Whole words plus one, so a remainder fits: 17 bytes need 17 / 8 + 1 = 3 words, or 24 bytes.
    // The copy overwrites them, so they are not zeroed first.
    aligned = std::make_unique_for_overwrite<std::uint64_t[]>(size / sizeof(std::uint64_t) + 1);
    std::memcpy(aligned.get(), data, size);
    data = reinterpret_cast<const std::uint8_t*>(aligned.get());
  }
  // The last two arguments limit how deeply tables may nest and how many there may be; bytes
  // beyond either limit fail verification.
  flatbuffers::Verifier verifier(data, size, 64, 100'000'000);
  if (!fbs::VerifyMessageBuffer(verifier)) return nullptr;
  return fbs::GetMessage(data);
}
}  // namespace

std::optional<schema_kind> schema_for_recorded(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint64_t[]> aligned;
  const auto* message = verified_message(data, size, aligned);
  if (!message) return std::nullopt;
  const auto* image = image_of(*message);
  // The picture's own format decides before the message type does. A raw picture falls through to
  // compressed_image, which matches the JPEG that convert_recorded makes of it.
  if (image && video_format(image->format())) return schema_kind::compressed_video;
  return schema_for(message->message_type());
}

encoded convert_recorded(const std::uint8_t* data, std::size_t size, std::uint64_t time_ns,
                             const std::string& frame_id, orvane::pictures::jpeg_encoder& encoder, int jpeg_quality) {
  // Must live as long as `message` is used, since the message may point into this copy.
  std::unique_ptr<std::uint64_t[]> aligned;
  const auto* verified = verified_message(data, size, aligned);
  if (!verified) throw conversion_error("the bytes are not a whole Message");
  const auto& message = *verified;
  const auto* image = image_of(message);
  // Only raw pictures go on from here. A camera frame without an image also goes to convert, which
  // throws the fitting error for it.
  if (!image || image->format() == fbs::ImageFormat_jpeg || video_format(image->format()))
    return convert(message, time_ns, frame_id);
  orvane::pictures::raw_picture raw;
  raw.width = image->width();
  raw.height = image->height();
  switch (image->format()) {
    case fbs::ImageFormat_yuv420p: raw.layout = orvane::pictures::raw_layout::yuv420p; break;
    case fbs::ImageFormat_rgb888: raw.layout = orvane::pictures::raw_layout::rgb888; break;
    case fbs::ImageFormat_rgba8888: raw.layout = orvane::pictures::raw_layout::rgba8888; break;
    default:
      throw conversion_error(std::string("pictures of format ") + fbs::EnumNameImageFormat(image->format()) +
                             " cannot be encoded");
  }
  raw.planes = {bytes_of(image->plane_0()), bytes_of(image->plane_1()), bytes_of(image->plane_2())};
  // The encoded JPEG is copied into the output within this one expression, so nothing returned
  // refers to the encoder's result.
  return compressed_image(encoder.encode(raw, jpeg_quality), time_ns, frame_id);
}

// Reads a topic as kind, index and an optional form: "radar/0" is a point cloud, "camera/0/vp9" is
// video, and "camera" without a slash is null.
std::optional<schema_kind> schema_for_topic(const std::string& topic) {
  const auto slash = topic.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto* row = fbs::kind_row_named(topic.substr(0, slash));
  if (!row) return std::nullopt;
  const auto schema = schema_for(row->type);
  // "camera/0/h264": the stream's pictures as video.
  const auto form = topic.find('/', slash + 1);
  if (form == std::string::npos) return schema;
  // Only picture streams have a further form, so "lidar/0/h264" is null. A kind without a schema
  // differs from compressed_image as well and ends here.
  if (schema != schema_kind::compressed_image) return std::nullopt;
  const auto codec = topic.substr(form + 1);
  if (codec == "h264" || codec == "vp8" || codec == "vp9") return schema_kind::compressed_video;
  return std::nullopt;
}

// Each sensor with extrinsics becomes one child of the vehicle frame. The names come from
// each_mount, so they are the same ones mounted_frames lists.
std::string frame_transforms(const fbs::CalibrationT& calibration, std::uint64_t time_ns) {
  ::foxglove::FrameTransforms transforms;
  each_mount(calibration, [&](const std::string& frame, const fbs::Extrinsics& extrinsics) {
    frame_transform(extrinsics, frame, time_ns, *transforms.add_transforms());
  });
  return transforms.SerializeAsString();
}

std::vector<std::string> mounted_frames(const fbs::CalibrationT& calibration) {
  std::vector<std::string> frames;
  each_mount(calibration, [&](const std::string& frame, const fbs::Extrinsics&) { frames.push_back(frame); });
  return frames;
}

// Null when the calibration has no localization extrinsics; map_placement then takes the antenna
// to be at the vehicle's origin.
std::optional<fbs::Position> antenna_mount(const fbs::CalibrationT& calibration) {
  std::optional<fbs::Position> antenna;
  each_mount(calibration, [&](const std::string& frame, const fbs::Extrinsics& extrinsics) {
    if (frame == "localization/0") antenna = extrinsics.position();
  });
  return antenna;
}

namespace {
// The WGS-84 ellipsoid.
constexpr double semi_major_axis = 6'378'137.0;
constexpr double flattening = 1 / 298.257223563;
// The squared eccentricity, about 0.00669, by which the conversion below accounts for the Earth
// being flatter at the poles.
constexpr double eccentricity_squared = flattening * (2 - flattening);
constexpr double radians_per_degree = std::numbers::pi / 180;
}  // namespace

// The antenna's height is not kept, because placement is done in the plane and the vehicle is
// always put at z = 0.
map_placement::map_placement(std::optional<fbs::Position> antenna)
    : antenna_x_(antenna ? antenna->x() : 0), antenna_y_(antenna ? antenna->y() : 0) {}

// Depends on earlier calls: the first valid position becomes the map's origin, and later ones are
// given in metres east and north of it. Calls must therefore come in the order of the run, with
// reset in between when a new origin is wanted.
encoded map_placement::place(double latitude, double longitude, double heading, std::uint64_t time_ns) {
  // Checked before anything is stored, so a bad position cannot become the origin. NaN needs its
  // own test, as it passes both range comparisons.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::abs(latitude) > 90 || std::abs(longitude) > 180)
    throw conversion_error("a position without a latitude and longitude on Earth");
  const double phi = latitude * radians_per_degree, lambda = longitude * radians_per_degree;
  const double sin_phi = std::sin(phi), cos_phi = std::cos(phi), sin_lambda = std::sin(lambda),
               cos_lambda = std::cos(lambda);
  // Geodetic to Earth-centred, Earth-fixed, at height 0.
  const double n = semi_major_axis / std::sqrt(1 - eccentricity_squared * sin_phi * sin_phi);
  const double x = n * cos_phi * cos_lambda, y = n * cos_phi * sin_lambda, z = n * (1 - eccentricity_squared) * sin_phi;
  // The sines and cosines are kept with the origin because each later position is projected onto
  // the origin's east and north axes, not its own.
  if (!origin_) origin_ = origin{x, y, z, sin_phi, cos_phi, sin_lambda, cos_lambda};
  // A heading in degrees runs clockwise from north, the yaw anticlockwise from east: heading 90
  // gives yaw 0, and heading 0 gives pi/2. Without a finite heading the last yaw stays, or 0 if
  // there was none.
  if (std::isfinite(heading)) yaw_ = (90 - heading) * radians_per_degree;

  // East and north of the origin.
  const auto& o = *origin_;
  const double dx = x - o.x, dy = y - o.y, dz = z - o.z;
  // Projects the difference onto the plane touching the Earth at the origin. From an origin at
  // latitude and longitude 0, a longitude of 0.001 degrees gives dy = 111.3 and so 111.3 metres
  // east, 0 north.
  const double east = -o.sin_longitude * dx + o.cos_longitude * dy;
  const double north =
      -o.sin_latitude * o.cos_longitude * dx - o.sin_latitude * o.sin_longitude * dy + o.cos_latitude * dz;
  // The vehicle's origin is the antenna's place less the turned mount.
  const double yaw = yaw_.value_or(0), c = std::cos(yaw), s = std::sin(yaw);

  ::foxglove::FrameTransforms transforms;
  auto& transform = *transforms.add_transforms();
  stamp(transform.mutable_timestamp(), time_ns);
  transform.set_parent_frame_id(map_frame);
  transform.set_child_frame_id(vehicle_frame);
  auto* translation = transform.mutable_translation();
  // The mount is turned into map axes before it is taken off. With the antenna 2 metres ahead and
  // a yaw of pi/2, the turned mount is (0, 2), so the vehicle's origin lies 2 metres south of the
  // antenna.
  translation->set_x(east - (c * antenna_x_ - s * antenna_y_));
  translation->set_y(north - (s * antenna_x_ + c * antenna_y_));
  translation->set_z(0);
  auto* rotation = transform.mutable_rotation();
  // A turn about the vertical axis alone, so x and y keep their default of 0.
  rotation->set_w(std::cos(yaw / 2));
  rotation->set_z(std::sin(yaw / 2));
  return serialized(transforms);
}

// The next valid position becomes a new origin. The yaw is dropped too, so the old direction does
// not carry over, and it is 0 until a finite heading comes.
void map_placement::reset() {
  origin_.reset();
  yaw_.reset();
}

}  // namespace orvane::foxglove
