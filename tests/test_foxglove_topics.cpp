// The Foxglove channels' topics, with a stand-in for the providers: what a
// topic does when its stream cannot be subscribed to.

#include "app/foxglove_topics.hpp"
#include "app/stream_kinds.hpp"
#include "foxglove/session.hpp"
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
    session = std::make_shared<fg::session>("test", channels, orvane::ws::new_stream("topics/time"), std::move(hooks));
  }
  bool told(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& s : sent)
      if (s.find(part) != std::string::npos) return true;
    return false;
  }
};

template <typename F>
bool wait_until(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

}  // namespace

// The first client's subscription of a stream fails while a second client
// joins the topic being made: the first is refused, the second is told,
// and the next client to watch the channel subscribes the stream again,
// rather than sharing a topic that serves nobody.
TEST(FoxgloveTopics, AFirstSubscriptionThatFailsLeavesNoDeadTopic) {
  std::atomic<int> calls{0};
  std::atomic<bool> joined{false};
  foxglove_topics topics({{stream_kind_named("radar"), 0, false}}, nullptr,
                         [&](const std::shared_ptr<orvane::ws::subscriber>&, const stream_kind&, std::uint8_t,
                             stream_request) -> std::shared_ptr<void> {
                           if (calls++ == 0) {
                             wait_until([&] { return joined.load(); });
                             throw std::runtime_error("the radar cannot be reached");
                           }
                           return std::make_shared<int>(0);
                         });
  const auto channel = topics.channels().at(0);
  ASSERT_EQ(channel.topic, "radar/0");
  client first(topics.channels()), second(topics.channels()), third(topics.channels());
  std::thread refused([&] { EXPECT_THROW(topics.watch(channel, first.session), std::runtime_error); });
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  const auto held = topics.watch(channel, second.session);  // the topic being made
  EXPECT_NE(held, nullptr);
  joined = true;
  refused.join();
  EXPECT_TRUE(wait_until([&] { return second.told("radar/0 cannot be served: the radar cannot be reached"); }));
  EXPECT_FALSE(first.told("cannot be served")) << "the first client is refused by its watch instead";
  const auto again = topics.watch(channel, third.session);
  EXPECT_EQ(calls.load(), 2) << "a later client subscribes the stream again";
  EXPECT_NE(again, held);
}
