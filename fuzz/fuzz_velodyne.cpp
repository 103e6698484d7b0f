// Velodyne data packets: the input is cut into 1206-byte packets, fed to
// one decoder (so the model detection sees a stream), and finished frames
// become message points.
#include "providers/lidar/velodyne_decoder.hpp"
#include "providers/lidar/velodyne_lidar_provider.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::velodyne::PacketDecoder decoder;
  std::vector<orvane::fbs::LidarPoint> points;
  const auto packet = orvane::velodyne::PacketDecoder::packet_size;
  for (std::size_t at = 0; at + packet <= size; at += packet) {
    decoder.ProcessHDLPacket(data + at, packet);
    for (auto& frames = decoder.GetFrames(); !frames.empty(); frames.pop_front())
      orvane::gui::backend::lidar_points_of(frames.front(), points);
  }
  return 0;
}
