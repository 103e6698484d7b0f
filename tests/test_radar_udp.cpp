// Live radars: the UDP provider's arguments, a fake radar streaming to the
// real server on 127.0.0.1, and radar range requests (by broadcast only inside
// network namespaces made by the test).
#include "providers/radar/radar_udp_provider.hpp"
#include "support/fake_radar.hpp"
#include "support/netns.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;
using orvane::gui::backend::parse_radar_udp_arguments;
using orvane::gui::backend::radar_pointcloud_udp_provider;

namespace {

// Marks a point that carries no SNR value. NaN compares unequal even to itself, so the tests look
// for it with std::isnan and not with EXPECT_EQ.
constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Tests call this before starting the server, because the port number goes on the server's command
// line. The probe is destroyed on return, leaving the number for the server to bind.
std::uint16_t free_udp_port() {
  udp_socket probe;
  return probe.port();
}

// A server whose radar 0 listens on `radar_port`, and a client subscribed to it.
struct udp_radar_server {
  explicit udp_radar_server(std::uint16_t radar_port)
      : server(server_process::start_listening({"--radar_input", "udp@" + std::to_string(radar_port)}, port)),
        client(port) {
    // Index 0 is the first source in --radar_input, here the single UDP one.
    client.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  }
  // The order of these three members matters. They are initialised from top to bottom: port
  // becomes 0, start_listening then writes the real port into it, and the client connects to that.
  // Destruction runs the other way, so the client goes before the server it is connected to.
  unsigned short port = 0;
  std::unique_ptr<server_process> server;
  ws_client client;
};

// Sends `frame` until the client receives a cloud: the provider binds its
// socket a moment after the subscription.
std::optional<received> first_cloud(ws_client& client, const udp_socket& radar, std::uint16_t port,
                                    const std::vector<std::vector<std::uint8_t>>& packets) {
  // Datagrams sent before the provider has bound its socket are lost without an error, so the
  // whole set is sent again on each attempt. With 100 ms of waiting per attempt, the helper gives
  // up after about 10 s. Repeats already sent may still reach the client after the return; tests
  // that need a particular later frame drain them first.
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (const auto& p : packets) radar.send_to(p, "127.0.0.1", port);
    if (auto r = client.next_of(fbs::MessageType_RadarPointCloud, 100ms)) return r;
  }
  return std::nullopt;
}

}  // namespace

TEST(RadarUdpArguments, Forms) {
  struct form {
    const char* text;
    std::uint16_t port, position;
  };
  // The text is a port, then a slash and a position, and both parts may be left out. A missing
  // port gives 7769; a missing, empty or "unknown" position gives 0xFFFF. A position may also be a
  // plain number, taken as it is, so "7777/42" gives 42, while "65535/65535" ends at the same
  // 0xFFFF as naming no position.
  const form forms[] = {
      {"udp", 7769, 0xFFFF},          {"", 7769, 0xFFFF},
      {"7777", 7777, 0xFFFF},         {"7777/front_left", 7777, 1},
      {"7777/front_center", 7777, 0}, {"7777/front_right", 7777, 2},
      {"7777/rear_left", 7777, 3},    {"7777/rear_right", 7777, 4},
      {"7777/unknown", 7777, 0xFFFF}, {"7777/42", 7777, 42},
      {"7777/", 7777, 0xFFFF},        {"/rear_left", 7769, 3},
      {"0", 0, 0xFFFF},               {"65535/65535", 65535, 0xFFFF},
  };
  for (const auto& f : forms) {
    // The expectations are the same lines for all rows, so a failure message needs the text to
    // show which row it came from.
    SCOPED_TRACE(f.text);
    const auto source = parse_radar_udp_arguments(f.text);
    EXPECT_EQ(source.port, f.port);
    EXPECT_EQ(source.position, f.position);
  }
}

