// The Foxglove protocol's pieces without a server: what a client's JSON
// becomes, one client's session and its refusals, the native messages in the
// Foxglove schemas (read back with the generated classes), the vehicle's
// place on the map, and the frames that carry a client's prefix before shared
// bytes.
#include "fbs/orvane_generated.h"
#include "foxglove/CompressedImage.pb.h"
#include "foxglove/CompressedVideo.pb.h"
#include "foxglove/FrameTransforms.pb.h"
#include "foxglove/LocationFix.pb.h"
#include "foxglove/PointCloud.pb.h"
#include "foxglove/SceneUpdate.pb.h"
#include "foxglove/conversion.hpp"
#include "foxglove/protocol.hpp"
#include "foxglove/session.hpp"
#include "clouds/cloud_packing.hpp"
#include "ws/frame_writer.hpp"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace fg = orvane::foxglove;
namespace fbs = orvane::fbs;
using orvane::ws::shared_message;

namespace {

// Parsing clears the target first, so a test may reuse one message object for several conversions
// without fields of the earlier one leaking in. It returns false when the bytes are no valid
// encoding of that type, which callers wrap in ASSERT_TRUE before reading any field.
template <typename Message>
bool parse(Message& message, const fg::encoded& bytes) {
  return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Copies only the payload: the frame header and any per-client prefix lie outside data() and
// size(), so they never show up in the string.
std::string text_of(const shared_message& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

}  // namespace

// Feeds the text parser one row at a time. A refusal comes back as a value, the refused_request
// alternative of the result, so a malformed message needs no exception handling in the caller.
TEST(FoxgloveProtocol, ClientMessagesAndTheirMistakes) {
  struct row {
    const char* text;
    const char* refused;  // a part of the reason; null: taken
  };
  // The first row must stay first, since its parsed content is checked again after the loop. The
  // numeric rows sit just past a limit: 4294967296 is 2^32, one more than an unsigned 32-bit id
  // can hold, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit value.
  const row rows[] = {
      {R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":3},{"id":7,"channelId":1}]})", nullptr},
      {R"({"op":"unsubscribe","subscriptionIds":[0,7]})", nullptr},
      {R"({"op":"subscribe","subscriptions":[]})", nullptr},
      {"", "not JSON"},
      {"{\"op\":\"subscribe\",", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"subscriptions":[]})", "no op"},
      {R"({"op":5})", "no op"},
      {R"({"op":"dance"})", "unknown op \"dance\""},
      {R"({"op":"getParameters","parameterNames":[]})", nullptr},
      {R"({"op":"getParameters","parameterNames":["paused"],"id":"x"})", nullptr},
      {R"({"op":"getParameters","parameterNames":[1]})", "parameterNames, strings"},
      {R"({"op":"getParameters","parameterNames":[],"id":3})", "id is a string"},
      {R"({"op":"setParameters","parameters":[{"name":"paused","value":true}],"id":"s"})", nullptr},
      {R"({"op":"setParameters","parameters":[{"name":"rate","value":2,"type":"float64"}]})", nullptr},
      {R"({"op":"setParameters","parameters":[{"name":"paused"}]})", "has no value"},
      {R"({"op":"setParameters","parameters":[{"name":"p","value":[1,2]}]})", "booleans, numbers or strings"},
      {R"({"op":"setParameters","parameters":[{"name":"p","value":"AA==","type":"byte_array"}]})",
       "booleans, numbers or strings"},
      {R"({"op":"setParameters","parameters":[{"value":1}]})", "needs a name"},
      {R"({"op":"setParameters","parameters":[{"name":"p","value":18446744073709551615}]})", "too large"},
      {R"({"op":"subscribeParameterUpdates","parameterNames":["paused"]})", nullptr},
      {R"({"op":"unsubscribeParameterUpdates","parameterNames":"paused"})", "parameterNames, strings"},
      {R"({"op":"advertise","channels":[]})", "does not support op advertise"},
      {R"({"op":"subscribe"})", "array of subscriptions"},
      {R"({"op":"subscribe","subscriptions":{}})", "array of subscriptions"},
      {R"({"op":"subscribe","subscriptions":[{"id":1}]})", "needs an id and a channelId"},
      {R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":1}]})", "needs an id and a channelId"},
      {R"({"op":"subscribe","subscriptions":[{"id":4294967296,"channelId":1}]})", "needs an id and a channelId"},
      {R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":1}]})", "needs an id and a channelId"},
      {R"({"op":"subscribe","subscriptions":[{"id":"1","channelId":1}]})", "needs an id and a channelId"},
      {R"({"op":"unsubscribe","subscriptionIds":["a"]})", "unsigned 32-bit"},
      {R"({"op":"unsubscribe"})", "array of subscriptionIds"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
       "not JSON"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto request = fg::read_client_message(r.text);
    // For an accepted row the loop asks only that it is not a refusal; it doesn't look at which
    // request type came out or what it holds.
    if (!r.refused) {
      EXPECT_FALSE(std::holds_alternative<fg::refused_request>(request));
    } else {
      // This has to be an ASSERT: std::get on another alternative would throw
      // std::bad_variant_access in the next line and hide which row went wrong.
      ASSERT_TRUE(std::holds_alternative<fg::refused_request>(request));
      // Matches a fragment, so the wording around it may change freely. The full reason is printed
      // on failure.
      EXPECT_NE(std::get<fg::refused_request>(request).reason.find(r.refused), std::string::npos)
          << std::get<fg::refused_request>(request).reason;
    }
  }
  const auto s = fg::read_client_message(rows[0].text);
  // Checks the order of the two fields too: in {0, 3} the 0 is the client's subscription id and
  // the 3 the channel. An id of 0 is as good as any other.
  EXPECT_EQ(std::get<fg::subscribe_request>(s).subscriptions,
            (std::vector<fg::subscription>{{0, 3}, {7, 1}}));
  std::string many = R"({"op":"unsubscribe","subscriptionIds":[)";
  // The loop runs to max_subscriptions_per_message inclusive and so writes one id more than the
  // limit. With a limit of 3 it would write "1,1,1,1". Only the refusal is checked, not its
  // reason.
  for (std::size_t i = 0; i <= fg::max_subscriptions_per_message; ++i) many += (i ? ",1" : "1");
  many += "]}";
  EXPECT_TRUE(std::holds_alternative<fg::refused_request>(fg::read_client_message(many)));
}

// A session with hooks that note what it sends and watches.
struct session_fixture {
  // Holds each message the session hands to its send hook, in order: statuses, time messages and
  // data alike. Tests clear it between steps so that counts and indices start from zero.
  std::vector<shared_message> sent;
  std::vector<std::string> watched, unwatched;
  // Makes the watch hook throw before it notes the topic, so a failed attempt leaves no trace in
  // `watched`.
  bool fail_watch = false;
  // Must be declared before `session`: members are initialised in the order of declaration, and
  // the session's initialiser reads this stream id.
  const orvane::ws::stream_id time_stream = orvane::ws::new_stream("test time");
  // The hooks capture `this`, so a fixture must stay where it was built; a copied or moved one
  // would still write into the old object's vectors. Being the last member, the session is also
  // destroyed first, while the vectors its hooks use still exist. Channel 1 is radar/0 and channel
  // 2 is camera/0, the numbers used throughout the session tests.
  fg::session session{"test server",
                      {.capabilities = {"time"}, .supported_encodings = {}, .data_span = {}},
                      {{1, "radar/0", fg::schema_kind::point_cloud}, {2, "camera/0", fg::schema_kind::compressed_image}},
                      {},
                      time_stream,
                      {[this](shared_message m) { sent.push_back(std::move(m)); },
                       [this](const fg::channel& c) {
                         // Thrown from within the session's handling of a subscribe. The session
                         // is expected to catch it and put the text into an error status.
                         if (fail_watch) throw std::runtime_error("no such device");
                         watched.push_back(c.topic);
                       },
                       [this](const fg::channel& c) { unwatched.push_back(c.topic); }}};

  // The last argument marks the message as text; a binary message goes to on_message directly with
  // false.
  void client_says(const std::string& text) {
    session.on_message(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), true);
  }
  // The statuses sent since the last call.
  std::vector<std::string> statuses() {
    std::vector<std::string> found;
    for (const auto& m : sent) {
      // Recognises a status by its op in the JSON text, so binary messages are passed over before
      // their bytes are searched.
      if (m.is_text() && text_of(m).find("\"op\":\"status\"") != std::string::npos) found.push_back(text_of(m));
    }
    // Drops the messages that were not statuses as well. A test that wants to look at those must
    // read `sent` before it calls this.
    sent.clear();
    return found;
  }
};

// open() is the one call that sends the greeting. The order matters to a client: it learns the
// server's capabilities first and the channels second, in exactly two messages.
TEST(FoxgloveSession, GreetsThenAdvertisesEveryChannelWithItsSchema) {
  session_fixture f;
  f.session.open();
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_TRUE(f.sent[0].is_text());
  EXPECT_NE(text_of(f.sent[0]).find(R"("op":"serverInfo")"), std::string::npos);
  EXPECT_NE(text_of(f.sent[0]).find(R"("capabilities":["time"])"), std::string::npos);
  const auto advertise = text_of(f.sent[1]);
  EXPECT_NE(advertise.find(R"("topic":"radar/0")"), std::string::npos);
  EXPECT_NE(advertise.find(R"("schemaName":"foxglove.CompressedImage")"), std::string::npos);
  // The descriptor set is binary and the advertisement is JSON, so the schema has to travel as
  // base64 text.
  EXPECT_NE(advertise.find(fg::base64(fg::schema_of(fg::schema_kind::point_cloud).descriptor_set)), std::string::npos);
}

// Starts with one good subscription, id 10 on channel 1, and then sends one mistake after another
// to the same session. Every mistake must leave that subscription, and the hooks' notes, as they
// were.
TEST(FoxgloveSession, EachMistakeIsAnErrorStatusAndTheOtherSubscriptionsStay) {
  session_fixture f;
  f.client_says(R"({"op":"subscribe","subscriptions":[{"id":10,"channelId":1}]})");
  ASSERT_EQ(f.watched, std::vector<std::string>{"radar/0"});
  // Empties the list so that the first row's count of statuses covers only that row.
  f.sent.clear();
  struct row {
    const char* text;
    bool binary;
    const char* status;
  };
  // The first four rows are well-formed requests that only the session can refuse, because the
  // answer depends on its state: which channels exist, which ids are taken and which channels
  // already have a subscriber. The others are refused for what they are, whatever the state.
  const row rows[] = {
      {R"({"op":"subscribe","subscriptions":[{"id":11,"channelId":99}]})", false, "channel 99 is not advertised"},
      {R"({"op":"subscribe","subscriptions":[{"id":10,"channelId":2}]})", false, "subscription id 10 is already in use"},
      {R"({"op":"subscribe","subscriptions":[{"id":12,"channelId":1}]})", false, "channel 1 is already subscribed"},
      {R"({"op":"unsubscribe","subscriptionIds":[55]})", false, "subscription id 55 is not known"},
      {"not json", false, "not JSON"},
      {R"({"op":"warp"})", false, "unknown op"},
      {"\x01\x00\x00\x00\x00", true, "offers no client publishing"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    f.session.on_message(reinterpret_cast<const std::uint8_t*>(r.text), std::strlen(r.text), !r.binary);
    const auto statuses = f.statuses();
    // Exactly one status for each mistake; the ASSERT also guards the indexing below.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_NE(statuses[0].find(R"("level":2)"), std::string::npos) << statuses[0];
    EXPECT_NE(statuses[0].find(r.status), std::string::npos) << statuses[0];
    // Asks by channel and gets the client's id: channel 1 still answers 10 after each row, even
    // after the row that tried to use id 10 for channel 2.
    EXPECT_EQ(f.session.subscription_of(1), 10u) << "the client keeps its subscription";
  }
  // The refused rows reached neither hook. In particular, the second subscription to channel 1
  // didn't watch radar/0 again.
  EXPECT_EQ(f.watched, std::vector<std::string>{"radar/0"});
  EXPECT_TRUE(f.unwatched.empty());

  // A stream that cannot be served is an error, and no subscription.
  f.fail_watch = true;
  // Both the id and the channel are valid here, so the request gets as far as the watch hook,
  // which throws. The status joins the topic and the exception's text.
  f.client_says(R"({"op":"subscribe","subscriptions":[{"id":20,"channelId":2}]})");
  const auto statuses = f.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_NE(statuses[0].find("cannot serve camera/0: no such device"), std::string::npos);
  EXPECT_FALSE(f.session.subscription_of(2));
  f.fail_watch = false;
  // The same id and channel as the failed attempt. If the session had kept a record of that
  // attempt, this would be refused as already in use.
  f.client_says(R"({"op":"subscribe","subscriptions":[{"id":20,"channelId":2}]})");
  EXPECT_EQ(f.session.subscription_of(2), 20u) << "the id is free again";

  f.client_says(R"({"op":"unsubscribe","subscriptionIds":[10]})");
  EXPECT_EQ(f.unwatched, std::vector<std::string>{"radar/0"});
  f.session.close();
  // close() unwatches what is still subscribed and nothing else: camera/0 is added, while radar/0,
  // given up by the client just before, isn't reported a second time.
  EXPECT_EQ(f.unwatched, (std::vector<std::string>{"radar/0", "camera/0"}));
}

// Follows single deliveries through a session with one subscription and checks both kinds of
// binary message it sends: the time message and the data message with its prefix.
TEST(FoxgloveSession, MessagesCarryTheSubscriptionAndTimeMessagesGoAhead) {
  session_fixture f;
  // 258 is 0x0102, so its little-endian bytes are 2, 1, 0, 0. Two different non-zero bytes would
  // show a swapped byte order or an id cut to one byte.
  f.client_says(R"({"op":"subscribe","subscriptions":[{"id":258,"channelId":1}]})");
  const auto stream = orvane::ws::new_stream("test radar");
  const std::string bytes = "payload";
  const shared_message payload(std::make_shared<std::string>(bytes), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               bytes.size(), stream);
  constexpr std::uint64_t t0 = 1'700'000'000'000'000'000;
  // A stamp holds the message time and the number of the replay's run; the third field stays 0 in
  // these tests.
  const auto at = [](std::uint64_t time, std::uint64_t run = 0) { return fg::stamp{time, run, 0}; };
  f.session.deliver(1, payload, at(t0));
  f.session.deliver(1, payload, at(t0 + 10'000'000));     // too soon for another time message
  f.session.deliver(1, payload, at(t0 + 60'000'000));     // a time message first
  f.session.deliver(1, payload, at(t0 - 5'000'000'000, 1));  // the replay began again
  f.session.deliver(2, payload, at(t0));                  // not subscribed
  // Five deliveries make seven messages. The first sends time and data (0, 1), the second only
  // data (2), the third time and data (3, 4) as 60 ms have passed, the fourth time and data (5, 6)
  // because the run changed although its time is earlier. The fifth sends nothing, as channel 2
  // has no subscription. A successful subscribe sends no answer, or the indices would shift.
  ASSERT_EQ(f.sent.size(), 7u);
  const std::size_t times[] = {0, 3, 5};
  for (const auto i : times) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.sent[i].stream(), f.time_stream);
    // One opcode byte, here 2, and eight bytes of time.
    ASSERT_EQ(f.sent[i].size(), 9u);
    EXPECT_EQ(f.sent[i].data()[0], 2);
  }
  const auto& m = f.sent[1];
  EXPECT_EQ(m.stream(), stream) << "the stream's lane keeps only its newest";
  EXPECT_EQ(m.data(), payload.data()) << "the bytes are shared, not copied";
  // The prefix of a data message is 1 byte of opcode, 4 of subscription id and 8 of time, hence
  // the offsets 1 and 5 below. memcpy is used because those offsets aren't aligned for the
  // integers read there.
  ASSERT_EQ(m.prefix_size(), 13u);
  EXPECT_EQ(m.prefix()[0], 1);
  std::uint32_t id = 0;
  std::uint64_t time = 0;
  std::memcpy(&id, m.prefix() + 1, 4);
  std::memcpy(&time, m.prefix() + 5, 8);
  EXPECT_EQ(id, 258u);
  EXPECT_EQ(time, t0);
  f.session.close();
  f.sent.clear();
  // Run 1 is the session's current run and channel 1 had a subscription, so only the close can be
  // what stops this delivery.
  f.session.deliver(1, payload, at(t0, 1));
  EXPECT_TRUE(f.sent.empty()) << "nothing after close";
}

// Within a run of the replay a client's time never goes back, whichever
// topic's conversion finishes first; what was sent before a seek the client
// was told of is not sent at all.
TEST(FoxgloveSession, TimeNeverGoesBackWithinARun) {
  session_fixture f;
  f.client_says(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1},{"id":2,"channelId":2}]})");
  // One byte is enough: this test looks at the times in the prefixes only.
  const auto payload = shared_message::copy_of(reinterpret_cast<const std::uint8_t*>("x"), 1);
  constexpr std::uint64_t t0 = 1'700'000'000'000'000'000;
  // The message times that go out, in order.
  const auto times = [&] {
    std::vector<std::uint64_t> found;
    for (const auto& m : f.sent) {
      // A prefix of 13 bytes marks a data message; the time messages sent in between are left out
      // this way.
      if (m.prefix_size() != 13) continue;
      std::uint64_t time = 0;
      std::memcpy(&time, m.prefix() + 5, 8);
      found.push_back(time);
    }
    // Emptied on each call, so the next call reports only what was delivered after this one.
    f.sent.clear();
    return found;
  };
  f.session.deliver(1, payload, {t0 + 60, 1, 0});
  f.session.deliver(2, payload, {t0 + 30, 1, 0});  // converted later, stamped earlier
  f.session.deliver(1, payload, {t0 + 90, 1, 0});
  // The second delivery is stamped t0 + 30 but goes out as t0 + 60, the newest time already sent.
  // It is raised, not dropped, so the client still gets that topic's message. The third is later
  // than both and keeps its own time.
  EXPECT_EQ(times(), (std::vector<std::uint64_t>{t0 + 60, t0 + 60, t0 + 90}));

  // Announces run 2 with an earlier start. Time may go back here because the run is new, and the
  // client is told through a single time message without waiting for data.
  f.session.restarted(2, t0 - 1'000'000'000);  // a seek back
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].stream(), f.time_stream) << "the new run's time at once";
  f.sent.clear();
  f.session.deliver(1, payload, {t0 + 100, 1, 0});  // converted before the seek
  f.session.deliver(2, payload, {t0 - 999'000'000, 2, 0});
  // The delivery from run 1 is dropped although its time is the larger one, since the run decides
  // before the time does. The one from run 2 lies 1 ms after the new start and goes out unchanged,
  // not raised to anything run 1 had reached.
  EXPECT_EQ(times(), std::vector<std::uint64_t>{t0 - 999'000'000});
  f.session.restarted(2, t0);  // the same run again changes nothing
  // An older run number is ignored like a repeated one, so a late announcement can't take the
  // client back to a run it has left.
  f.session.restarted(1, t0);
  EXPECT_TRUE(f.sent.empty());
}

