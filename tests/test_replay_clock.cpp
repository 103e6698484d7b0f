// The replay clock that places recorded frames on the common timeline.
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using orvane::gui::backend::data_provider_replay_sync;
using orvane::gui::backend::replay_thread;
using namespace std::chrono_literals;
using orvane::test::log_capture;
using clock_type = std::chrono::system_clock;

namespace {
double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}
}  // namespace

TEST(ReplayClock, RunIdsCountUpAcrossStops) {
  data_provider_replay_sync sync(nullptr, 0, false);
  const auto now = clock_type::now();
  EXPECT_EQ(sync.start(now), 1);
  EXPECT_TRUE(sync.is_running(1));
  try {
    sync.start(now);
    FAIL() << "a second start was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "data_provider_replay_sync is already running");
  }
  sync.stop(7);  // not the active run: ignored
  EXPECT_TRUE(sync.is_running(1));
  sync.stop(1);
  EXPECT_FALSE(sync.is_running(1));
  EXPECT_EQ(sync.start(now), 2);
  sync.stop(0);
  EXPECT_EQ(sync.start(now), 3);
  sync.stop(0);
  EXPECT_EQ(sync.start(now), 4);
  EXPECT_FALSE(sync.is_running(3));
  EXPECT_FALSE(sync.is_running(0));
  EXPECT_FALSE(sync.is_running(-4));
}

TEST(ReplayClock, StoppedRunAnswersAtOnce) {
  data_provider_replay_sync sync(nullptr, 0, false);
  const auto run = sync.start(clock_type::now());
  sync.stop(0);
  const auto before = clock_type::now();
  EXPECT_FALSE(sync.wait_for_frame(run, 100.0));
  EXPECT_LT(seconds_since(before), 0.5);
  EXPECT_FALSE(sync.wait_for_frame(0, 0.0));
}

TEST(ReplayClock, FramesFollowTheirTimestamps) {
  data_provider_replay_sync sync(nullptr, 0, false);
  const auto start = clock_type::now();
  const auto run = sync.start(start);
  EXPECT_TRUE(sync.wait_for_frame(run, 50.0));  // the first frame is due at the start
  EXPECT_TRUE(sync.wait_for_frame(run, 50.3));
  EXPECT_GE(seconds_since(start), 0.29);
}

TEST(ReplayClock, LateFramesAreSkipped) {
  data_provider_replay_sync sync(nullptr, 0, false);
  const auto start = clock_type::now() - 1s;
  const auto run = sync.start(start);
  EXPECT_FALSE(sync.wait_for_frame(run, 0.0));   // a second late
  EXPECT_FALSE(sync.wait_for_frame(run, 0.98));  // 20 ms late
  const auto before = clock_type::now();
  EXPECT_TRUE(sync.wait_for_frame(run, 1.2));  // still ahead
  EXPECT_GE(seconds_since(before), 0.1);
}

// Late frames are counted per run and reported, naming the stream, through
// one record at a time however many there are.
TEST(ReplayClock, LateFramesAreCountedAndReported) {
  log_capture log;
  data_provider_replay_sync sync(nullptr, 0, false, "test stream");
  auto run = sync.start(clock_type::now() - 10s);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(sync.wait_for_frame(run, i * 0.1));
  EXPECT_EQ(sync.late_frames(), 50u);
  const auto text = log.text();
  EXPECT_NE(text.find("Replay of test stream: 1 frames skipped so far in this run, as more than 10 ms late (the latest by "),
            std::string::npos)
      << text;
  std::size_t records = 0;
  for (auto at = text.find("Replay of test stream: "); at != std::string::npos;
       at = text.find("Replay of test stream: ", at + 1))
    ++records;
  EXPECT_EQ(records, 1u);  // rate-limited
  // A new run counts afresh.
  sync.stop(0);
  run = sync.start(clock_type::now() - 10s);
  EXPECT_FALSE(sync.wait_for_frame(run, 0));
  EXPECT_EQ(sync.late_frames(), 1u);
}

