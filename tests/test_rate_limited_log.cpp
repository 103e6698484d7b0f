// The rate-limited log: the first records of an interval in full, the rest
// counted and reported with the next record written, or at the end.
#include "logging/rate_limited_log.hpp"
#include "support/log_capture.hpp"

#include <boost/log/expressions.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace orvane::gui::backend;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {
const auto error = boost::log::trivial::error;
}

TEST(RateLimitedLog, BurstInFullThenCountedUntilTheNextInterval) {
  log_capture capture;
  // A long interval: nothing here depends on timing but the one wait below.
  rate_limited_log log("bad datagrams", 1s, 3);
  int texts_made = 0;
  // Only the text builder raises the counter, so it shows how often the log asked for a text, not
  // how often write was called.
  for (int i = 0; i < 100; ++i) log.write(error, [&] { return "bad datagram " + std::to_string(++texts_made); });
  EXPECT_EQ(texts_made, 3);  // suppressed records cost no text
  // The log's own name contains "bad datagram" too, so a report written this early would push the
  // count past three.
  EXPECT_EQ(occurrences(capture.text(), "bad datagram"), 3u);
  EXPECT_EQ(log.suppressed_total(), 97u);
  // Outlasts the 1 s interval, so the next write opens a new one and carries the pending count:
  // 100 - 3 = 97.
  std::this_thread::sleep_for(1500ms);
  log.write(error, [] { return std::string("bad datagram again"); });
  EXPECT_EQ(occurrences(capture.text(), "bad datagram again (97 more since the last report)"), 1u)
      << capture.text();
  log.write(error, [] { return std::string("and once more"); });
  // The newline right after the text shows that no count was appended: the record before it had
  // already reported the 97.
  EXPECT_EQ(occurrences(capture.text(), "and once more\n"), 1u) << capture.text();
}

TEST(RateLimitedLog, ACountStillPendingIsWrittenAtTheEnd) {
  log_capture capture;
  {
    // No burst is given, and one of the five records is written in full. The other four are
    // reported when the log is destroyed, while the capture still listens.
    rate_limited_log log("Radar: bad datagrams", 1h);
    for (int i = 0; i < 5; ++i) log.write(error, [] { return std::string("first"); });
  }
  EXPECT_EQ(occurrences(capture.text(), "first"), 1u);
  EXPECT_EQ(occurrences(capture.text(), "Radar: bad datagrams (4 more since the last report)"), 1u) << capture.text();
  {
    rate_limited_log quiet("nothing left out", 1h);
    // The name would appear only in a closing report, and with nothing suppressed there is none.
    quiet.write(error, [] { return std::string("only one"); });
  }
  EXPECT_EQ(occurrences(capture.text(), "nothing left out"), 0u);
}

TEST(RateLimitedLog, ManyThreadsWriteNoMoreThanTheBurst) {
  log_capture capture;
  rate_limited_log log("flood", 1h, 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) log.write(error, [] { return std::string("flooded"); });
    });
  // All writers must be done before the totals are read: 4 × 10,000 - 10 = 39,990.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(occurrences(capture.text(), "flooded"), 10u);
  EXPECT_EQ(log.suppressed_total(), 39'990u);
}

TEST(RateLimitedLog, RecordsOfALevelLeftOutAreNeitherWrittenNorCounted) {
  log_capture capture;
  boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);
  rate_limited_log log("peers", 1h, 2);
  for (int i = 0; i < 50; ++i) log.write(boost::log::trivial::debug, [] { return std::string("a peer went"); });
  // Had the 50 debug records used up the burst of 2, this one would be suppressed.
  log.write(error, [] { return std::string("a fault"); });
  // The filter belongs to the process-wide logging core, so it would otherwise outlive this test.
  boost::log::core::get()->reset_filter();
  EXPECT_EQ(log.suppressed_total(), 0u);
  EXPECT_EQ(occurrences(capture.text(), "a peer went"), 0u) << capture.text();
  EXPECT_EQ(occurrences(capture.text(), "a fault\n"), 1u) << capture.text();
}
