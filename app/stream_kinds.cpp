/*
 * Turns option values and subscription messages into providers and stream requests. A table built
 * once joins the schema's kinds with the server's help texts and maker functions, and the lookups
 * by name or type walk it. make_provider() looks to a recording first, and otherwise parses the
 * requested item and calls the kind's maker, which picks a provider class by the source's type.
 * The request functions translate a subscription's image or lidar fields into the form wanted, and
 * refuse values they do not know with std::invalid_argument.
 */
#include "app/stream_kinds.hpp"

#include "app/calibration.hpp"
#include "clouds/cloud_packing.hpp"
#include "distribution/picture_conversion.hpp"
#include "fbs/stream_kinds_generated.h"
#include "providers/camera/oak_camera_provider.hpp"
#include "providers/camera/oak_freespace_provider.hpp"
#include "providers/camera/webm_video_provider.hpp"
#include "providers/entities/entities_csv_provider.hpp"
#include "providers/entities/entities_udp_provider.hpp"
#include "providers/lidar/pandar_provider.hpp"
#include "providers/lidar/velodyne_lidar_provider.hpp"
#include "providers/localization/fixed_localization_provider.hpp"
#include "providers/localization/nmea_ubx_localization_provider.hpp"
#include "providers/localization/oxts_localization_provider.hpp"
#include "providers/radar/radar_csv_provider.hpp"
#include "providers/radar/radar_udp_provider.hpp"
#include "providers/recording/recording_provider.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {

// These texts are help only: the makers below decide what is accepted, so a source type added to a
// maker needs its line here too.
const char* const radar_help =
    "Source[s] of input radar data. Either <source> or [<source>, ...], where <source> is one of:\n"
    "- udp[@port=7769[/radar_position=unknown]] where radar_position is either a position id or name, such as "
    "front_center\n"
    "- <csv_file>: CSV file using (forward, left, up) coordinate system\n"
    "- obsolete_csv@<csv_file>: CSV file using (right, forward, up) coordinate system";
const char* const entities_help =
    "Source of input entities data, one of:\n- udp\n- csv file using (forward, left, up) coordinate system";
const char* const lidar_help =
    "Source[s] of input lidar data. Either <source> or [<source>, ...], where <source> is one of:\n"
    "- Velodyne@file_name.pcap\n- Velodyne@udp\n- Pandar64@file_name.pcap\n- Pandar64@ip:port";
const char* const localization_help =
    "Source of input localization data, one of:\n"
    "- lidar: to rely on lidar data source\n"
    "- oxts/oxts_positions@ncom_file: OxTS recording as NCOM file (_positions version ignores orientation)\n"
    "- oxts/oxts_positions@udp or oxts@<port_number>: Live OxTS via UDP using default or specified port (_positions "
    "version ignores orientation)\n"
    "- precise_nmea/precise_ubx/precise_nmea_ubx@nmea_file or precise_nmea/precise_ubx/precise_nmea_ubx@/dev/"
    "<serial_device_path>: NMEA/UBX/Mixed with good precision and frequency of readings to be used as is\n"
    "- interpolated_nmea/interpolated_ubx/interpolated_nmea_ubx@nmea_file: NMEA/UBX/Mixed file with low frequency "
    "of readings to be interpolated for smoothness\n"
    "- nmea/ubx/nmea_ubx@nmea_file or nmea/ubx/nmea_ubx@/dev/<serial_device_path>: NMEA/UBX/Mixed with low "
    "precision to be improved using a complicated filtering + map snapping process\n"
    "- fixed@lat lon heading";
const char* const camera_help =
    "Source[s] of input camera data. Either <source> or [<source>, ...], where <source> is one of:\n"
    "- oak\n- oak@mxid_or_ip_address\n- oak@mxid_or_ip_address/focal_length\n- webm@webm_or_mkv_file";