// The binary requests, built byte by byte from the Foxglove SDK's layout,
// and the binary answers.
TEST(FoxgloveProtocol, BinaryRequestsAndAnswers) {
  // Builds a playback request: opcode 3, command, 4 bytes of speed, a flag for the seek, 8 bytes
  // of seek time, 4 bytes of id length, then the id, with numbers little-endian. That is 19 bytes
  // before the id. `cut` takes bytes off the end after the length is written, so the length then
  // promises more than is there.
  const auto playback = [](std::uint8_t command, float speed, bool seeks, std::uint64_t seek, const std::string& id,
                           std::size_t cut = 0) {
    std::vector<std::uint8_t> b = {3, command};
    std::uint32_t speed_bits = 0;
    // Takes the float's bit pattern, which is what goes over the wire; a cast would convert 2.5 to
    // 2.
    std::memcpy(&speed_bits, &speed, 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(speed_bits >> (8 * i)));
    b.push_back(seeks ? 1 : 0);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(seek >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(id.size() >> (8 * i)));
    b.insert(b.end(), id.begin(), id.end());
    b.erase(b.end() - static_cast<std::ptrdiff_t>(cut), b.end());
    return b;
  };
  // Every byte of the seek time differs, so a wrong byte order or offset can't give the expected
  // value by chance.
  const auto taken = fg::read_binary_client_message(playback(1, 2.5f, true, 0x0102030405060708, "ab").data(),
                                                     playback(1, 2.5f, true, 0x0102030405060708, "ab").size());
  const auto* p = std::get_if<fg::playback_request>(&taken);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->command, fg::playback_command::pause);
  EXPECT_EQ(p->speed, 2.5f);
  EXPECT_EQ(p->seek_ns, 0x0102030405060708u);
  EXPECT_EQ(p->id, "ab");
  // The flag is 0 but the eight bytes of the seek time are still sent, here as 99. The layout
  // keeps its fixed offsets either way, and the flag alone decides whether seek_ns has a value.
  const auto no_seek = playback(0, 1, false, 99, "");
  const auto plain = fg::read_binary_client_message(no_seek.data(), no_seek.size());
  ASSERT_TRUE(std::holds_alternative<fg::playback_request>(plain));
  EXPECT_FALSE(std::get<fg::playback_request>(plain).seek_ns) << "the seek time is there, and ignored";

  // Opcode 2, service 9, call 7, encoding length 4, "json", then the payload. The payload has no
  // length of its own: it is whatever follows the encoding, here the two bytes of "{}".
  const std::vector<std::uint8_t> call = {2, 9, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 'j', 's', 'o', 'n', '{', '}'};
  const auto called = fg::read_binary_client_message(call.data(), call.size());
  const auto* c = std::get_if<fg::service_call>(&called);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->service, 9u);
  EXPECT_EQ(c->call, 7u);
  EXPECT_EQ(c->encoding, "json");
  EXPECT_EQ(std::string(c->payload.begin(), c->payload.end()), "{}");

  struct row {
    std::vector<std::uint8_t> bytes;
    const char* refused;
  };
  auto long_encoding = call;
  // Offset 9 is the lowest byte of the encoding length, after 1 byte of opcode and two 4-byte ids.
  // It now claims 40 bytes while only 6 follow the length field.
  long_encoding[9] = 40;
  // The cuts hit different places. With the id "abc" and one byte gone, the length says 3 and 2
  // are left. With an empty id and one byte gone, the length field itself is incomplete at 18
  // bytes in all. Both must be caught before anything past the end is read.
  const row rows[] = {
      {{}, "empty"},
      {playback(0, 1, false, 0, "abc", 1), "id is cut short"},
      {playback(0, 1, false, 0, "", 1), "cut short"},
      {playback(2, 1, false, 0, "x"), "unknown playback command 2"},
      {playback(0, 1, false, 0, "\xff\xfe"), "not UTF-8"},
      {{2, 1, 0, 0, 0, 1, 0, 0}, "service call is cut short"},
      {long_encoding, "encoding is cut short"},
      {{1, 1, 0, 0, 0}, "no client publishing"},
      {{9}, "unknown binary opcode 9"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.refused);
    const auto request = fg::read_binary_client_message(r.bytes.data(), r.bytes.size());
    ASSERT_TRUE(std::holds_alternative<fg::refused_request>(request));
    EXPECT_NE(std::get<fg::refused_request>(request).reason.find(r.refused), std::string::npos)
        << std::get<fg::refused_request>(request).reason;
  }

  // A labelled service's request.
  const std::pair<const char*, const char*> labels[] = {
      {"", ""}, {"{}", ""}, {R"({"label":"bumpy road"})", "bumpy road"}, {R"({"label":1})", nullptr},
      {"[]", nullptr}, {"{\"label\":", nullptr}};
  // A null label means the request must be refused. No bytes at all and an object without a label
  // are both accepted and give an empty label; a label of the wrong type, a non-object and broken
  // JSON are refused with the same reason.
  for (const auto& [text, label] : labels) {
    SCOPED_TRACE(text);
    const auto read = fg::read_label_request(std::vector<std::uint8_t>(text, text + std::strlen(text)));
    if (label)
      EXPECT_EQ(std::get<std::string>(read), label);
    else
      EXPECT_NE(std::get<fg::refused_request>(read).reason.find("optional string \"label\""), std::string::npos);
  }

  const auto state = fg::playback_state_message({fg::playback_status::ended, 0x1122334455667788, 0.5f, true, "id"});
  const std::vector<std::uint8_t> expected_state = {5,    3,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0,
                                                    0,    0,    0x3f, 1,    2,    0,    0,    0,    'i',  'd'};
  // 21 bytes: opcode 5, status 3 for ended, the time with its lowest byte first, 0.5f as
  // 0x3F000000 (so 0, 0, 0, 0x3f), the flag 1, the id length 2 and the id.
  EXPECT_EQ(state, expected_state);
  const auto response = fg::service_call_response(9, 7, "json", "{}");
  std::vector<std::uint8_t> expected_response = call;
  // A response repeats the request's layout, with the same service id, call id, encoding and
  // payload; only the opcode differs, 3 in place of 2.
  expected_response[0] = 3;
  EXPECT_EQ(response, expected_response);
}

