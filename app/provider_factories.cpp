/*
 * Builds the provider for one stream from its configured source text. Each make function has
 * parse_source_spec() split the text into a type, parameters and a time offset, then chooses a
 * provider class by the type. Where nothing is configured the result is a dummy provider, so
 * callers get an object instead of null. Unknown types throw std::invalid_argument for lidar,
 * localization, camera and freespace, while radar and entities fall back to a CSV provider.
 */
#include "app/provider_factories.hpp"

#include "app/source_spec.hpp"
#include "app/calibration.hpp"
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

#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvane::gui::backend {

namespace {

// Takes the place of a lidar that is not configured. The lidar factory returns a lidar_provider,
// so the dummy_data_provider used for other streams does not fit, and the localization switch has
// nothing to act on.
class dummy_lidar_provider final : public lidar_provider {
 public:
  dummy_lidar_provider() : lidar_provider(false, 0) {}
  void enable_localization(bool) override {}
};

}  // namespace

std::shared_ptr<data_provider> make_radar_provider(const std::string& sources, std::uint8_t index,
                                                   const time_point& start, bool paused, float snr_threshold) {
  auto source = parse_source_spec(sources, index);
  // Allows a bare path without a type: a spec whose type is "run.csv" and whose parameters are
  // empty gets "run.csv" as its parameters. The type itself is unchanged, so it matches neither
  // "udp" nor "obsolete_csv" and the file is read as ordinary CSV.
  if (source.parameters.empty()) {
    if (source.type.empty()) return std::make_shared<dummy_data_provider>();
    source.parameters = source.type;
  }
  if (source.type == "udp")
    return std::make_shared<radar_pointcloud_udp_provider>(source.parameters, index, paused, snr_threshold,
                                                           source.time_offset);
  // Every type other than "udp" ends here, including "csv" itself; only "obsolete_csv" sets the
  // flag for the older format.
  return std::make_shared<radar_pointcloud_csv_provider>(source.parameters, index, source.type == "obsolete_csv",
                                                         start, paused, snr_threshold, source.time_offset);
}

std::shared_ptr<data_provider> make_entities_provider(const std::string& sources, const time_point& start,
                                                      bool paused) {
  // There is no index parameter, so the first source in the text is used.
  const auto source = parse_source_spec(sources, 0);
  if (source.type.empty()) return std::make_shared<dummy_data_provider>();
  if (source.type == "udp")
    return std::make_shared<entities_udp_provider>(source.parameters, paused, source.time_offset);
  // With the type "csv" the path is in the parameters; any other type is taken to be the path
  // itself, so "csv" may be left out.
  const auto& path = source.type == "csv" ? source.parameters : source.type;
  return std::make_shared<entities_csv_provider>(path, input_axes::forward_left_up, start, paused,
                                                 source.time_offset);
}

std::shared_ptr<lidar_provider> make_lidar_provider(const std::string& sources, std::uint8_t index,
                                                    const time_point& start, bool paused) {
  const auto source = parse_source_spec(sources, index);
  if (source.type.empty()) return std::make_shared<dummy_lidar_provider>();
  // Type names are compared exactly, so "velodyne" in lower case is an unknown source.
  if (source.type == "Velodyne")
    return std::make_shared<velodyne_lidar_provider>(source.parameters, index, start, paused, source.time_offset);
  if (source.type == "Pandar64")
    return std::make_shared<pandar_provider>(source.type, source.parameters, index, start, source.time_offset, paused);
  throw std::invalid_argument("Unknown lidar source: " + source.type + " (" + source.parameters + ")");
}