// The exception type depends on the mistake: runtime_error for an unknown position name,
// invalid_argument for a bad port, out_of_range for a position number over 65535.
TEST(RadarUdpArguments, Mistakes) {
  // EXPECT_THROW would not check the message, hence the try block. The other two exception types
  // derive from logic_error, so this catch does not accept them by accident.
  try {
    parse_radar_udp_arguments("7777/side");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unexpected radar position: side");
  }
  EXPECT_THROW(parse_radar_udp_arguments("port"), std::invalid_argument);
  // Too large even for 32 bits, so this covers a failing conversion, whereas 70000 below converts
  // and must then be refused by a range check.
  EXPECT_THROW(parse_radar_udp_arguments("99999999999"), std::invalid_argument);
  // Kept to 16 bits, 70000 would quietly become port 4464.
  EXPECT_THROW(parse_radar_udp_arguments("70000"), std::invalid_argument);
  // Narrowed to 16 unsigned bits, -1 would turn into the valid port 65535.
  EXPECT_THROW(parse_radar_udp_arguments("-1"), std::invalid_argument);
  EXPECT_THROW(parse_radar_udp_arguments("7777/70000"), std::out_of_range);
}

// Modes 0 to 3 map to the four named ranges in order. Other values, both 0xFFFF and an ordinary
// number such as 9, give unknown_range instead of an error.
TEST(RadarUdpRange, ModesAndRanges) {
  using orvane::gui::backend::radar_range_of_mode;
  EXPECT_EQ(radar_range_of_mode(0), fbs::RadarRange_short_range);
  EXPECT_EQ(radar_range_of_mode(1), fbs::RadarRange_medium_range);
  EXPECT_EQ(radar_range_of_mode(2), fbs::RadarRange_long_range);
  EXPECT_EQ(radar_range_of_mode(3), fbs::RadarRange_ultralong_range);
  EXPECT_EQ(radar_range_of_mode(0xFFFF), fbs::RadarRange_unknown_range);
  EXPECT_EQ(radar_range_of_mode(9), fbs::RadarRange_unknown_range);
}

TEST(RadarUdpRange, EveryRadarIsAskedForTheMatchingMode) {
  // The script lists the radar's replies in the order it gives them, and 0 means the request is
  // accepted. Two replies are enough because two of the four calls below send anything.
  fake_mode_radar radar(fake_mode_radar::script{0, 0});
  EXPECT_TRUE(radar_pointcloud_udp_provider::set_radars_range(fbs::RadarRange_short_range, radar.port(), "127.0.0.1"));
  EXPECT_TRUE(
      radar_pointcloud_udp_provider::set_radars_range(fbs::RadarRange_ultralong_range, radar.port(), "127.0.0.1"));
  EXPECT_FALSE(
      radar_pointcloud_udp_provider::set_radars_range(fbs::RadarRange_unknown_range, radar.port(), "127.0.0.1"));
  EXPECT_FALSE(radar_pointcloud_udp_provider::set_radars_range(static_cast<fbs::RadarRange>(7), radar.port(),
                                                               "127.0.0.1"));
  // The second number of each pair is the requested mode: 0 for short range and 3 for ultralong
  // range, the reverse of radar_range_of_mode. The first is 0xFFFF, the same value that stands for
  // no particular position in the arguments.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{0xFFFF, 0}, {0xFFFF, 3}};
  EXPECT_EQ(radar.requests(), expected) << "unknown ranges are refused without sending";
}

