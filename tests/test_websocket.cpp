// The WebSocket transport and message dispatch, against the real binary.
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "fbs/fbs_connection.hpp"
#include "ws/connection.hpp"
#include "fixtures/ws_frames.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <list>
#include <map>
#include <thread>
#include <random>
#include <stdexcept>

using namespace orvane::test;
namespace fbs = orvane::fbs;

namespace {

class idle_connection : public orvane::ws::connection {
  void on_message(const std::uint8_t*, std::size_t) override {}
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = server_process::start_listening({}, port); }
  unsigned short port = 0;
  std::unique_ptr<server_process> server;
};

}  // namespace

namespace {

using orvane::ws::connection;
using orvane::ws::outbox;
using orvane::ws::shared_message;

// A message of `stream` whose first byte tells it apart.
shared_message tagged(orvane::ws::stream_id stream, std::uint8_t tag, std::size_t size = 1) {
  std::vector<std::uint8_t> bytes(size, 0);
  bytes[0] = tag;
  return shared_message::copy_of(bytes.data(), bytes.size(), stream);
}

// What the writer would send, in its order, as (stream name, tag).
std::vector<std::pair<std::string, int>> drain(connection& c) {
  std::vector<std::pair<std::string, int>> taken;
  for (auto m = c.take_unsent(); m.data(); m = c.take_unsent()) taken.emplace_back(orvane::ws::stream_name(m.stream()), m.data()[0]);
  return taken;
}

}  // namespace

// What waits for a client that takes nothing, and in which order it goes out.
TEST(SendQueue, KeepsEachStreamsNewestAndSendsTheLongestWaitingFirst) {
  const auto radar = orvane::ws::new_stream("radar/0");
  const auto camera = orvane::ws::new_stream("camera/0");
  const auto lidar = orvane::ws::new_stream("lidar/0");
  constexpr auto bound = outbox::max_waiting_per_stream;
  constexpr std::size_t kib = 1024;
  struct sent {
    orvane::ws::stream_id stream;
    int tag;
    std::size_t size = 1;
  };
  struct case_ {
    const char* name;
    std::vector<sent> messages;
    std::vector<std::pair<std::string, int>> expected;  // in the writer's order
    std::map<std::string, std::uint64_t> superseded;
  };
  std::vector<case_> cases;
  {
    case_ c{"one stream past its bound keeps its newest", {}, {}, {{"radar/0", 20 - bound}}};
    for (int i = 0; i < 20; ++i) c.messages.push_back({radar, i});
    for (int i = 20 - static_cast<int>(bound); i < 20; ++i) c.expected.emplace_back("radar/0", i);
    cases.push_back(c);
  }
  {
    // A flood of small pictures supersedes only pictures; the radar frames
    // go out as their age says among the pictures left.
    case_ c{"a flood of one stream leaves the others alone", {{radar, 1}}, {{"radar/0", 1}}, {{"camera/0", 12}, {"radar/0", 0}}};
    for (int i = 0; i < 20; ++i) c.messages.push_back({camera, i});
    c.messages.push_back({radar, 2});
    for (int i = 12; i < 20; ++i) c.expected.emplace_back("camera/0", i);
    c.expected.emplace_back("radar/0", 2);
    cases.push_back(c);
  }
  cases.push_back({"interleaved streams go out in arrival order",
                   {{radar, 1}, {camera, 2}, {lidar, 3}, {radar, 4}, {lidar, 5}},
                   {{"radar/0", 1}, {"camera/0", 2}, {"lidar/0", 3}, {"radar/0", 4}, {"lidar/0", 5}},
                   {{"radar/0", 0}, {"camera/0", 0}, {"lidar/0", 0}}});
  // 200 KiB pictures: one stream may hold 256 KiB, so each new one
  // supersedes the one before; a 100 KiB lidar cloud keeps two.
  cases.push_back({"a stream keeps its newest within its byte bound",
                   {{radar, 1}, {camera, 2, 200 * kib}, {camera, 3, 200 * kib}, {lidar, 4, 100 * kib},
                    {lidar, 5, 100 * kib}, {lidar, 6, 100 * kib}, {radar, 7}},
                   {{"radar/0", 1}, {"camera/0", 3}, {"lidar/0", 5}, {"lidar/0", 6}, {"radar/0", 7}},
                   {{"radar/0", 0}, {"camera/0", 1}, {"lidar/0", 1}}});
  // Eleven lidars of 240 KiB each keep their newest, 2.6 MiB: past the
  // client's bound, but nothing more can go.
  {
    case_ c{"every stream keeps its newest whatever their sum", {}, {}, {}};
    std::vector<orvane::ws::stream_id> many;
    for (int i = 0; i < 11; ++i) {
      const auto name = "lidar/" + std::to_string(10 + i);
      many.push_back(orvane::ws::new_stream(name));
      c.messages.push_back({many.back(), i, 240 * kib});
      c.expected.emplace_back(name, i);
      c.superseded[name] = 0;
    }
    cases.push_back(c);
  }
  // The client's bound: nine streams of two 120 KiB messages each, the
  // first of 125 KiB, go past 2 MiB with the 17th message. The stream holding
  // most, the first, gives up its oldest.
  {
    case_ c{"past the client's byte bound the stream holding most gives up its oldest", {}, {}, {}};
    std::vector<std::string> names;
    std::vector<orvane::ws::stream_id> many;
    for (int i = 0; i < 9; ++i) {
      names.push_back("camera/" + std::to_string(10 + i));
      many.push_back(orvane::ws::new_stream(names.back()));
      c.superseded[names.back()] = i == 0 ? 1 : 0;
    }
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 9; ++i)
        c.messages.push_back({many[static_cast<std::size_t>(i)], round * 10 + i, (i == 0 ? 125 : 120) * kib});
    }
    for (int round = 0; round < 2; ++round) {
      for (int i = round == 0 ? 1 : 0; i < 9; ++i) c.expected.emplace_back(names[static_cast<std::size_t>(i)], round * 10 + i);
    }
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idle_connection client;
    for (const auto& m : c.messages) client.send(tagged(m.stream, static_cast<std::uint8_t>(m.tag), m.size));
    const auto figures = client.figures();
    std::map<std::string, std::uint64_t> superseded;
    std::size_t waiting = 0;
    for (const auto& s : figures.streams) {
      superseded[s.name] = s.superseded;
      waiting += s.waiting;
    }
    EXPECT_EQ(superseded, c.superseded);
    EXPECT_EQ(waiting, c.expected.size());
    EXPECT_EQ(client.queued_messages(), c.expected.size());
    EXPECT_EQ(drain(client), c.expected);
  }
}

