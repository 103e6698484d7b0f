// Tracked entities through the real binary: datagrams from a tracker on
// 127.0.0.1, and CSV recordings replayed with the radar recordings.
#include "support/entities.hpp"
#include "support/radar_csv.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

// Gives null for a message of another type, so callers either ask for this type with next_of or
// check the type first.
const fbs::EntitiesList* list_of(const received& r) { return r.message()->message_as_EntitiesList(); }

// The marker of a one-entity datagram or CSV frame: the entity's x.
int marker(const received& r) {
  const auto* entities = list_of(r)->entities();
  // The coordinate is a float, so it is rounded to the nearest integer. A list without entities
  // gives -1, which no test sends as a marker.
  return entities && entities->size() ? static_cast<int>(std::lround(entities->Get(0)->position().x())) : -1;
}

// Small integers are exact as floats, so marker returns the same n on the other side.
std::vector<std::uint8_t> marked(int n) { return entities_datagram({{static_cast<float>(n), 0, 0, 1}}); }

// A server whose entities come from UDP port `entities_port`, and a client
// subscribed to them.
struct udp_entities_server {
  // start_listening fills in port, which the client then connects to. The suffix follows the port
  // number directly: "-0.5s" with port 40000 gives "udp@40000-0.5s".
  explicit udp_entities_server(std::uint16_t listen_port, const std::string& suffix = "")
      : server(server_process::start_listening(
            {"--entities_input", "udp@" + std::to_string(listen_port) + suffix}, port)),
        client(port),
        entities_port(listen_port) {
    client.send(subscription(fbs::MessageType_EntitiesList));
  }

  // Sends a marker until the client receives it: the provider binds its
  // socket a moment after the subscription.
  bool wait_until_listening(std::chrono::milliseconds per_try = 100ms) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      tracker.send_to(marked(-100), "127.0.0.1", entities_port);
      if (client.next_of(fbs::MessageType_EntitiesList, per_try)) {
        // More than one marker may be on its way. Reading on until nothing has come for twice
        // per_try keeps them out of the test's own messages.
        while (client.next(2 * per_try)) {
        }
        return true;
      }
    }
    return false;
  }

  // Members are initialised in the order of their declaration, so port must stay before server,
  // and server before client. On destruction the client goes first, while the server is still
  // running.
  unsigned short port = 0;
  std::unique_ptr<server_process> server;
  ws_client client;
  udp_socket tracker;
  std::uint16_t entities_port;
};

// The port is free again once the temporary socket is gone, so the server can bind it.
std::uint16_t free_udp_port() { return udp_socket().port(); }

}  // namespace

TEST(EntitiesUdpEndToEnd, EachAcceptedDatagramIsOneMessage) {
  udp_entities_server setup(free_udp_port());
  ASSERT_TRUE(setup.wait_until_listening()) << setup.server->output();
  auto& server = *setup.server;

  auto short_datagram = marked(98);
  short_datagram.pop_back();
  // Four of the seven are valid. The others carry x 98 or 99, values that must not reach the
  // client, and stand between valid ones to show that a rejection does not disturb what follows.
  const std::vector<std::vector<std::uint8_t>> sequence = {
      entities_datagram({{1.5f, -2.0f, 3.0f, 200}, {4, 5, 6, 7}}),
      short_datagram,
      marked(2),
      entities_datagram({{99, 0, 0, 0}}, 1002),
      entities_datagram({}),
      entities_datagram({{99, 0, 0, 0}}, 1001, 2),
      marked(3),
  };
  for (const auto& d : sequence) {
    setup.tracker.send_to(d, "127.0.0.1", setup.entities_port);
    std::this_thread::sleep_for(5ms);
  }
  // Collects until two seconds pass without a list, so a surplus message would be counted as well.
  std::vector<received> got;
  while (auto r = setup.client.next_of(fbs::MessageType_EntitiesList, 2s)) got.push_back(std::move(*r));
  ASSERT_EQ(got.size(), 4u);
  const auto* first = list_of(got[0])->entities();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->Get(0)->entity_class(), 200);
  EXPECT_EQ(first->Get(0)->position().x(), 1.5f);
  EXPECT_EQ(first->Get(0)->position().y(), -2.0f);
  EXPECT_EQ(first->Get(0)->position().z(), 0.0f);
  EXPECT_EQ(first->Get(0)->velocity(), 3.0f);
  EXPECT_EQ(first->Get(1)->entity_class(), 7);
  EXPECT_EQ(marker(got[1]), 2);
  ASSERT_TRUE(list_of(got[2])->entities());  // present even when empty
  EXPECT_EQ(list_of(got[2])->entities()->size(), 0u);
  EXPECT_EQ(marker(got[3]), 3);

  // One warning for each rejected datagram: the size, the type and the version.
  EXPECT_EQ(server.count("Entities: UDP message of unexpected size received: 1463 bytes while 1464 bytes expected"),
            1u);
  EXPECT_EQ(server.count("Entities: UDP message of unexpected packet type received: 1002 while 1001 expected"), 1u);
  EXPECT_EQ(server.count("Entities: UDP message of unexpected protocol version received: 2 while 1 expected"), 1u);
  EXPECT_EQ(server.count("Entities: reading from UDP..."), 1u);

  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
  // Counted after the exit, because this record is written during the shutdown.
  EXPECT_EQ(server.count("Entities: finished reading from UDP"), 1u);
}

