// Lidars through the real binary: Velodyne and Pandar64 recordings and live
// streams, and lidar 0 serving the vehicle position.
#include "support/fake_radar.hpp"
#include "support/lidar.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

const fbs::LidarPointCloud* cloud(const received& r) { return r.message()->message_as_LidarPointCloud(); }

std::vector<received> of_type(std::vector<received> all, fbs::MessageType type) {
  std::erase_if(all, [&](const received& r) { return r.message()->message_type() != type; });
  return all;
}

double seconds_between(const received& a, const received& b) {
  return std::chrono::duration<double>(b.at - a.at).count();
}

// A turn of ten packets, one return per block at `range` raw units: 120
// points, 0.1 s long on the recording's clock.
std::vector<std::vector<std::uint8_t>> velodyne_turn(std::uint16_t range) {
  std::vector<velodyne_return> every_block;
  for (int n = 0; n < 12; ++n) every_block.push_back({n, 0, range, 7});
  std::vector<std::vector<std::uint8_t>> packets;
  for (int p = 0; p < 10; ++p) packets.push_back(velodyne_packet(p * 3600, 300, every_block));
  return packets;
}

// Turns with ranges 1000, 2000 and 3000 (2, 4 and 6 m), each after a
// position packet, and the first packet of a fourth turn to close the third.
// Frames that must be skipped are mixed in.
void write_velodyne_recording(const std::string& path, std::uint32_t packet_interval_us = 10'000) {
  pcap_file pcap(path, packet_interval_us);  // ten packets a turn, ten turns a second by default
  const char* sentences[] = {"$GPRMC,102030,A,4807.000,N,01131.000,E,,,160626,,,A*7C\r\n",
                             "$GPRMC,102031,V,,,,,,,160626,,,N*57\r\n",
                             "$GPRMC,102032,A,4807.120,N,01131.000,E,,,160626,,,A*7D\r\n"};
  for (int turn = 0; turn < 3; ++turn) {
    pcap.udp(velodyne_position_packet(sentences[turn]), 8308);
    const auto packets = velodyne_turn(static_cast<std::uint16_t>(1000 * (turn + 1)));
    for (std::size_t i = 0; i < packets.size(); ++i) {
      pcap.udp(packets[i], 2368);
      if (turn == 1 && i == 4) {
        pcap.udp(packets[i], 2368, 4);                      // 4 bytes longer on the wire (a VLAN tag)
        pcap.udp(packets[i], 2368, 0, 100);                 // stored short of its length
        pcap.udp(velodyne_position_packet("$GPRMC,no carriage return"), 8308);
        // One latitude digit changed in transit: its checksum no longer holds.
        pcap.udp(velodyne_position_packet("$GPRMC,102031,A,5907.000,N,01131.000,E,,,160626,,,A*7C\r\n"), 8308);
      }
    }
  }
  pcap.udp(velodyne_turn(9000).front(), 2368);
}


}  // namespace