TEST(SendQueue, RepliesAreNeverSupersededButAClientThatReadsNoneIsRefused) {
  idle_connection client;
  const auto radar = orvane::ws::new_stream("radar/0");
  for (std::size_t i = 0; i < outbox::max_waiting_replies; ++i) {
    client.send(tagged(orvane::ws::no_stream, static_cast<std::uint8_t>(i)));
    client.send(tagged(radar, static_cast<std::uint8_t>(i)));
  }
  try {
    client.send(tagged(orvane::ws::no_stream, 0));
    FAIL() << "a 65th waiting reply was queued";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "The send queue is full");
  }
  // Every reply is still there, in order, among the newest radar frames.
  const auto taken = drain(client);
  std::vector<int> replies;
  for (const auto& [name, tag] : taken) {
    if (name.empty()) replies.push_back(tag);
  }
  ASSERT_EQ(replies.size(), outbox::max_waiting_replies);
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], static_cast<int>(i));
  EXPECT_EQ(taken.size(), outbox::max_waiting_replies + outbox::max_waiting_per_stream);
}

TEST(SendQueue, TheFiguresTellTheAgeOfTheOldestWaitingMessage) {
  idle_connection client;
  const auto radar = orvane::ws::new_stream("radar/3");
  client.send(tagged(radar, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client.send(tagged(radar, 2));
  auto figures = client.figures();
  ASSERT_EQ(figures.streams.size(), 1u);
  EXPECT_EQ(figures.streams[0].name, "radar/3");
  EXPECT_EQ(figures.streams[0].waiting, 2u);
  EXPECT_GE(figures.streams[0].oldest_waiting_seconds, 0.19);
  EXPECT_LT(figures.streams[0].oldest_waiting_seconds, 30.0);
  client.take_unsent();
  client.take_unsent();
  figures = client.figures();
  EXPECT_EQ(figures.streams[0].waiting, 0u);
  EXPECT_EQ(figures.streams[0].oldest_waiting_seconds, 0.0);
}

TEST_F(ServerTest, HandshakeNamesTheServer) {
  ws_client client(port);
  const auto& header = client.server_header();
  EXPECT_EQ(header.rfind("Boost.Beast/", 0), 0u) << header;
  EXPECT_TRUE(header.ends_with(" OrvaneGUIServer")) << header;
  EXPECT_TRUE(server->wait_for_output("New connection has been successfully established"));
  client.close();
  EXPECT_TRUE(server->wait_for_output("connection closed"));
  // A clean close is not an error.
  EXPECT_EQ(server->output().find("Failed to read"), std::string::npos);
  EXPECT_EQ(server->output().find("unexpected way"), std::string::npos);
}

TEST_F(ServerTest, BadMessagesAreSkippedAndTheConnectionKeepsWorking) {
  ws_client client(port);
  const std::string garbage = "definitely not a flatbuffer";
  client.send_bytes(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size());
  client.send_bytes(nullptr, 0);
  const std::uint8_t short_buffer[] = {1, 2, 3, 4};
  client.send_bytes(short_buffer, sizeof short_buffer);
  ASSERT_TRUE(server->wait_for_output("Message verification failed! Skipping..."));

  // NONE and an unknown kind (9) verify but have no handler.
  {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_NONE));
    client.send(builder);
  }
  {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(fbs::CreateMessage(builder, static_cast<fbs::MessageType>(9)));
    client.send(builder);
  }
  // A kind with a handler but no payload is not handed to the handler.
  {
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config));
    client.send(builder);
  }
  // A valid buffer in a text frame is handled like a binary one.
  const auto request = config_request(false);
  client.send_bytes(request.GetBufferPointer(), request.GetSize(), false);
  ASSERT_TRUE(client.next_of(fbs::MessageType_Config)) << server->output();

  EXPECT_EQ(server->count("Message verification failed! Skipping..."), 3u) << server->output();
  EXPECT_EQ(server->count("Handler for this message type is not registered: NONE"), 1u);
  EXPECT_EQ(server->count("Handler for this message type is not registered: \n"), 1u);
  EXPECT_EQ(server->count("Message of type Config carries no payload"), 1u);
  EXPECT_TRUE(server->running());
}