TEST(SharedMessage, APrefixGoesBetweenTheHeaderAndTheSharedBytes) {
  const std::uint8_t prefix[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  // The prefix counts towards the frame's length, so the header can't be reused from the plain
  // message. 100 + 13 still fits the one-byte length. 120 would fit it but 133 needs the 16-bit
  // form; 65530 would fit 16 bits but 65543 needs 64. 70000 needs 64 bits with or without the
  // prefix.
  for (const std::size_t size : {std::size_t{100}, std::size_t{120}, std::size_t{65530}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes(size, 0xAB);
    const auto plain = shared_message::copy_of(bytes.data(), bytes.size());
    const auto prefixed = plain.with_prefix(prefix, sizeof prefix);
    orvane::ws::frame_writer writer;
    const std::vector<shared_message> messages = {prefixed};  // the buffers point into them
    const auto& buffers = writer.frames(messages, true);
    std::string frame;
    // Joins the buffers as they would follow each other on the wire, so the checks below see one
    // frame and don't depend on how many pieces the writer makes.
    for (const auto& b : buffers) frame.append(static_cast<const char*>(b.data()), b.size());
    ASSERT_EQ(frame.size(), prefixed.header_size() + 13 + size);
    // 0x82 is a final frame with the binary opcode; the text message further down has 0x81.
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x82);
    std::uint64_t length = static_cast<std::uint8_t>(frame[1]) & 0x7F;
    // A length of 126 says that the real one follows in 2 bytes, and 127 that it follows in 8,
    // both with the highest byte first, unlike the little-endian fields of the Foxglove messages
    // themselves.
    if (length == 126) length = static_cast<std::uint8_t>(frame[2]) << 8 | static_cast<std::uint8_t>(frame[3]);
    if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | static_cast<std::uint8_t>(frame[2 + i]);
    }
    EXPECT_EQ(length, 13 + size);
    EXPECT_EQ(std::memcmp(frame.data() + prefixed.header_size(), prefix, 13), 0);
    // The same address as the plain message: adding a prefix copies no payload, so one converted
    // message can serve many clients with different prefixes.
    EXPECT_EQ(prefixed.data(), plain.data());
  }
  const auto text = shared_message::text("{\"op\":\"status\"}");
  EXPECT_TRUE(text.is_text());
  EXPECT_EQ(text.header()[0], 0x81);
  // 13 bytes were taken above and 17 are refused by an exception, so a prefix that is too long is
  // never silently shortened.
  std::uint8_t long_prefix[17] = {};
  EXPECT_THROW(text.with_prefix(long_prefix, sizeof long_prefix), std::length_error);
}

