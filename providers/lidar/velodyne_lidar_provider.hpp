#pragma once
// Point clouds from a Velodyne lidar, one per turn: from a pcap recording
// replayed on the replay clock, or live from its UDP streams. With
// localization enabled, the RMC sentences of its position packets become
// Localization messages.

#include "distribution/data_provider.hpp"
#include "logging/rate_limited_log.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "fbs/orvane_generated.h"
#include "providers/lidar/velodyne_decoder.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// Where a Velodyne source reads: a pcap file, or live UDP ports. "udp" is
// ports 2368 (data) and 8308 (position); "udp:D" or "udp:D:P" name others;
// "/ADDRESS" after them names the sensor (IPv4), whose datagrams alone are
// read.
// Either may end in "?calibration=FILE", the unit's own db.xml.
struct velodyne_source {
  bool live = false;
  std::string path;
  std::uint16_t data_port = 2368, position_port = 8308;
  std::optional<boost::asio::ip::address> sensor;  // any sender without it
  std::string calibration;                         // empty: each model's default geometry
};
// Throws std::invalid_argument (parse_port) for bad port numbers, a bad or
// IPv6 sensor address and an empty calibration file name.
velodyne_source parse_velodyne_source(const std::string& text);

// The message points of a decoded frame: (y, -x, z) in (forward, left, up)
// axes. False, with a warning and `points` empty, when the frame's
// sequences differ in length.
bool lidar_points_of(const velodyne::frame& frame, std::vector<orvane::fbs::LidarPoint>& points);

class velodyne_lidar_provider final : public lidar_provider {
 public:
  velodyne_lidar_provider(std::string source, std::uint8_t lidar_index,
                          const std::chrono::system_clock::time_point& start, bool paused, double time_offset_seconds);
  // Returns within about 250 ms for a live source.
  ~velodyne_lidar_provider() override;

  // Replays a pcap file from its start; a live source logs a warning.
  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;
  void enable_localization(bool enabled) override { localization_enabled_ = enabled; }

 protected:
  void on_start() override;
  void on_stop() override;

 public:

  // The decoder of one reading run: with the unit's calibration file when
  // `corrections_path` names one, otherwise with the geometry of the model
  // the packets show.
  class lidar_packet_decoder : public velodyne::PacketDecoder {
   public:
    // Throws std::runtime_error when the calibration cannot be read.
    explicit lidar_packet_decoder(std::string corrections = {});
    lidar_packet_decoder(const lidar_packet_decoder&) = delete;
    lidar_packet_decoder& operator=(const lidar_packet_decoder&) = delete;

    const std::string corrections_path;
  };

 private:
  void read(std::int16_t run_id);
  void read_from_file(std::int16_t run_id);
  void read_from_udp(std::int16_t run_id);
  void process_data_packet(lidar_packet_decoder& decoder, const std::uint8_t* packet, std::int16_t run_id,
                           const double* timestamp);
  void process_position_packet(const std::uint8_t* packet, std::int16_t run_id, const double* timestamp);
  void process_packet_guarded(const std::function<void()>& process);

  const std::string source_text_;
  const velodyne_source source_;
  const std::uint8_t lidar_index_;
  const std::chrono::system_clock::time_point first_start_;
  std::atomic<bool> localization_enabled_{false};
  rate_limited_log position_log_{"Velodyne: position packets skipped", std::chrono::seconds(1), 20};
  rate_limited_log cut_log_{"Velodyne: turns cut", std::chrono::seconds(5), 1};
  rate_limited_log packet_failure_log_{"Velodyne: packets not processed", std::chrono::seconds(1), 5};
  rate_limited_log size_log_{"Velodyne: datagrams of another size skipped", std::chrono::seconds(1), 20};
  data_provider_replay_sync clock_;
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