TEST(RadarUdpEndToEnd, FramesReachClientsFiltered) {
  const auto radar_port = free_udp_port();
  unsigned short port = 0;
  // x.csv takes index 0, which makes the UDP source radar 1. The file is never created, and nobody
  // subscribes to it. The position front_right is 2, the one the packets below carry.
  auto server = server_process::start_listening(
      {"--radar_input", "[x.csv,udp@" + std::to_string(radar_port) + "/front_right]"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud, 1));
  udp_socket radar;

  // 125 points in three packets; the second packet's points have SNRs just
  // below, at and without a value against the default threshold of 4.5.
  std::vector<test_point> points(125);
  // Setting x to the point's index lets the checks below tell which points were dropped. The other
  // values are y, z, velocity, SNR and ground relative velocity.
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {static_cast<float>(i), -1, 0.5f, 2, 10, -3};
  points[60].snr = 4.49f;
  points[61].snr = 4.5f;
  points[62].snr = nan_value;
  points[63].snr = -20;
  const auto packets_of = [&](std::uint32_t frame) {
    // The expected count covers the whole frame, not one packet: 60 + 60 + 5 = 125. The provider
    // needs it to know when the frame is complete.
    const packet_header h{.frame = frame, .position = 2, .expected = 125, .mode = 3};
    return std::vector<std::vector<std::uint8_t>>{
        point_cloud_packet(h, {points.begin(), points.begin() + 60}),
        point_cloud_packet(h, {points.begin() + 60, points.begin() + 120}),
        point_cloud_packet(h, {points.begin() + 120, points.end()})};
  };
  // A radar at another position is not this provider's.
  radar.send_to(point_cloud_packet({.frame = 1, .position = 0}, {{}}), "127.0.0.1", radar_port);

  const auto r = first_cloud(client, radar, radar_port, packets_of(10));
  ASSERT_TRUE(r) << server->output();
  const auto* cloud = r->message()->message_as_RadarPointCloud();
  EXPECT_EQ(cloud->radar_index(), 1);
  EXPECT_EQ(cloud->radar_mode(), fbs::RadarRange_ultralong_range);
  // Points 60 (4.49) and 63 (-20) fall below the threshold, which leaves 125 - 2 = 123. Point 61
  // sits exactly on it and point 62 has no SNR value; both are kept.
  ASSERT_EQ(cloud->points()->size(), 123u);
  EXPECT_EQ(cloud->points()->Get(59)->position().x(), 59);
  // Dropped points shift the later ones down. Point 61 is now at index 60, point 62 at 61, point
  // 64 at 62 and point 124 at 122.
  EXPECT_EQ(cloud->points()->Get(60)->signal_to_noise_ratio(), 4.5f);
  EXPECT_TRUE(std::isnan(cloud->points()->Get(61)->signal_to_noise_ratio()));
  EXPECT_EQ(cloud->points()->Get(62)->position().x(), 64);
  const auto* p = cloud->points()->Get(122);
  EXPECT_EQ(p->position().x(), 124);
  EXPECT_EQ(p->position().y(), -1);
  EXPECT_EQ(p->position().z(), 0.5f);
  EXPECT_EQ(p->velocity(), 2);
  EXPECT_EQ(p->ground_relative_velocity(), -3);

  // The next frame arrives whole too.
  for (const auto& packet : packets_of(1000)) radar.send_to(packet, "127.0.0.1", radar_port);
  bool whole = false;
  // Clouds with another number of points are passed over. The loop ends at the first one with 123,
  // or when 5 s go by without a cloud.
  while (!whole) {
    const auto next = client.next_of(fbs::MessageType_RadarPointCloud, 5s);
    if (!next) break;
    whole = next->message()->message_as_RadarPointCloud()->points()->size() == 123u;
  }
  EXPECT_TRUE(whole);
  server->signal(SIGINT);
  // Waiting for the exit before counting makes sure the line about stopping has been written.
  EXPECT_EQ(server->wait_exit(), 0);
  EXPECT_EQ(server->count("Providing radar point clouds from UDP"), 1u);
  EXPECT_EQ(server->count("Stop providing radar point clouds from UDP"), 1u);
}

// A version-1 packet may hold 73 points: 1776 bytes by the size rule, more
// than an Ethernet frame's 1472 of UDP payload, so it arrives in IP fragments.
TEST(RadarUdpEndToEnd, AVersionOnePacketOfSeventyThreePointsComesWhole) {
  const auto radar_port = free_udp_port();
  udp_radar_server setup(radar_port);
  udp_socket radar;
  std::vector<test_point> points(73);
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {static_cast<float>(i), 1, 0.5f, 2, 10, 0};
  const auto packet = point_cloud_packet({.version = 1, .frame = 4, .expected = 73}, points);
  // Pins the size the test depends on: if the helper built a smaller packet, it might fit in one
  // Ethernet frame and nothing would be fragmented.
  ASSERT_EQ(packet.size(), 1776u);
  const auto r = first_cloud(setup.client, radar, radar_port, {packet});
  ASSERT_TRUE(r) << setup.server->output();
  const auto* cloud = r->message()->message_as_RadarPointCloud();
  ASSERT_EQ(cloud->points()->size(), 73u);
  // The last point lies at the end of the datagram, so its value shows that the tail arrived as
  // well.
  EXPECT_EQ(cloud->points()->Get(72)->position().x(), 72);
  EXPECT_EQ(setup.server->count("Receiving a Orvane Radar UDP Packet returned an error"), 0u);
  // A longer datagram is no point cloud: other traffic, not an error.
  radar.send_to(std::vector<std::uint8_t>(3000, 0x42), "127.0.0.1", radar_port);
  for (int frame = 5; frame < 8; ++frame)
    radar.send_to(point_cloud_packet({.version = 1, .frame = static_cast<std::uint32_t>(frame), .expected = 73}, points),
                  "127.0.0.1", radar_port);
  EXPECT_TRUE(setup.client.next_of(fbs::MessageType_RadarPointCloud, 5s));
  EXPECT_EQ(setup.server->count("Receiving a Orvane Radar UDP Packet returned an error"), 0u);
}

