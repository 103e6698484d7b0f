// The provider family: fan-out to connections and live delivery.
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace orvane::gui::backend;
using orvane::test::log_capture;
using namespace std::chrono_literals;
namespace fbs = orvane::fbs;

namespace {

// A connection that is never started: sent messages stay in its queue.
std::shared_ptr<fbs_connection> idle_connection() { return std::make_shared<fbs_connection>(); }

// A subscriber that refuses every message, as one that cannot take it does.
class refusing_subscriber : public orvane::ws::subscriber {
 public:
  void send(orvane::ws::shared_message) override { throw std::overflow_error("The send queue is full"); }
};

flatbuffers::FlatBufferBuilder radar_message(std::int8_t index = 0) {
  flatbuffers::FlatBufferBuilder builder;
  const auto cloud = fbs::CreateRadarPointCloud(builder, index);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_RadarPointCloud, cloud.Union()));
  return builder;
}

class test_live_provider : public live_data_provider {
 public:
  using live_data_provider::live_data_provider;
  void publish(std::int8_t index) {
    auto builder = radar_message(index);
    send(builder, fbs::MessageType_RadarPointCloud);
  }
  // A radar message of about `bytes`, its index first.
  void publish_large(std::int8_t index, std::size_t bytes) {
    flatbuffers::FlatBufferBuilder builder(bytes + 256);
    std::vector<fbs::RadarPoint> points(bytes / sizeof(fbs::RadarPoint));
    const auto cloud =
        fbs::CreateRadarPointCloud(builder, index, fbs::RadarRange_unknown_range, builder.CreateVectorOfStructs(points));
    builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_RadarPointCloud, cloud.Union()));
    send(builder, fbs::MessageType_RadarPointCloud);
  }
};

// Sends one message as soon as it is started, as a replay whose first frame
// is due at once does from its reader thread.
class eager_provider : public not_restartable_data_provider {
 public:
  void set_paused(bool) override {}
  int started = 0, stopped = 0;

 protected:
  void on_start() override {
    ++started;
    auto builder = radar_message();
    send(builder, fbs::MessageType_RadarPointCloud);
  }
  void on_stop() override { ++stopped; }
};

}  // namespace

