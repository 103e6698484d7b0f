#pragma once
// The project's own layer for Hesai Pandar64 lidars: reads the sensor's point
// cloud packets from a pcap recording or from the network, assembles them
// into one cloud per turn with the default angle tables, and hands each
// cloud to a callback on the layer's own thread, one at a time.

#include "distribution/stream_counters.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::pandar {

// A point in the vendor interface's axes: x to the left, y backwards, z up
// (the sensor's own x right, y forward turned half a turn), in metres, with
// the reflectivity scaled to 0..1.
struct point {
  float x = 0, y = 0, z = 0, intensity = 0;
};

struct point_cloud {
  std::vector<point> points;
};

// The finished cloud and its time: the UTC seconds of its first packet.
using cloud_callback = std::function<void(std::shared_ptr<point_cloud>, double)>;

// Assembles clouds from point cloud packets (1194 bytes, or 1198 with the
// UDP sequence number). A cloud ends where the block azimuth wraps past 0.
// It is cut (finished early) at max_cloud_points, far above a real turn
// (a Pandar64 at 5 Hz in dual return has about 460,000), or when its
// packets' times span more than a second: packets whose azimuth never wraps
// cannot claim unbounded memory.
class pandar64_decoder {
 public:
  static constexpr std::size_t packet_size = 1194;
  static constexpr std::size_t packet_size_with_sequence = 1198;
  static constexpr std::size_t max_cloud_points = 1'000'000;
  static constexpr double max_cloud_span_s = 1.0;

  // Adds one packet; false (and nothing added) when it is not a Pandar64
  // point cloud packet. A cloud this packet finished waits in take_finished.
  bool add_packet(const std::uint8_t* payload, std::size_t size);
  // The oldest cloud finished and not yet taken, if any (a packet can
  // finish two: one cut at a bound, then the turn's end).
  std::shared_ptr<point_cloud> take_finished(double& timestamp);

  // The UTC seconds of a packet, from its tail.
  static double packet_time(const std::uint8_t* payload);

  // Clouds cut at a bound so far.
  std::uint64_t clouds_cut() const { return clouds_cut_; }

 private:
  void finish_cloud();

  std::shared_ptr<point_cloud> current_ = std::make_shared<point_cloud>();
  double current_time_ = 0;
  std::deque<std::pair<std::shared_ptr<point_cloud>, double>> finished_;
  int previous_azimuth_ = -1;
  std::uint64_t clouds_cut_ = 0;
};

class PandarGeneralSDK {
 public:
  // A recording. The further arguments are kept for the vendor interface's
  // shape and are not used: start angle, time zone, cloud type, lidar type,
  // angle correction file, firetime file, and two flags.
  PandarGeneralSDK(std::string pcap_path, cloud_callback callback, std::uint16_t start_angle, int time_zone,
                   int cloud_type, std::string lidar_type, std::string correction_file, std::string firetime_file,
                   bool coordinate_correction, bool channel_config);
  // A live sensor at `device_ip` sending to local `lidar_port`. Datagrams
  // from any other address are ignored. Unused arguments as above, plus the
  // GPS and algorithm ports, the object and GPS callbacks, a multicast
  // address and certificate paths.
  PandarGeneralSDK(std::string device_ip, std::uint16_t lidar_port, std::uint16_t gps_port,
                   std::uint16_t algorithm_port, cloud_callback callback, std::function<void(void*)> object_callback,
                   std::function<void(double)> gps_callback, std::uint16_t start_angle, int time_zone, int cloud_type,
                   std::string lidar_type, std::string multicast_ip, std::string ca_certificate,
                   std::string client_certificate, std::string client_key, bool coordinate_correction);
  ~PandarGeneralSDK();
  PandarGeneralSDK(const PandarGeneralSDK&) = delete;
  PandarGeneralSDK& operator=(const PandarGeneralSDK&) = delete;

  // Where a live sensor's refused datagrams are counted; set before Start().
  void count_refusals_into(orvane::gui::backend::stream_counters& counters) { counters_ = &counters; }
  // Begins reading (a recording from its start) on the layer's own thread.
  // Errors (a missing file, a port that cannot be bound) are logged there.
  int Start();
  // Stops reading; no callback runs after it returns.
  void Stop();

 private:
  void read_file();
  void read_network();
  // Reports new cuts, and hands each finished cloud to the callback; what
  // the callback throws is reported, and reading goes on.
  void deliver(pandar64_decoder& decoder, std::uint64_t& cuts_reported);

  const bool live_;
  const std::string source_;  // pcap path or device address
  const std::uint16_t port_ = 0;
  const cloud_callback callback_;
  orvane::gui::backend::stream_counters* counters_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace orvane::pandar
