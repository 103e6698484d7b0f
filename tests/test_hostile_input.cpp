// Floods of bad input from the network, against the real binary: the log
// stays bounded (the first records in full, then counts), and the server
// goes on serving.
#include "support/fake_radar.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

std::uint16_t free_udp_port() { return udp_socket().port(); }

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(HostileInput, FloodsOfBadInputWriteABoundedLog) {
  constexpr int flood = 20'000;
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
