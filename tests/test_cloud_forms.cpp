// Lidar clouds in the forms clients ask for, through the real binary: as
// sent, packed, thinned; each form made once, only while asked for, and
// never in the way of the clouds as sent or of any other stream.

#include "clouds/cloud_packing.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;
using namespace std::chrono_literals;

namespace {

const bool emulated = !std::string(ORVANE_SERVER_LAUNCHER).empty();

const fbs::LidarPointCloud* cloud(const received& r) { return r.message()->message_as_LidarPointCloud(); }

std::vector<received> clouds_of(ws_client& client, std::chrono::milliseconds duration) {
  auto all = client.collect(duration);
  std::erase_if(all, [](const received& r) { return r.message()->message_type() != fbs::MessageType_LidarPointCloud; });
  return all;
}

std::vector<orvane::clouds::point> points_of(const fbs::LidarPointCloud& c) {
  std::vector<orvane::clouds::point> points;
  if (c.encoding() == fbs::PointEncoding_compressed) {
    if (!c.packed_points()) return points;
    return orvane::clouds::unpack({c.packed_points()->data(), c.packed_points()->size()});
  }
  if (c.points())
    for (const auto* p : *c.points()) points.push_back({p->position().x(), p->position().y(), p->position().z(), p->intensity()});
  return points;
}

struct demo_lidars {
  demo_lidars() {
    const std::string command = "python3 " ORVANE_SOURCE_DIR "/demo/make_lidar_recordings.py --seconds 1 --out " +
                                dir.path.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::vector<std::string> args() const {
    return {"--lidar_input", "[Velodyne@" + dir / "lidar_vlp16.pcap" + ",Pandar64@" + dir / "lidar_pandar64.pcap" + "]",
            "--replay_duration", "1"};
  }
  temp_dir dir;
};

}  // namespace

// An old-style client, one asking for packed clouds, and one that switches
// from the clouds as sent to packed and then to thinned clouds, all on one
// lidar at once.
TEST(LidarForms, ThreeClientsOnOneLidar) {
  demo_lidars lidars;
  unsigned short port = 0;
  auto server = server_process::start_listening(lidars.args(), port);
  ws_client old_style(port), compressed(port), switching(port);
  old_style.send(subscription(fbs::MessageType_LidarPointCloud, 1));
  switching.send(subscription(fbs::MessageType_LidarPointCloud, 1));
  const auto raw_phase = clouds_of(switching, 1500ms);
  const auto old_phase_one = clouds_of(old_style, 100ms);
  ASSERT_GE(raw_phase.size(), emulated ? 2u : 8u) << server->output();
  EXPECT_EQ(stream_figure(port, "lidar", 1, "messages", "compressed"), 0u) << "packed while nobody asked";

  const auto made_before = stream_figure(port, "lidar", 1, "messages");
  compressed.send(cloud_subscription(1, true));
  switching.send(cloud_subscription(1, true));
  const auto packed = clouds_of(compressed, 2000ms);
  auto switched = clouds_of(switching, 100ms);
  const auto old_phase = clouds_of(old_style, 100ms);
  const auto made = stream_figure(port, "lidar", 1, "messages") - made_before;
  const auto packings = stream_figure(port, "lidar", 1, "messages", "compressed");
  while (!switched.empty() && cloud(switched.front())->encoding() == fbs::PointEncoding_points)
    switched.erase(switched.begin());
  ASSERT_GE(packed.size(), emulated ? 2u : 10u);
  ASSERT_GE(switched.size(), emulated ? 2u : 10u);

  // The old-style client gets the clouds as sent, byte for byte the same as
  // the switching client's before it switched.
  std::size_t matched = 0;
  for (const auto& r : raw_phase) {
    EXPECT_EQ(cloud(r)->encoding(), fbs::PointEncoding_points);
    EXPECT_EQ(cloud(r)->voxel_size(), 0.f);
    EXPECT_FALSE(cloud(r)->packed_points());
    matched += std::any_of(old_phase_one.begin(), old_phase_one.end(),
                           [&](const received& o) { return o.bytes == r.bytes; });
  }
  EXPECT_GE(matched + 2, raw_phase.size()) << "the clouds as sent differ between the clients";
  ASSERT_FALSE(old_phase.empty());
  for (const auto& r : old_phase) EXPECT_EQ(cloud(r)->encoding(), fbs::PointEncoding_points);

  // Packed clouds: no points, every point within 1 cm of a cloud as sent.
  const auto raw_clouds = [&] {
    std::vector<std::vector<orvane::clouds::point>> all;
    for (const auto& r : raw_phase) all.push_back(points_of(*cloud(r)));
    for (const auto& r : old_phase) all.push_back(points_of(*cloud(r)));
    return all;
  }();
  std::size_t compared = 0;
  for (const auto* got : std::initializer_list<const std::vector<received>*>{&packed, &switched}) {
    for (const auto& r : *got) {
      const auto* c = cloud(r);
      ASSERT_EQ(c->encoding(), fbs::PointEncoding_compressed);
      EXPECT_TRUE(!c->points() || c->points()->size() == 0);
      EXPECT_EQ(c->lidar_index(), 1);
      const auto points = points_of(*c);
      ASSERT_GT(points.size(), 1000u);
      EXPECT_LT(r.bytes.size(), raw_clouds.front().size() * 16 / 4);
      for (const auto& raw : raw_clouds) {
        if (raw.size() != points.size() || raw.front().intensity != points.front().intensity) continue;
        bool near = true;
        for (std::size_t i = 0; i < raw.size() && near; ++i)
          near = std::hypot(raw[i].x - points[i].x, raw[i].y - points[i].y, raw[i].z - points[i].z) < 0.01 &&
                 raw[i].intensity == points[i].intensity;
        compared += near;
        if (near) break;
      }
    }
  }
  // The one-second loop repeats its clouds, so most packed ones have their raw twin here.
  EXPECT_GE(compared, packed.size() / 2);
  // Packed once a cloud, for both clients.
  EXPECT_LE(packings, made + 1) << "a cloud packed more than once";
  EXPECT_LT(packings, packed.size() + switched.size());
  EXPECT_GT(stream_figure(port, "lidar", 1, "bytes", "compressed"), 0u);

  // Then thinned clouds as LidarPoints, one point per 0.5 m cube.
  switching.send(cloud_subscription(1, false, 0.5f));
  clouds_of(switching, 300ms);
  const auto thinned = clouds_of(switching, 1000ms);
  ASSERT_GE(thinned.size(), emulated ? 2u : 5u);
  for (const auto& r : thinned) {
    const auto* c = cloud(r);
    EXPECT_EQ(c->encoding(), fbs::PointEncoding_points);
    EXPECT_EQ(c->voxel_size(), 0.5f);
    ASSERT_TRUE(c->points());
    EXPECT_GT(c->points()->size(), 10u);
    EXPECT_LT(c->points()->size(), raw_clouds.front().size() / 2);
  }
  EXPECT_GT(stream_figure(port, "lidar", 1, "messages", "points/voxel=0.5"), 0u);

  // Once nobody asks for packed clouds, packing stops.
  compressed.close();
  clouds_of(old_style, 500ms);
  const auto stopped_at = stream_figure(port, "lidar", 1, "messages", "compressed");
  EXPECT_FALSE(clouds_of(old_style, 1000ms).empty());
  EXPECT_EQ(stream_figure(port, "lidar", 1, "messages", "compressed"), stopped_at);
  const auto metrics = http_get(port, "/metrics");
  EXPECT_NE(metrics.find("orvane_stream_form_bytes_total{kind=\"lidar\",index=\"1\",form=\"compressed\"} "),
            std::string::npos);
}

// A packer far slower than the lidar holds up neither the clouds as sent nor
// the radar frames of a client that asked for those; it skips to the newest.
TEST(LidarForms, ASlowPackerDelaysNoOtherStream) {
  demo_lidars lidars;
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 400);
  auto args = lidars.args();
  args.insert(args.end(), {"--radar_input", dir / "radar.csv"});
  unsigned short port = 0;
  auto server = server_process::start_listening_hooked({"slow_cloud_packing_ms=1000"}, args, port);
  ws_client raw(port), packed(port);
  raw.send(subscription(fbs::MessageType_LidarPointCloud, 0));
  raw.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  packed.send(cloud_subscription(0, true, 0.2f));
  const auto got = raw.collect(3000ms);
  const auto slow = clouds_of(packed, 100ms);
  std::size_t clouds = 0, radar = 0;
  for (const auto& r : got) {
    clouds += r.message()->message_type() == fbs::MessageType_LidarPointCloud;
    radar += r.message()->message_type() == fbs::MessageType_RadarPointCloud;
  }
  // 30 clouds and 30 radar frames came in 3 s.
  EXPECT_LE(slow.size(), 4u);
  EXPECT_GE(clouds, std::max<std::size_t>(3 * slow.size(), emulated ? 6u : 20u)) << server->output();
  EXPECT_GE(radar, emulated ? 10u : 20u);
  EXPECT_GT(stream_figure(port, "lidar", 0, "conversions_skipped"), 0u);
  EXPECT_TRUE(server->wait_for_output("Making the clouds of lidar/0 falls behind"));
}