const char* const freespace_help =
    "Source[s] of input freespace data. Either <source> or [<source>, ...], where <source> is one of:\n"
    "- oak\n- oak@mxid_or_ip_address\n- oak@mxid_or_ip_address/focal_length\n- webm@webm_or_mkv_file";

// Used in make_video() when there is no calibration. It has the same const vector type as the
// calibration's own lists, so the choice between them yields a reference; a vector of unique_ptr
// could not be copied.
const std::vector<std::unique_ptr<fbs::CameraConfigT>> no_cameras;

// A source with only a type passes that type on as its parameters: a bare "drive.csv" becomes the
// path, and a bare "udp" reaches the UDP provider as "udp".
std::shared_ptr<data_provider> make_radar(const provider_request& r) {
  const auto& s = r.source;
  const auto& parameters = s.parameters.empty() ? s.type : s.parameters;
  if (s.type == "udp")
    return std::make_shared<radar_pointcloud_udp_provider>(parameters, r.index, r.paused,
                                                           r.options.radar_snr_threshold, s.time_offset);
  // Every type but "udp" ends here as a CSV file; "obsolete_csv" differs just in the flag for its
  // axes.
  return std::make_shared<radar_pointcloud_csv_provider>(parameters, r.index, s.type == "obsolete_csv", r.start,
                                                         r.paused, r.options.radar_snr_threshold, s.time_offset);
}

std::shared_ptr<data_provider> make_entities(const provider_request& r) {
  const auto& s = r.source;
  if (s.type == "udp") return std::make_shared<entities_udp_provider>(s.parameters, r.paused, s.time_offset);
  // With an explicit "csv" type the path is in the parameters; a bare path is itself the type.
  const auto& path = s.type == "csv" ? s.parameters : s.type;
  return std::make_shared<entities_csv_provider>(path, input_axes::forward_left_up, r.start, r.paused, s.time_offset);
}

std::shared_ptr<data_provider> make_lidar(const provider_request& r) {
  // Lidar 0 is taken through the request's callback instead of being made here, because
  // localization from "lidar" asks the same callback and the two must share one provider.
  if (r.index == 0) return r.lidar_zero();
  // The option's whole value is passed, not r.source: make_lidar_provider() parses the item out by
  // index itself.
  return make_lidar_provider(r.options.inputs[fbs::MessageType_LidarPointCloud], r.index, r.start, r.paused);
}

std::shared_ptr<data_provider> make_localization(const provider_request& r) {
  const auto& s = r.source;
  const auto& t = s.type;
  // "lidar" counts only without parameters. With some, it matches no later branch either and ends
  // in the throw below.
  if (t == "lidar" && s.parameters.empty()) return std::make_shared<lidar_position_provider>(r.lidar_zero());
  if (t == "fixed") return std::make_shared<fixed_localization_provider>(s.parameters, r.paused);
  if (t == "oxts" || t == "oxts_positions")
    return std::make_shared<oxts_localization_provider>(s.parameters, r.start, t == "oxts_positions", r.paused,
                                                        s.time_offset);
  // Tried in order, with the empty prefix last because it matches every type. "precise_nmea_ubx"
  // loses its first 8 characters and leaves "nmea_ubx", a precise source; plain "ubx" fails the
  // first two prefixes and matches the third.
  const std::pair<const char*, localization_style> styles[] = {{"precise_", localization_style::precise},
                                                               {"interpolated_", localization_style::interpolated},
                                                               {"", localization_style::plain}};
  for (const auto& [prefix, style] : styles) {
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    if (t.rfind(prefix, 0) != 0) continue;
    const auto kind = t.substr(std::string_view(prefix).size());
    // An unknown remainder moves on to the next style instead of throwing at once. "precise_foo"
    // is turned down here as "foo", then again under the empty prefix as "precise_foo", and so
    // reaches the throw.
    if (kind != "nmea" && kind != "ubx" && kind != "nmea_ubx") continue;
    // The two flags say whether NMEA and whether UBX is to be read: "nmea" gives true and false,
    // "ubx" false and true, "nmea_ubx" true for both.
    return std::make_shared<nmea_ubx_localization_provider>(s.parameters, style, kind != "ubx", kind != "nmea",
                                                            r.start, r.paused, s.time_offset);
  }
  // The option's full value follows the type, so that the message shows where the bad source was
  // written.
  throw std::invalid_argument("Unknown localization source: " + t + " (" +
                              r.options.inputs[fbs::MessageType_Localization] + ")");
}

