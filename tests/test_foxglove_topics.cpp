// The Foxglove channels' topics, with a stand-in for the providers: what a
// topic does when its stream cannot be subscribed to.

#include "app/foxglove_topics.hpp"
#include "app/stream_kinds.hpp"
#include "fbs/orvane_generated.h"
#include "foxglove/channel_receiver.hpp"
#include "foxglove/session.hpp"
#include "support/log_capture.hpp"
#include "ws/shared_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orvane::gui::backend;
namespace fg = orvane::foxglove;
using namespace std::chrono_literals;

namespace {

// A client's session whose messages are kept as text.
struct client {
  std::mutex mutex;
  std::vector<std::string> sent;
  std::shared_ptr<fg::session> session;

  explicit client(const std::vector<fg::channel>& channels) {
    fg::session::hooks hooks;
    hooks.send = [this](orvane::ws::shared_message m) {
      std::lock_guard lock(mutex);
      sent.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
    };
    hooks.watch = hooks.unwatch = [](const fg::channel&) {};
    session = std::make_shared<fg::session>("test", fg::server_offer{}, channels, std::vector<fg::service>{},
                                           orvane::ws::new_stream("topics/time"), std::move(hooks));
  }
  bool told(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& s : sent)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

// The stream of a topic turns out not to be served after two clients have
// watched it: each of them is refused (and lets go of the topic), and the
// next client to watch the channel subscribes the stream again, rather than
// sharing a topic that serves nobody. Watching never waits for the answer.
TEST(FoxgloveTopics, AFirstSubscriptionThatFailsLeavesNoDeadTopic) {
  std::mutex mutex;
  std::vector<std::function<void(stream_hub::outcome)>> answers;
  foxglove_topics topics({{stream_kind_named("radar"), 0, false}}, nullptr,
                         [&](const std::shared_ptr<orvane::ws::subscriber>&, const stream_kind&, std::uint8_t,
                             stream_request, std::function<void(stream_hub::outcome)> done) {
                           std::lock_guard lock(mutex);
                           answers.push_back(std::move(done));
                         });
  const auto channel = topics.channels().at(0);
  ASSERT_EQ(channel.topic, "radar/0");
  std::vector<std::string> refusals;
  const auto refused = [&](const char* who) {
    return [&, who](const std::weak_ptr<foxglove_topics::topic>& of, const std::string& reason) {
      EXPECT_NE(of.lock(), nullptr) << who << " is refused by the topic it holds";
      std::lock_guard lock(mutex);
      refusals.push_back(std::string(who) + ": " + reason);
    };
  };
  client first(topics.channels()), second(topics.channels()), third(topics.channels());
  const auto held_first = topics.watch(channel, first.session, refused("first"));
  const auto held_second = topics.watch(channel, second.session, refused("second"));
  ASSERT_NE(held_first, nullptr);
  EXPECT_EQ(held_first, held_second) << "one topic for both";
  ASSERT_EQ(answers.size(), 1u) << "the stream is subscribed once";
  std::thread maker([&] { answers[0]({{}, "the radar cannot be reached"}); });
  maker.join();
  EXPECT_EQ(refusals, (std::vector<std::string>{"first: the radar cannot be reached",
                                                "second: the radar cannot be reached"}));
  const auto again = topics.watch(channel, third.session, refused("third"));
  EXPECT_EQ(answers.size(), 2u) << "a later client subscribes the stream again";
  EXPECT_NE(again, held_first);
  answers[1]({{}, {}});
  EXPECT_EQ(refusals.size(), 2u) << "an accepted subscription refuses nobody";
}

// A channel whose stream is refused after its watch was taken ends the
// client's subscription with the reason, and its id is free again.
TEST(FoxgloveTopics, ASessionDropsAChannelRefusedLater) {
  foxglove_topics topics({{stream_kind_named("radar"), 0, false}}, nullptr,
                         [](const std::shared_ptr<orvane::ws::subscriber>&, const stream_kind&, std::uint8_t,
                            stream_request, std::function<void(stream_hub::outcome)>) {});
  client c(topics.channels());
  const auto id = topics.channels().at(0).id;
  const std::string subscribe =
      R"({"op":"subscribe","subscriptions":[{"id":7,"channelId":)" + std::to_string(id) + "}]}";
  c.session->on_message(reinterpret_cast<const std::uint8_t*>(subscribe.data()), subscribe.size(), true);
  ASSERT_EQ(c.session->subscription_of(id), 7u);
  c.session->drop(id, "the radar cannot be reached");
  EXPECT_FALSE(c.session->subscription_of(id));
  EXPECT_TRUE(c.told("cannot serve radar/0: the radar cannot be reached"));
  c.session->on_message(reinterpret_cast<const std::uint8_t*>(subscribe.data()), subscribe.size(), true);
  EXPECT_EQ(c.session->subscription_of(id), 7u) << "the id is free again";
}

namespace {
// A receiver of converted messages as the recorder is one: it keeps each.
struct kept_receiver final : fg::channel_receiver {
  std::mutex mutex;
  std::vector<orvane::ws::shared_message> got;
  void deliver(std::uint32_t, const orvane::ws::shared_message& payload, const fg::stamp&) override {
    std::lock_guard lock(mutex);
    got.push_back(payload);
  }
  void tell_of(std::uint32_t, fg::status_level, const std::string&) override {}
  std::size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

orvane::ws::shared_message radar_cloud(orvane::ws::stream_id stream) {
  namespace fbs = orvane::fbs;
  flatbuffers::FlatBufferBuilder b;
  std::vector<fbs::RadarPoint> points{{fbs::Position(1, 2, 3), -1.5f, 0.5f, 7.f}};
  b.Finish(fbs::CreateMessage(b, fbs::MessageType_RadarPointCloud,
                              fbs::CreateRadarPointCloudDirect(b, 0, fbs::RadarRange_unknown_range, &points).Union()));
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  const auto* data = bytes->data();
  return {std::move(bytes), data, b.GetSize(), stream};
}
}  // namespace

// A channel's message is converted once for everyone watching it, a
// client's session and the recorder alike: they share the same bytes.
TEST(FoxgloveTopics, OneConversionServesEveryWatcher) {
  std::shared_ptr<orvane::ws::subscriber> topic;
  foxglove_topics topics({{stream_kind_named("radar"), 0, false}}, nullptr,
                         [&](const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_kind&,
                             std::uint8_t, stream_request, std::function<void(stream_hub::outcome)> done) {
                           topic = subscriber;
                           done({{}, {}});
                         });
  const auto channel = topics.channels().at(0);
  const auto recorder = std::make_shared<kept_receiver>(), client = std::make_shared<kept_receiver>();
  const auto held = topics.watch(channel, recorder, {});
  const auto also = topics.watch(channel, client, {});
  ASSERT_TRUE(topic);
  EXPECT_EQ(held, also);
  const auto stream = orvane::ws::new_stream("topics/radar");
  for (int i = 0; i < 3; ++i) {
    topic->send(radar_cloud(stream));
    for (int wait = 0; wait < 500 && (recorder->count() <= static_cast<std::size_t>(i) ||
                                      client->count() <= static_cast<std::size_t>(i));
         ++wait)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(recorder->count(), 3u);
  ASSERT_EQ(client->count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorder->got[i].data(), client->got[i].data()) << "converted twice";
    EXPECT_NE(recorder->got[i].size(), 0u);
  }
}

// A sensor the calibration does not mount is told once, by name, however
// many channels its stream has; a mounted one, and a kind that needs no
// mount, are not.
TEST(FoxgloveTopics, AnUnmountedSensorIsToldOnce) {
  namespace fbs = orvane::fbs;
  fbs::CalibrationT calibration;
  calibration.radars.push_back(std::make_unique<fbs::RadarConfigT>());
  calibration.radars[0]->extrinsics = std::make_unique<fbs::Extrinsics>(fbs::Position(3.8f, 0, 0.5f), fbs::Orientation());
  orvane::test::log_capture log;
  {
    const foxglove_topics topics({{stream_kind_named("radar"), 0, false},
                                  {stream_kind_named("camera"), 0, false},
                                  {stream_kind_named("entities"), 0, false}},
                                 &calibration,
                                 [](const std::shared_ptr<orvane::ws::subscriber>&, const stream_kind&, std::uint8_t,
                                    stream_request, std::function<void(stream_hub::outcome)>) {});
    EXPECT_EQ(topics.channels().back().topic, "calibration");
  }
  const auto text = log.text();
  const std::string told = "the calibration does not mount camera/0, so its frame does not reach vehicle";
  const auto first = text.find(told);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(told, first + 1), std::string::npos) << "told once, for its two channels: " << text;
  EXPECT_EQ(text.find("mount radar/0"), std::string::npos) << text;
  EXPECT_EQ(text.find("mount entities/0"), std::string::npos) << text;
}