// A recording's clock that jumps more than a minute either way plays on as
// if the jump were one normal interval: neither a stall nor late frames.
TEST(ReplayClock, ClockJumpsPlayOn) {
  log_capture log;
  data_provider_replay_sync sync(nullptr, 0, false, "test stream");
  const auto start = clock_type::now() + 500ms;
  const auto run = sync.start(start);
  // Frames 0.3 s apart, whatever the recording's clock does in between (a
  // frame is late only after a stall of the test of 0.3 s).
  const double day = 86400;
  struct frame_case {
    double timestamp;
    std::uint32_t jumps;
  };
  const frame_case frames[] = {{100, 0},       {100.3, 0},                // the recording's own pace
                               {100.3 + day, 1}, {100.6 + day, 1},        // a day forward
                               {100.9, 2},       {101.2, 2},              // and back
                               {101.2 + 1800, 3}, {101.5, 4}};            // one packet 30 minutes ahead
  for (const auto& f : frames) {
    SCOPED_TRACE(f.timestamp);
    EXPECT_TRUE(sync.wait_for_frame(run, f.timestamp));
    EXPECT_EQ(sync.clock_jumps(), f.jumps);
  }
  EXPECT_GE(seconds_since(start), 2.09);
  EXPECT_LT(seconds_since(start), 20.0);
  EXPECT_EQ(sync.late_frames(), 0u);
  const auto text = log.text();
  EXPECT_NE(text.find("Replay of test stream: the recording's clock jumps forward by 86400.000 s, 0.300 s into it; "
                      "playing on as if it had not"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Replay of test stream: the recording's clock jumps back by 86399.700 s, 0.900 s into it"),
            std::string::npos);

  // A step of under a minute is the recording's own time: it is waited for.
  data_provider_replay_sync steady(nullptr, 0, false, "steady");
  const auto steady_run = steady.start(clock_type::now());
  EXPECT_TRUE(steady.wait_for_frame(steady_run, 0));
  std::promise<bool> second;
  auto waiting = second.get_future();
  std::thread waiter([&] { second.set_value(steady.wait_for_frame(steady_run, 59)); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  steady.stop(0);
  waiter.join();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(steady.clock_jumps(), 0u);
}

// After a jump, frames keep the spacing they had before it.
TEST(ReplayClock, AJumpCountsAsOneNormalInterval) {
  data_provider_replay_sync sync(nullptr, 0, false, "test stream");
  const auto start = clock_type::now();
  const auto run = sync.start(start);
  EXPECT_TRUE(sync.wait_for_frame(run, 0));
  EXPECT_TRUE(sync.wait_for_frame(run, 0.2));
  EXPECT_TRUE(sync.wait_for_frame(run, 3600.2 + 0.2));  // an hour ahead: due 0.2 s after the last
  EXPECT_GE(seconds_since(start), 0.39);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(sync.clock_jumps(), 1u);
}

TEST(ReplayClock, PositiveOffsetSkipsIntoTheRecording) {
  data_provider_replay_sync sync(nullptr, 10, false);
  const auto start = clock_type::now();
  const auto run = sync.start(start);
  EXPECT_FALSE(sync.wait_for_frame(run, 0.0));
  EXPECT_FALSE(sync.wait_for_frame(run, 9.0));
  EXPECT_TRUE(sync.wait_for_frame(run, 10.2));
  EXPECT_GE(seconds_since(start), 0.19);
  EXPECT_LT(seconds_since(start), 2.0);
}

TEST(ReplayClock, NegativeOffsetDelaysTheRecording) {
  data_provider_replay_sync sync(nullptr, -0.4, false);
  const auto start = clock_type::now();
  const auto run = sync.start(start);
  EXPECT_TRUE(sync.wait_for_frame(run, 0.0));
  EXPECT_GE(seconds_since(start), 0.39);
}

TEST(ReplayClock, PauseHoldsTheWaitingFrameAndShiftsTheRest) {
  data_provider_replay_sync sync(nullptr, 0, false);
  const auto start = clock_type::now();
  const auto run = sync.start(start);
  ASSERT_TRUE(sync.wait_for_frame(run, 0.0));
  sync.set_paused(true);
  auto resume = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(500ms);
    sync.set_paused(false);
  });
  // Due at 0.1 s, held by the pause, sent when it ends.
  EXPECT_TRUE(sync.wait_for_frame(run, 0.1));
  EXPECT_GE(seconds_since(start), 0.49);
  resume.get();
  // Due at 0.7 s without the pause, 1.2 s with it.
  EXPECT_TRUE(sync.wait_for_frame(run, 0.7));
  EXPECT_GE(seconds_since(start), 1.15);
}

// A run started paused holds its first frame, even when the reader comes to
// it long after it fell due (here 0.2 s): the pause, not the reader, is late.
TEST(ReplayClock, StartingPausedHoldsTheFirstFrame) {
  data_provider_replay_sync sync(nullptr, 0, true);
  const auto run = sync.start(clock_type::now() - 200ms);
  auto frame = std::async(std::launch::async, [&] { return sync.wait_for_frame(run, 0.0); });
  EXPECT_EQ(frame.wait_for(300ms), std::future_status::timeout);
  sync.set_paused(false);
  EXPECT_TRUE(frame.get());
  EXPECT_EQ(sync.late_frames(), 0u);
}

TEST(ReplayClock, StopWakesAWaitingFrame) {
  data_provider_replay_sync sync(nullptr, 0, false);
  const auto run = sync.start(clock_type::now());
  ASSERT_TRUE(sync.wait_for_frame(run, 0.0));
  auto frame = std::async(std::launch::async, [&] { return sync.wait_for_frame(run, 30.0); });
  std::this_thread::sleep_for(100ms);
  sync.stop(run);
  ASSERT_EQ(frame.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(frame.get());
}

// A reader that takes a while before it begins its run (opening a file) must
// not outlive a restart or the destructor that came first: each would
// otherwise wait for a whole replay.
TEST(ReplayThread, RestartBeforeTheRunBeganEndsTheOldReader) {
  data_provider_replay_sync clock(nullptr, 0, false);
  std::atomic<int> runs_begun{0}, frames_sent{0};
  const auto before = std::chrono::steady_clock::now();
  {
    replay_thread* self = nullptr;
    replay_thread reader(clock, [&](clock_type::time_point start) {
      std::this_thread::sleep_for(20ms);
      const auto run = self->begin_run(start);
      if (run) ++runs_begun;
      // A replay of 100 s, one frame a second.
      for (int frame = 0; frame < 100 && clock.is_running(run); ++frame)
        if (clock.wait_for_frame(run, frame)) ++frames_sent;
    });
    self = &reader;
    for (int i = 0; i < 5; ++i) reader.restart(clock_type::now());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  // Only the last reader's run began, and it was still in its first frames.
  EXPECT_EQ(runs_begun, 1);
  EXPECT_LE(frames_sent, 1);
}