// A voxel size that is negative, not finite or too large, and an encoding
// the server does not know, are refused with a record naming them; the client keeps its other streams and its cloud form.
TEST(LidarForms, ABadVoxelSizeIsRefusedAndTheClientCarriesOn) {
  demo_lidars lidars;
  unsigned short port = 0;
  auto server = server_process::start_listening(lidars.args(), port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud, 0));
  client.send(cloud_subscription(1, true));
  ASSERT_FALSE(clouds_of(client, 500ms).empty());
  for (const float bad : {-0.2f, NAN, INFINITY, 11.f}) client.send(cloud_subscription(1, false, bad));
  {
    flatbuffers::FlatBufferBuilder b;
    b.Finish(fbs::CreateMessage(b, fbs::MessageType_LidarPointCloud,
                                fbs::CreateLidarPointCloud(b, 1, 0, static_cast<fbs::PointEncoding>(77)).Union()));
    client.send(b);
  }
  EXPECT_TRUE(server->wait_for_output("A voxel size is 0 (no thinning) or 0.001 to 10 metres, not -0.2"));
  EXPECT_TRUE(server->wait_for_output("not 11.0"));
  EXPECT_TRUE(server->wait_for_output(
      "A LidarPointCloud subscription asked for encoding 77, which the server does not send: ask for points or "
      "compressed"));
  clouds_of(client, 300ms);
  std::size_t of_lidar[2] = {0, 0};
  for (const auto& r : clouds_of(client, 1000ms)) {
    const auto* c = cloud(r);
    ++of_lidar[c->lidar_index() == 0 ? 0 : 1];
    if (c->lidar_index() == 1) {
      EXPECT_EQ(c->encoding(), fbs::PointEncoding_compressed);
    }
  }
  EXPECT_GE(of_lidar[0], emulated ? 2u : 5u);
  EXPECT_GE(of_lidar[1], emulated ? 2u : 5u);
}
