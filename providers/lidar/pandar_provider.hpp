#pragma once
// Point clouds from a Hesai Pandar64 lidar, a random quarter of each cloud's
// points: from a pcap recording replayed on the replay clock, or live from
// the sensor at "ip:port".

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "providers/lidar/pandar_sdk.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace orvane::gui::backend {

// The message intensity of an SDK intensity in 0..1: clamped, times 255,
// truncated; NaN gives 0.
std::uint8_t pandar_intensity(float intensity);

class pandar_provider final : public lidar_provider {
 public:
  // A source with ":" is a live sensor "ip:port" (the port read with
  // std::stoi: throws std::invalid_argument or std::out_of_range, also for
  // a port outside 0..65535); any other text is a pcap file.
  pandar_provider(const std::string& lidar_type, const std::string& source, std::uint8_t lidar_index,
                  const std::chrono::system_clock::time_point& start, double time_offset_seconds, bool paused);
  ~pandar_provider() override;

  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;
  // Throws std::runtime_error for true: the sensor reports no position.
  void enable_localization(bool enabled) override;

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  void on_cloud(const std::shared_ptr<pandar::point_cloud>& cloud, double timestamp);

  const std::uint8_t lidar_index_;
  const std::chrono::system_clock::time_point first_start_;
  std::mt19937 engine_;  // default seed: the first cloud's selection repeats
  std::uniform_real_distribution<double> selection_{0.0, 1.0};
  data_provider_replay_sync clock_;
  std::atomic<std::int16_t> run_id_{0};
  bool is_pcap_ = true;
  std::mutex restart_mutex_;
  std::unique_ptr<pandar::PandarGeneralSDK> sdk_;
};

}  // namespace orvane::gui::backend