namespace {

// Wraps a table in the root message and copies the result out, so the bytes don't depend on the
// builder afterwards. `type` has to name the table that `m` points to: the offset is passed as
// void, so the compiler can't notice a mismatch.
std::vector<std::uint8_t> finished(flatbuffers::FlatBufferBuilder& b, fbs::MessageType type, flatbuffers::Offset<void> m) {
  b.Finish(fbs::CreateMessage(b, type, m));
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// The reference points into `bytes`, which must therefore outlive it. Nothing is verified here, so
// the vector has to hold a finished buffer.
const fbs::Message& message_of(const std::vector<std::uint8_t>& bytes) { return *fbs::GetMessage(bytes.data()); }

// Uses memcpy because a lidar point takes 13 bytes, which puts most floats at unaligned offsets.
// The caller keeps offset + 4 within the data.
float float_at(const std::string& data, std::size_t offset) {
  float v;
  std::memcpy(&v, data.data() + offset, 4);
  return v;
}

}  // namespace

// Sends the same 500 positions through three forms: radar points, plain lidar points and packed
// lidar points. The first two must come out bit for bit, which is why floats are compared with
// EXPECT_EQ; only the packed form is allowed a tolerance.
TEST(FoxgloveConversion, CloudsKeepEveryPointToTheFloat) {
  constexpr std::uint64_t time = 1'700'000'000'123'456'789;
  std::vector<fbs::RadarPoint> radar;
  std::vector<fbs::LidarPoint> lidar;
  std::vector<orvane::clouds::point> packed_points;
  for (int i = 0; i < 500; ++i) {
    const float x = 0.1f * static_cast<float>(i), y = -3.3f + static_cast<float>(i) / 7.f, z = 0.25f;
    radar.emplace_back(fbs::Position(x, y, z), -1.5f, 0.5f, static_cast<float>(i % 30));
    // The intensity wraps at 256, so point 255 has 255, point 256 has 0 and point 499 has 243.
    // Values above 127 show whether the byte is kept as unsigned.
    lidar.emplace_back(fbs::Position(x, y, z), static_cast<std::uint8_t>(i));
    packed_points.push_back({x, y, z, static_cast<std::uint8_t>(i)});
  }
  flatbuffers::FlatBufferBuilder rb;
  const auto radar_message = finished(rb, fbs::MessageType_RadarPointCloud,
                                      fbs::CreateRadarPointCloudDirect(rb, 0, fbs::RadarRange_unknown_range, &radar).Union());
  flatbuffers::FlatBufferBuilder lb;
  const auto lidar_message =
      finished(lb, fbs::MessageType_LidarPointCloud, fbs::CreateLidarPointCloudDirect(lb, 1, &lidar).Union());
  const auto packed = orvane::clouds::pack(packed_points);
  flatbuffers::FlatBufferBuilder pb;
  // A packed cloud carries no point list: null goes where the points would be, and the encoding
  // tells the reader to use the packed bytes.
  const auto packed_message =
      finished(pb, fbs::MessageType_LidarPointCloud,
               fbs::CreateLidarPointCloudDirect(pb, 1, nullptr, fbs::PointEncoding_compressed, &packed).Union());

  ::foxglove::PointCloud cloud;
  ASSERT_TRUE(parse(cloud, fg::convert(message_of(radar_message), time, "radar/0")));
  EXPECT_EQ(cloud.frame_id(), "radar/0");
  EXPECT_EQ(cloud.timestamp().seconds(), 1'700'000'000);
  EXPECT_EQ(cloud.timestamp().nanos(), 123'456'789);
  // Six floats of 4 bytes. The order of the names below fixes the offsets: x at 0, y at 4, z at 8,
  // velocity at 12, ground relative velocity at 16 and snr at 20.
  ASSERT_EQ(cloud.point_stride(), 24u);
  ASSERT_EQ(cloud.data().size(), 500u * 24);
  std::vector<std::string> names;
  for (const auto& f : cloud.fields()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "z", "velocity", "ground_relative_velocity", "snr"}));
  for (std::size_t i = 0; i < radar.size(); ++i) {
    EXPECT_EQ(float_at(cloud.data(), i * 24), radar[i].position().x());
    EXPECT_EQ(float_at(cloud.data(), i * 24 + 4), radar[i].position().y());
    EXPECT_EQ(float_at(cloud.data(), i * 24 + 12), -1.5f);
    EXPECT_EQ(float_at(cloud.data(), i * 24 + 20), radar[i].signal_to_noise_ratio());
  }

