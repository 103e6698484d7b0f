// The radar API core: packet checks, frame reassembly, contexts for several
// radars and set-mode requests against a fake radar on 127.0.0.1.
#include "radar_api/orvane_radar_api.h"
#include "support/fake_radar.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace orvane::test;

namespace {

// Runs datagrams through the radar C API and checks return codes, log lines and delivered frames.
// Packets built by a support helper go through the fixture to one or more contexts, which collect
// points per frame and hand frames to a callback that copies them into the fixture's vector.
// Warnings and errors arrive through hooks into one shared list, which a test empties whenever it
// wants to see only what came since. The later tests use loopback sockets, a scripted radar and
// random bytes instead of hand-made steps.
std::mutex log_mutex;
std::vector<std::string> log_lines;

// The severity prefix is part of the stored line, so a test that expects a warning fails if the
// API reports the same text as an error.
void capture_warning(const char* m) {
  std::lock_guard lock(log_mutex);
  log_lines.push_back(std::string("warning: ") + m);
}
void capture_error(const char* m) {
  std::lock_guard lock(log_mutex);
  log_lines.push_back(std::string("error: ") + m);
}

// Swaps in an empty list under the lock, so each call returns only the lines logged since the
// previous one and leaves nothing for the next check.
std::vector<std::string> take_log() {
  std::lock_guard lock(log_mutex);
  return std::exchange(log_lines, {});
}

// A copy of one delivered frame. `received` is below `expected` when the frame was pushed out
// unfinished.
struct delivered {
  std::uint32_t frame;
  std::uint16_t position, expected, received, mode;
  std::vector<orvane_radar_point> points;
};

// Finds its target through the context's `user_data`, the vector given at initialisation. It
// copies `num_points_received` points, not the expected number, so a partial frame yields just the
// points that arrived, and the copy outlives the callback.
void record(const orvane_radar_point_cloud* cloud, orvane_radar_point_cloud_api_context* context) {
  auto& out = *static_cast<std::vector<delivered>*>(context->user_data);
  out.push_back({cloud->frame_index, cloud->radar_position_id, cloud->num_points_expected, cloud->num_points_received,
                 cloud->radar_mode, {cloud->points, cloud->points + cloud->num_points_received}});
}

// Only x differs between points, so it identifies them: `numbered(30, 20)` gives x from 30 to 49.
// Tests use this to see which packet a point came from and in what order.
std::vector<test_point> numbered(int first, int count) {
  std::vector<test_point> points;
  for (int i = 0; i < count; ++i) points.push_back({static_cast<float>(first + i), 1, 2, 3, 10, 4});
  return points;
}

// Gives each test three fresh contexts that all deliver into the same `out_`, so a delivery must
// be told apart by its position or frame number, not by its context.
class RadarApi : public ::testing::Test {
 protected:
  // The hooks go in first and the list is emptied next, so a test does not see lines left by the
  // one before it.
  void SetUp() override {
    orvane_set_on_warning(capture_warning);
    orvane_set_on_error(capture_error);
    take_log();
    contexts_ = std::make_unique<orvane_radar_point_cloud_api_context[]>(3);
    orvane_init_radar_point_cloud_api_contexts(record, &out_, contexts_.get(), 3);
  }
  // The setters take no context, so a hook would outlive the fixture if it were not removed here.
  void TearDown() override {
    orvane_set_on_warning(nullptr);
    orvane_set_on_error(nullptr);
  }

  // `contexts` is how many of the fixture's three contexts the API may use, counted from the
  // first. It must not exceed 3.
  int feed(const packet_header& h, const std::vector<test_point>& points, std::size_t contexts = 1) {
    const auto packet = point_cloud_packet(h, points);
    return orvane_handle_possible_radar_point_cloud_packet(contexts_.get(), contexts, packet.data(), packet.size());
  }
  // Takes raw bytes, for datagrams that are malformed or are not point clouds at all.
  int feed_bytes(const std::vector<std::uint8_t>& bytes, std::size_t contexts = 1) {
    return orvane_handle_possible_radar_point_cloud_packet(contexts_.get(), contexts, bytes.data(), bytes.size());
  }