TEST(VelodyneReplay, CloudsAndPositionsFromOneRecording) {
  temp_dir dir;
  // Four turns a second: the second valid fix is due 0.7 s in, so a slow
  // start on a busy machine costs at most the first.
  write_velodyne_recording(dir / "drive.pcap", 25'000);
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input", "[Velodyne@" + dir / "drive.pcap" + ",Velodyne@" + dir / "drive.pcap" + "]",
       "--localization_input", "lidar"},
      port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_Localization));
  client.send(subscription(fbs::MessageType_LidarPointCloud, 1));
  const auto all = client.collect(2000ms);
  auto clouds = of_type(all, fbs::MessageType_LidarPointCloud);
  const auto fixes = of_type(all, fbs::MessageType_Localization);
  // Localization comes from lidar 0, but rides its own stream: lidar 0's
  // clouds, which this client did not ask for, never reach it.
  ASSERT_FALSE(std::any_of(clouds.begin(), clouds.end(), [](const received& c) { return cloud(c)->lidar_index() == 0; }));
  ASSERT_GE(clouds.size(), 2u) << server->output();
  ASSERT_LE(clouds.size(), 3u);
  for (const auto& c : clouds) {
    ASSERT_EQ(cloud(c)->points()->size(), 120u);  // nothing from the skipped frames
  }
  // The last turn is 6 m away; its first point lies straight ahead, below.
  const auto* p = cloud(clouds.back())->points()->Get(0);
  EXPECT_NEAR(p->position().x(), 6.0 * std::cos(15 * M_PI / 180), 1e-4);
  EXPECT_NEAR(p->position().y(), 0.0, 1e-4);
  EXPECT_NEAR(p->position().z(), -6.0 * std::sin(15 * M_PI / 180), 1e-4);
  EXPECT_EQ(p->intensity(), 7);
  if (clouds.size() == 3) {
    // The second turn's ten packets, four skipped frames and a position packet.
    EXPECT_NEAR(seconds_between(clouds[0], clouds[1]), 15 * 0.025, 0.1);
  }

  ASSERT_GE(fixes.size(), 1u) << server->output();  // the first may be late on a slow start
  ASSERT_LE(fixes.size(), 2u);
  const auto* last = fixes.back().message()->message_as_Localization();
  EXPECT_NEAR(last->latitude(), 48.1186667, 1e-6);
  EXPECT_TRUE(std::isnan(last->heading()));
  EXPECT_FALSE(last->precise());
  for (const auto& f : fixes) EXPECT_LT(f.message()->message_as_Localization()->latitude(), 50);
  EXPECT_TRUE(server->wait_for_output("Failed to parse a Velodyne position packet! Skipping"));
  EXPECT_TRUE(server->wait_for_output("Velodyne position packet with a wrong NMEA checksum skipped: $GPRMC,102031"));
  EXPECT_TRUE(server->wait_for_output("Velodyne PCAP file is complete."));
}

// Positions from lidar 0 are the localization stream's own: a client that
// asks only for them gets no cloud, /status counts them under localization,
// and a recording keeps them under localization/0, where playback finds them.
TEST(VelodyneReplay, PositionsRideTheirOwnStreamAndAreRecorded) {
  temp_dir dir;
  write_velodyne_recording(dir / "drive.pcap", 25'000);
  {
    unsigned short port = 0;
    auto server = server_process::start_listening({"--lidar_input", "Velodyne@" + dir / "drive.pcap",
                                                   "--localization_input", "lidar", "--replay_duration", "1",
                                                   "--record_output", dir / "drive.mcap"},
                                                  port);
    ws_client positions_only(port);
    positions_only.send(subscription(fbs::MessageType_Localization));
    const auto all = positions_only.collect(2500ms);
    EXPECT_TRUE(of_type(all, fbs::MessageType_LidarPointCloud).empty()) << "a cloud reached a positions-only client";
    EXPECT_GE(of_type(all, fbs::MessageType_Localization).size(), 1u) << server->output();
    const auto status = http_get(port, "/status");
    ASSERT_NE(status.find("{\"kind\":\"localization\",\"index\":0,\"messages\":"), std::string::npos) << status;
    EXPECT_EQ(status.find("{\"kind\":\"localization\",\"index\":0,\"messages\":0,"), std::string::npos) << status;
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(), 0);
  }
  unsigned short port = 0;
  auto playback = server_process::start_listening({"--recording_input", dir / "drive.mcap"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_Localization));
  const auto all = client.collect(2500ms);
  const auto fixes = of_type(all, fbs::MessageType_Localization);
  EXPECT_TRUE(of_type(all, fbs::MessageType_LidarPointCloud).empty());
  ASSERT_GE(fixes.size(), 1u) << playback->output();
  EXPECT_NEAR(fixes.front().message()->message_as_Localization()->latitude(), 48.1, 0.1);
}

