// Subscriptions, pause and resume, the Config reply and the replay loop,
// through the real binary.
#include "support/entities.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

// Identifies a cloud by the x of its first point, which the recordings here use as a frame number,
// rounded to the nearest integer. A missing or empty point list gives -1, which no recorded frame
// uses. Callers must check the message type first, because message_as_RadarPointCloud() is null
// for any other type and is dereferenced here.
int frame_of(const received& r) {
  const auto* points = r.message()->message_as_RadarPointCloud()->points();
  return points && points->size() ? static_cast<int>(std::lround(points->Get(0)->position().x())) : -1;
}

std::size_t count_clouds(const std::vector<received>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.message()->message_type() == fbs::MessageType_RadarPointCloud;
  return n;
}

// The returned pointer refers to data inside the stored message, so that message has to outlive
// the call. The next call on the same thread replaces it and leaves earlier pointers dangling, so
// tests reassign their reply each time. Null means no Config was received.
const fbs::Config* config_reply(ws_client& client) {
  static thread_local std::optional<received> last;
  last = client.next_of(fbs::MessageType_Config);
  return last ? last->message()->message_as_Config() : nullptr;
}

}  // namespace

TEST(ClientControls, ConfigReplyReportsTheServerSettings) {
  const std::string calibration =
      "{radars:[{extrinsics:{position:{x:1,y:0,z:0.5}}}],cameras:[{extrinsics:{orientation:{roll:0.1}}}]}";
  unsigned short port = 0;
  // The values differ from the defaults checked in the next test, 4.5 for the threshold and -1 for
  // static accumulation, so a server that ignored these options would fail.
  auto server = server_process::start_listening(
      {"--calibration", calibration, "--annotated_cameras", "true", "--radar_snr_threshold", "3.25",
       "--static_accumulation", "7", "--dynamic_accumulation", "2"},
      port);
  ws_client client(port);
  // Sending a Config is also how a client asks for one; pause=false leaves the replay running.
  client.send(config_request(false));
  const auto* reply = config_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->annotated_cameras());
  EXPECT_FLOAT_EQ(reply->radar_snr_threshold(), 3.25f);
  EXPECT_EQ(reply->static_accumulation(), 7);
  EXPECT_EQ(reply->dynamic_accumulation(), 2);
  EXPECT_FALSE(reply->pause());
  EXPECT_EQ(reply->radar_range(), fbs::RadarRange_unknown_range);
  // Absent FlatBuffers tables and vectors read as null, so each is asserted before the lines below
  // follow it.
  ASSERT_TRUE(reply->calibration() && reply->calibration()->radars() && reply->calibration()->cameras());
  ASSERT_EQ(reply->calibration()->radars()->size(), 1u);
  const auto* radar = reply->calibration()->radars()->Get(0)->extrinsics();
  EXPECT_FLOAT_EQ(radar->position().x(), 1);
  EXPECT_FLOAT_EQ(radar->position().y(), 0);
  EXPECT_FLOAT_EQ(radar->position().z(), 0.5);
  EXPECT_FLOAT_EQ(reply->calibration()->cameras()->Get(0)->extrinsics()->orientation().roll(), 0.1f);
  EXPECT_FALSE(reply->calibration()->localization());
  // No recording is played back: none of its fields.
  EXPECT_FALSE(reply->recording_start() || reply->recording_rate() || reply->recording_length());
  // Radar range requests reach the radars by broadcast, so they are tested
  // in network namespaces of their own (test_radar_udp).
}

TEST(ClientControls, NoCalibrationMeansNoCalibrationField) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  ws_client client(port);
  client.send(config_request(false));
  const auto* reply = config_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->calibration());
  EXPECT_FLOAT_EQ(reply->radar_snr_threshold(), 4.5f);
  EXPECT_EQ(reply->static_accumulation(), -1);
}