  ASSERT_TRUE(parse(cloud, fg::convert(message_of(lidar_message), time, "lidar/1")));
  // Three floats and one byte of intensity at offset 12, with no padding after it; the next point
  // starts at 13.
  ASSERT_EQ(cloud.point_stride(), 13u);
  ASSERT_EQ(cloud.data().size(), 500u * 13);
  for (std::size_t i = 0; i < lidar.size(); ++i) {
    EXPECT_EQ(float_at(cloud.data(), i * 13 + 8), lidar[i].position().z());
    EXPECT_EQ(static_cast<std::uint8_t>(cloud.data()[i * 13 + 12]), lidar[i].intensity());
  }
  // A packed cloud comes unpacked: within the packing's step.
  ASSERT_TRUE(parse(cloud, fg::convert(message_of(packed_message), time, "lidar/1")));
  ASSERT_EQ(cloud.data().size(), 500u * 13);
  // Compares the last point, so it also shows that unpacking keeps the order and loses no point on
  // the way.
  EXPECT_NEAR(float_at(cloud.data(), 499 * 13), packed_points[499].x, orvane::clouds::packing_step);

  // Half of the packed bytes. The conversion must throw instead of handing out a shorter cloud
  // that looks complete.
  const std::vector<std::uint8_t> damaged(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  flatbuffers::FlatBufferBuilder db;
  const auto damaged_message =
      finished(db, fbs::MessageType_LidarPointCloud,
               fbs::CreateLidarPointCloudDirect(db, 1, nullptr, fbs::PointEncoding_compressed, &damaged).Union());
  EXPECT_THROW(fg::convert(message_of(damaged_message), time, "lidar/1"), fg::conversion_error);
}

TEST(FoxgloveConversion, PicturesPositionsEntitiesAndMountings) {
  // Five seconds and one nanosecond, so that a time rounded to microseconds or milliseconds would
  // lose the 1 in nanos.
  constexpr std::uint64_t time = 5'000'000'001;
  // Start and end markers with a few bytes between them, not a decodable picture. The conversion
  // has to pass them on unopened, byte for byte.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
  flatbuffers::FlatBufferBuilder cb;
  const auto camera = finished(cb, fbs::MessageType_CameraFrame,
                               fbs::CreateCameraFrame(cb, 0, fbs::CreateImageDirect(cb, fbs::ImageFormat_jpeg, 64, 48, &jpeg))
                                   .Union());
  ::foxglove::CompressedImage image;
  ASSERT_TRUE(parse(image, fg::convert(message_of(camera), time, "camera/0")));
  EXPECT_EQ(image.format(), "jpeg");
  EXPECT_EQ(image.data(), std::string(jpeg.begin(), jpeg.end()));
  flatbuffers::FlatBufferBuilder rawb;
  // 64 by 48 pixels of 3 bytes make 9216 bytes, the right size for the image, so the refusal is
  // down to the format alone.
  const std::vector<std::uint8_t> planes(64 * 48 * 3);
  const auto raw = finished(rawb, fbs::MessageType_FreespaceFrame,
                            fbs::CreateFreespaceFrame(rawb, 0, fbs::CreateImageDirect(rawb, fbs::ImageFormat_rgb888, 64, 48, &planes))
                                .Union());
  EXPECT_THROW(fg::convert(message_of(raw), time, "freespace/0"), fg::conversion_error)
      << "only JPEG and video are converted";

  // A video frame goes as it is, named by its codec, in its stream's frame.
  const std::vector<std::uint8_t> access_unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88};
  // The same bytes go in under all three codecs. The name that comes out can only have come from
  // the image's format field, not from a look at the data.
  for (const auto& [format, name] : {std::pair{fbs::ImageFormat_h264, "h264"}, std::pair{fbs::ImageFormat_vp8, "vp8"},
                                     std::pair{fbs::ImageFormat_vp9, "vp9"}}) {
    SCOPED_TRACE(name);
    flatbuffers::FlatBufferBuilder vb;
    const auto frame = fbs::CreateImageDirect(vb, format, 64, 48, &access_unit, nullptr, nullptr, true);
    const auto video = finished(vb, fbs::MessageType_CameraFrame, fbs::CreateCameraFrame(vb, 0, frame).Union());
    ::foxglove::CompressedVideo out;
    ASSERT_TRUE(parse(out, fg::convert(message_of(video), time, "camera/0")));
    EXPECT_EQ(out.format(), name);
    EXPECT_EQ(out.frame_id(), "camera/0");
    EXPECT_EQ(out.timestamp().seconds(), 5);
    EXPECT_EQ(out.timestamp().nanos(), 1);
    EXPECT_EQ(out.data(), std::string(access_unit.begin(), access_unit.end()));
  }