TEST(RadarUdpEndToEnd, SeventeenBadDatagramsResetTheContextOnce) {
  const auto radar_port = free_udp_port();
  udp_radar_server setup(radar_port);
  auto& server = setup.server;
  auto& client = setup.client;
  udp_socket radar;
  const auto good = [](std::uint32_t frame) {
    return std::vector<std::vector<std::uint8_t>>{point_cloud_packet({.frame = frame}, {{1, 2, 3, 4, 10, 5}})};
  };
  ASSERT_TRUE(first_cloud(client, radar, radar_port, good(1))) << server->output();
  // Taken as a baseline so that the final check counts just the warnings caused by the datagrams
  // sent from here on.
  const auto warnings_before = server->count("Receiving a Orvane Radar UDP Packet returned an error: ");

  auto bad = point_cloud_packet({.frame = 2}, {{}});
  // One byte short, the packet no longer has the length its header calls for, and the server
  // reports it with error 71.
  bad.pop_back();
  // Two more after the seventeenth start a fresh count: no further reset.
  for (int i = 0; i < 19; ++i) radar.send_to(bad, "127.0.0.1", radar_port);
  const auto warnings = [&] { return server->count("Receiving a Orvane Radar UDP Packet returned an error: 71"); };
  // Polls the server's output for up to 200 × 20 ms = 4 s and stops as soon as all 19 warnings are
  // there.
  for (int i = 0; i < 200 && warnings() < 19; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(warnings(), 19u);
  EXPECT_EQ(server->count("Resetting Orvane Radar API Context"), 1u);

  // The stream recovers, and one good packet clears the count.
  while (client.next(50ms)) {
  }
  // Repeats of frame 1 were drained just above, so the cloud awaited next shows that frame 3 got
  // through after the reset.
  for (const auto& packet : good(3)) radar.send_to(packet, "127.0.0.1", radar_port);
  EXPECT_TRUE(client.next_of(fbs::MessageType_RadarPointCloud, 5s));
  radar.send_to(bad, "127.0.0.1", radar_port);
  ASSERT_TRUE(server->wait_for_output("Receiving a Orvane Radar UDP Packet returned an error: 71", 1s));
  // A line that should not appear cannot be waited for, so the test pauses before counting resets
  // again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server->count("Resetting Orvane Radar API Context"), 1u);
  // 19 bad datagrams before the good one and 1 after it make 20. The text leaves out the error
  // number, so a warning with any other error would upset the sum too.
  EXPECT_EQ(server->count("Receiving a Orvane Radar UDP Packet returned an error: ") - warnings_before, 20u);
}

// A radar sends status and other messages to the same port, and a second
// radar may share it: neither costs this radar a frame, nor a warning.
TEST(RadarUdpEndToEnd, OtherTrafficOnThePortCostsNoFrame) {
  const auto radar_port = free_udp_port();
  udp_radar_server setup(radar_port);
  auto& server = setup.server;
  auto& client = setup.client;
  udp_socket radar, second_radar, status;
  // Three packets a frame, 20 points each; frame f's first point has x = f.
  const auto frame_of = [](std::uint32_t frame, std::uint16_t position) {
    std::vector<std::vector<std::uint8_t>> packets;
    const packet_header h{.frame = frame, .position = position, .expected = 60};
    for (int p = 0; p < 3; ++p) {
      std::vector<test_point> points(20, test_point{static_cast<float>(frame), 1, 2, 3, 10, 4});
      packets.push_back(point_cloud_packet(h, points));
    }
    return packets;
  };
  // This provider takes the first radar it hears.
  ASSERT_TRUE(first_cloud(client, radar, radar_port, frame_of(1, 0))) << server->output();
  // Empties the queue of repeats of frame 1 left by first_cloud; otherwise the loop below would
  // read one of them where it expects frame 2.
  while (client.next(100ms)) {
  }

  // Frame number 7 is also among the frames 2 to 31 streamed below, so the number alone cannot
  // tell this message from a part of the cloud.
  auto other_kind = point_cloud_packet({.type = 4, .frame = 7}, {{}});  // a status message, say
  other_kind.resize(40);
  std::size_t whole = 0;
  for (std::uint32_t frame = 2; frame < 32; ++frame) {
    const auto packets = frame_of(frame, 0);
    // The second radar's packets are interleaved with the first's and carry different frame
    // numbers, 102 beside 2. A provider that did not check the position would see the frame change
    // in the middle and lose points.
    const auto others = frame_of(frame + 100, 1);
    for (std::size_t p = 0; p < packets.size(); ++p) {
      radar.send_to(packets[p], "127.0.0.1", radar_port);
      // Together with the second radar's packet, this puts 21 foreign datagrams between two
      // packets of the same frame.
      for (int i = 0; i < 20; ++i) status.send_to(other_kind, "127.0.0.1", radar_port);
      second_radar.send_to(others[p], "127.0.0.1", radar_port);
    }
    // Waiting for each frame keeps the socket's buffer from overflowing.
    const auto cloud = client.next_of(fbs::MessageType_RadarPointCloud, 5s);
    ASSERT_TRUE(cloud) << "frame " << frame << "\n" << server->output();
    const auto* points = cloud->message()->message_as_RadarPointCloud()->points();
    ASSERT_EQ(points->size(), 60u);
    // The second radar's points have x = frame + 100, so this also proves that the cloud came from
    // the right radar.
    EXPECT_EQ(points->Get(0)->position().x(), static_cast<float>(frame));
    ++whole;
  }
  EXPECT_EQ(whole, 30u);
  EXPECT_EQ(server->count("Receiving a Orvane Radar UDP Packet returned an error"), 0u) << server->output();
  EXPECT_EQ(server->count("Resetting Orvane Radar API Context"), 0u);
}

TEST(RadarUdpEndToEnd, BadArgumentsFailOnlyThatSubscription) {
  unsigned short port = 0;
  // Both sources are malformed, yet the server starts: the arguments are reported when a client
  // subscribes, not at startup.
  auto server = server_process::start_listening({"--radar_input", "[udp@7777/side,udp@notaport]"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud, 0));
  client.send(subscription(fbs::MessageType_RadarPointCloud, 1));
  EXPECT_TRUE(server->wait_for_output(
      "Handler for message type RadarPointCloud: Unexpected radar position: side"));
  EXPECT_TRUE(server->wait_for_output("Handler for message type RadarPointCloud: Invalid port \"notaport\": expected a number from 0 to 65535"));
  // An answer on the same connection shows that neither failed subscription closed it or stopped
  // the server.
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config));
}