TEST(EntitiesUdpEndToEnd, NegativeOffsetDelaysAndPauseDrops) {
  udp_entities_server setup(free_udp_port(), "-0.5s");
  // A try lasts one second here, since each marker is held back for half a second.
  ASSERT_TRUE(setup.wait_until_listening(1000ms)) << setup.server->output();
  auto& client = setup.client;

  std::map<int, std::chrono::steady_clock::time_point> sent;
  // The five are sent about 50 ms apart, the last after roughly 200 ms. The first is due only at
  // 500 ms, so the provider has to hold them all at once and keep their order.
  for (int n = 1; n <= 5; ++n) {
    // Taken before sending, so the time the sending takes counts towards the delay.
    sent[n] = std::chrono::steady_clock::now();
    setup.tracker.send_to(marked(n), "127.0.0.1", setup.entities_port);
    std::this_thread::sleep_for(50ms);
  }
  int expected = 1;
  while (expected <= 5) {
    const auto r = client.next_of(fbs::MessageType_EntitiesList, 3s);
    ASSERT_TRUE(r) << "missing " << expected;
    ASSERT_EQ(marker(*r), expected);  // in order, none lost
    const double delay = std::chrono::duration<double>(r->at - sent[expected]).count();
    // The lower limit leaves 50 ms for timing differences below the 0.5 s delay; the upper one
    // leaves a full second for a slow machine.
    EXPECT_GE(delay, 0.45);
    EXPECT_LT(delay, 1.5);
    ++expected;
  }

  // Datagrams falling due while paused are dropped, not held back.
  ws_client controller(setup.port);
  controller.send(config_request(true));
  // Waiting for the reply makes sure the pause is in force before the datagrams are sent.
  ASSERT_TRUE(controller.next_of(fbs::MessageType_Config));
  for (int n = 10; n < 13; ++n) setup.tracker.send_to(marked(n), "127.0.0.1", setup.entities_port);
  // The three datagrams fall due after about half a second, well within this second of pause.
  std::this_thread::sleep_for(1000ms);
  controller.send(config_request(false));
  ASSERT_TRUE(controller.next_of(fbs::MessageType_Config));
  setup.tracker.send_to(marked(20), "127.0.0.1", setup.entities_port);
  const auto after = client.next_of(fbs::MessageType_EntitiesList, 3s);
  ASSERT_TRUE(after);
  // The very next list must be 20. Had the paused datagrams been kept, 10 would arrive first.
  EXPECT_EQ(marker(*after), 20);
}

TEST(EntitiesUdpEndToEnd, BadPortFailsOnlyThatSubscription) {
  unsigned short port = 0;
  // The server starts and listens in spite of the bad port text; the error appears only when a
  // client subscribes.
  auto server = server_process::start_listening({"--entities_input", "udp@tracker"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_EntitiesList));
  EXPECT_TRUE(server->wait_for_output("Handler for message type EntitiesList: Invalid port \"tracker\": expected a number from 0 to 65535"));
  // The same connection still gets its answer, so the failed subscription has not closed it.
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config));
}

// Entities and radar recordings of the same frames play in step, and the
// replay loop restarts both from their first frame.
TEST(EntitiesCsvEndToEnd, InStepWithTheRadarAndRestartedTogether) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 8);
  write_entities_csv(dir / "entities.csv", 8);
  unsigned short port = 0;
  // The / binds more tightly than the +, so the path is put together before "csv@" goes in front
  // of it.
  auto server = server_process::start_listening({"--radar_input", dir / "radar.csv", "--entities_input",
                                                 "csv@" + dir / "entities.csv", "--replay_duration", "1.5"},
                                                port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  client.send(subscription(fbs::MessageType_EntitiesList));
  // Five seconds hold at least three starts of a 1.5 s loop, for example at 0, 1.5, 3 and 4.5 s.
  const auto messages = client.collect(5000ms);

  std::vector<std::chrono::steady_clock::time_point> radar_starts, entities_starts;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> entities;
  for (const auto& m : messages) {
    if (m.message()->message_type() == fbs::MessageType_RadarPointCloud) {
      const auto* points = m.message()->message_as_RadarPointCloud()->points();
      // The frame with x 2 marks a loop in both recordings, so the marks of radar and entities can
      // be compared in pairs.
      if (points->size() && std::lround(points->Get(0)->position().x()) == 2) radar_starts.push_back(m.at);
    } else if (m.message()->message_type() == fbs::MessageType_EntitiesList) {
      entities.emplace_back(marker(m), m.at);
      if (marker(m) == 2) entities_starts.push_back(m.at);
    }
  }
  ASSERT_GE(entities_starts.size(), 3u) << server->output();
  // Equal counts are needed before the loop, which uses one index for both lists.
  ASSERT_EQ(entities_starts.size(), radar_starts.size());
  for (std::size_t i = 0; i < entities_starts.size(); ++i) {
    // 80 ms is less than the 0.1 s between two frames, so being a whole frame apart fails.
    EXPECT_LT(std::chrono::abs(entities_starts[i] - radar_starts[i]), 80ms);
    if (i > 0) {
      const double period = std::chrono::duration<double>(entities_starts[i] - entities_starts[i - 1]).count();
      EXPECT_NEAR(period, 1.5, 0.2);
    }
  }
  // Within a loop, frames go up 0.1 s apart; each loop begins again low.
  for (std::size_t i = 1; i < entities.size(); ++i) {
    // A step above 1 is allowed if the time matches: going from frame 3 to frame 5 must take about
    // 0.2 s. A step of 0 or less means that the loop has restarted.
    const int step = entities[i].first - entities[i - 1].first;
    if (step <= 0) {
      EXPECT_LE(entities[i].first, 2);
      continue;
    }
    EXPECT_NEAR(std::chrono::duration<double>(entities[i].second - entities[i - 1].second).count(), 0.1 * step, 0.08);
  }
  EXPECT_GE(server->count("Providing entities from CSV: " + dir / "entities.csv"), 1u);
}