// Lidar 0 listed for lidar and for localization restarts once per loop.
TEST(VelodyneReplay, ReplayLoopRestartsItOnce) {
  temp_dir dir;
  write_velodyne_recording(dir / "drive.pcap");
  unsigned short port = 0;
  auto server = server_process::start_listening({"--lidar_input", "Velodyne@" + dir / "drive.pcap",
                                                 "--localization_input", "lidar", "--replay_duration", "0.8"},
                                                port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud));
  client.send(subscription(fbs::MessageType_Localization));
  const auto clouds = of_type(client.collect(3500ms), fbs::MessageType_LidarPointCloud);
  // Each loop replays the turns 2, 4, 6 m from the start: the ranges go up
  // within a loop and start over, never twice in a row from a double restart.
  std::vector<float> ranges;
  for (const auto& c : clouds) ranges.push_back(std::round(cloud(c)->points()->Get(0)->position().x() * 10) / 10);
  std::size_t loops = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i == 0 || ranges[i] <= ranges[i - 1]) ++loops;
    if (i > 0 && ranges[i] <= ranges[i - 1]) {
      EXPECT_LT(ranges[i], 2.5f) << "a loop began past its first turn";
    }
  }
  EXPECT_GE(loops, 3u) << server->output();
  EXPECT_LE(loops, 5u);
  EXPECT_GE(ranges.size(), 2 * loops);
  EXPECT_EQ(server->count("Providing Velodyne lidar point clouds from: "), 1u);
}

TEST(VelodyneLive, DatagramsBecomeClouds) {
  const auto data_port = udp_socket().port();
  const auto position_port = udp_socket().port();
  const auto source = "udp:" + std::to_string(data_port) + ":" + std::to_string(position_port);
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input", "Velodyne@" + source, "--localization_input", "lidar", "--replay_duration", "0.5"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud));
  client.send(subscription(fbs::MessageType_Localization));
  ASSERT_TRUE(server->wait_for_output("Velodyne: UDP port " + std::to_string(position_port) + " receive buffer"));
  udp_socket sensor;
  // Position packets count once localization is enabled by the subscription.
  std::optional<received> fix;
  for (int attempt = 0; attempt < 50 && !fix; ++attempt) {
    sensor.send_to(velodyne_position_packet("$GPRMC,102030,A,4807.000,S,01131.000,W,,,160626,,,A*73\r\n"),
                   "127.0.0.1", position_port);
    fix = client.next_of(fbs::MessageType_Localization, 100ms);
  }
  ASSERT_TRUE(fix) << server->output();
  EXPECT_NEAR(fix->message()->message_as_Localization()->latitude(), -48.1166667, 1e-6);

  std::vector<std::uint8_t> short_datagram(1205, 0);
  sensor.send_to(short_datagram, "127.0.0.1", data_port);
  // One byte longer is no packet cut short: refused whole, however it begins.
  auto long_datagram = velodyne_turn(1500).front();
  long_datagram.push_back(0);
  sensor.send_to(long_datagram, "127.0.0.1", data_port);
  for (int turn = 0; turn < 3; ++turn) {
    for (const auto& p : velodyne_turn(1500)) sensor.send_to(p, "127.0.0.1", data_port);
  }
  const auto clouds = of_type(client.collect(1000ms), fbs::MessageType_LidarPointCloud);
  ASSERT_EQ(clouds.size(), 2u) << server->output();
  EXPECT_EQ(cloud(clouds[0])->points()->size(), 120u);
  EXPECT_EQ(cloud(clouds[0])->lidar_index(), 0);
  EXPECT_TRUE(server->wait_for_output(
      "Velodyne: unexpected packet size received: 1205 bytes when 1206 bytes was expected. Skipping the packet"));
  EXPECT_TRUE(server->wait_for_output("Velodyne: a datagram of 1207 bytes on UDP port " + std::to_string(data_port) +
                                      ", longer than the 1206 the format allows, refused"));
  EXPECT_TRUE(server->wait_for_output("Realtime data source (" + source + ") doesn't support restarting"));
}

