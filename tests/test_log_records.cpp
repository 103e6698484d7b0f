// The server's log against what clients do: outside text cannot forge a
// record or put raw bytes in it, a churn of connections is summarised, and
// a peer that goes without a close frame is no error.
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace orvane::test;

namespace {

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The counts of "(N opened and M closed since the last report)" in `log`.
std::pair<std::uint64_t, std::uint64_t> reported_counts(const std::string& log) {
  static const std::string tail = " closed since the last report)";
  std::uint64_t opened = 0, closed = 0;
  for (auto end = log.find(tail); end != std::string::npos; end = log.find(tail, end + 1)) {
    const auto open = log.rfind('(', end);
    unsigned long long n = 0, m = 0;
    if (open != std::string::npos &&
        std::sscanf(log.substr(open, end - open).c_str(), "(%llu opened and %llu", &n, &m) == 2) {
      opened += n;
      closed += m;
    }
  }
  return {opened, closed};
}

const char* const opened_text = "New connection has been successfully established";
const char* const closed_text = "connection closed";

}  // namespace

TEST(LogRecords, OutsideTextIsEscapedAndCannotForgeALine) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  // Each target reaches the record of the HTTP answer; a raw line break
  // cannot be sent (the parser refuses it), an escape of one can.
  const std::string targets[] = {
      "/x\xFF\\x0A%0A[2027-01-01]%20[error]%20FAKE",
      "/\xC0\xAF..\xED\xA0\x80?a=\x80",
      "/recordings/\xFE\\n[2027-01-01]",
  };
  for (const auto& target : targets)
    http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: orvane\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(server->wait_for_output("HTTP GET /recordings/")) << server->output();
  EXPECT_NE(server->output().find("HTTP GET /recordings/\\xFE\\x5Cn[2027-01-01]: 404"), std::string::npos);
  const auto log = server->output();
  EXPECT_NE(log.find("HTTP GET /x\\xFF\\x5Cx0A%0A[2027-01-01]%20[error]%20FAKE: 404"), std::string::npos) << log;
  EXPECT_NE(log.find("HTTP GET /\\xC0\\xAF..\\xED\\xA0\\x80?a=\\x80: 404"), std::string::npos) << log;
  for (const unsigned char c : log) {
    ASSERT_TRUE(c >= 0x20 || c == '\n') << "control byte " << int(c) << " in the log:\n" << log;
    ASSERT_LT(c, 0x80) << "raw byte " << int(c) << " in the log";
  }
  EXPECT_EQ(log.find("\n[2027-01-01]"), std::string::npos) << log;
}

TEST(LogRecords, AChurnOfConnectionsIsSummarised) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  const auto before = server->output();
  constexpr int clients = 1000;
  constexpr int threads = 4;
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = t; i < clients; i += threads) {
        try {
          ws_client client(port);
          // Half close with the close handshake, half just go.
          if (i % 2) client.close();
          else client.drop();
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  for (auto& worker : workers) worker.join();
  ASSERT_EQ(failed, 0);
  // Each log writes a few records in every second it is busy: the seconds
  // the churn took (many under an emulator), the wait and the last client.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const auto intervals = static_cast<std::size_t>(seconds.count()) + 3;
  // The closes of the burst are counted until a later record carries them.
  server->wait_for_output(closed_text);
  std::this_thread::sleep_for(1500ms);
  {
    ws_client last(port);
    last.close();
  }
  const auto accounted = [&] {
    const auto log = server->output();
    const auto [opened, closed] = reported_counts(log);
    return std::pair{occurrences(log, opened_text) + opened, occurrences(log, closed_text) + closed};
  };
  for (int i = 0; i < 100 && accounted().second < clients + 1; ++i) std::this_thread::sleep_for(50ms);
  const auto log = server->output();
  const auto churn = log.substr(before.size());
  const auto [opened, closed] = accounted();
  EXPECT_EQ(opened, clients + 1u) << churn;
  EXPECT_EQ(closed, clients + 1u) << churn;
  // 5 a second of the connections' records and 5 of the clients that went
  // without a close frame, against 2,000 and 500 when each had its record.
  EXPECT_LE(occurrences(churn, opened_text) + occurrences(churn, closed_text), 5 * intervals) << churn;
  EXPECT_LE(lines(churn), 10 * intervals) << churn;
  const auto reported = reported_counts(churn);
  std::printf("%d connections in %lld s: %zu lines, %zu of them opened or closed; reported %llu opened and %llu "
              "closed more\n",
              clients, static_cast<long long>(seconds.count()), lines(churn),
              occurrences(churn, opened_text) + occurrences(churn, closed_text),
              static_cast<unsigned long long>(reported.first), static_cast<unsigned long long>(reported.second));
  EXPECT_EQ(log.find("[error]"), std::string::npos) << churn;
}

TEST(LogRecords, APeerThatGoesWithoutACloseFrameIsNoError) {
  unsigned short port = 0;
  auto server = server_process::start_listening({}, port);
  const std::string launcher = ORVANE_SERVER_LAUNCHER;
  const auto probe = (launcher.empty() ? "" : launcher + " ") + ORVANE_PROBE_BINARY + " ws://127.0.0.1:" +
                     std::to_string(port) + " --config >/dev/null 2>&1";
  const std::string went = "A client closed its connection without a close frame";
  const auto wait_for_went = [&](std::size_t n) {
    for (int i = 0; i < 200 && server->count(went) < n; ++i) std::this_thread::sleep_for(50ms);
    return server->count(went);
  };
  // The probe goes with a close frame: an ordinary close, and no record of
  // a client gone without one. Each batch fits in the burst that the log
  // writes in a second.
  constexpr std::size_t batch = 4;
  for (std::size_t i = 0; i < batch; ++i) {
    const int status = std::system(probe.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe;
  }
  // The probe has had its close frame answered: its connection is closed.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server->count(went), 0u) << server->output();
  // The test's clients go without one, and so does a peer that sends half
  // a request: each an info record.
  http_exchange(port, "GET /status HTTP/1.1\r\nHost: orvane\r\n");
  EXPECT_TRUE(server->wait_for_output("A peer closed its connection before its request was complete"))
      << server->output();
  std::this_thread::sleep_for(1100ms);
  for (std::size_t i = 0; i < batch; ++i) ws_client(port).drop();
  EXPECT_EQ(wait_for_went(batch), batch) << server->output();
  const auto log = server->output();
  EXPECT_EQ(server->count("[info]    " + went), batch) << log;
  EXPECT_EQ(log.find("Failed to accept the websocket handshake"), std::string::npos) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to read a websocket message"), std::string::npos) << log;
}