TEST(EntitiesCsvEndToEnd, MalformedFileIsReportedAndOthersKeepServing) {
  temp_dir dir;
  write_radar_csv(dir / "radar.csv", 600);
  std::ofstream(dir / "entities.csv") << entities_csv_header << "1,1,1,1,0.5,1\n2,300,1,1,0.5,1\n";
  unsigned short port = 0;
  // The path stands without the "csv@" used above; it is read as a CSV file all the same.
  auto server = server_process::start_listening(
      {"--radar_input", dir / "radar.csv", "--entities_input", dir / "entities.csv"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_EntitiesList));
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  EXPECT_TRUE(server->wait_for_output("\"300\" in column \"Class\" in line 3"));
  // The radar subscription of the same client goes on after the entities have failed.
  EXPECT_TRUE(client.next_of(fbs::MessageType_RadarPointCloud));
  client.close();
  // Closing the connection ends the client's subscriptions, and with them the entities provider.
  EXPECT_TRUE(server->wait_for_output("Stop providing entities from CSV"));
}

// The bundled demo serves the tracked entities of its drive with the radars.
TEST(EntitiesDemo, ConfigurationServesEntities) {
  unsigned short port = 0;
  auto server = server_process::start_listening({ORVANE_SOURCE_DIR "/demo/demo.cfg"}, port);
  ws_client client(port);
  client.send(subscription(fbs::MessageType_EntitiesList));
  client.send(subscription(fbs::MessageType_RadarPointCloud));
  std::size_t lists = 0, clouds = 0, cars = 0;
  for (const auto& m : client.collect(1500ms)) {
    if (m.message()->message_type() == fbs::MessageType_RadarPointCloud) ++clouds;
    if (m.message()->message_type() != fbs::MessageType_EntitiesList) continue;
    ++lists;
    // The comparison adds 1 for each entity of class 1 and 0 for the others.
    for (const auto* e : *list_of(m)->entities()) cars += e->entity_class() == 1;
  }
  EXPECT_GE(lists, 8u) << server->output();
  EXPECT_GE(clouds, 8u);
  // An average of two cars per list. As at least eight lists are required above, this cannot pass
  // on an empty result.
  EXPECT_GE(cars, 2 * lists);
}

// The demo's tracker plays a recording to the server as a tracker would.
TEST(EntitiesDemo, SenderFeedsTheServer) {
  udp_entities_server setup(free_udp_port());
  // This also removes the leftover markers. They hold a single entity and would fail the check for
  // three below.
  ASSERT_TRUE(setup.wait_until_listening()) << setup.server->output();
  // The neighbouring literals and the source directory are joined by the compiler; only the port
  // is added at run time. 40 datagrams at 50 per second take about 0.8 s.
  const std::string command = "python3 " ORVANE_SOURCE_DIR "/demo/entities_udp_sender.py " ORVANE_SOURCE_DIR
                              "/demo/entities.csv --rate 50 --count 40 --port " +
                              std::to_string(setup.entities_port);
  // Returns only after the script has ended, so the lists are read from what has already been
  // sent.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::size_t lists = 0;
  while (const auto r = setup.client.next_of(fbs::MessageType_EntitiesList, 1s)) {
    ++lists;
    // Asserted first because the next line reads the first entity.
    ASSERT_GE(list_of(*r)->entities()->size(), 3u);
    EXPECT_EQ(list_of(*r)->entities()->Get(0)->entity_class(), 1);
  }
  // UDP does not guarantee delivery, so 30 of the 40 are enough.
  EXPECT_GE(lists, 30u);
}
