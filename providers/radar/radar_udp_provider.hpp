#pragma once
// Receives a live radar's point clouds over UDP through the radar API core and
// sends each assembled frame as a RadarPointCloud, dropping the points whose
// SNR is below the threshold. Pausing and a negative time offset are handled
// by the live base.

#include "distribution/data_provider.hpp"
#include "fbs/orvane_generated.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// One assembled cloud of the radar API core (radar_api/orvane_radar_api.h).
struct orvane_radar_point_cloud;

namespace orvane::gui::backend {

struct radar_udp_source {
  std::uint16_t port = 7769;
  std::uint16_t position = 0xFFFF;  // any radar
};

// Parses "udp", "" or "port[/position]", where position is "unknown", a
// number or one of front_center, front_left, front_right, rear_left,
// rear_right. A bad port throws std::invalid_argument (parse_port's
// message); an unknown position name throws
// std::runtime_error("Unexpected radar position: <text>").
radar_udp_source parse_radar_udp_arguments(const std::string& arguments);

// The RadarRange of a radar mode; an unknown mode logs a warning.
orvane::fbs::RadarRange radar_range_of_mode(std::uint16_t mode);

// Finishes `builder` with the RadarPointCloud message of `cloud`, keeping the
// points whose SNR is not below `snr_threshold` (a NaN SNR stays). The points
// are written straight into the message, with no copy between.
void finish_radar_cloud_message(flatbuffers::FlatBufferBuilder& builder, const orvane_radar_point_cloud& cloud,
                                int radar_index, float snr_threshold);

class radar_pointcloud_udp_provider final : public live_data_provider {
 public:
  // Throws what parse_radar_udp_arguments throws. Socket failures are logged
  // on the reader thread, and the provider then never sends.
  radar_pointcloud_udp_provider(const std::string& arguments, int radar_index, bool paused, float snr_threshold,
                                double time_offset_seconds);
  // Returns within one receive timeout (0.5 s).
  ~radar_pointcloud_udp_provider() override;

  // Asks every radar to switch to `range` by broadcast, and waits for the
  // acknowledgement (at most about 1.5 s). True when the radars took it;
  // unknown_range is refused without sending anything.
  static bool set_radars_range(orvane::fbs::RadarRange range);

  // The same to one address and port, for a known radar network.
  static bool set_radars_range(orvane::fbs::RadarRange range, std::uint16_t port, const char* address);

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  void receive(radar_udp_source source);

  const int radar_index_;
  const float snr_threshold_;
  const radar_udp_source source_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace orvane::gui::backend