// Cameras and freespace share their sources: an OAK device or a WebM file.
std::shared_ptr<data_provider> make_video(const provider_request& r, fbs::MessageType type) {
  const bool camera = type == fbs::MessageType_CameraFrame;
  const auto& s = r.source;
  const auto index = static_cast<std::int8_t>(r.index);
  if (s.type == "oak") {
    auto oak = parse_oak_source(s.parameters);
    const auto* c = r.calibration;
    // Cameras and freespace have separate lists in the calibration, so the roll for one index can
    // differ between the two kinds even on the same device.
    const float roll = camera_roll(r.index, !c ? no_cameras : camera ? c->cameras : c->freespaces);
    if (camera)
      return std::make_shared<oak_camera_provider>(std::move(oak.device_id), oak.focus, index,
                                                   r.options.annotated_cameras, r.oak_device_mutex, r.paused, roll,
                                                   s.time_offset);
    return std::make_shared<oak_freespace_provider>(std::move(oak.device_id), oak.focus, index, r.oak_device_mutex,
                                                    r.paused, roll, s.time_offset);
  }
  if (s.type == "webm")
    return std::make_shared<webm_video_provider>(s.parameters, index, r.start, type, r.paused, s.time_offset);
  throw std::invalid_argument(std::string(camera ? "Unknown camera source: " : "Unknown freespace source: ") + s.type +
                              " (" + r.options.inputs[type] + ")");
}

// The table holds plain function pointers that take just the request, so this wrapper and the next
// fix the message type for make_video().
std::shared_ptr<data_provider> make_camera(const provider_request& r) {
  return make_video(r, fbs::MessageType_CameraFrame);
}

std::shared_ptr<data_provider> make_freespace(const provider_request& r) {
  return make_video(r, fbs::MessageType_FreespaceFrame);
}

// What the server adds to each kind of the schema: its help and its maker.
struct kind_source {
  fbs::MessageType type;
  const char* help;
  std::shared_ptr<data_provider> (*make)(const provider_request& request);
};

// Matched to the schema's rows by message type, so the order here does not matter. A schema kind
// without an entry here is left out of stream_kinds() and cannot be subscribed to by name.
const kind_source sources[] = {
    {fbs::MessageType_RadarPointCloud, radar_help, make_radar},
    {fbs::MessageType_EntitiesList, entities_help, make_entities},
    {fbs::MessageType_LidarPointCloud, lidar_help, make_lidar},
    {fbs::MessageType_Localization, localization_help, make_localization},
    {fbs::MessageType_CameraFrame, camera_help, make_camera},
    {fbs::MessageType_FreespaceFrame, freespace_help, make_freespace},
};

// The schema's kinds that the server makes providers of, in message type order.
struct kind_table {
  // Owns the text that stream_kind::option points into. The array has a fixed size, so filling one
  // element does not move the others; copying or moving the table would leave the kinds pointing
  // into the old one.
  std::array<std::string, message_type_count> options;
  std::vector<stream_kind> kinds;

  // Walks the message types in ascending order, which gives stream_kinds() its order, and skips
  // types that the schema has no kind for.
  kind_table() {
    for (int type = 0; type < static_cast<int>(message_type_count); ++type) {
      const auto* row = fbs::kind_row_of(static_cast<fbs::MessageType>(type));
      if (!row) continue;
      for (const auto& source : sources) {
        if (source.type != row->type) continue;
        // The option's name is derived from the schema's: "radar" gives "radar_input". The string
        // must be stored before its c_str() is taken on the next line.
        options[type] = std::string(row->name) + "_input";
        kinds.push_back({row->type, row->name, options[type].c_str(), source.help, row->item_of, source.make});
      }
    }
  }
};