namespace {

// A radar answering set-mode requests where radars listen: every address of
// the radar namespace, port 7770.
std::unique_ptr<fake_mode_radar> radar_in(const veth_network& net, fake_mode_radar::script replies) {
  // A socket belongs to the network namespace in which it was created. The radar is therefore
  // built while this guard is alive, and stays in the radar namespace after the function has
  // returned.
  inside_namespace in(net.radar());
  return std::make_unique<fake_mode_radar>(std::move(replies), "0.0.0.0", 7770);
}

}  // namespace

// The broadcast path: a radar in one namespace, the host in another.
TEST(RadarUdpNamespaces, BroadcastReachesTheRadars) {
  veth_network net;
  // The namespaces cannot be set up on every machine; the test is then skipped with the reason
  // instead of failing.
  if (!net.available()) GTEST_SKIP() << net.why();
  // Reply 11 makes the provider ask again, so a single call sends two requests and succeeds on the
  // second. Compare reply 5 in the next test, which ends the call as a failure.
  const auto radar = radar_in(net, {11, 0});
  bool updated = false;
  {
    inside_namespace in(net.host());
    // No port or address is passed, so this exercises the defaults, which must reach the radar on
    // port 7770. The call has to run inside the host namespace for its broadcast to go out on that
    // side.
    updated = radar_pointcloud_udp_provider::set_radars_range(fbs::RadarRange_medium_range);
  }
  EXPECT_TRUE(updated);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{0xFFFF, 1}, {0xFFFF, 1}};
  EXPECT_EQ(radar->requests(), expected);
}

