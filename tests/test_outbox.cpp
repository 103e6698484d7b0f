// A client's outbox without a socket: one write asked for at a time, the
// tight bounds once the measured drain rate says the link is slow, the
// gathered write kept to what the link carries in a moment, and a client
// that takes nothing told once as stalled.

#include "ws/keyframe_asks.hpp"
#include "ws/outbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

using orvane::ws::outbox;
using orvane::ws::shared_message;
using namespace std::chrono_literals;

namespace {

shared_message message_of(std::size_t size, orvane::ws::stream_id stream) {
  const std::vector<std::uint8_t> bytes(size, 0x5A);
  return shared_message::copy_of(bytes.data(), bytes.size(), stream);
}

// Writes one message of `size` bytes that took the link `took`, from `at`.
void write_one(outbox& box, std::size_t size, orvane::ws::stream_id stream, outbox::clock::time_point at,
               outbox::clock::duration took) {
  box.push(message_of(size, stream), at);
  box.claim_writer(at);
  ASSERT_TRUE(box.gather(false, false));
  box.written(false, at, at + took);
  ASSERT_TRUE(box.release_if_caught_up());
}

}  // namespace

TEST(Outbox, AsksForOneWriteAtATime) {
  const auto stream = orvane::ws::new_stream("outbox/one-write");
  outbox box;
  const auto t0 = outbox::clock::now();
  // Not attached: nobody writes, nobody is woken.
  EXPECT_FALSE(box.push(message_of(10, stream), t0).wake_writer);
  box.attach(t0);
  int wakes = 0;
  for (int i = 0; i < 50; ++i) wakes += box.push(message_of(10, stream), t0).wake_writer ? 1 : 0;
  EXPECT_EQ(wakes, 1);
  // The woken writer holds the claim: nobody else gets it.
  EXPECT_FALSE(box.claim_writer(t0));
  EXPECT_TRUE(box.take_unsent().data() == nullptr) << "a write is under way";
  while (box.gather(false, false)) box.written(false, t0, t0 + 1ms);
  EXPECT_EQ(box.queued_messages(), 0u);
  // Caught up, the writer was given up: the next message wakes one again.
  EXPECT_TRUE(box.push(message_of(10, stream), t0).wake_writer);
}

