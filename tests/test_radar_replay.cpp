// Radar CSV recordings replayed to real WebSocket clients.
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

const fbs::RadarPointCloud* cloud(const received& r) { return r.message()->message_as_RadarPointCloud(); }

// The frame number of a message from write_radar_csv.
int frame_of(const received& r) {
  const auto* points = cloud(r)->points();
  return points && points->size() ? static_cast<int>(std::lround(points->Get(0)->position().x())) : -1;
}

double seconds_between(const received& a, const received& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

std::vector<received> clouds(ws_client& client, std::size_t count, std::chrono::milliseconds timeout = 10s) {
  std::vector<received> all;
  while (all.size() < count) {
    auto next = client.next_of(fbs::MessageType_RadarPointCloud, timeout);
    if (!next) break;
    all.push_back(std::move(*next));
  }
  return all;
}

}  // namespace

TEST(RadarReplay, ClientsShareOneProviderAndSeeTheSameFrames) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 600);
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", dir / "radar.csv"}, port);
  {
    ws_client first(port), second(port);
    first.send(subscription(fbs::MessageType_RadarPointCloud, 0));
    first.send(subscription(fbs::MessageType_RadarPointCloud, 0));  // changes nothing
    ASSERT_TRUE(first.next_of(fbs::MessageType_RadarPointCloud));
    second.send(subscription(fbs::MessageType_RadarPointCloud, 0));
    const auto a = clouds(first, 8);
    const auto b = clouds(second, 6);
    ASSERT_EQ(a.size(), 8u);
    ASSERT_EQ(b.size(), 6u);
    // Each frame once, in order, 0.1 s apart. (On a loaded machine a frame
    // may come more than 10 ms late and be skipped; the rest stay on time.)
    for (std::size_t i = 1; i < a.size(); ++i) {
      const auto step = frame_of(a[i]) - frame_of(a[i - 1]);
      EXPECT_GE(step, 1);
      EXPECT_NEAR(seconds_between(a[i - 1], a[i]), 0.1 * step, 0.08);
    }
    // The second client joined the same replay: its frames are the first's.
    const auto offset = frame_of(b.front()) - frame_of(a.front());
    ASSERT_GE(offset, 0);
    ASSERT_LT(static_cast<std::size_t>(offset), a.size());
    for (std::size_t i = 0; i + offset < a.size() && i < b.size(); ++i)
      EXPECT_EQ(a[i + offset].bytes, b[i].bytes);
    EXPECT_EQ(cloud(a.front())->radar_index(), 0);
  }
  ASSERT_TRUE(server->wait_for_output("Stop providing radar point clouds from CSV"));
  EXPECT_EQ(server->count("Providing radar point clouds from CSV: "), 1u);

  // Everyone left: a new client starts the replay from the beginning (frame
  // 0, unless starting the reader took over 10 ms and it was skipped).
  ws_client late(port);
  late.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  const auto first_frame = late.next_of(fbs::MessageType_RadarPointCloud);
  ASSERT_TRUE(first_frame);
  EXPECT_LE(frame_of(*first_frame), 1);
}

