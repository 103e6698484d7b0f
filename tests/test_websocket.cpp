// The WebSocket transport and message dispatch, against the real binary.
#include "support/server_process.hpp"
#include "support/ws_client.hpp"
#include "fbs/fbs_connection.hpp"
#include "ws/connection.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <list>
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

TEST(SendQueue, HoldsSixtyFourMessagesAndRefusesTheNext) {
  idle_connection connection;
  const std::uint8_t byte = 7;
  for (std::size_t i = 0; i < orvane::ws::connection::max_queued_messages; ++i) connection.send(&byte, 1);
  try {
    connection.send(&byte, 1);
    FAIL() << "the 65th message was queued";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "The send queue is full");
  }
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

TEST_F(ServerTest, ThirtyThirdClientWaitsForAFreeSlot) {
  std::list<ws_client> clients;
  for (int i = 0; i < 32; ++i) clients.emplace_back(port);
  ASSERT_TRUE(server->wait_for_output("Max number of connections reached: 32"));
  EXPECT_THROW(ws_client(port, 1500ms), std::runtime_error);

  // The refused client left; one of the 32 leaving lets the next one in.
  clients.front().close();
  clients.pop_front();
  ws_client late(port, 10s);
  late.send(config_request(false));
  EXPECT_TRUE(late.next_of(fbs::MessageType_Config));
}

TEST_F(ServerTest, OversizedMessageEndsOnlyThatConnection) {
  ws_client other(port);
  {
    ws_client sender(port);
    const std::vector<std::uint8_t> huge(20 * 1024 * 1024, 0x42);
    try {
      sender.send_bytes(huge.data(), huge.size());
    } catch (const std::runtime_error&) {
      // The server may close before the whole message is written.
    }
    ASSERT_TRUE(server->wait_for_output("Failed to read a websocket message: ")) << server->output();
  }
  other.send(config_request(false));
  EXPECT_TRUE(other.next_of(fbs::MessageType_Config));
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