  flatbuffers::FlatBufferBuilder gb;
  const auto position = finished(gb, fbs::MessageType_Localization,
                                 fbs::CreateLocalization(gb, 48.137154, 11.576124, 90.0, true).Union());
  ::foxglove::LocationFix fix;
  ASSERT_TRUE(parse(fix, fg::convert(message_of(position), time, "localization/0")));
  EXPECT_EQ(fix.latitude(), 48.137154);
  EXPECT_EQ(fix.longitude(), 11.576124);

  std::vector<fbs::Entity> entities = {{2, fbs::Position(10, -2, 0), 3.5f}, {9, fbs::Position(-4, 1, 0.5f), 0}};
  flatbuffers::FlatBufferBuilder eb;
  const auto list = finished(eb, fbs::MessageType_EntitiesList, fbs::CreateEntitiesListDirect(eb, &entities).Union());
  ::foxglove::SceneUpdate update;
  ASSERT_TRUE(parse(update, fg::convert(message_of(list), time, "entities/0")));
  ASSERT_EQ(update.deletions_size(), 1) << "each list replaces the one before";
  // Deleting everything before adding means that an entity missing from the newest list disappears
  // from the client's scene without the server having to remember ids.
  EXPECT_EQ(update.deletions(0).type(), ::foxglove::SceneEntityDeletion::ALL);
  ASSERT_EQ(update.entities_size(), 2);
  ASSERT_EQ(update.entities(1).cubes_size(), 1);
  EXPECT_EQ(update.entities(1).cubes(0).pose().position().x(), -4);
  EXPECT_EQ(update.entities(1).frame_id(), fg::vehicle_frame);
  // The viewer's colours: class 2 is 0xff6b6b, class 9 the same as class 1 (eight colours), 0xffd35c.
  EXPECT_NEAR(update.entities(0).cubes(0).color().g(), 0x6b / 255.0, 1e-9);
  EXPECT_NEAR(update.entities(1).cubes(0).color().g(), 0xd3 / 255.0, 1e-9);