TEST(RadarReplay, PointsAreFilteredAndConverted) {
  temp_dir dir;
  {
    // Filler frames 0 to 9 come first, so that the frames under test are not
    // the one a slow start may skip.
    std::ofstream csv(dir / "radar.csv");
    csv << "Frame , X Position (m),Y Position (m),Z Position (m),Filtered X Position (m),Filtered Y Position (m),"
           "Velocity (m/s),SNR (dB),Extra\r\n";
    for (int frame = 0; frame < 10; ++frame) csv << frame << ", 100, 0, 0, , , 0, 50, x\r\n";
    csv << "11, 1, 2, 3, 7, 8, -1.5, 4.5, x\r\n"   // at the threshold: kept, filtered x and y
        << "11, 1, 2, 3, , , 2, 4.49, x\r\n"      // below: dropped
        << "12, 1, 2, 3, , 9, 2, 1, x\r\n"       // a frame with no point left
        << "13, 1, 2, 3, 5, , 2, 1e1, x\r\n";    // an empty filtered cell keeps the raw value
  }
  {
    // Long enough to still be playing when it is subscribed to, a while
    // after the provision started.
    std::ofstream csv(dir / "obsolete.csv");
    csv << radar_csv_header;
    for (int frame = 0; frame < 300; ++frame) csv << frame << ",1,2,3,4,20\n";
  }
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--radar_input", "[" + dir / "radar.csv" + ",obsolete_csv@" + dir / "obsolete.csv" + "]"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  std::vector<received> frames;
  for (const auto& frame : clouds(client, 13)) {
    if (frame_of(frame) != 100) frames.push_back(frame);
  }
  ASSERT_EQ(frames.size(), 3u) << server->output();

  const auto* kept = cloud(frames[0])->points();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_FLOAT_EQ(kept->Get(0)->position().x(), 7);
  EXPECT_FLOAT_EQ(kept->Get(0)->position().y(), 8);
  EXPECT_FLOAT_EQ(kept->Get(0)->position().z(), 3);
  EXPECT_FLOAT_EQ(kept->Get(0)->velocity(), -1.5);
  EXPECT_FLOAT_EQ(kept->Get(0)->signal_to_noise_ratio(), 4.5);
  EXPECT_TRUE(std::isnan(kept->Get(0)->ground_relative_velocity()));
  ASSERT_TRUE(cloud(frames[1])->points());
  EXPECT_EQ(cloud(frames[1])->points()->size(), 0u);
  EXPECT_EQ(cloud(frames[2])->points()->Get(0)->position().x(), 5);
  EXPECT_EQ(cloud(frames[2])->points()->Get(0)->position().y(), 2);

  // (right, forward, up) in the file: x = 2, y = -1.
  client.send(subscription(fbs::MessageType_RadarPointCloud, 1));
  const auto obsolete = client.next_of(fbs::MessageType_RadarPointCloud);
  ASSERT_TRUE(obsolete);
  EXPECT_EQ(cloud(*obsolete)->radar_index(), 1);
  EXPECT_FLOAT_EQ(cloud(*obsolete)->points()->Get(0)->position().x(), 2);
  EXPECT_FLOAT_EQ(cloud(*obsolete)->points()->Get(0)->position().y(), -1);
}

TEST(RadarReplay, BadFilesAreReportedAndOthersKeepServing) {
  temp_dir dir;
  write_radar_csv(dir / "good.csv", 600);
  {
    std::ofstream csv(dir / "bad.csv");
    csv << radar_csv_header << "0,1,2,3,4,20\n1,1,2,3,4,twenty\n";
  }
  {
    std::ofstream csv(dir / "fields.csv");
    csv << radar_csv_header << "0,1,2,3,4\n";
  }
  std::ofstream(dir / "header.csv") << "Frame,Frame\n";
  std::ofstream(dir / "empty.csv") << radar_csv_header;
  const std::string sources = "[" + dir / "good.csv" + "," + dir / "bad.csv" + "," + dir / "fields.csv" + "," +
                              dir / "header.csv" + "," + dir / "missing.csv" + "," + dir / "empty.csv" + "]";
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", sources}, port);
  ws_client watcher(port), breaker(port);
  watcher.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  ASSERT_TRUE(watcher.next_of(fbs::MessageType_RadarPointCloud));
  for (std::int8_t index = 1; index <= 5; ++index) breaker.send(subscription(fbs::MessageType_RadarPointCloud, index));

  for (const std::string name : {"bad.csv", "fields.csv", "header.csv", "missing.csv"})
    EXPECT_TRUE(server->wait_for_output(name + "\"")) << name << "\n" << server->output();
  const auto output = server->output();
  EXPECT_NE(output.find("[error]"), std::string::npos);
  EXPECT_NE(output.find("bad.csv\" in line \"3\""), std::string::npos) << output;
  // The good replay goes on for everyone.
  EXPECT_EQ(clouds(watcher, 5).size(), 5u);
  EXPECT_TRUE(server->running());
}