namespace {

// Turns of 30 packets (6 blocks of 2 degrees each), 0.1 s apart on the
// sensor's clock, with `points` returns in each turn's first packet.
void write_pandar_recording(const std::string& path, int turns, int points) {
  pcap_file pcap(path);  // the replay follows the packets' own clock
  for (int turn = 0; turn <= turns; ++turn) {
    for (int p = 0; p < 30; ++p) {
      std::vector<pandar_return> returns;
      for (int i = 0; i < (p == 0 ? points : 0); ++i) returns.push_back({i % 6, i / 6 % 64, 2500, 128});
      const auto us = static_cast<std::uint32_t>(turn * 100000 + p * 3333);
      pcap.udp(pandar_packet(p * 1200, 200, returns, static_cast<std::uint8_t>(30 + us / 1000000), us % 1000000),
               2368);
    }
  }
}

std::vector<received> pandar_clouds(const std::string& source, std::chrono::milliseconds duration) {
  unsigned short port = 0;
  auto server = server_process::start_listening({"--lidar_input", "Pandar64@" + source}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud));
  return of_type(client.collect(duration), fbs::MessageType_LidarPointCloud);
}

}  // namespace

// A live source that names its sensor reads that sensor's datagrams only.
TEST(VelodyneLive, OnlyTheNamedSensorIsHeard) {
  const auto data_port = udp_socket().port();
  const auto position_port = udp_socket().port();
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input",
       "Velodyne@udp:" + std::to_string(data_port) + ":" + std::to_string(position_port) + "/127.0.0.2"},
      port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud));
  ASSERT_TRUE(server->wait_for_output("Velodyne: UDP port " + std::to_string(position_port) + " receive buffer"));
  udp_socket stranger, sensor("127.0.0.2");
  for (int turn = 0; turn < 3; ++turn)
    for (const auto& p : velodyne_turn(1500)) stranger.send_to(p, "127.0.0.1", data_port);
  EXPECT_TRUE(server->wait_for_output("from 127.0.0.1, not the sensor 127.0.0.2, ignored")) << server->output();
  EXPECT_TRUE(of_type(client.collect(500ms), fbs::MessageType_LidarPointCloud).empty());
  for (int turn = 0; turn < 3; ++turn)
    for (const auto& p : velodyne_turn(1500)) sensor.send_to(p, "127.0.0.1", data_port);
  EXPECT_EQ(of_type(client.collect(1000ms), fbs::MessageType_LidarPointCloud).size(), 2u) << server->output();
}

TEST(PandarReplay, QuarterOfThePointsSameOnEveryStart) {
  temp_dir dir;
  write_pandar_recording(dir / "turns.pcap", 4, 384);
  const auto first_run = pandar_clouds(dir / "turns.pcap", 800ms);
  const auto second_run = pandar_clouds(dir / "turns.pcap", 800ms);
  ASSERT_GE(first_run.size(), 3u);
  ASSERT_GE(second_run.size(), 3u);
  for (std::size_t i = 1; i < first_run.size(); ++i) {
    EXPECT_NEAR(seconds_between(first_run[i - 1], first_run[i]), 0.1, 0.08);
  }
  // About a quarter of 384 points; the selection differs from cloud to
  // cloud, but a fresh start repeats the first (all clouds hold the same
  // points, so a late first cloud changes nothing).
  for (const auto& c : first_run) {
    EXPECT_GT(cloud(c)->points()->size(), 50u);
    EXPECT_LT(cloud(c)->points()->size(), 150u);
  }
  EXPECT_EQ(first_run[0].bytes, second_run[0].bytes);
  EXPECT_NE(first_run[0].bytes, first_run[1].bytes);
  const auto* p = cloud(first_run[0])->points()->Get(0);
  EXPECT_EQ(p->intensity(), 128);  // 128 / 255 of full scale, times 255
  EXPECT_NEAR(std::hypot(p->position().x(), p->position().y(), p->position().z()), 10.0, 1e-4);
}

TEST(PandarReplay, AnEmptySelectionStillSends) {
  // One point a turn: the engine's first draw decides whether it is kept.
  std::mt19937 engine;
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  const std::size_t first_kept = draw(engine) >= 0.75 ? 1 : 0;
  temp_dir dir;
  write_pandar_recording(dir / "single.pcap", 3, 1);
  const auto clouds = pandar_clouds(dir / "single.pcap", 600ms);
  ASSERT_GE(clouds.size(), 2u);
  ASSERT_TRUE(cloud(clouds[0])->points());
  EXPECT_EQ(cloud(clouds[0])->points()->size(), first_kept);
}