TEST(ClientControls, PauseStopsEveryReplayUntilResumed) {
  temp_dir dir;
  // At ten frames a second, 600 frames last 60 s, far longer than this test waits, so silence
  // cannot come from a recording running out. The second file is numbered from 1000, which keeps
  // its frames apart from 0..599 of the first.
  write_radar_csv(dir / "a.csv", 600);
  write_radar_csv(dir / "b.csv", 600, 1000);
  unsigned short port = 0;
  auto server = server_process::start_listening({"--radar_input", "[" + dir / "a.csv" + "," + dir / "b.csv" + "]"},
                                                port);
  // Two connections show that a pause requested by one client also stops the stream of another.
  ws_client viewer(port), controller(port);
  viewer.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  // Receiving a cloud proves that replay 0 is running before the pause; replay 1 is first
  // subscribed to while paused.
  ASSERT_TRUE(viewer.next_of(fbs::MessageType_RadarPointCloud));

  controller.send(config_request(true));
  const auto* reply = config_reply(controller);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->pause());
  ASSERT_TRUE(server->wait_for_output("Pausing..."));
  // Pausing again changes nothing and logs nothing.
  controller.send(config_request(true));
  // The reply shows that the second request was handled, so the count below covers it.
  ASSERT_TRUE(config_reply(controller));
  viewer.collect(300ms);  // a frame already on its way may still arrive

  // A provider created during the pause starts paused.
  viewer.send(subscription(fbs::MessageType_RadarPointCloud, 1));
  // Unpaused, 1.2 s would bring about twelve frames from each recording.
  EXPECT_EQ(count_clouds(viewer.collect(1200ms)), 0u);
  EXPECT_EQ(server->count("Pausing..."), 1u);

  // Any Config without pause resumes.
  controller.send(config_request(false));
  reply = config_reply(controller);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->pause());
  ASSERT_TRUE(server->wait_for_output("Resuming..."));
  bool saw_a = false, saw_b = false;
  // Each cloud sets one of the two flags: frame 1003 sets saw_b, frame 3 sets saw_a.
  for (const auto& m : viewer.collect(1500ms)) {
    if (m.message()->message_type() != fbs::MessageType_RadarPointCloud) continue;
    (frame_of(m) >= 1000 ? saw_b : saw_a) = true;
  }
  EXPECT_TRUE(saw_a);
  EXPECT_TRUE(saw_b);
}