namespace {

const bool emulated = !std::string(ORVANE_SERVER_LAUNCHER).empty();

// A client that does not retry, connecting on a thread of its own: the
// client once its handshake is answered, and when that was.
struct waiting_client {
  explicit waiting_client(unsigned short port)
      : done(std::async(std::launch::async, [port] {
          auto client = std::make_unique<ws_client>(port, 120s);
          return std::make_pair(std::move(client), std::chrono::steady_clock::now());
        })) {}
  std::future<std::pair<std::unique_ptr<ws_client>, std::chrono::steady_clock::time_point>> done;
};

}  // namespace

// With 32 clients connected, a 33rd waits, its handshake unanswered, and is
// served as soon as one of the 32 leaves; plain HTTP is answered meanwhile.
TEST_F(ServerTest, AThirtyThirdClientWaitsForASlot) {
  std::list<ws_client> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back(port);
  ASSERT_TRUE(server->wait_for_output("Max number of connections reached: 32"));
  waiting_client late(port);
  EXPECT_EQ(late.done.wait_for(1500ms), std::future_status::timeout) << "answered while every slot was taken";
  EXPECT_TRUE(server->wait_for_output("Max number of connections reached: 32; a client waits for a slot"));
  EXPECT_NE(http_get(port, "/status"), "");

  const auto left = std::chrono::steady_clock::now();
  clients.front().close();
  clients.pop_front();
  ASSERT_EQ(late.done.wait_for(20s), std::future_status::ready);
  auto [client, at] = late.done.get();
  EXPECT_LT(at - left, emulated ? 5s : 1s);
  client->send(config_request(false));
  EXPECT_TRUE(client->next_of(fbs::MessageType_Config));
  EXPECT_EQ(server->count("Refused a connection with HTTP 503"), 0u);
}