TEST(PandarLive, SensorDatagramsBecomeClouds) {
  const auto lidar_port = udp_socket().port();
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input", "[,Pandar64@127.0.0.1:" + std::to_string(lidar_port) + "]"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud, 1));
  ASSERT_TRUE(server->wait_for_output("Pandar64: UDP port " + std::to_string(lidar_port) + " receive buffer"));
  udp_socket sensor;
  std::vector<pandar_return> returns;
  for (int i = 0; i < 384; ++i) returns.push_back({i % 6, i / 6, 1000, 255});
  for (int turn = 0; turn < 3; ++turn)
    for (int p = 0; p < 30; ++p) sensor.send_to(pandar_packet(p * 1200, 200, returns), "127.0.0.1", lidar_port);
  const auto clouds = of_type(client.collect(1000ms), fbs::MessageType_LidarPointCloud);
  ASSERT_EQ(clouds.size(), 2u) << server->output();
  EXPECT_EQ(cloud(clouds[0])->lidar_index(), 1);
  EXPECT_GT(cloud(clouds[0])->points()->size(), 30 * 384 / 8);
  EXPECT_LT(cloud(clouds[0])->points()->size(), 30 * 384 / 2);
}

namespace {
const std::filesystem::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";
}

TEST(LidarRecordings, RealCapturesReachTheClient) {
  if (!std::filesystem::exists(shared_data)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  const auto velodyne = (shared_data / "velodyne/velodyne_vlp16.pcap").string();
  const auto pandar = (shared_data / "hesai/pandar64_dual_return.pcap").string();
  unsigned short port = 0;
  auto server = server_process::start_listening({"--lidar_input", "[Velodyne@" + velodyne + ",Pandar64@" + pandar + "]"},
                                                port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud, 0));
  client.send(subscription(fbs::MessageType_LidarPointCloud, 1));
  std::size_t velodyne_clouds = 0, pandar_clouds_seen = 0;
  for (const auto& m : of_type(client.collect(1500ms), fbs::MessageType_LidarPointCloud)) {
    (cloud(m)->lidar_index() == 0 ? velodyne_clouds : pandar_clouds_seen) += 1;
    EXPECT_GT(cloud(m)->points()->size(), 1000u);
  }
  // The VLP-16 capture holds one partial turn, and the Pandar64 one four
  // turns; a turn that a slow start makes late is skipped by the replay clock.
  // Under an emulator every turn of 180,000 points decodes late.
  EXPECT_LE(velodyne_clouds, 1u) << server->output();
  if (std::string(ORVANE_SERVER_LAUNCHER).empty()) {
    EXPECT_GE(pandar_clouds_seen, 2u);
  }
}

// The demo's lidar recordings: generated by its script, they replay the
// drive's road, rails and the car ahead.
TEST(LidarDemo, GeneratedRecordingsShowTheScene) {
  temp_dir dir;
  const std::string command = "python3 " ORVANE_SOURCE_DIR "/demo/make_lidar_recordings.py --seconds 1 --out " +
                              dir.path.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input", "[Velodyne@" + dir / "lidar_vlp16.pcap" + ",Pandar64@" + dir / "lidar_pandar64.pcap" + "]"},
      port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud, 0));
  client.send(subscription(fbs::MessageType_LidarPointCloud, 1));
  struct seen {
    std::size_t clouds = 0, road = 0, lead_car = 0;
  } sensors[2];
  for (const auto& m : of_type(client.collect(1500ms), fbs::MessageType_LidarPointCloud)) {
    auto& s = sensors[cloud(m)->lidar_index() == 0 ? 0 : 1];
    ++s.clouds;
    const float mount = cloud(m)->lidar_index() == 0 ? 1.8f : 0.6f;
    for (const auto* p : *cloud(m)->points()) {
      s.road += std::abs(p->position().z() + mount) < 0.01f;
      s.lead_car += p->position().x() > 14.5f && p->position().x() < 18.0f && std::abs(p->position().y()) < 0.95f &&
                    p->position().z() > -mount + 0.05f;
    }
  }
  for (const auto& s : sensors) {
    EXPECT_GE(s.clouds, 5u) << server->output();
    EXPECT_GT(s.road, 100 * s.clouds);
    EXPECT_GT(s.lead_car, 0u);
  }
}