// A provider made starts nothing: the client it is made for is added, and
// it counts into its stream's counters, before it starts, so that client
// gets its first message; a provider of another stream does not hold it.
// Start and stop each run once, and a stopped provider never starts.
TEST(FanOut, TheClientAProviderIsMadeForGetsItsFirstMessage) {
  const auto radar = std::make_shared<stream_counters>("radar/0");
  const auto lidar = std::make_shared<stream_counters>("lidar/0");
  auto client = idle_connection();
  eager_provider made_for_it, other_stream;
  made_for_it.count_into(radar);
  other_stream.count_into(lidar);
  EXPECT_EQ(made_for_it.started, 0);
  made_for_it.add_subscriber(client);
  made_for_it.start();
  other_stream.start();
  made_for_it.start();
  EXPECT_EQ(made_for_it.started, 1);
  EXPECT_EQ(radar->messages_sent(), 1u);
  EXPECT_EQ(lidar->messages_made(), 1u);
  EXPECT_EQ(lidar->messages_sent(), 0u);
  ASSERT_EQ(client->queued_messages(), 1u);
  EXPECT_EQ(client->take_unsent().stream(), radar->stream());
  // Added again by the client's subscription: listed once.
  made_for_it.add_subscriber(client);
  auto next = radar_message();
  made_for_it.send(next, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(client->queued_messages(), 1u);
  made_for_it.stop();
  made_for_it.stop();
  EXPECT_EQ(made_for_it.stopped, 1);
  eager_provider never;
  never.stop();
  never.start();
  EXPECT_EQ(never.started, 0);
}

// Without a subscriber, or with one that has gone, a message is made and
// counted, and sent to nobody.
TEST(FanOut, WithoutConnectionsNothingHappens) {
  dummy_data_provider provider;
  auto message = radar_message();
  provider.send(message, fbs::MessageType_RadarPointCloud);
  auto gone = idle_connection();
  provider.add_subscriber(gone);
  gone.reset();
  auto next = radar_message();
  provider.send(next, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(provider.counters().messages_made(), 2u);
  EXPECT_EQ(provider.counters().messages_sent(), 0u);
  EXPECT_EQ(provider.counters().bytes_sent(), 0u);
  EXPECT_EQ(provider.counters().messages_dropped(), 0u);
}

TEST(FanOut, ARefusingSubscriberCostsOnlyItselfTheMessage) {
  log_capture log;
  dummy_data_provider provider;
  auto a = idle_connection(), c = idle_connection();
  const auto refusing = std::make_shared<refusing_subscriber>();
  provider.add_subscriber(a);
  provider.add_subscriber(refusing);
  provider.add_subscriber(c);
  provider.add_subscriber(a);  // listed once

  auto message = radar_message();
  provider.send(message, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(message.GetSize(), 0u);  // its buffer was taken, not copied
  EXPECT_EQ(a->queued_messages(), 1u);
  EXPECT_EQ(c->queued_messages(), 1u);
  EXPECT_EQ(provider.counters().messages_sent(), 2u);
  EXPECT_EQ(provider.counters().messages_dropped(), 1u);
  const auto text = log.text();
  EXPECT_NE(text.find("Failed to send a message of type RadarPointCloud: The send queue is full"), std::string::npos)
      << text;

  // A flood of refusals is reported at most once a second, with a count.
  for (int i = 0; i < 50; ++i) {
    auto next = radar_message();
    provider.send(next, fbs::MessageType_RadarPointCloud);
  }
  EXPECT_EQ(orvane::test::occurrences(log.text(), "Failed to send"), 1u);
  // A client that takes nothing keeps its stream's newest messages only.
  EXPECT_EQ(a->queued_messages(), orvane::ws::outbox::max_waiting_per_stream);
  const auto figures = a->figures();
  ASSERT_EQ(figures.streams.size(), 1u);
  EXPECT_EQ(figures.streams[0].superseded, 51u - orvane::ws::outbox::max_waiting_per_stream);
}

// Every provider's messages carry its own stream, so one client keeps them
// apart: a flood of one stream supersedes none of another's.
TEST(FanOut, EachProviderIsAStreamOfItsOwn) {
  dummy_data_provider busy, quiet;
  auto client = idle_connection();
  busy.add_subscriber(client);
  quiet.add_subscriber(client);
  auto first = radar_message(1);
  quiet.send(first, fbs::MessageType_RadarPointCloud);
  for (int i = 0; i < 30; ++i) {
    auto next = radar_message(2);
    busy.send(next, fbs::MessageType_RadarPointCloud);
  }
  // The quiet stream's message waited longest: it goes first.
  const auto next = client->take_unsent();
  ASSERT_TRUE(next.data());
  EXPECT_EQ(fbs::GetMessage(next.data())->message_as_RadarPointCloud()->radar_index(), 1);
  EXPECT_EQ(next.stream(), quiet.counters().stream());
  EXPECT_NE(busy.counters().stream(), quiet.counters().stream());
}

TEST(FanOut, GoneConnectionsAreDroppedAndTheirSlotsReused) {
  dummy_data_provider provider;
  auto kept = idle_connection();
  auto gone = idle_connection();
  provider.add_subscriber(gone);
  provider.add_subscriber(kept);
  gone.reset();
  auto message = radar_message();
  provider.send(message, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(kept->queued_messages(), 1u);
  auto newcomer = idle_connection();
  provider.add_subscriber(newcomer);
  auto second = radar_message();
  provider.send(second, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(kept->queued_messages(), 2u);
  EXPECT_EQ(newcomer->queued_messages(), 1u);
}

TEST(LiveProvider, NoOrPositiveOffsetSendsAtOnceUnlessPaused) {
  for (double offset : {0.0, 2.0}) {
    test_live_provider provider(false, offset);
    auto connection = idle_connection();
    provider.add_subscriber(connection);
    provider.publish(0);
    EXPECT_EQ(connection->queued_messages(), 1u);
    provider.set_paused(true);
    provider.publish(0);
    EXPECT_EQ(connection->queued_messages(), 1u);
    provider.set_paused(false);
    provider.publish(0);
    EXPECT_EQ(connection->queued_messages(), 2u);
  }
}

TEST(LiveProvider, NegativeOffsetDelaysInOrderAndDropsWhatFallsDueWhilePaused) {
  test_live_provider provider(false, -0.5);
  auto connection = idle_connection();
  provider.add_subscriber(connection);
  const auto sent = std::chrono::steady_clock::now();
  provider.publish(1);
  provider.publish(2);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(connection->queued_messages(), 0u);
  while (connection->queued_messages() < 2 && std::chrono::steady_clock::now() - sent < 5s)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(connection->queued_messages(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 450ms);

  provider.set_paused(true);
  provider.publish(3);
  std::this_thread::sleep_for(800ms);
  provider.set_paused(false);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(connection->queued_messages(), 2u);  // due during the pause: dropped
}

TEST(LiveProvider, DestructionWithPendingMessagesIsPrompt) {
  const auto before = std::chrono::steady_clock::now();
  {
    test_live_provider provider(false, -30);
    provider.publish(0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// What waits out a long delay is bounded: a source far faster than the
// bound over its delay keeps the newest messages, drops the oldest, counts
// them, and says so once, not once a message.
TEST(LiveProvider, WhatWaitsOutADelayIsBounded) {
  log_capture log;
  test_live_provider provider(false, -3600);
  constexpr std::size_t message = 4u << 20;
  const std::size_t sent = 2 * live_data_provider::max_delayed_bytes / message + 10;
  for (std::size_t i = 0; i < sent; ++i) provider.publish_large(static_cast<std::int8_t>(i % 100), message);
  EXPECT_LE(provider.delayed_bytes(), live_data_provider::max_delayed_bytes);
  EXPECT_GE(provider.delayed_bytes(), live_data_provider::max_delayed_bytes - 2 * message);
  const auto kept = provider.delayed_bytes() / (message + 0u);
  EXPECT_GE(provider.delayed_dropped(), sent - kept - 2);
  EXPECT_LE(provider.delayed_dropped(), sent - kept + 2);
  const auto text = log.text();
  const std::string record = "its oldest waiting messages were dropped";
  EXPECT_NE(text.find(record), std::string::npos) << text;
  EXPECT_EQ(text.find(record), text.rfind(record)) << "told once, not once a message";
}