  // Contexts hold its address as `user_data`. It is declared before `contexts_` and so is
  // destroyed after them.
  std::vector<delivered> out_;
  std::unique_ptr<orvane_radar_point_cloud_api_context[]> contexts_;
};

// Compares whole lines, prefix included. A changed word in an API message fails the test.
bool logged(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

}  // namespace

// Calls the check function directly, so no context takes part. It is stricter than the handler
// about foreign packets: a set-mode type is EPROTO here, but the handler skips it with ERANGE.
TEST_F(RadarApi, PacketChecks) {
  struct check_case {
    const char* name;
    std::vector<std::uint8_t> packet;
    int result;
    const char* log;  // a line the check logs, or nullptr for none
  };
  // Takes the packet by value, so cutting or padding it leaves the shared `v2_60` intact for the
  // other cases.
  auto resized = [](std::vector<std::uint8_t> p, std::size_t size) {
    p.resize(size);
    return p;
  };
  // The largest version 2 packet: a 24-byte header and 60 points of 24 bytes make 24 + 1440 =
  // 1464.
  const auto v2_60 = point_cloud_packet({.version = 2}, numbered(0, 60));
  const auto v1_73 = point_cloud_packet({.version = 1}, numbered(0, 73));
  const std::vector<check_case> cases = {
      {"version 2, 60 points, 1464 bytes", v2_60, 0, nullptr},
      {"version 2, 61 points", point_cloud_packet({.version = 2}, numbered(0, 61)), EPROTO,
       "warning: orvane_radar_point_cloud_packet_size: num_points_in_packet exceeds "
       "ORVANE__MAX_RADAR_POINTS_PER_UDP_PACKET!"},
      {"version 1, 73 points", v1_73, 0, nullptr},
      {"version 1, 74 points", point_cloud_packet({.version = 1}, numbered(0, 74)), EPROTO,
       "warning: orvane_radar_point_cloud_packet_size: num_points_in_packet exceeds maximum allowed points for "
       "version 1 of the protocol!"},
      {"version 1 sized at 20 bytes a point", resized(point_cloud_packet({.version = 1}, numbered(0, 2)), 64), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: incorrect packet_size"},
      {"one byte short", resized(v2_60, 1463), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: incorrect packet_size"},
      {"one byte long", resized(v2_60, 1465), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: incorrect packet_size"},
      {"3 bytes", resized(v2_60, 3), EPROTO, "error: orvane_check_radar_point_cloud_packet: insufficient packet_size"},
      {"header cut", resized(v2_60, 23), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: insufficient packet_size"},
      {"set-mode type", point_cloud_packet({.type = 2}, {}), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: unexpected packet_type"},
      {"version 3", point_cloud_packet({.version = 3}, numbered(0, 1)), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: Incompatible protocol version"},
      {"unknown position", point_cloud_packet({.position = 0xFFFF}, numbered(0, 1)), EPROTO,
       "error: orvane_check_radar_point_cloud_packet: the value of radar_position_id can't be "
       "orvane_radar_position_unknown"},
  };
  ASSERT_EQ(v2_60.size(), 1464u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvane_check_radar_point_cloud_packet(c.packet.data(), c.packet.size()), c.result);
    // Taken inside the loop so that a line logged by one case cannot satisfy the next.
    const auto log = take_log();
    if (c.log) {
      EXPECT_TRUE(logged(log, c.log)) << (log.empty() ? "(nothing logged)" : log.back());
    } else {
      // An accepted packet must also be silent, not just return 0.
      EXPECT_TRUE(log.empty());
    }
  }
}

// ERANGE means "not for us" and logs nothing, as for a datagram too short for a header or of
// another type. Once the type says point cloud, a bad version is a real error: EPROTO and a log
// line.
TEST_F(RadarApi, DatagramsOfOtherKindsAreSkipped) {
  const auto set_mode = point_cloud_packet({.type = 2}, numbered(0, 1));
  EXPECT_EQ(feed_bytes({1, 2, 3}), ERANGE);
  EXPECT_EQ(feed_bytes(set_mode), ERANGE);
  EXPECT_TRUE(take_log().empty()) << "skipped silently";
  EXPECT_EQ(feed({.version = 7}, numbered(0, 1)), EPROTO);
  EXPECT_TRUE(logged(take_log(), "error: orvane_handle_possible_radar_point_cloud_packet: Incompatible protocol version"));
  EXPECT_TRUE(out_.empty());
}

// Version 1 records hold five floats, so the second starts 20 bytes after the first, at offset 44.
// The sixth value, 99, must not show up: the ground-relative velocity has no place in this version
// and reads as NaN.
TEST_F(RadarApi, VersionOneRecordsAreTwentyBytesApart) {
  ASSERT_EQ(feed({.version = 1, .frame = 9, .position = 3, .mode = 1},
                 {{1, 2, 3, 4, 5, 99}, {6, 7, 8, 9, 10, 99}}),
            0);
  ASSERT_EQ(out_.size(), 1u);
  ASSERT_EQ(out_[0].points.size(), 2u);
  const auto& a = out_[0].points[0];
  const auto& b = out_[0].points[1];
  EXPECT_EQ((std::vector<float>{a.x, a.y, a.z, a.radar_relative_radial_velocity, a.signal_to_noise_ratio}),
            (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ((std::vector<float>{b.x, b.y, b.z, b.radar_relative_radial_velocity, b.signal_to_noise_ratio}),
            (std::vector<float>{6, 7, 8, 9, 10}));
  // NaN equals nothing, itself included, so it cannot be part of the vector comparisons above.
  EXPECT_TRUE(std::isnan(a.ground_relative_radial_velocity) && std::isnan(b.ground_relative_radial_velocity));
  EXPECT_EQ(out_[0].position, 3);
  EXPECT_EQ(out_[0].mode, 1);
}

TEST_F(RadarApi, BytesAboveSevenFDecodeAsUnsigned) {
  // Every header field with its top bit set: sign extension of a plain char
  // would corrupt them.
  ASSERT_EQ(feed({.frame = 0x80FF'FF81u, .position = 0xFF80, .expected = 0x8001, .mode = 0x8002},
                 {{-1.5f, 2.5e-3f, -3e8f, 0, 200, -0.0f}}),
            0);
  // 0x8001 is 32769 expected points and one arrived, so the frame stays unfinished and its fields
  // have to be read from the context's own slot.
  ASSERT_TRUE(out_.empty());
  auto* cloud = &contexts_[0].clouds[1];
  EXPECT_EQ(cloud->frame_index, 0x80FF'FF81u);
  EXPECT_EQ(cloud->radar_position_id, 0xFF80);
  EXPECT_EQ(cloud->num_points_expected, 0x8001);
  EXPECT_EQ(cloud->radar_mode, 0x8002);
  EXPECT_EQ(cloud->points[0].x, -1.5f);
  EXPECT_EQ(cloud->points[0].y, 2.5e-3f);
  EXPECT_EQ(cloud->points[0].z, -3e8f);
  EXPECT_EQ(cloud->points[0].signal_to_noise_ratio, 200);
  // -0.0 compares equal to 0, so only the sign bit shows that the float's top byte survived.
  EXPECT_TRUE(std::signbit(cloud->points[0].ground_relative_radial_velocity));
}

// Feeds each case's packets into one context, which keeps up to two frames in progress, and
// compares every return code and the exact order of deliveries.
TEST_F(RadarApi, Reassembly) {
  // `header.expected` is the size of the whole frame and `count` the points in this packet, so a
  // step can leave its frame unfinished.
  struct step {
    packet_header header;
    int first_point, count;
    int result;
  };
  struct reassembly_case {
    const char* name;
    std::vector<step> steps;
    // Deliveries as (frame, points received, points expected), in order.
    std::vector<std::tuple<std::uint32_t, int, int>> deliveries;
    const char* log;
  };
  // In the interleaved case frames 5 and 6 are in progress when 7 arrives, so 5 goes out with 2 of
  // 4 points; 6 then completes, and 7 is left undelivered. In the too-many case 3 of 4 points are
  // held, and a packet of 2 is refused whole, so the next single point still completes the frame.
  // On a wrap the half-received old frame is discarded, not delivered.
  const std::vector<reassembly_case> cases = {
      {"two packets make one frame",
       {{{.frame = 5, .expected = 50}, 0, 30, 0}, {{.frame = 5, .expected = 50}, 30, 20, 0}},
       {{5, 50, 50}},
       nullptr},
      {"interleaved frames: the oldest unfinished one is pushed out",
       {{{.frame = 5, .expected = 4}, 0, 2, 0},
        {{.frame = 6, .expected = 4}, 100, 2, 0},
        {{.frame = 7, .expected = 4}, 200, 2, 0},
        {{.frame = 6, .expected = 4}, 102, 2, 0}},
       {{5, 2, 4}, {6, 4, 4}},
       nullptr},
      {"a complete frame pushes out an older unfinished one first",
       {{{.frame = 5, .expected = 4}, 0, 2, 0}, {{.frame = 6, .expected = 2}, 100, 2, 0}},
       {{5, 2, 4}, {6, 2, 2}},
       nullptr},
      {"a frame older than both in progress is late",
       {{{.frame = 5, .expected = 4}, 0, 2, 0},
        {{.frame = 6, .expected = 4}, 100, 2, 0},
        {{.frame = 3, .expected = 4}, 300, 2, ERANGE}},
       {},
       nullptr},
      {"too many points keep the earlier ones",
       {{{.frame = 5, .expected = 4}, 0, 2, 0},
        {{.frame = 5, .expected = 4}, 2, 1, 0},
        {{.frame = 5, .expected = 4}, 3, 2, EPROTO},
        {{.frame = 5, .expected = 4}, 3, 1, 0}},
       {{5, 4, 4}},
       "error: orvane_handle_radar_point_cloud_packet_checked: Too many points received"},
      {"frame indices wrap: the state is reset",
       {{{.frame = 4294967290u, .expected = 4}, 0, 2, 0}, {{.frame = 1, .expected = 2}, 10, 2, 0}},
       {{1, 2, 2}},
       "warning: orvane_get_point_cloud_being_received: frame indices overflow detected - resetting API state"},
      {"a frame with no points is skipped",
       {{{.frame = 5, .expected = 0}, 0, 0, ERANGE}},
       {},
       nullptr},
      {"mismatched counts keep the first packet's",
       {{{.frame = 5, .expected = 3}, 0, 2, 0}, {{.frame = 5, .expected = 9, .mode = 3}, 2, 1, 0}},
       {{5, 3, 3}},
       "warning: orvane_get_point_cloud_being_received: num_points_expected mismatch across different packets of "
       "the same frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    // Each case needs a new state. Frame 7, left unfinished by the interleaved case, would
    // otherwise still be in progress when the next case begins at frame 5.
    orvane_init_radar_point_cloud_api_context(record, &out_, &contexts_[0]);
    take_log();
    for (const auto& s : c.steps) EXPECT_EQ(feed(s.header, numbered(s.first_point, s.count)), s.result);
    std::vector<std::tuple<std::uint32_t, int, int>> got;
    for (const auto& d : out_) got.emplace_back(d.frame, d.received, d.expected);
    EXPECT_EQ(got, c.deliveries);
    const auto log = take_log();
    // Here nullptr means that the log is not checked, whereas in `PacketChecks` it demands
    // silence.
    if (c.log) {
      EXPECT_TRUE(logged(log, c.log));
    }
  }
  // Points arrive in packet order: the last case's frame holds 0, 1, 2.
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].points[2].x, 2);
}

// Assigning the same position twice is harmless, but a context never moves to another radar: the
// refused calls leave it at position 2.
TEST_F(RadarApi, OneContextStaysWithItsRadar) {
  ASSERT_EQ(orvane_radar_point_cloud_api_context_assign(&contexts_[0], 2), 0);
  EXPECT_EQ(orvane_radar_point_cloud_api_context_assign(&contexts_[0], 2), 0);
  EXPECT_EQ(orvane_radar_point_cloud_api_context_assign(&contexts_[0], 1), EPERM);
  EXPECT_EQ(orvane_radar_point_cloud_api_context_assign(&contexts_[0], 0xFFFF), EINVAL);
  const auto log = take_log();
  EXPECT_TRUE(logged(log, "error: orvane_radar_point_cloud_api_context_assign: already assigned"));
  EXPECT_TRUE(logged(log, "error: orvane_radar_point_cloud_api_context_assign: can't assign to "
                          "orvane_radar_position_unknown"));
  // With a single context, another radar's packet is skipped with ERANGE. With several contexts, a
  // radar that finds none free gets EBUSY, as the next test shows.
  EXPECT_EQ(feed({.position = 1}, numbered(0, 1)), ERANGE);
  EXPECT_EQ(feed({.position = 2}, numbered(0, 1)), 0);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].position, 2);
}

// Contexts are taken in order of first arrival, not by position number: radar 4 gets the first and
// radar 0 the second. Both send frame 1, and their points must not mix.
TEST_F(RadarApi, SeveralRadarsTakeOneContextEach) {
  EXPECT_EQ(feed({.frame = 1, .position = 4, .expected = 2}, numbered(0, 1), 2), 0);
  EXPECT_EQ(feed({.frame = 1, .position = 0, .expected = 2}, numbered(10, 1), 2), 0);
  // The array has a third context, but the call offers only two, so a third radar is turned away
  // and the two already there carry on undisturbed.
  EXPECT_EQ(feed({.frame = 1, .position = 3, .expected = 2}, numbered(20, 1), 2), EBUSY);
  EXPECT_TRUE(logged(take_log(),
                     "error: orvane_get_radar_point_cloud_api_context_by_position_id: Out of available contexts"));
  EXPECT_EQ(feed({.frame = 1, .position = 0, .expected = 2}, numbered(11, 1), 2), 0);
  EXPECT_EQ(feed({.frame = 1, .position = 4, .expected = 2}, numbered(1, 1), 2), 0);
  // Deliveries follow completion: radar 0 received its second point first, so it comes out ahead
  // of radar 4.
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].position, 0);
  EXPECT_EQ(out_[0].points[1].x, 11);
  EXPECT_EQ(out_[1].position, 4);
  EXPECT_EQ(out_[1].points[1].x, 1);
  EXPECT_EQ(contexts_[0].radar_position_id, 4);
  EXPECT_EQ(contexts_[1].radar_position_id, 0);
}

TEST_F(RadarApi, ConnectionReceivesOnItsPort) {
  orvane_radars_connection connection;
  // A free port: bind a socket, note its port, close it.
  std::uint16_t port = 0;
  {
    udp_socket probe;
    port = probe.port();
  }
  ASSERT_EQ(orvane_open_radar_connection(port, 200'000'000, 0, &contexts_[0], &connection), 0);
  // Nothing has been sent yet, so the call must come back with EAGAIN rather than wait for good.
  EXPECT_EQ(orvane_radar_api_receive_packet(&connection), EAGAIN);
  udp_socket sender;
  sender.send_to(point_cloud_packet({.frame = 3}, numbered(0, 3)), "127.0.0.1", port);
  EXPECT_EQ(orvane_radar_api_receive_packet(&connection), 0);
  ASSERT_EQ(out_.size(), 1u);
  EXPECT_EQ(out_[0].points.size(), 3u);
  // A point cloud packet longer than the size rule allows fails it, whole or cut.
  std::vector<std::uint8_t> huge(2000, 0);
  // Bytes 1 and 3 are the low bytes of the big-endian type and version: a version 2 point cloud.
  huge[1] = 1;
  huge[3] = 2;
  sender.send_to(huge, "127.0.0.1", port);
  EXPECT_EQ(orvane_radar_api_receive_packet(&connection), EPROTO);
  // 1776 is the 24-byte header plus 73 points at 24 bytes each. At 1800 the datagram is 24 bytes
  // too long, which must be noticed even if the receive buffer cuts it.
  huge.resize(1800);  // the size rule's largest (1776) and a little more
  huge[3] = 1;  // version 1, 73 points: cut to 1776 bytes it would pass the size rule
  huge[19] = huge[21] = 73;
  sender.send_to(huge, "127.0.0.1", port);
  EXPECT_EQ(orvane_radar_api_receive_packet(&connection), EPROTO);
  huge[1] = 4;  // a longer datagram of another kind is other traffic
  sender.send_to(huge, "127.0.0.1", port);
  EXPECT_EQ(orvane_radar_api_receive_packet(&connection), ERANGE);
  EXPECT_EQ(orvane_close_radars_connection(&connection), 0);
  // Closing marks the connection as not connected, so a second close and a later receive both fail
  // with EINVAL instead of touching the old socket.
  EXPECT_EQ(orvane_close_radars_connection(&connection), EINVAL);
  EXPECT_EQ(orvane_radar_api_receive_packet(&connection), EINVAL);
  const auto log = take_log();
  EXPECT_TRUE(logged(log, "error: orvane_close_radars_connection: Not connected"));
  EXPECT_TRUE(logged(log, "error: orvane_radar_api_receive_packet: Not connected"));
}

// The script lists the fake radar's answers in turn, and an empty script never answers. A reply
// that names another mode or radar leads to a new request, while a refusal code or a malformed
// reply ends the call at once.
TEST_F(RadarApi, SetModeAgainstAFakeRadar) {
  using reply = fake_mode_radar::reply;
  // Twelve bytes with type 4 in place of an acknowledgement's type.
  std::vector<std::uint8_t> wrong_type(12, 0);
  wrong_type[1] = 4;
  wrong_type[3] = 1;
  struct set_mode_case {
    const char* name;
    fake_mode_radar::script script;
    std::uint16_t position;
    int result;
    std::size_t requests;
  };
  const std::vector<set_mode_case> cases = {
      {"done at once", {0}, 0xFFFF, 0, 1},
      {"not yet, then done", {11, 0}, 0xFFFF, 0, 2},
      {"an acknowledgement of another mode is retried", {reply(0, 3), 0}, 0xFFFF, 0, 2},
      {"an acknowledgement of another radar is retried", {reply(0, -1, 4), 0}, 3, 0, 2},
      {"refused with its own code", {5}, 0xFFFF, 5, 1},
      {"not an acknowledgement", {reply(wrong_type)}, 0xFFFF, EPROTO, 1},
      {"no answer", {}, 0xFFFF, EAGAIN, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new radar for each case, so its request count starts at zero.
    fake_mode_radar radar(c.script);
    EXPECT_EQ(orvane_set_radar_mode(c.position, orvane_radar_mode_long_range, radar.port(), "127.0.0.1"), c.result);
    const auto requests = radar.requests();
    EXPECT_EQ(requests.size(), c.requests);
    // Retries must repeat the original position and mode, so every request is checked, not just
    // the first.
    for (const auto& [position, mode] : requests) {
      EXPECT_EQ(position, c.position);
      EXPECT_EQ(mode, orvane_radar_mode_long_range);
    }
  }
  EXPECT_TRUE(logged(take_log(),
                     "error: orvane_set_radar_mode: No acknowledgement received, likely due to a connection issue"));

  // Bad arguments must be refused before anything is sent, which the empty request list proves.
  fake_mode_radar silent(fake_mode_radar::script{});
  EXPECT_EQ(orvane_set_radar_mode(0xFFFF, orvane_radar_mode_unknown, silent.port(), "127.0.0.1"), EINVAL);
  EXPECT_EQ(orvane_set_radar_mode(0xFFFF, 1, silent.port(), "not an address"), EINVAL);
  EXPECT_TRUE(silent.requests().empty());
}

// Random and mutated datagrams for a fixed time: no crash, no sanitizer
// report, and every result one of the documented codes.
TEST_F(RadarApi, FuzzedDatagrams) {
  // The fixed seed makes the sequence of datagrams repeatable; how far a run gets along it depends
  // on the machine's speed.
  std::mt19937 rng(12345);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Replaces the capturing hooks, since the list would otherwise grow by a line for every rejected
  // datagram.
  orvane_set_on_warning([](const char*) {});
  orvane_set_on_error([](const char*) {});
  // Valid starting points for mutation: an unfinished frame, a full version 1 packet, and the
  // highest frame index, after which a lower one can trigger the wrap handling.
  const std::vector<std::vector<std::uint8_t>> seeds = {
      point_cloud_packet({.frame = 5, .expected = 90}, numbered(0, 60)),
      point_cloud_packet({.version = 1, .frame = 6, .position = 2}, numbered(0, 73)),
      point_cloud_packet({.frame = 4294967295u, .position = 1, .expected = 3}, numbered(0, 2)),
  };
  std::size_t iterations = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000; ++i, ++iterations) {
      std::vector<std::uint8_t> datagram;
      if (rng() % 4 == 0) {
        datagram.resize(rng() % 1600);
        for (auto& b : datagram) b = static_cast<std::uint8_t>(rng());
        // Purely random bytes are nearly always skipped as another type, so half of the longer
        // ones get the point cloud type to reach the checks behind it.
        if (datagram.size() > 4 && rng() % 2) datagram[0] = 0, datagram[1] = 1, datagram[3] = rng() % 3;
      } else {
        datagram = seeds[rng() % seeds.size()];
        for (int flips = 1 + rng() % 4; flips > 0; --flips)
          datagram[rng() % datagram.size()] = static_cast<std::uint8_t>(rng());
        // Cuts one mutated datagram in eight to any length from zero up to its full size.
        if (rng() % 8 == 0) datagram.resize(rng() % (datagram.size() + 1));
      }
      // The contexts are not reset between datagrams, so odd packets also meet whatever state
      // earlier ones left behind. The count stays within 1 to 3, the size of the array.
      const int result = feed_bytes(datagram, 1 + rng() % 3);
      ASSERT_TRUE(result == 0 || result == ERANGE || result == EPROTO || result == EBUSY) << result;
      // Keeps memory bounded over the whole run; the deliveries themselves are not examined.
      if (out_.size() > 100) out_.clear();
    }
  }
  // Iterations come in batches of 1000, so this requires at least two full batches before the
  // deadline.
  EXPECT_GT(iterations, 1000u);
}