std::shared_ptr<data_provider> make_localization_provider(const std::string& sources, const time_point& start,
                                                          bool paused) {
  // Looks at the whole text rather than the type. A text that is not empty but yields an empty
  // type matches no case below and reaches the throw.
  if (sources.empty()) return std::make_shared<dummy_data_provider>();
  const auto source = parse_source_spec(sources, 0);
  const auto& t = source.type;
  // A fixed position does not depend on time, so neither the start nor the time offset is passed
  // on.
  if (t == "fixed") return std::make_shared<fixed_localization_provider>(source.parameters, paused);
  // Both types use the same provider, and the flag tells it which of the two was asked for.
  if (t == "oxts" || t == "oxts_positions")
    return std::make_shared<oxts_localization_provider>(source.parameters, start, t == "oxts_positions", paused,
                                                        source.time_offset);
  // Prefixes that may precede a receiver type, each with the style it selects. The empty one
  // matches any text and so covers types without a prefix.
  const std::pair<const char*, localization_style> styles[] = {{"precise_", localization_style::precise},
                                                               {"interpolated_", localization_style::interpolated},
                                                               {"", localization_style::plain}};
  for (const auto& [prefix, style] : styles) {
    // rfind with position 0 can match only at the beginning, so this is a test for the prefix.
    if (t.rfind(prefix, 0) != 0) continue;
    const auto kind = t.substr(std::string_view(prefix).size());
    // What remains after the prefix must be one of three names, so "precise_oxts" is passed over
    // and ends at the throw.
    if (kind != "nmea" && kind != "ubx" && kind != "nmea_ubx") continue;
    // The two flags enable NMEA and UBX input. "interpolated_nmea_ubx" leaves "nmea_ubx" and sets
    // both; "nmea" sets only the first and "ubx" only the second.
    return std::make_shared<nmea_ubx_localization_provider>(source.parameters, style, kind != "ubx",
                                                            kind != "nmea", start, paused, source.time_offset);
  }
  throw std::invalid_argument("Unknown localization source: " + t + " (" + sources + ")");
}

std::shared_ptr<data_provider> make_camera_provider(const std::string& sources, const camera_list& cameras,
                                                    std::uint8_t index, bool annotated, std::mutex& oak_device_mutex,
                                                    const time_point& start, bool paused) {
  // Tests the whole text, whereas make_freespace_provider() tests the type found for the index.
  // Here an empty type in a text that is not empty goes on to the throw.
  if (sources.empty()) return std::make_shared<dummy_data_provider>();
  const auto source = parse_source_spec(sources, index);
  if (source.type == "oak") {
    // Not const, so that the device id can be moved into the provider.
    auto oak = parse_oak_source(source.parameters);
    return std::make_shared<oak_camera_provider>(std::move(oak.device_id), oak.focus, static_cast<std::int8_t>(index),
                                                 annotated, oak_device_mutex, paused, camera_roll(index, cameras),
                                                 source.time_offset);
  }
  // The same class plays camera and freespace videos; the message type passed in decides which
  // stream the frames belong to.
  if (source.type == "webm")
    return std::make_shared<webm_video_provider>(source.parameters, static_cast<std::int8_t>(index), start,
                                                 orvane::fbs::MessageType_CameraFrame, paused, source.time_offset);
  throw std::invalid_argument("Unknown camera source: " + source.type + " (" + sources + ")");
}

std::shared_ptr<data_provider> make_freespace_provider(const std::string& sources, const camera_list& freespaces,
                                                       std::uint8_t index, std::mutex& oak_device_mutex,
                                                       const time_point& start, bool paused) {
  const auto source = parse_source_spec(sources, index);
  if (source.type.empty()) return std::make_shared<dummy_data_provider>();
  if (source.type == "oak") {
    auto oak = parse_oak_source(source.parameters);
    // camera_roll() looks in the freespace list here, not the camera list. Without an entry for
    // the index it logs an error and gives 0, and the provider is still made.
    return std::make_shared<oak_freespace_provider>(std::move(oak.device_id), oak.focus,
                                                    static_cast<std::int8_t>(index), oak_device_mutex, paused,
                                                    camera_roll(index, freespaces), source.time_offset);
  }
  if (source.type == "webm")
    return std::make_shared<webm_video_provider>(source.parameters, static_cast<std::int8_t>(index), start,
                                                 orvane::fbs::MessageType_FreespaceFrame, paused, source.time_offset);
  throw std::invalid_argument("Unknown freespace source: " + source.type + " (" + sources + ")");
}

}  // namespace orvane::gui::backend