TEST(RadarUdpNamespaces, ClientsChooseTheRange) {
  veth_network net;
  if (!net.available()) GTEST_SKIP() << net.why();
  const auto radar = radar_in(net, {5, 0});
  unsigned short port = 0;
  // The prefix runs the server in the host namespace. It has no radar input, as choosing a range
  // does not depend on a radar source.
  auto server = server_process::start_listening({}, port, veth_network::exec_prefix(net.host()));
  // Loopback is separate in each namespace, so the test must enter the host's before the client
  // can connect to the server there.
  inside_namespace in(net.host());
  ws_client client(port);
  const auto range_reply = [&](fbs::RadarRange range) {
    client.send(config_request(false, range));
    const auto reply = client.next_of(fbs::MessageType_Config);
    // A missing reply is returned as unknown_range, which none of the calls below expects, so it
    // shows up as a failure.
    return reply ? reply->message()->message_as_Config()->radar_range() : fbs::RadarRange_unknown_range;
  };

  // The radar refuses the first request and takes the second.
  EXPECT_EQ(range_reply(fbs::RadarRange_medium_range), fbs::RadarRange_medium_range);
  // The Config reply carries the requested range even though the radar refused it; the refusal
  // appears in the server's output. Waiting for it also finishes the first request before the
  // second is sent, so that reply 5 goes to medium range and 0 to long range.
  EXPECT_TRUE(server->wait_for_output("Failed to update radars range: medium_range"));
  EXPECT_EQ(range_reply(fbs::RadarRange_long_range), fbs::RadarRange_long_range);
  EXPECT_TRUE(server->wait_for_output("Radars range updated: long_range"));
  // The same range again, or no range, asks the radars nothing.
  EXPECT_EQ(range_reply(fbs::RadarRange_long_range), fbs::RadarRange_long_range);
  EXPECT_EQ(range_reply(fbs::RadarRange_unknown_range), fbs::RadarRange_long_range);
  // Gives a request that should not have been sent time to show up before the counts are checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->count("Failed to update radars range") + server->count("Radars range updated"), 2u);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{0xFFFF, 1}, {0xFFFF, 2}};
  EXPECT_EQ(radar->requests(), expected);
}

// The demo's radar sender plays a recording to the server as a radar would.
TEST(RadarUdpEndToEnd, DemoSenderFeedsTheServer) {
  const auto radar_port = free_udp_port();
  udp_radar_server setup(radar_port);
  auto& server = setup.server;
  auto& client = setup.client;
  // The sender plays its frames once, unlike first_cloud, which repeats them. It must therefore
  // not start before the provider is listening; the extra 200 ms leave time for the socket to be
  // bound.
  ASSERT_TRUE(server->wait_for_output("Providing radar point clouds from UDP"));
  std::this_thread::sleep_for(200ms);
  const std::string command = "python3 " ORVANE_SOURCE_DIR "/demo/radar_udp_sender.py " ORVANE_SOURCE_DIR
                              "/demo/radar_front.csv --rate 50 --count 40 --port " +
                              std::to_string(radar_port);
  // Blocks until the sender has exited, so the clouds are read afterwards from what the client has
  // received. A result other than 0 means that the script could not be run or failed.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::size_t clouds = 0, points = 0;
  // The number of clouds is not fixed, so the loop reads until a whole second passes without one.
  while (const auto r = client.next_of(fbs::MessageType_RadarPointCloud, 1s)) {
    ++clouds;
    points += r->message()->message_as_RadarPointCloud()->points()->size();
    EXPECT_EQ(r->message()->message_as_RadarPointCloud()->radar_mode(), fbs::RadarRange_long_range);
  }
  // UDP does not guarantee delivery, so 30 of the 40 requested frames are enough.
  EXPECT_GE(clouds, 30u);
  EXPECT_GT(points, 0u);
}
