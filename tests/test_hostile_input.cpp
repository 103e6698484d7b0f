// Hostile peers against the real binary: floods of bad input keep the log
// bounded (the first records in full, then counts); peers that connect and
// then send nothing, or stop answering, cannot keep clients out; the server
// goes on serving.
#include "support/fake_radar.hpp"
#include "support/lidar.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

std::uint16_t free_udp_port() { return udp_socket().port(); }

// A TCP connection to the server made by hand, closed with the object.
class raw_peer {
 public:
  explicit raw_peer(unsigned short port) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {}
  ~raw_peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  raw_peer(const raw_peer&) = delete;
  raw_peer& operator=(const raw_peer&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives until `until` is seen, the peer closes, or 10 s pass.
  std::string read_until(const std::string& until) {
    std::string got;
    char buffer[4096];
    while (got.find(until) == std::string::npos) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

const std::string upgrade_request =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client that works: the Config it asks for comes back.
bool answers(ws_client& client) {
  client.send(config_request(false));
  return client.next_of(fbs::MessageType_Config, 10s).has_value();
}

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(HostileInput, FloodsOfBadInputWriteABoundedLog) {
  constexpr int flood = 100'000;
  const std::vector<std::uint8_t> junk{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  // A point-cloud packet one byte short: malformed, not merely another kind.
  auto malformed = point_cloud_packet({.frame = 2}, {{}});
  malformed.pop_back();
  struct flood_case {
    const char* name;
    std::function<std::vector<std::string>(std::uint16_t)> args;
    fbs::MessageType subscription;
    std::function<void(std::uint16_t udp_port, ws_client& client)> send_one;
    const char* record;
  } cases[] = {
      {"bad radar datagrams", [](std::uint16_t p) { return std::vector<std::string>{"--radar_input", "udp@" + std::to_string(p)}; },
       fbs::MessageType_RadarPointCloud,
       [&](std::uint16_t p, ws_client&) {
         static udp_socket sender;
         sender.send_to(malformed, "127.0.0.1", p);
       },
       "Receiving a Orvane Radar UDP Packet returned an error"},
      {"bad entities datagrams",
       [](std::uint16_t p) { return std::vector<std::string>{"--entities_input", "udp@" + std::to_string(p)}; },
       fbs::MessageType_EntitiesList,
       [&](std::uint16_t p, ws_client&) {
         static udp_socket sender;
         sender.send_to(junk, "127.0.0.1", p);
       },
       "Entities: "},
      {"unverifiable client messages", [](std::uint16_t) { return std::vector<std::string>{}; },
       fbs::MessageType_Config,
       [&](std::uint16_t, ws_client& client) { client.send_bytes(junk.data(), junk.size()); },
       "Message verification failed! Skipping..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto udp_port = free_udp_port();
    unsigned short port = 0;
    auto server = server_process::start_listening(c.args(udp_port), port);
    ws_client client(port);
    if (c.subscription != fbs::MessageType_Config) client.send(subscription(c.subscription));
    client.send(config_request(false));
    ASSERT_TRUE(client.next_of(fbs::MessageType_Config));
    const auto before = lines(server->output());
    for (int i = 0; i < flood; ++i) c.send_one(udp_port, client);
    ASSERT_TRUE(server->wait_for_output(c.record));
    // Past the interval, one more record says how many were left out.
    std::this_thread::sleep_for(1500ms);
    c.send_one(udp_port, client);
    EXPECT_TRUE(server->wait_for_output("more since the last report)")) << server->output();
    EXPECT_LT(lines(server->output()) - before, 500u);
    // The server still answers.
    client.send(config_request(false));
    EXPECT_TRUE(client.next_of(fbs::MessageType_Config, 10s));
  }
}

// Peers that connect and send their request a byte at a time, or nothing at
// all, have seconds to finish it, and hold no client slot meanwhile.
TEST(HostileInput, SlowRequestsCannotKeepClientsOut) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  std::list<raw_peer> slow;
  for (int i = 0; i < 32; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().connected());
    slow.back().send("G");
  }
  std::atomic<bool> dribbling{true};
  std::thread dribble([&] {
    for (int second = 0; dribbling && second < 60; ++second) {
      std::this_thread::sleep_for(1s);
      for (auto& peer : slow) peer.send("E");
    }
  });
  const auto before = std::chrono::steady_clock::now();
  {
    ws_client client(port, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_TRUE(answers(client));
  }
  dribbling = false;
  dribble.join();

  // A connect-and-close is no error; an oversized header gets its answer.
  { raw_peer knock(port); }
  raw_peer big(port);
  big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(big.read_until("\r\n\r\n").rfind("HTTP/1.1 431 Request Header Fields Too Large", 0), 0u);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  EXPECT_EQ(server->count("end of stream"), 0u) << server->output();
}

// Clients that finish the handshake and then go dead (never read, never
// answer a ping) are dropped after the idle timeout; a quiet client that
// answers pings stays.
TEST(HostileInput, DeadClientsAreDroppedQuietOnesStay) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  ws_client quiet(port);
  std::list<raw_peer> dead;
  for (int i = 0; i < 31; ++i) {
    dead.emplace_back(port);
    ASSERT_TRUE(dead.back().send(upgrade_request));
    ASSERT_NE(dead.back().read_until("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  }
  // All 32 slots are taken.
  EXPECT_THROW(ws_client(port, 2s), std::runtime_error);
  const auto before = std::chrono::steady_clock::now();
  std::unique_ptr<ws_client> admitted;
  while (!admitted && std::chrono::steady_clock::now() - before < 75s) {
    try {
      admitted = std::make_unique<ws_client>(port, 5s);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(1s);
    }
  }
  ASSERT_TRUE(admitted) << server->output();
  EXPECT_TRUE(answers(*admitted));
  // The quiet client sent nothing all this time, and is still served.
  EXPECT_GT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_FALSE(quiet.ended());
  EXPECT_TRUE(answers(quiet));
  EXPECT_TRUE(server->wait_for_output("A client sent nothing for 20 s and answered no ping for 10 s; dropped it"));
  const auto stop = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
}

// Valid lidar packets whose azimuth never wraps: turns are cut at a bound,
// said so, and the server's memory stays bounded.
TEST(HostileInput, TurnsThatNeverEndAreCut) {
  // Freed memory is given back at once, so that growth shows what is held.
  const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  std::vector<velodyne_return> every_record;
  for (int n = 0; n < 12; ++n)
    for (int k = 0; k < 32; ++k) every_record.push_back({n, k, 5000, 9});
  std::vector<pandar_return> every_channel;
  for (int b = 0; b < 6; ++b)
    for (int c = 0; c < 64; ++c) every_channel.push_back({b, c, 5000, 9});
  struct sensor_case {
    const char* name;
    std::function<std::vector<std::string>(std::uint16_t)> args;
    std::vector<std::uint8_t> packet;  // 384 points, azimuth standing still
    const char* record;
  };
  const sensor_case cases[] = {
      {"Velodyne", [](std::uint16_t p) { return std::vector<std::string>{"--lidar_input", "Velodyne@udp:" + std::to_string(p) + ":" + std::to_string(free_udp_port())}; },
       velodyne_packet(9000, 0, every_record), "a turn was cut at 1000000 points"},
      {"Pandar64", [](std::uint16_t p) { return std::vector<std::string>{"--lidar_input", "Pandar64@127.0.0.1:" + std::to_string(p)}; },
       pandar_packet(9000, 0, every_channel), "a cloud was cut at 1000000 points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto udp_port = free_udp_port();
    unsigned short port = 0;
    auto server = server_process::start_listening(c.args(udp_port), port);
    ws_client client(port);
    client.send(subscription(fbs::MessageType_LidarPointCloud, 0));
    client.send(config_request(false));
    ASSERT_TRUE(client.next_of(fbs::MessageType_Config));
    udp_socket sender;
    std::this_thread::sleep_for(300ms);  // the provider binds its port
    const auto before = server->resident_kib();
    std::size_t most = before, clouds = 0;
    // 50,000 packets at about 10,000 a second: 19 million points.
    for (int i = 0; i < 50'000; ++i) {
      sender.send_to(c.packet, "127.0.0.1", udp_port);
      if (i % 20 == 19) std::this_thread::sleep_for(2ms);
      if (i % 2000 == 0) {
        most = std::max(most, server->resident_kib());
        while (auto m = client.next(0ms)) clouds += m->message()->message_type() == fbs::MessageType_LidarPointCloud;
      }
    }
    most = std::max(most, server->resident_kib());
    ASSERT_TRUE(server->wait_for_output(c.record)) << server->output();
    for (auto m = client.next(2s); m; m = client.next(500ms)) {
      if (m->message()->message_type() != fbs::MessageType_LidarPointCloud) continue;
      ++clouds;
      EXPECT_LE(m->message()->message_as_LidarPointCloud()->points()->size(), 1'000'000u);
    }
    EXPECT_GE(clouds, 1u);
    std::printf("%s: resident %zu KiB at the start, %zu KiB at most; %zu clouds\n", c.name, before, most, clouds);
    EXPECT_LT(most - before, 100u * 1024) << before << " KiB at the start, " << most << " KiB at most";
    EXPECT_TRUE(answers(client));
  }
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

// A failed allocation while a provider makes a message (injected: every
// message over 20,000 bytes fails) costs that message only: the process
// keeps serving and the stream goes on with the next frame.
TEST(HostileInput, AFailedAllocationCostsOneMessage) {
  const auto radar_port = free_udp_port(), lidar_port = free_udp_port();
  unsigned short port = 0;
  auto server = server_process::start_listening_hooked(
      {"fail_messages_above=20000"},
      {"--radar_input", "udp@" + std::to_string(radar_port), "--lidar_input",
       "Velodyne@udp:" + std::to_string(lidar_port) + ":" + std::to_string(free_udp_port())},
      port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  client.send(subscription(fbs::MessageType_LidarPointCloud));
  ASSERT_TRUE(answers(client));
  udp_socket sender;

  // Radar: a frame of 2,000 points fails, the next frame of 10 arrives.
  const auto radar_frame = [&](std::uint32_t frame, std::size_t points) {
    const packet_header h{.frame = frame, .expected = static_cast<std::uint16_t>(points)};
    for (std::size_t sent = 0; sent < points; sent += 60)
      sender.send_to(point_cloud_packet(h, std::vector<test_point>(std::min<std::size_t>(60, points - sent))),
                     "127.0.0.1", radar_port);
  };
  std::optional<received> radar;
  for (std::uint32_t frame = 1; frame < 40 && !radar; frame += 2) {
    radar_frame(frame, 2000);
    radar_frame(frame + 1, 10);
    radar = client.next_of(fbs::MessageType_RadarPointCloud, 250ms);
  }
  ASSERT_TRUE(radar) << server->output();
  EXPECT_EQ(radar->message()->message_as_RadarPointCloud()->points()->size(), 10u);
  EXPECT_TRUE(server->wait_for_output("a point cloud was not sent: std::bad_alloc")) << server->output();

  // Velodyne: a turn of 3,840 points fails, the small turns after it arrive.
  ASSERT_TRUE(server->wait_for_output("Velodyne: UDP port " + std::to_string(lidar_port) + " receive buffer"));
  std::vector<velodyne_return> every_record, one_a_block;
  for (int n = 0; n < 12; ++n) {
    one_a_block.push_back({n, 0, 1000, 1});
    for (int k = 0; k < 32; ++k) every_record.push_back({n, k, 1000, 1});
  }
  for (int p = 0; p < 10; ++p) sender.send_to(velodyne_packet(p * 3600, 300, every_record), "127.0.0.1", lidar_port);
  for (int turn = 0; turn < 3; ++turn)
    for (int p = 0; p < 10; ++p) sender.send_to(velodyne_packet(p * 3600, 300, one_a_block), "127.0.0.1", lidar_port);
  const auto lidar = client.next_of(fbs::MessageType_LidarPointCloud, 5s);
  ASSERT_TRUE(lidar) << server->output();
  EXPECT_EQ(lidar->message()->message_as_LidarPointCloud()->points()->size(), 120u);
  EXPECT_TRUE(server->wait_for_output("a packet was not processed: std::bad_alloc")) << server->output();
  EXPECT_TRUE(answers(client));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

// A frame announcing a message over the limit is answered with close code
// 1009 before any of its payload is read.
TEST(HostileInput, OversizedMessageGetsCloseCode1009) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  {
    raw_peer peer(port);
    ASSERT_TRUE(peer.send(upgrade_request));
    ASSERT_NE(peer.read_until("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
    // A masked binary frame of 15 MiB: the header alone.
    std::string header = {'\x82', '\xFF'};
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((15ull << 20) >> shift & 0xFF);
    header += std::string(4, '\0');
    ASSERT_TRUE(peer.send(header));
    const auto reply = peer.read_until(std::string("\x03\xF1", 2));
    // An unmasked close frame carrying 1009 (0x03F1).
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(reply[0]), 0x88);
    EXPECT_EQ(reply.substr(2, 2), std::string("\x03\xF1", 2));
  }
  // The record is written once the peer has gone.
  EXPECT_TRUE(server->wait_for_output("closed its connection with code 1009"));
}
