// A client's outbox without a socket: one write asked for at a time, the
// tight bounds once the measured drain rate says the link is slow, the
// gathered write kept to what the link carries in a moment, and a client
// that takes nothing told once as stalled.

#include "ws/keyframe_asks.hpp"
#include "ws/outbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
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

namespace {

// What one client got of a camera sent in two layers (full: 20 kB frames,
// low: 5 kB, keyframes three times as big, 25 a second each, a keyframe of
// each every 2 s or when asked) over a simulated link whose rate changes at
// the given times; each frame written is noted as its layer, key or delta,
// and number. With `socket_buffer`, the link sits behind a kernel's socket
// buffer, as a real one does: a write completes at once while fewer than
// 128 KiB wait unsent, and the writer waits for the socket otherwise; the
// outbox is told the kernel's count of bytes acknowledged and of busy time,
// four times a second.
struct layered_run {
  std::string taken;  // "F+0 F1 F2 ... L+50 L51": layer, '+' for a keyframe, frame number
  std::uint64_t switches = 0;
  orvane::ws::video_layer last = orvane::ws::video_layer::only;
  std::vector<double> switch_times;  // seconds from the start
  double link_rate = 0;               // what the outbox measured the link to carry
};

layered_run run_layered(const std::vector<std::pair<double, double>>& rates, double seconds,
                        bool socket_buffer = false) {
  using orvane::ws::video_layer;
  const auto stream = orvane::ws::new_stream("outbox/layers");
  outbox box;
  const auto start = outbox::clock::now();
  box.attach(start);
  layered_run run;
  bool writing = false, claimed = false, key_asked = false;
  outbox::clock::time_point write_started{}, write_ends{};
  video_layer last_taken = video_layer::only;
  int number = 0;
  const auto tick = 1ms;
  // The socket buffer: bytes unsent, and the kernel's counts.
  constexpr double low_water = 128 * 1024;
  double unsent = 0, acked = 0;
  outbox::clock::duration busy{};
  outbox::clock::time_point waiting_since{};
  for (auto t = start; t < start + std::chrono::duration_cast<outbox::clock::duration>(std::chrono::duration<double>(seconds)); t += tick) {
    const double at = std::chrono::duration<double>(t - start).count();
    double rate = 0;
    for (const auto& [from, bytes_per_second] : rates)
      if (at >= from) rate = bytes_per_second;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
    if (ms % 40 == 0) {
      const bool key = ms % 2000 == 0 || key_asked;
      key_asked = false;
      for (const auto layer : {video_layer::full, video_layer::low}) {
        const std::size_t size = (layer == video_layer::full ? 20000 : 5000) * (key ? 3 : 1);
        std::vector<std::uint8_t> bytes(size, 0);
        bytes[0] = static_cast<std::uint8_t>(number);
        bytes[1] = static_cast<std::uint8_t>(number >> 8);
        const auto pushed =
            box.push(shared_message::copy_of(bytes.data(), bytes.size(), stream).as_video(key).with_layer(layer), t);
        key_asked = key_asked || pushed.want_keyframe;
        claimed = claimed || pushed.wake_writer;
      }
      ++number;
    }
    if (socket_buffer) {
      if (unsent > 0) {
        const double carried = std::min(unsent, rate * std::chrono::duration<double>(tick).count());
        unsent -= carried;
        acked += carried;
        busy += tick;
      }
      if (ms % 250 == 0) box.delivered(static_cast<std::uint64_t>(acked), busy, t);
      if (waiting_since != outbox::clock::time_point{} && unsent < low_water) {
        box.waited(t - waiting_since);
        waiting_since = {};
      }
      if (waiting_since != outbox::clock::time_point{}) continue;
    }
    if (writing && t >= write_ends) {
      box.written(false, write_started, t);
      writing = false;
      claimed = !box.release_if_caught_up();
    }
    if (!writing && claimed) {
      if (!box.gather(false, false)) {
        claimed = false;
        continue;
      }
      std::size_t bytes = 0;
      for (const auto& m : box.in_flight()) {
        bytes += m.size();
        const auto layer = m.layer();
        if (layer != last_taken && last_taken != video_layer::only) {
          ++run.switches;
          run.switch_times.push_back(at);
        }
        last_taken = layer;
        run.taken += std::string(layer == video_layer::full ? " F" : " L") +
                     (m.video() == orvane::ws::video_frame::key ? "+" : "") +
                     std::to_string(m.data()[0] | m.data()[1] << 8);
      }
      writing = true;
      write_started = t;
      if (socket_buffer) {
        // The kernel takes it all at once; the next write waits for room.
        unsent += static_cast<double>(bytes);
        write_ends = t;
        if (unsent >= low_water) waiting_since = t;
      } else {
        write_ends = t + std::chrono::duration_cast<outbox::clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(bytes) / rate));
      }
    }
  }
  run.last = last_taken;
  const auto figures = box.figures(start);
  EXPECT_EQ(figures.streams.at(0).layer_switches, run.switches);
  run.link_rate = figures.link_bytes_per_second;
  return run;
}