  // Only the second lidar gets extrinsics. Its frame must still be called lidar/1, by its place in
  // the list, and not be renumbered because the first one is skipped.
  fbs::CalibrationT calibration;
  calibration.lidars.push_back(std::make_unique<fbs::LidarConfigT>());
  calibration.lidars.push_back(std::make_unique<fbs::LidarConfigT>());
  calibration.lidars[1]->extrinsics =
      std::make_unique<fbs::Extrinsics>(fbs::Position(1.5f, 0, 2), fbs::Orientation(0, 0, 1.5707963f));
  ::foxglove::FrameTransforms transforms;
  ASSERT_TRUE(transforms.ParseFromString(fg::frame_transforms(calibration, time)));
  ASSERT_EQ(transforms.transforms_size(), 1) << "a sensor without extrinsics has no transform";
  EXPECT_EQ(fg::mounted_frames(calibration), std::vector<std::string>{"lidar/1"});
  const auto& transform = transforms.transforms(0);
  EXPECT_EQ(transform.parent_frame_id(), "vehicle");
  EXPECT_EQ(transform.child_frame_id(), "lidar/1");
  EXPECT_EQ(transform.translation().z(), 2);
  // A yaw of pi / 2: about z by a quarter turn.
  EXPECT_NEAR(transform.rotation().z(), std::sqrt(0.5), 1e-6);
  // A quarter turn about z is the quaternion with z = sin(45°) and w = cos(45°), both 0.7071,
  // while x and y stay 0.
  EXPECT_NEAR(transform.rotation().w(), std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(transform.rotation().x(), 0, 1e-6);

  flatbuffers::FlatBufferBuilder xb;
  const auto config = finished(xb, fbs::MessageType_Config, fbs::CreateConfig(xb).Union());
  // A message kind that has no Foxglove form is refused with an exception, not turned into an
  // empty message.
  EXPECT_THROW(fg::convert(message_of(config), time, "config"), fg::conversion_error);
}

namespace {

// The one transform of a map placement's message.
::foxglove::FrameTransform placed(fg::map_placement& placement, double latitude, double longitude,
                                  double heading = NAN, std::uint64_t time = 7'000'000'002) {
  ::foxglove::FrameTransforms transforms;
  const auto bytes = placement.place(latitude, longitude, heading, time);
  EXPECT_TRUE(parse(transforms, bytes));
  EXPECT_EQ(transforms.transforms_size(), 1);
  // ASSERT can't be used in a function that returns a value, so a wrong count is only recorded and
  // an empty transform goes back instead of indexing an empty list.
  return transforms.transforms_size() ? transforms.transforms(0) : ::foxglove::FrameTransform{};
}

// The yaw a rotation about z turns by, in degrees.
double yaw_of(const ::foxglove::FrameTransform& t) {
  EXPECT_EQ(t.rotation().x(), 0);
  EXPECT_EQ(t.rotation().y(), 0);
  EXPECT_NEAR(t.rotation().w() * t.rotation().w() + t.rotation().z() * t.rotation().z(), 1, 1e-12);
  // The quaternion holds half the angle: for a yaw of 90 degrees z and w are both 0.7071, atan2
  // gives 45 and the factor 2 restores 90. The result may differ from the expected yaw by a full
  // turn, so compare it with expect_same_angle.
  return 2 * std::atan2(t.rotation().z(), t.rotation().w()) * 180 / std::numbers::pi;
}

// The same angle, in degrees, to within `margin`.
void expect_same_angle(double got, double expected, double margin = 1e-9) {
  // remainder() brings the difference into -180 to 180 degrees: 270 against -90 differs by 360,
  // which becomes 0.
  EXPECT_NEAR(std::remainder(got - expected, 360), 0, margin) << got << " for " << expected;
}

// Metres per radian along a meridian and along a parallel at `latitude`
// (degrees) on WGS-84: the radii of curvature, the textbook way to turn
// small steps in latitude and longitude into north and east.
double metres_per_radian_north(double latitude) {
  // `a` is the equatorial radius in metres, `f` the flattening and `e2` the squared eccentricity
  // that follows from it. The result is the radius of curvature along the meridian, which grows
  // from the equator towards the poles.
  constexpr double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double s = std::sin(latitude * std::numbers::pi / 180);
  return a * (1 - e2) / std::pow(1 - e2 * s * s, 1.5);
}
double metres_per_radian_east(double latitude) {
  constexpr double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double s = std::sin(latitude * std::numbers::pi / 180);
  // The radius of curvature across the meridian, times the cosine of the latitude: the radius of
  // the circle of that parallel. It shrinks to 0 at the poles.
  return a / std::sqrt(1 - e2 * s * s) * std::cos(latitude * std::numbers::pi / 180);
}

}  // namespace

// A position's east and north of the first one, in metres, to the
// centimetre, as the radii of curvature give them for steps of a few
// hundred metres anywhere on Earth.
TEST(FoxgloveMapPlacement, EastAndNorthOfTheFirstPosition) {
  // A thousandth of a degree at 45 degrees: 111.13 m north, 78.85 m east.
  EXPECT_NEAR(metres_per_radian_north(45) * 0.001 * std::numbers::pi / 180, 111.13, 0.01);
  // Ties the two helpers to known distances first, since the rows below take their expected values
  // from them.
  EXPECT_NEAR(metres_per_radian_east(45) * 0.001 * std::numbers::pi / 180, 78.85, 0.01);
  struct row {
    const char* where;
    double latitude, longitude;  // the origin
    double to_latitude, to_longitude;
  };
  const row rows[] = {
      {"north at 45", 45, 7, 45.001, 7},
      {"east at 45", 45, 7, 45, 7.001},
      {"south-west at 45", 45, 7, 44.999, 6.999},
      {"east on the equator", 0, 0, 0, 0.001},
      {"south-east in the south", -33.9, 151.2, -33.9015, 151.2025},
      {"north-west far north", 69.65, 18.95, 69.6515, 18.947},
      {"over the antimeridian", 10, 179.9995, 10.0005, -179.9995},
      {"the demo's drive", 48.155, 11.584, 48.1559, 11.584},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.where);
    // A new placement for each row, because the first position placed becomes the origin of the
    // map and would otherwise carry over.
    fg::map_placement placement;
    const auto origin = placed(placement, r.latitude, r.longitude);
    EXPECT_EQ(origin.parent_frame_id(), "map");
    EXPECT_EQ(origin.child_frame_id(), "vehicle");
    EXPECT_EQ(origin.translation().x(), 0);
    EXPECT_EQ(origin.translation().y(), 0);
    const auto t = placed(placement, r.to_latitude, r.to_longitude, NAN, 9'000'000'003);
    EXPECT_EQ(t.timestamp().seconds(), 9);
    EXPECT_EQ(t.timestamp().nanos(), 3);
    // The remainder takes the short way round: from 179.9995 to -179.9995 the plain difference is
    // -359.999 degrees, which becomes 0.001 to the east.
    const double step_east = std::remainder(r.to_longitude - r.longitude, 360) * std::numbers::pi / 180,
                 step_north = (r.to_latitude - r.latitude) * std::numbers::pi / 180;
    EXPECT_NEAR(t.translation().x(), metres_per_radian_east(r.to_latitude) * step_east, 0.01);
    // North uses the latitude midway between the two positions, as the curvature changes along the
    // step; east uses the circle of the parallel the vehicle has arrived at.
    EXPECT_NEAR(t.translation().y(), metres_per_radian_north((r.latitude + r.to_latitude) / 2) * step_north, 0.01);
    EXPECT_EQ(t.translation().z(), 0);
  }
}

// The vehicle's x axis points its heading (clockwise from north): a turn
// about z from east, counterclockwise. A position without one keeps the
// last; before any, x points east.
TEST(FoxgloveMapPlacement, TheHeadingTurnsTheVehicle) {
  struct row {
    std::vector<double> headings;  // in order, the last one placed
    double yaw;
  };
  // The yaw is 90 less the heading, up to full turns: 30 gives 60, 200 gives -110 and 359 gives
  // -269, which is the same as 91. A NaN or infinite heading counts as none: {30, NAN} stays at
  // 60, and NAN alone gives 0.
  const row rows[] = {
      {{0}, 90},          {{90}, 0},           {{180}, -90},       {{270}, 180},      {{-45}, 135},
      {{359}, 91},        {{NAN}, 0},          {{30, NAN}, 60},    {{30, INFINITY}, 60}, {{30, NAN, 120}, -30},
      {{200, NAN, NAN}, -110},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.headings));
    fg::map_placement placement;
    ::foxglove::FrameTransform last;
    // The position stays the same on every call, so only the headings can turn the vehicle.
    for (const double heading : r.headings) last = placed(placement, 48.1, 11.5, heading);
    expect_same_angle(yaw_of(last), r.yaw);
  }
}