// Damaged recordings: a clock that jumps a day, frames that come late and a
// file cut short each play what they hold and say what happened.
TEST(VelodyneReplay, DamagedRecordingsPlayOnAndSaySo) {
  temp_dir dir;
  // Turns of ten packets, 0.1 s each; turn t's returns are at 1000 * (t + 1).
  const auto write = [&](const std::string& name, const std::function<double(int turn)>& start_of) {
    pcap_file pcap(dir / name);
    for (int turn = 0; turn < 7; ++turn) {
      const auto packets = velodyne_turn(static_cast<std::uint16_t>(1000 * (turn % 6 + 1)));
      for (std::size_t i = 0; i < packets.size(); ++i) pcap.udp_at(start_of(turn) + 0.01 * static_cast<double>(i), packets[i]);
    }
  };
  // The clock jumps a day forward after the third turn.
  write("jump.pcap", [](int turn) { return turn * 0.1 + (turn >= 3 ? 86400 : 0); });
  // The fifth turn is stamped two seconds early: the turn that its first
  // packet closes is behind the rest, so late.
  write("late.pcap", [](int turn) { return 10 + turn * 0.1 - (turn == 4 ? 2 : 0); });
  // A file cut in the middle of a record of the fifth turn.
  write("whole.pcap", [](int turn) { return turn * 0.1; });
  {
    std::ifstream in(dir / "whole.pcap", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(24 + (4 * 10 + 5) * (16 + 1248) + 16 + 600);
    std::ofstream(dir / "cut.pcap", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input", "[Velodyne@" + dir / "jump.pcap" + ",Velodyne@" + dir / "late.pcap" + ",Velodyne@" +
                            dir / "cut.pcap" + "]"},
      port);
  ws_client client(port);
  for (std::uint8_t i = 0; i < 3; ++i) client.send(subscription(fbs::MessageType_LidarPointCloud, i));
  std::vector<std::vector<double>> ranges(3);
  for (const auto& m : of_type(client.collect(2500ms), fbs::MessageType_LidarPointCloud)) {
    const auto* p = cloud(m)->points()->Get(0);
    ranges[static_cast<std::size_t>(cloud(m)->lidar_index())].push_back(
        std::round(std::hypot(p->position().x(), p->position().y(), p->position().z())));
  }
  const auto log = server->output();
  // The first cloud is due at once, so a slow start may make it late.
  const auto from_the_second = [](std::vector<double> r) {
    if (!r.empty() && r.front() == 2) r.erase(r.begin());
    return r;
  };
  // The jump costs nothing: all six finished turns, in well under a day.
  EXPECT_EQ(from_the_second(ranges[0]), (std::vector<double>{4, 6, 8, 10, 12})) << log;
  // A cloud is stamped with the packet that ends its turn: 0.1 s in, the
  // next is a day and 0.1 s on.
  EXPECT_NE(log.find("jump.pcap: the recording's clock jumps forward by 86400.100 s, 0.100 s into it; playing on as "
                     "if it had not"),
            std::string::npos);
  // The late turn is skipped, and counted.
  EXPECT_EQ(from_the_second(ranges[1]), (std::vector<double>{4, 6, 10, 12})) << log;
  EXPECT_NE(log.find("late.pcap: 1 frames skipped so far in this run, as more than 10 ms late"), std::string::npos);
  // The cut file plays its whole turns and names the damage.
  EXPECT_EQ(from_the_second(ranges[2]), (std::vector<double>{4, 6, 8})) << log;
  EXPECT_NE(log.find("Reading the pcap file " + dir / "cut.pcap" + " stopped: truncated dump file"), std::string::npos)
      << log;
}

// Every Velodyne model and return mode that the demo's script writes, each
// told from its own data: the road 1.8 m below the sensor comes out flat at
// that height, and every cloud is a whole turn.
TEST(LidarDemo, EveryVelodyneModelShowsTheRoadWhereItIs) {
  temp_dir dir;
  const std::vector<std::pair<std::string, const char*>> variants = {
      {"vlp16", "VLP-16"},   {"vlp16_dual", "VLP-16"},   {"vlp16-early", "VLP-16"}, {"vlp16-early_dual", "VLP-16"},
      {"hdl32e", "HDL-32E"}, {"hdl32e_dual", "HDL-32E"}, {"vlp32c", "VLP-32C"},     {"vlp32c_dual", "VLP-32C"}};
  std::string sources;
  for (const auto& [name, model] : variants) {
    const auto dual = name.ends_with("_dual");
    const std::string command = "python3 " ORVANE_SOURCE_DIR "/demo/make_lidar_recordings.py --seconds 1 --out " +
                                dir.path.string() + " --velodyne-model " + name.substr(0, name.size() - (dual ? 5 : 0)) +
                                (dual ? " --dual" : "");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    sources += (sources.empty() ? "[Velodyne@" : ",Velodyne@") + dir / ("lidar_" + name + ".pcap");
  }
  unsigned short port = 0;
  auto server = server_process::start_listening({"--lidar_input", sources + "]"}, port);
  ws_client client(port);
  for (std::size_t i = 0; i < variants.size(); ++i)
    client.send(subscription(fbs::MessageType_LidarPointCloud, static_cast<std::uint8_t>(i)));
  struct seen {
    std::vector<std::size_t> sizes;
    std::size_t road = 0, off_road_below = 0;
  };
  std::vector<seen> lidars(variants.size());
  for (const auto& m : of_type(client.collect(2000ms), fbs::MessageType_LidarPointCloud)) {
    const auto index = static_cast<std::size_t>(cloud(m)->lidar_index());
    ASSERT_LT(index, lidars.size());
    auto& l = lidars[index];
    l.sizes.push_back(cloud(m)->points()->size());
    for (const auto* p : *cloud(m)->points()) {
      // Nothing is below the road; the road is flat at -1.8 m.
      l.off_road_below += p->position().z() < -1.81f;
      l.road += std::abs(p->position().z() + 1.8f) < 0.01f;
    }
  }
  const auto log = server->output();
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(variants[i].first);
    const auto& l = lidars[i];
    ASSERT_GE(l.sizes.size(), 5u) << log;
    const auto [smallest, largest] = std::minmax_element(l.sizes.begin(), l.sizes.end());
    EXPECT_GT(*smallest, *largest * 8 / 10);  // no part turns
    EXPECT_GT(l.road, 100 * l.sizes.size());
    EXPECT_EQ(l.off_road_below, 0u);
    EXPECT_NE(log.find("lidar_" + variants[i].first + ".pcap as a " + variants[i].second + " with its default geometry"),
              std::string::npos);
  }
}

// The demo's replay tool plays a capture to the server as the sensor would.
TEST(LidarDemo, ReplayToolFeedsALiveSource) {
  temp_dir dir;
  write_velodyne_recording(dir / "drive.pcap");
  const auto data_port = udp_socket().port();
  const auto position_port = udp_socket().port();
  unsigned short port = 0;
  auto server = server_process::start_listening(
      {"--lidar_input", "Velodyne@udp:" + std::to_string(data_port) + ":" + std::to_string(position_port)}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_LidarPointCloud));
  ASSERT_TRUE(server->wait_for_output("Velodyne: UDP port " + std::to_string(position_port) + " receive buffer"));
  const std::string command = "python3 " ORVANE_SOURCE_DIR "/demo/pcap_udp_replay.py " + dir / "drive.pcap" +
                              " --loops 1 --map 2368=" + std::to_string(data_port) +
                              " --map 8308=" + std::to_string(position_port);
  ASSERT_EQ(std::system(command.c_str()), 0);
  const auto clouds = of_type(client.collect(500ms), fbs::MessageType_LidarPointCloud);
  // Three turns of 120 points; the VLAN-tagged and cut frames are not in the
  // stream a sensor sends, and are sent as they are anyway.
  ASSERT_GE(clouds.size(), 3u) << server->output();
  EXPECT_EQ(cloud(clouds.front())->points()->size(), 120u);
}