// Every frame taken decodes: a layer starts at one of its keyframes, and a
// delta frame follows the frame before it.
void expect_decodable(const std::string& taken) {
  std::istringstream frames(taken);
  std::string previous;
  int previous_number = -1;
  for (std::string frame; frames >> frame;) {
    const bool key = frame[1] == '+';
    const int number = std::stoi(frame.substr(key ? 2 : 1));
    if (!key) {
      EXPECT_EQ(frame[0], previous.empty() ? '?' : previous[0]) << "a layer starts at a keyframe: " << frame;
      EXPECT_EQ(number, previous_number + 1) << "a delta frame follows the one before: " << frame;
    }
    previous = frame;
    previous_number = number;
  }
}

}  // namespace

// A client of a camera in two layers gets the one its link carries: the
// full layer on a fast link; the low one soon on a link that cannot carry
// the full one, and the full one again some seconds after the link can
// carry it; never moving twice within a few seconds, and always at a
// keyframe of the layer it moves to, so that every frame decodes.
TEST(Outbox, AVideoClientGetsTheLayerItsLinkCarries) {
  using orvane::ws::video_layer;
  struct layer_case {
    const char* name;
    std::vector<std::pair<double, double>> rates;  // from when (s), bytes a second
    double seconds;
    std::uint64_t switches;
    video_layer last;
    bool socket_buffer = false;
  };
  const layer_case cases[] = {
      {"a fast link keeps the full layer", {{0, 50e6}}, 20, 0, video_layer::full},
      {"a slow link moves down and stays", {{0, 0.3e6}}, 40, 1, video_layer::low},
      {"a link a little short of the full layer stays low", {{0, 0.45e6}}, 40, 1, video_layer::low},
      {"a slow link that speeds up moves down, then up", {{0, 0.3e6}, {15, 3e6}}, 40, 2, video_layer::full},
      // Behind a socket buffer the writes take no time while the link has
      // room: only the kernel's count tells what the link carries.
      {"behind a socket buffer, a fast link keeps the full layer", {{0, 50e6}}, 20, 0, video_layer::full, true},
      {"behind a socket buffer, a link short of the full layer stays low", {{0, 0.45e6}}, 40, 1, video_layer::low,
       true},
      {"behind a socket buffer, a slow link that speeds up moves down, then up", {{0, 0.3e6}, {15, 3e6}}, 40, 2,
       video_layer::full, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_layered(c.rates, c.seconds, c.socket_buffer);
    std::printf("%s: %zu bytes of notes; moves at", c.name, run.taken.size());
    for (const auto at : run.switch_times) std::printf(" %.2f s", at);
    std::printf("\n");
    EXPECT_EQ(run.switches, c.switches) << run.taken.substr(0, 2000);
    EXPECT_EQ(run.last, c.last);
    expect_decodable(run.taken);
    if (c.socket_buffer && c.rates.back().second < 10e6) {
      EXPECT_NEAR(run.link_rate, c.rates.back().second, 0.25 * c.rates.back().second)
          << "the kernel's count tells the link's rate";
    }
    for (std::size_t i = 0; i < run.switch_times.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(run.switch_times[i] - run.switch_times[i - 1], 3.0) << "no move within 3 s of the last";
      }
      // The first layer is a guess, mended within a few seconds.
      EXPECT_LE(run.switch_times[i], i == 0 ? 3.0 : 15.0 + 8.0) << "moved soon after the link changed";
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
