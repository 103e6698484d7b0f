/*
 * Passes the point clouds of the SDK on as messages, thinned and turned into the message's axes. A
 * colon in the source decides once, in the constructor, between live sensor and recording: a
 * recording's clouds wait for the replay clock, live ones go straight out. on_cloud() runs on the
 * SDK's reader thread, which on_stop() and restart() join while holding restart_mutex_, so it must
 * not take that mutex.
 */
#include "providers/lidar/pandar_provider.hpp"

#include "ws/ports.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvane::gui::backend {

namespace {
constexpr std::size_t points_reserved = 65536;
// Draws are uniform from 0 up to 1, so a point passes with a chance of one in four.
constexpr double selected_from = 0.75;
}  // namespace

std::uint8_t pandar_intensity(float intensity) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here.
  // Further down, 0.5 gives 127.5 and so 127.
  if (!(intensity >= 0)) return 0;
  if (intensity > 1) return 255;
  return static_cast<std::uint8_t>(intensity * 255);
}

// A recording gets its time offset through clock_, so the base is given 0; a live source needs the
// base to apply it.
pandar_provider::pandar_provider(const std::string& lidar_type, const std::string& source, std::uint8_t lidar_index,
                                 const std::chrono::system_clock::time_point& start, double time_offset_seconds,
                                 bool paused)
    : lidar_provider(paused, source.find(':') == std::string::npos ? 0 : time_offset_seconds),
      lidar_index_(lidar_index),
      first_start_(start),
      clock_(this, time_offset_seconds, paused, lidar_type + " " + source) {
  auto callback = [this](std::shared_ptr<pandar::point_cloud> cloud, double timestamp) { on_cloud(cloud, timestamp); };
  const auto colon = source.find(':');
  if (colon == std::string::npos) {
    sdk_ = std::make_unique<pandar::PandarGeneralSDK>(source, callback, 0, 0, 0, lidar_type, "", "", false, false);
  } else {
    const auto port = orvane::ws::parse_port(source.substr(colon + 1));
    is_pcap_ = false;
    sdk_ = std::make_unique<pandar::PandarGeneralSDK>(source.substr(0, colon), port, 0, 0,
                                                      callback, nullptr, nullptr, 0, 0, 0, lidar_type, "", "", "",
                                                      "", false);
  }
}

pandar_provider::~pandar_provider() { stop(); }

void pandar_provider::on_start() {
  std::lock_guard lock(restart_mutex_);
  // Stored before the SDK starts, so the first cloud already finds the id of its run.
  run_id_ = clock_.start(first_start_);
  sdk_->count_refusals_into(counters());
  sdk_->Start();
}

void pandar_provider::on_stop() {
  {
    std::lock_guard lock(restart_mutex_);
    // Stop() joins the reader, which may be inside wait_for_frame(), so a recording's clock is
    // stopped before the join.
    if (is_pcap_) clock_.stop(0);
    sdk_->Stop();
    clock_.stop(0);
  }
  lidar_provider::on_stop();
}

void pandar_provider::restart(const std::chrono::system_clock::time_point& start) {
  if (!is_pcap_) return;
  std::lock_guard lock(restart_mutex_);
  clock_.stop(0);
  sdk_->Stop();
  run_id_ = clock_.start(start);
  sdk_->Start();
}

void pandar_provider::set_paused(bool paused) {
  lidar_provider::set_paused(paused);
  clock_.set_paused(paused);
}

void pandar_provider::enable_localization(bool enabled) {
  if (enabled) throw std::runtime_error("Pandar doesn't provide GNSS positioning");
}

void pandar_provider::on_cloud(const std::shared_ptr<pandar::point_cloud>& cloud, double timestamp) {
  if (is_pcap_ && !clock_.wait_for_frame(run_id_, timestamp)) return;
  std::vector<orvane::fbs::LidarPoint> points;
  points.reserve(points_reserved);
  for (const auto& p : cloud->points) {
    if (selection_(engine_) < selected_from) continue;
    // A quarter turn about the vertical axis: (1, 2, 3) becomes (-2, 1, 3).
    points.emplace_back(orvane::fbs::Position(-p.y, p.x, p.z), pandar_intensity(p.intensity));
  }
  flatbuffers::FlatBufferBuilder builder(1024 + points.size() * sizeof(orvane::fbs::LidarPoint));
  const auto message = orvane::fbs::CreateLidarPointCloud(builder, static_cast<std::int8_t>(lidar_index_),
                                                          builder.CreateVectorOfStructs(points));
  builder.Finish(orvane::fbs::CreateMessage(builder, orvane::fbs::MessageType_LidarPointCloud, message.Union()));
  send(builder, orvane::fbs::MessageType_LidarPointCloud);
}

}  // namespace orvane::gui::backend
