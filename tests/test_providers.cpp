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
};

}  // namespace

TEST(FanOut, WithoutConnectionsNothingHappens) {
  dummy_data_provider provider;
  auto message = radar_message();
  EXPECT_NO_THROW(provider.send(message, fbs::MessageType_RadarPointCloud));
}

TEST(FanOut, AFullQueueCostsOnlyThatClientTheMessage) {
  log_capture log;
  dummy_data_provider provider;
  auto a = idle_connection(), full = idle_connection(), c = idle_connection();
  for (const auto& connection : {a, full, c}) provider.add_connection(connection);
  provider.add_connection(a);  // listed once
  const std::uint8_t byte = 0;
  for (std::size_t i = 0; i < orvane::ws::connection::max_queued_messages; ++i) full->send(&byte, 1);

  auto message = radar_message();
  provider.send(message, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(message.GetSize(), 0u);  // its buffer was taken, not copied
  EXPECT_EQ(a->queued_messages(), 1u);
  EXPECT_EQ(c->queued_messages(), 1u);
  EXPECT_EQ(full->queued_messages(), orvane::ws::connection::max_queued_messages);
  const auto text = log.text();
  EXPECT_NE(text.find("Failed to send a message of type RadarPointCloud: The send queue is full"), std::string::npos)
      << text;

  // A flood of refusals is reported at most once a second, with a count.
  for (int i = 0; i < 50; ++i) {
    auto next = radar_message();
    provider.send(next, fbs::MessageType_RadarPointCloud);
  }
  EXPECT_EQ(orvane::test::occurrences(log.text(), "Failed to send"), 1u);
  EXPECT_EQ(a->queued_messages(), 51u);
}

TEST(FanOut, GoneConnectionsAreDroppedAndTheirSlotsReused) {
  dummy_data_provider provider;
  auto kept = idle_connection();
  auto gone = idle_connection();
  provider.add_connection(gone);
  provider.add_connection(kept);
  gone.reset();
  auto message = radar_message();
  provider.send(message, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(kept->queued_messages(), 1u);
  auto newcomer = idle_connection();
  provider.add_connection(newcomer);
  auto second = radar_message();
  provider.send(second, fbs::MessageType_RadarPointCloud);
  EXPECT_EQ(kept->queued_messages(), 2u);
  EXPECT_EQ(newcomer->queued_messages(), 1u);
}

TEST(LiveProvider, NoOrPositiveOffsetSendsAtOnceUnlessPaused) {
  for (double offset : {0.0, 2.0}) {
    test_live_provider provider(false, offset);
    auto connection = idle_connection();
    provider.add_connection(connection);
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
  provider.add_connection(connection);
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