// The calibration mounts the antenna away from the vehicle's origin: the
// vehicle is where the antenna is less the mount, turned by the heading, so
// that map, vehicle and the antenna's frame lead back to the position. The
// vehicle stays on the ground.
TEST(FoxgloveMapPlacement, TheAntennasMountIsTakenOff) {
  const fbs::Position antenna(1.5f, 0.5f, 1.8f);
  struct row {
    double heading;
    double x, y;  // the vehicle at the origin
  };
  // The mount is turned by the yaw and subtracted. At heading 0 the yaw is 90, which turns (1.5,
  // 0.5) into (-0.5, 1.5) and puts the vehicle at (0.5, -1.5). Without a heading the yaw is 0, the
  // same as for heading 90. The map's origin is the antenna's first position, so the vehicle isn't
  // at zero.
  const row rows[] = {{90, -1.5, -0.5}, {NAN, -1.5, -0.5}, {0, 0.5, -1.5}, {180, -0.5, 1.5}, {-90, 1.5, 0.5}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.heading);
    fg::map_placement placement(antenna);
    const auto t = placed(placement, 48.1, 11.5, r.heading);
    EXPECT_NEAR(t.translation().x(), r.x, 1e-6);
    EXPECT_NEAR(t.translation().y(), r.y, 1e-6);
    // The antenna's height of 1.8 is left out of the vehicle's place, which would otherwise sink
    // below the ground by that much.
    EXPECT_EQ(t.translation().z(), 0);
  }
  // Anywhere, at any heading: the antenna's place in map is the position's.
  for (const double heading : {0.0, 37.0, 145.0, 260.0}) {
    SCOPED_TRACE(heading);
    // `bare` has no mount, so its vehicle frame lies at the reported position itself and gives the
    // reference for `mounted`. Both must be given the same first position, or their maps would
    // have different origins.
    fg::map_placement mounted(antenna), bare;
    placed(mounted, 48.1, 11.5);
    placed(bare, 48.1, 11.5);
    const auto vehicle = placed(mounted, 48.1012, 11.5009, heading), fix = placed(bare, 48.1012, 11.5009, heading);
    const double yaw = yaw_of(vehicle) * std::numbers::pi / 180;
    // Goes the way a client would, from map through vehicle to the antenna: the mount is turned by
    // the yaw and added to the vehicle's translation.
    EXPECT_NEAR(vehicle.translation().x() + std::cos(yaw) * antenna.x() - std::sin(yaw) * antenna.y(),
                fix.translation().x(), 1e-6);
    EXPECT_NEAR(vehicle.translation().y() + std::sin(yaw) * antenna.x() + std::cos(yaw) * antenna.y(),
                fix.translation().y(), 1e-6);
  }
}

// reset() starts a new map at the next position, with no heading known;
// a position not on Earth is refused and changes nothing.
TEST(FoxgloveMapPlacement, AResetStartsANewMapAndAPositionNotOnEarthIsRefused) {
  fg::map_placement placement;
  placed(placement, 48.1, 11.5, 0);
  // No heading is passed here, so the placement keeps the 0 from the call before, until the reset.
  const auto moved = placed(placement, 48.101, 11.5);
  EXPECT_GT(moved.translation().y(), 100);
  placement.reset();
  const auto again = placed(placement, 48.101, 11.5);
  EXPECT_EQ(again.translation().x(), 0);
  EXPECT_EQ(again.translation().y(), 0);
  // Heading 0 would still show as a yaw of 90; a yaw of 0 shows that the reset dropped it along
  // with the origin.
  expect_same_angle(yaw_of(again), 0);
  // The new origin is the position reached before, so going back to the old one gives the same
  // distance with the opposite sign.
  EXPECT_NEAR(placed(placement, 48.1, 11.5).translation().y(), -moved.translation().y(), 1e-6);

  // Each pair has one bad value and one good one, so latitude and longitude are both checked on
  // their own: not finite, or outside 90 and 180 degrees either way.
  const std::pair<double, double> refused[] = {{NAN, 11.5},      {48.1, NAN},  {INFINITY, 11.5}, {48.1, -INFINITY},
                                               {90.5, 11.5},     {-91, 11.5},  {48.1, 180.5},    {48.1, -200}};
  fg::map_placement fresh;
  for (const auto& [latitude, longitude] : refused) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{latitude, longitude}));
    EXPECT_THROW(fresh.place(latitude, longitude, 0, 1), fg::conversion_error);
  }
  const auto first = placed(fresh, 48.1, 11.5);
  EXPECT_EQ(first.translation().x(), 0) << "a refused position is no origin";
  EXPECT_EQ(first.translation().y(), 0);
  // The refused calls all passed heading 0, which would show here as a yaw of 90 had any of them
  // been remembered.
  expect_same_angle(yaw_of(first), 0);
  SCOPED_TRACE("a refused position gives no heading");
  EXPECT_THROW(fresh.place(NAN, 11.5, 90, 1), fg::conversion_error);
  expect_same_angle(yaw_of(placed(fresh, 48.1, 11.5)), 0);
}

// Without a suffix a camera topic carries pictures, and a codec as the third part turns it into
// video. An empty optional stands for a topic with no schema: an unknown kind, a missing index, or
// a form its kind doesn't have, such as radar/0/h264.
TEST(FoxgloveSchemas, ATopicsSchemaFollowsItsKindAndForm) {
  const std::pair<const char*, std::optional<fg::schema_kind>> topics[] = {
      {"radar/0", fg::schema_kind::point_cloud},
      {"camera/0", fg::schema_kind::compressed_image},
      {"camera/1/h264", fg::schema_kind::compressed_video},
      {"freespace/0/vp9", fg::schema_kind::compressed_video},
      {"camera/0/jpeg", std::nullopt},
      {"radar/0/h264", std::nullopt},
      {"camera", std::nullopt},
      {"config/0", std::nullopt},
      {"nothing/0", std::nullopt}};
  for (const auto& [topic, schema] : topics) EXPECT_EQ(fg::schema_for_topic(topic), schema) << topic;
}

TEST(FoxgloveSchemas, EachIsAWholeDescriptorSetOfItsMessage) {
  const std::pair<fg::schema_kind, const char*> kinds[] = {
      {fg::schema_kind::point_cloud, "foxglove.PointCloud"},
      {fg::schema_kind::compressed_image, "foxglove.CompressedImage"},
      {fg::schema_kind::location_fix, "foxglove.LocationFix"},
      {fg::schema_kind::scene_update, "foxglove.SceneUpdate"},
      {fg::schema_kind::frame_transforms, "foxglove.FrameTransforms"},
      {fg::schema_kind::compressed_video, "foxglove.CompressedVideo"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    const auto& s = fg::schema_of(kind);
    EXPECT_EQ(s.name, name);
    google::protobuf::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(s.descriptor_set));
    std::set<std::string> files;
    // A client may build the files in the order they are listed, so every import has to come
    // before the file that uses it. `files` holds the names seen so far, and each file is added
    // only after its own imports were looked up.
    for (const auto& file : set.file()) {
      for (const auto& dependency : file.dependency()) {
        EXPECT_TRUE(files.contains(dependency)) << file.name() << " comes before its import " << dependency;
      }
      files.insert(file.name());
    }
    // Well-known types aren't assumed to be present at the client; the set must bring them along.
    EXPECT_TRUE(files.contains("google/protobuf/timestamp.proto"));
  }
  EXPECT_EQ(fg::base64(""), "");
  EXPECT_EQ(fg::base64("f"), "Zg==");
  EXPECT_EQ(fg::base64("fo"), "Zm8=");
  EXPECT_EQ(fg::base64("foo"), "Zm9v");
  // Four bytes leave one over after the first group of three, hence the two padding signs. The
  // slashes show the standard alphabet, where the URL form would write underscores.
  EXPECT_EQ(fg::base64("\xff\xfe\xfd\xfc"), "//79/A==");
}