TEST(ClientControls, ReplayDurationRestartsEveryReplayTogether) {
  temp_dir dir;
  write_radar_csv(dir / "a.csv", 8);        // 0.8 s of frames 0..7
  write_radar_csv(dir / "b.csv", 8, 1000);  // frames 1000..1007
  unsigned short port = 0;
  // The 1.5 s loop is longer than the 0.8 s recordings, so each round ends in about 0.7 s of
  // silence and the restart follows the duration, not the end of the data.
  auto server = server_process::start_listening(
      {"--radar_input", "[" + dir / "a.csv" + "," + dir / "b.csv" + "]", "--replay_duration", "1.5"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  client.send(subscription(fbs::MessageType_RadarPointCloud, 1));
  const auto messages = client.collect(5000ms);

  // Each loop restarts both recordings: frame n of a and frame 1000 + n of b
  // arrive together, and the loop starts over every 1.5 s.
  std::vector<std::chrono::steady_clock::time_point> a_starts, b_starts;
  for (const auto& m : messages) {
    if (m.message()->message_type() != fbs::MessageType_RadarPointCloud) continue;
    const int frame = frame_of(m);
    // Frame 2 occurs once per loop, so each arrival marks one round. Its offset of about 0.2 s
    // from the start is the same every time and cancels out in the differences below.
    if (frame == 2) a_starts.push_back(m.at);
    if (frame == 1002) b_starts.push_back(m.at);
  }
  // Five seconds fit arrivals near 0.2, 1.7, 3.2 and 4.7 s; three are enough to measure two
  // periods.
  ASSERT_GE(a_starts.size(), 3u) << server->output();
  // Equal counts let index i stand for the same round in both lists and keep b_starts[i] in range.
  ASSERT_EQ(a_starts.size(), b_starts.size());
  for (std::size_t i = 0; i < a_starts.size(); ++i) {
    // The limit is below the 100 ms frame spacing, so a recording lagging by one whole frame
    // fails.
    EXPECT_LT(std::chrono::abs(a_starts[i] - b_starts[i]), 80ms);
    if (i > 0) {
      const double period = std::chrono::duration<double>(a_starts[i] - a_starts[i - 1]).count();
      EXPECT_NEAR(period, 1.5, 0.2);
    }
  }
}

TEST(ClientControls, InvalidSourceFailsOnlyThatSubscription) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 600);
  unsigned short port = 0;
  // The server has to start despite the bad camera and lidar sources; their errors are awaited
  // after the matching subscriptions.
  auto server = server_process::start_listening(
      {"--radar_input", "[" + dir / "radar.csv" + ",udp@7770]", "--camera_input", "bogus@x", "--lidar_input",
       "Ouster@lidar.pcap"},
      port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  ASSERT_TRUE(server->wait_for_output("Handler for message type CameraFrame: Unknown camera source: bogus (bogus@x)"));
  client.send(subscription(fbs::MessageType_LidarPointCloud, 0));
  ASSERT_TRUE(
      server->wait_for_output("Handler for message type LidarPointCloud: Unknown lidar source: Ouster (lidar.pcap)"));
  // The same client goes on: radar 0 works, and index 5 of a two-item list
  // is a provider that sends nothing.
  client.send(subscription(fbs::MessageType_RadarPointCloud, 5));
  client.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  const auto frame = client.next_of(fbs::MessageType_RadarPointCloud);
  ASSERT_TRUE(frame);
  // Index 0 confirms that the cloud belongs to the second radar subscription, not to the one for
  // index 5.
  EXPECT_EQ(frame->message()->message_as_RadarPointCloud()->radar_index(), 0);
  // A second try fails the same way; nothing was kept from the first.
  client.send(subscription(fbs::MessageType_CameraFrame, 0));
  // count() does not wait for output, so the Config reply serves as a sign that the subscription
  // sent before it has been handled.
  client.send(config_request(false));
  ASSERT_TRUE(client.next_of(fbs::MessageType_Config));
  EXPECT_EQ(server->count("Unknown camera source: bogus (bogus@x)"), 2u);
}

TEST(ClientControls, LocalizationFromAnUnconfiguredLidarSendsNothing) {
  unsigned short port = 0;
  auto server = server_process::start_listening({"--localization_input", "lidar"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_Localization));
  client.send(subscription(fbs::MessageType_LidarPointCloud, 0));
  client.send(config_request(false));
  // Once the Config reply is in, both earlier subscriptions have been taken up, and the 500 ms of
  // silence that follows applies to them.
  ASSERT_TRUE(client.next_of(fbs::MessageType_Config));
  EXPECT_TRUE(client.collect(500ms).empty());
  // Unlike an invalid source, one that is simply not configured must not log an error.
  EXPECT_EQ(server->output().find("[error]"), std::string::npos) << server->output();
}

namespace {
// The largest gap between two radar clouds among `messages`, and how many.
std::pair<std::chrono::steady_clock::duration, std::size_t> radar_rhythm(const std::vector<received>& messages) {
  std::chrono::steady_clock::duration gap{};
  std::optional<std::chrono::steady_clock::time_point> last;
  std::size_t clouds = 0;
  for (const auto& m : messages) {
    if (m.message()->message_type() != fbs::MessageType_RadarPointCloud) continue;
    ++clouds;
    if (last) gap = std::max(gap, m.at - *last);
    last = m.at;
  }
  return {gap, clouds};
}

// A server replaying a radar and entities, whose entities' provider takes
// `ms` more to make and to stop.
std::unique_ptr<server_process> start_with_slow_entities(const temp_dir& dir, const std::string& ms,
                                                         unsigned short& port) {
  write_radar_csv(dir / "radar.csv", 600);
  write_entities_csv(dir / "entities.csv", 600);
  return server_process::start_listening_hooked(
      {"slow_provider=entities:" + ms}, {"--radar_input", dir / "radar.csv", "--entities_input", dir / "entities.csv"},
      port);
}
}  // namespace

// A provider slow to make and to stop (a large file indexed, a device that
// answers late) holds up only the client that asked for its stream: another
// client's radar starts at once and keeps its rate, and pause and resume go
// through, while it is made and while it stops.
TEST(ClientControls, ASlowProviderHoldsUpOnlyItsOwnStream) {
  temp_dir dir;
  unsigned short port = 0;
  auto server = start_with_slow_entities(dir, "2000", port);
  auto slow = std::make_unique<ws_client>(port);
  ws_client viewer(port), controller(port);
  const auto control = [&](bool pause) {
    const auto asked = std::chrono::steady_clock::now();
    controller.send(config_request(pause));
    const auto* reply = config_reply(controller);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->pause(), pause);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms) << "the reply waited for the slow provider";
  };

  // While the entities' provider is made.
  slow->send(subscription(fbs::MessageType_EntitiesList, 0));
  std::this_thread::sleep_for(200ms);
  const auto asked = std::chrono::steady_clock::now();
  viewer.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  const auto first = viewer.next_of(fbs::MessageType_RadarPointCloud, 5s);
  ASSERT_TRUE(first);
  EXPECT_LT(first->at - asked, 400ms) << "the radar waited for the slow provider";
  control(true);
  control(false);
  const auto [gap_while_made, clouds_while_made] = radar_rhythm(viewer.collect(1000ms));
  EXPECT_GE(clouds_while_made, 6u);
  EXPECT_LT(gap_while_made, 400ms);
  // Paused before it is made, the slow provider starts paused; the slow
  // client gets its stream once it is made and playing.
  control(true);
  std::this_thread::sleep_for(1500ms);  // made by now, 2 s after it was asked for
  EXPECT_FALSE(slow->next_of(fbs::MessageType_EntitiesList, 500ms)) << "sent while paused";
  control(false);
  ASSERT_TRUE(slow->next_of(fbs::MessageType_EntitiesList, 5s));
  viewer.collect(200ms);  // what the pause held

  // While it stops: its only client leaves.
  slow.reset();
  std::this_thread::sleep_for(200ms);
  control(true);
  control(false);
  const auto [gap_while_stopping, clouds_while_stopping] = radar_rhythm(viewer.collect(1200ms));
  EXPECT_GE(clouds_while_stopping, 7u);
  EXPECT_LT(gap_while_stopping, 400ms);
  // A client asking for the stream meanwhile gets a new provider once the old one is gone.
  ws_client again(port);
  again.send(subscription(fbs::MessageType_EntitiesList, 0));
  EXPECT_TRUE(again.next_of(fbs::MessageType_EntitiesList, 8s));
}