// Past 32 waiting, a further handshake is refused at once with HTTP 503.
TEST_F(ServerTest, PastTheWaitingBoundAHandshakeIsRefused) {
  std::list<ws_client> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back(port);
  std::vector<int> waiting;
  for (int i = 0; i < 32; ++i) waiting.push_back(orvane::test::ws_request(port));
  ASSERT_TRUE(server->wait_for_output("Max number of connections reached: 32; a client waits for a slot"));
  // /status counts them.
  bool all_waiting = false;
  for (int i = 0; i < 200 && !all_waiting; ++i) {
    all_waiting = http_get(port, "/status").find("\"clients_waiting\":32}") != std::string::npos;
    if (!all_waiting) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(all_waiting) << http_get(port, "/status");
  EXPECT_NE(http_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                .find("HTTP/1.1 503 Service Unavailable"),
            std::string::npos);
  EXPECT_TRUE(server->wait_for_output("and 32 clients already wait for a slot"));
  EXPECT_TRUE(server->wait_for_output("Refused a connection with HTTP 503: Too many clients are connected"));
  for (const int fd : waiting) ::close(fd);
}

// Beside 32 clients that stopped reading and answering (a frozen GUI, a
// dropped Wi-Fi), a new client waits until the server drops them for
// silence, and is served then without having to retry.
TEST_F(ServerTest, BesideThirtyTwoDeadClientsANewOneIsServedOnceTheyAreDropped) {
  std::vector<int> dead;
  for (int i = 0; i < 32; ++i) {
    std::string leftover;
    dead.push_back(orvane::test::raw_ws_connect(port, leftover));
  }
  ASSERT_TRUE(server->wait_for_output("Max number of connections reached: 32"));
  waiting_client late(port);
  ASSERT_EQ(late.done.wait_for(90s), std::future_status::ready) << server->output();
  auto [client, at] = late.done.get();
  client->send(config_request(false));
  EXPECT_TRUE(client->next_of(fbs::MessageType_Config));
  for (const int fd : dead) ::close(fd);
}

// Clients send subscriptions and Config, a few KiB at most: a message over
// 64 KiB (here 15 MiB) closes that connection, and only that one. (Its close
// code is checked where the peer sends no more than a frame header: here
// the rest of the message may reset the connection before the close frame
// is read.)
TEST_F(ServerTest, OversizedMessageEndsOnlyThatConnection) {
  ws_client other(port);
  {
    ws_client sender(port);
    const std::vector<std::uint8_t> huge(15 * 1024 * 1024, 0x42);
    try {
      sender.send_bytes(huge.data(), huge.size());
    } catch (const std::runtime_error&) {
      // The server may close before the whole message is written.
    }
    ASSERT_TRUE(server->wait_for_output(
        "A client sent a message of more than 65536 bytes; closed its connection with code 1009"))
        << server->output();
  }
  other.send(config_request(false));
  EXPECT_TRUE(other.next_of(fbs::MessageType_Config));
  // A message just under the limit is read (and, not being one, skipped).
  const std::vector<std::uint8_t> large(60 * 1024, 0x42);
  other.send_bytes(large.data(), large.size());
  other.send(config_request(false));
  EXPECT_TRUE(other.next_of(fbs::MessageType_Config));
}

// A Config carrying the calibration of many sensors stays far below the
// read limit.
TEST(ClientMessages, LargestConfigFitsTheReadLimit) {
  flatbuffers::FlatBufferBuilder builder;
  const fbs::Extrinsics pose(fbs::Position(1.5f, -0.8f, 0.6f), fbs::Orientation(0.01f, -0.02f, 3.1f));
  const fbs::CameraIntrinsicsPreciseModel model;
  const auto extrinsics = [&] { return &pose; };
  std::vector<flatbuffers::Offset<fbs::RadarConfig>> radars;
  std::vector<flatbuffers::Offset<fbs::CameraConfig>> cameras;
  std::vector<flatbuffers::Offset<fbs::LidarConfig>> lidars;
  for (int i = 0; i < 32; ++i) {
    radars.push_back(fbs::CreateRadarConfig(builder, extrinsics()));
    const auto perspective = fbs::CreateCameraIntrinsicsPerspective(builder, 1.2f, &model);
    cameras.push_back(fbs::CreateCameraConfig(builder, fbs::CreateCameraIntrinsics(builder, perspective), extrinsics()));
    lidars.push_back(fbs::CreateLidarConfig(builder, extrinsics()));
  }
  const auto radars_vector = builder.CreateVector(radars);
  const auto cameras_vector = builder.CreateVector(cameras);
  const auto freespaces_vector = builder.CreateVector(cameras);
  const auto lidars_vector = builder.CreateVector(lidars);
  const auto calibration = fbs::CreateCalibration(builder, radars_vector, cameras_vector, freespaces_vector,
                                                  lidars_vector, fbs::CreateLocalizationConfig(builder, extrinsics()));
  const auto config = fbs::CreateConfig(builder, calibration, true, fbs::RadarRange_long_range, 4.5f, 10, 10, true);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, config.Union()));
  // 32 sensors of each kind: generous headroom above any vehicle.
  EXPECT_LT(builder.GetSize() * 4, orvane::ws::connection::max_client_message) << builder.GetSize();
}