TEST(Outbox, ASlowDrainRateBringsTheTightBoundsAtOnce) {
  struct link_case {
    const char* name;
    outbox::clock::duration per_100_kib;  // what 100 KiB took the link to carry
    std::size_t kept;                     // of 40 messages of 4 KiB
  };
  const link_case cases[] = {
      {"fast link", 100us, 40},
      {"1 MB/s link", 100ms, outbox::max_waiting_per_stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = orvane::ws::new_stream("outbox/slow");
    outbox box;
    auto t = outbox::clock::now();
    box.attach(t);
    // Enough writing time for a measure of the rate.
    for (int i = 0; i < 3; ++i) {
      write_one(box, 100 * 1024, stream, t, c.per_100_kib * 10);
      t += c.per_100_kib * 10;
    }
    box.claim_writer(t);  // a write is under way; the new messages wait
    for (int i = 0; i < 40; ++i) box.push(message_of(4096, stream), t);
    EXPECT_EQ(box.queued_messages(), c.kept);
    const auto figures = box.figures(t);
    ASSERT_EQ(figures.streams.size(), 1u);
    EXPECT_EQ(figures.streams[0].superseded, 40 - c.kept);
    EXPECT_EQ(figures.streams[0].sent, 3u);
  }
}

TEST(Outbox, AGatheredWriteHoldsWhatTheLinkCarriesInAMoment) {
  const auto stream = orvane::ws::new_stream("outbox/gather");
  outbox box;
  auto t = outbox::clock::now();
  box.attach(t);
  // Before the rate is known each write holds one message.
  for (int i = 0; i < 4; ++i) box.push(message_of(1000, stream), t);
  box.claim_writer(t);
  ASSERT_TRUE(box.gather(false, false));
  EXPECT_EQ(box.in_flight().size(), 1u);
  box.written(false, t, t + 1ms);
  while (box.gather(false, false)) box.written(false, t, t + 1ms);
  // A second of 1 MB/s: 20 ms of it is 20 KB, 20 messages of 1000 bytes.
  t += 1s;
  box.push(message_of(1'000'000 - 4000, stream), t);
  while (box.gather(false, false)) box.written(false, t, t + 1ms);
  for (int i = 0; i < 60; ++i) box.push(message_of(1000, stream), t);
  box.claim_writer(t);
  ASSERT_TRUE(box.gather(false, false));
  EXPECT_GE(box.in_flight().size(), 15u);
  EXPECT_LE(box.in_flight().size(), 25u);
  box.written(false, t, t + 1ms);
  // Closing, no message goes; control frames alone still make a write.
  EXPECT_FALSE(box.gather(true, false));
  box.claim_writer(t);
  EXPECT_TRUE(box.gather(true, true));
  EXPECT_TRUE(box.in_flight().empty());
}

TEST(Outbox, AClientThatTakesNothingIsStalledOnce) {
  const auto stream = orvane::ws::new_stream("outbox/stalled");
  outbox box;
  const auto t0 = outbox::clock::now();
  box.attach(t0);
  EXPECT_TRUE(box.push(message_of(10, stream), t0).wake_writer);
  EXPECT_FALSE(box.push(message_of(10, stream), t0 + outbox::stalled_limit - 1s).stalled);
  EXPECT_TRUE(box.push(message_of(10, stream), t0 + outbox::stalled_limit + 1s).stalled);
  EXPECT_FALSE(box.push(message_of(10, stream), t0 + outbox::stalled_limit + 2s).stalled);
}

TEST(Outbox, AFailedWriteGivesUpTheWriterAndCountsNothing) {
  const auto stream = orvane::ws::new_stream("outbox/failed");
  outbox box;
  const auto t0 = outbox::clock::now();
  box.attach(t0);
  box.push(message_of(10, stream), t0);
  ASSERT_TRUE(box.gather(false, false));
  box.written(true, t0, t0 + 1ms);
  EXPECT_TRUE(box.claim_writer(t0));
  const auto figures = box.figures(t0);
  EXPECT_EQ(figures.bytes_sent, 0u);
  EXPECT_EQ(figures.streams.at(0).sent, 0u);
}

namespace {

// A frame of a video stream, numbered in its first byte.
shared_message video_frame_of(std::size_t size, orvane::ws::stream_id stream, bool key, std::uint8_t number) {
  std::vector<std::uint8_t> bytes(size, 0x5A);
  bytes[0] = number;
  return shared_message::copy_of(bytes.data(), bytes.size(), stream).as_video(key);
}

}  // namespace

// A video stream is never broken: what goes out starts at a keyframe, and
// after a frame is lost goes on only from the next keyframe, with one ask
// for it; a keyframe may take the place of every frame waiting before it.
// Scripts: K a keyframe, D a delta frame, P a message of another stream,
// all pushed at once with nothing written; then everything is taken.
TEST(Outbox, AVideoStreamSkipsToAKeyframeAndIsNeverBroken) {
  struct video_case {
    const char* name;
    bool attached;       // true: the loose bounds of a link that keeps up
    std::size_t size;    // every message's bytes
    const char* pushed;
    const char* taken;   // frames by their letter and number, in order
    std::uint64_t skipped, asked;
  };
  const video_case cases[] = {
      {"a client that joins mid-way starts at a keyframe", false, 1000, "DDKDD", "K2D3D4", 2, 1},
      {"a frame refused for the bounds: the rest skip to the keyframe", false, 40 * 1024, "KDDDDDDDDKD",
       "K9D10", 3, 1},
      {"a keyframe takes the place of what waits, past the bounds", false, 40 * 1024, "KDDDDDKD", "K6D7", 0, 0},
      {"trimmed for the client's bound: the frames that needed the oldest go too", true, 300 * 1024,
       "KDDDDDDDDDDDDDDDDDDDDPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP", "", 20, 1},
      {"after the trim, the next keyframe starts the stream again", true, 300 * 1024,
       "KDDDDDDDDDDDDDDDDDDDDPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPKD", "K80D81", 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto video = orvane::ws::new_stream("outbox/video");
    const auto other = orvane::ws::new_stream("outbox/other");
    outbox box;
    const auto t = outbox::clock::now();
    if (c.attached) box.attach(t);
    bool asked = false;
    for (std::size_t i = 0; c.pushed[i]; ++i) {
      const char kind = c.pushed[i];
      const auto number = static_cast<std::uint8_t>(i);
      const auto pushed = kind == 'P' ? box.push(message_of(c.size, other), t)
                                      : box.push(video_frame_of(c.size, video, kind == 'K', number), t);
      asked = asked || pushed.want_keyframe;
    }
    EXPECT_EQ(asked, c.asked > 0);
    if (c.attached) box.release_writer();  // nothing was written: take what waits as a writer would
    std::string taken;
    for (auto m = box.take_unsent(); m.data(); m = box.take_unsent()) {
      if (m.stream() != video) continue;
      taken += (m.video() == orvane::ws::video_frame::key ? "K" : "D") + std::to_string(m.data()[0]);
    }
    EXPECT_EQ(taken, c.taken);
    const auto figures = box.figures(t);
    for (const auto& s : figures.streams) {
      if (s.name != "outbox/video") continue;
      EXPECT_EQ(s.skipped_for_keyframe, c.skipped);
      EXPECT_EQ(s.keyframes_asked, c.asked);
    }
  }
}

// At most one ask a second reaches a stream's encoder, however many
// clients ask; a listener hears only its own stream, and only while it lives.
TEST(KeyframeAsks, OneASecondPerStreamToItsListeners) {
  const auto stream = orvane::ws::new_stream("keyframes/a");
  const auto elsewhere = orvane::ws::new_stream("keyframes/b");
  int heard = 0, heard_elsewhere = 0;
  const auto t = std::chrono::steady_clock::now();
  {
    orvane::ws::keyframe_listener listener(stream, [&] { ++heard; });
    orvane::ws::keyframe_listener other(elsewhere, [&] { ++heard_elsewhere; });
    EXPECT_TRUE(orvane::ws::ask_keyframe(stream, t));
    for (int client = 0; client < 10; ++client) EXPECT_FALSE(orvane::ws::ask_keyframe(stream, t + 500ms));
    EXPECT_TRUE(orvane::ws::ask_keyframe(stream, t + 1s));
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(heard_elsewhere, 0);
    auto moved = std::move(listener);
    EXPECT_TRUE(orvane::ws::ask_keyframe(stream, t + 2s));
    EXPECT_EQ(heard, 3);
  }
  EXPECT_TRUE(orvane::ws::ask_keyframe(stream, t + 3s));
  EXPECT_EQ(heard, 3) << "nobody listens any more";
}