// Many clients waiting for one slow provider hold up no I/O thread: with 16
// of them waiting for a provider that takes 3 s to make, /status and
// another stream's first message come at once, and the 16 get their stream
// once it is made.
TEST(ClientControls, ClientsWaitingForAProviderHoldUpNoIoThread) {
  temp_dir dir;
  unsigned short port = 0;
  auto server = start_with_slow_entities(dir, "3000", port);
  std::vector<std::unique_ptr<ws_client>> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(std::make_unique<ws_client>(port));
  for (auto& client : waiting) client->send(subscription(fbs::MessageType_EntitiesList, 0));
  std::this_thread::sleep_for(300ms);  // every subscription is in, the provider being made

  // Wide margins for a busy machine: the fault held these for seconds.
  const auto asked_status = std::chrono::steady_clock::now();
  const auto status = http_get(port, "/status");
  EXPECT_LT(std::chrono::steady_clock::now() - asked_status, 500ms) << "/status waited for the slow provider";
  EXPECT_NE(status.find("\"clients\""), std::string::npos) << status;
  ws_client viewer(port);
  const auto asked = std::chrono::steady_clock::now();
  viewer.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  const auto first = viewer.next_of(fbs::MessageType_RadarPointCloud, 5s);
  ASSERT_TRUE(first);
  EXPECT_LT(first->at - asked, 500ms) << "the radar waited for the slow provider";

  for (auto& client : waiting) EXPECT_TRUE(client->next_of(fbs::MessageType_EntitiesList, 10s));
}