TEST(MessageHandlers, ATypeTakesOneHandler) {
  orvane::gui::backend::fbs_connection connection;
  connection.register_message_handler<fbs::Config>(fbs::MessageType_Config, [](const fbs::Config&) {});
  try {
    connection.register_message_handler<fbs::Config>(fbs::MessageType_Config, [](const fbs::Config&) {});
    FAIL() << "a second handler was registered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Handler for this message type is already registered: Config");
  }
}

namespace {

// Sends `request` on a new connection, closes the sending side, and returns
// everything the server writes until it closes the connection.

}  // namespace

// Plain HTTP on the WebSocket port: the viewer's page and script, 404 for
// anything else, and WebSocket clients unaffected, the limit of 32 included.
TEST_F(ServerTest, PlainHttpGetsTheViewer) {
  struct http_case {
    std::string request;
    const char* status_line;
    const char* content_type;
    const char* body_part;
  };
  const auto get_request = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  const http_case cases[] = {
      {get_request("/"), "HTTP/1.1 200 OK", "text/html", "<script src=\"viewer.js\"></script>"},
      {get_request("/index.html"), "HTTP/1.1 200 OK", "text/html", "<title>Orvane viewer</title>"},
      {get_request("/?streams=radar:0,camera:0"), "HTTP/1.1 200 OK", "text/html", "<canvas id=\"view\">"},
      {get_request("/viewer.js"), "HTTP/1.1 200 OK", "text/javascript", "WebSocket"},
      {get_request("/viewer.ts"), "HTTP/1.1 404 Not Found", "text/plain", "Not found"},
      {get_request("/../../etc/passwd"), "HTTP/1.1 404 Not Found", "text/plain", "Not found"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "HTTP/1.1 405 Method Not Allowed", "text/plain",
       "Only GET"},
  };
  for (const auto& c : cases) {
    const auto response = http_exchange(port, c.request);
    SCOPED_TRACE(c.request);
    EXPECT_EQ(response.rfind(c.status_line, 0), 0u) << response.substr(0, 200);
    EXPECT_NE(response.find(std::string("Content-Type: ") + c.content_type), std::string::npos);
    EXPECT_NE(response.find(c.body_part), std::string::npos);
    const auto length_at = response.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos);
    EXPECT_EQ(std::stoul(response.substr(length_at + 16)), response.size() - response.find("\r\n\r\n") - 4)
        << "the whole body arrives";
  }
  // Garbage instead of a request ends only that connection.
  EXPECT_EQ(http_exchange(port, "\x16\x03\x01 not http\r\n\r\n").find("200 OK"), std::string::npos);

  // The HTTP connections took no client slot: 32 WebSocket clients fit,
  // and the 33rd is refused.
  std::list<ws_client> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back(port);
  EXPECT_THROW(ws_client(port, 1500ms), std::runtime_error);
  ASSERT_TRUE(server->wait_for_output("Max number of connections reached: 32"));
  clients.back().send(config_request(false));
  EXPECT_TRUE(clients.back().next_of(fbs::MessageType_Config));
}

// Random and mutated requests for a fixed time: each gets an answer or a
// closed connection, never a crash, and WebSocket clients still connect.
TEST_F(ServerTest, FuzzedHttpRequests) {
  const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /viewer.js?x=1 HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"};
  std::mt19937 rng(99);
  std::size_t requests = 0, answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string request = seeds[rng() % seeds.size()];
    if (rng() % 5 == 0) {
      request.resize(rng() % 300);
      for (auto& c : request) c = static_cast<char>(rng());
      request += "\r\n\r\n";
    } else {
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
        request[rng() % request.size()] = static_cast<char>(rng());
    }
    const auto response = http_exchange(port, request);
    answered += response.rfind("HTTP/1.", 0) == 0;
    ++requests;
  }
  EXPECT_GT(requests, 20u);
  EXPECT_GT(answered, 0u);
  ASSERT_TRUE(server->running());
  ws_client client(port);
  client.send(config_request(false));
  EXPECT_TRUE(client.next_of(fbs::MessageType_Config));
}