const kind_table& table() {
  // Built on the first call; the language makes other threads wait until it is complete. It then
  // stays in place and unchanged, so pointers to its kinds can be kept, as the hub does in its
  // queued requests.
  static const kind_table made;
  return made;
}

}  // namespace

std::span<const stream_kind> stream_kinds() { return table().kinds; }

// Takes the request by value because it fills in the source before handing it to the maker.
std::shared_ptr<data_provider> make_provider(const stream_kind& kind, const std::string& input,
                                             provider_request request) {
  const auto nothing = [&]() -> std::shared_ptr<data_provider> {
    if (kind.type == fbs::MessageType_LidarPointCloud) return std::make_shared<dummy_lidar_provider>();
    return std::make_shared<dummy_data_provider>();
  };
  // A recording takes precedence over the input, which is then not even parsed. A stream the
  // recording lacks gets a provider that sends nothing. The player is given the position i in its
  // list, not the stream's own index.
  if (const auto& player = request.options.recording) {
    const auto& streams = player->streams();
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (streams[i].type == kind.type && streams[i].index == request.index)
        return std::make_shared<recording_provider>(player, i, request.start, request.paused);
    return nothing();
  }
  request.source = parse_source_spec(input, request.index);
  // An empty item stops here, so a maker can count on a type or parameters being present.
  if (request.source.type.empty() && request.source.parameters.empty()) return nothing();
  return kind.make(request);
}

std::vector<recording_player::stream> recording_streams(const orvane::recording::recording_set& recording) {
  std::vector<recording_player::stream> streams;
  for (const auto& kind : stream_kinds()) {
    // The slash is part of the prefix, so a topic such as "radar2/0" is not taken for a radar.
    const auto prefix = stream_name(kind.type) + "/";
    for (const auto& channel : recording.channels()) {
      if (channel.topic.rfind(prefix, 0) != 0) continue;
      const auto index = channel.topic.substr(prefix.size());
      // Digits and length are checked before std::stoul, which therefore can neither throw nor
      // overflow. "radar/12" gives 12 and "radar/007" gives 7, while "radar/", "radar/256" and
      // "radar/1/h264" are skipped.
      if (index.empty() || index.size() > 3 || index.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(index) > 255)
        continue;
      streams.push_back({channel.topic, kind.type, static_cast<std::uint8_t>(std::stoul(index))});
    }
  }
  return streams;
}

picture_request picture_request_of(const fbs::Message& subscription) {
  const auto* image = image_of(subscription);
  if (!image) return picture_request::as_sent;
  switch (image->format()) {
    case fbs::ImageFormat_jpeg: return picture_request::jpeg;
    case fbs::ImageFormat_passthrough: return picture_request::raw;
    case fbs::ImageFormat_vp8: return picture_request::vp8;
    case fbs::ImageFormat_vp9: return picture_request::vp9;
    case fbs::ImageFormat_h264: return picture_request::h264;
    // Formats without a case, including numbers the schema does not name, go on to the throw
    // below.
    default: break;
  }
  // The generated lookup returns an empty string for a value it does not know, and the message
  // then shows the number. That temporary string lives until the whole throw expression is done,
  // so its c_str() is still valid when it is appended.
  const auto* name = fbs::EnumNameImageFormat(image->format());
  throw std::invalid_argument(std::string("A ") + fbs::EnumNameMessageType(subscription.message_type()) +
                              " subscription asked for pictures of format " +
                              (*name ? name : std::to_string(image->format()).c_str()) +
                              ", which the server does not send: ask for jpeg, passthrough for raw planes, h264, or vp8 or vp9 "
                              "for a recording's own video frames");
}

