// A client's outbox without a socket: one write asked for at a time, the
// tight bounds once the measured drain rate says the link is slow, the
// gathered write kept to what the link carries in a moment, and a client
// that takes nothing told once as stalled.

#include "ws/outbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