// Unlike request_of(), this does not throw: an H.264 layer it does not know is read as by_link,
// and any other picture format gives nothing.
std::optional<stream_request> video_form_asked(const fbs::Message& subscription) {
  const auto* image = subscription.message_as_LidarPointCloud() ? nullptr : image_of(subscription);
  if (!image) return std::nullopt;
  switch (image->format()) {
    case fbs::ImageFormat_vp8: return stream_request(picture_request::vp8);
    case fbs::ImageFormat_vp9: return stream_request(picture_request::vp9);
    case fbs::ImageFormat_h264:
      return stream_request(picture_request::h264, image->layer() == fbs::VideoLayer_full  ? video_layer::full
                                                   : image->layer() == fbs::VideoLayer_low ? video_layer::low
                                                                                           : video_layer::by_link);
    default: return std::nullopt;
  }
}

stream_request request_of(const fbs::Message& subscription) {
  const auto* lidar = subscription.message_as_LidarPointCloud();
  if (!lidar) {
    const auto picture = picture_request_of(subscription);
    // Only H.264 has layers to choose from; every other picture form is already a complete
    // request.
    if (picture != picture_request::h264) return picture;
    // The image cannot be null here, since picture_request_of() returns h264 only after reading
    // the format from one.
    switch (image_of(subscription)->layer()) {
      case fbs::VideoLayer_by_link: return {picture, video_layer::by_link};
      case fbs::VideoLayer_full: return {picture, video_layer::full};
      case fbs::VideoLayer_low: return {picture, video_layer::low};
      default:
        throw std::invalid_argument("An H.264 subscription asked for layer " +
                                    std::to_string(image_of(subscription)->layer()) +
                                    ", which the server does not send: ask for by_link, full or low");
    }
  }
  // The encoding is a number sent by the client and may be outside the enum, so both known values
  // are tested by name before it is reduced to a flag below.
  if (lidar->encoding() != fbs::PointEncoding_points && lidar->encoding() != fbs::PointEncoding_compressed)
    throw std::invalid_argument("A LidarPointCloud subscription asked for encoding " +
                                std::to_string(lidar->encoding()) +
                                ", which the server does not send: ask for points or compressed");
  // Checked before the request is built, so a size out of range is refused here and does not reach
  // a provider.
  orvane::clouds::check_voxel_size(lidar->voxel_size());
  return cloud_request{lidar->encoding() == fbs::PointEncoding_compressed, lidar->voxel_size()};
}

// recording_streams() builds its topic prefixes from this name, so renaming a kind in the schema
// also changes which channels of existing recordings are recognised.
std::string stream_name(fbs::MessageType type) {
  for (const auto& kind : stream_kinds())
    if (kind.type == type) return kind.name;
  return {};
}

const stream_kind* stream_kind_named(const std::string& name) {
  for (const auto& kind : stream_kinds())
    if (kind.name == name) return &kind;
  return nullptr;
}

// Parses the option's value itself, so it can be called without a provider_request; make_lidar()
// uses it for every index but 0.
std::shared_ptr<lidar_provider> make_lidar_provider(const std::string& input, std::uint8_t index,
                                                    const std::chrono::system_clock::time_point& start, bool paused) {
  const auto source = parse_source_spec(input, index);
  // An item without a type gives a provider that sends nothing instead of an error.
  if (source.type.empty()) return std::make_shared<dummy_lidar_provider>();
  if (source.type == "Velodyne")
    return std::make_shared<velodyne_lidar_provider>(source.parameters, index, start, paused, source.time_offset);
  // The types are compared exactly, case included, so "pandar64" would end in the throw below.
  // This provider is also told the type, which the Velodyne one is not.
  if (source.type == "Pandar64")
    return std::make_shared<pandar_provider>(source.type, source.parameters, index, start, source.time_offset, paused);
  throw std::invalid_argument("Unknown lidar source: " + source.type + " (" + source.parameters + ")");
}

}  // namespace orvane::gui::backend
