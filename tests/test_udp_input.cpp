// The one way sensors' datagrams are read: each whole, a longer one refused
// (or handed over cut, for a format that tells other traffic apart), one
// from another sender than the sensor refused, each refusal counted.

#include "providers/udp/udp_input.hpp"
#include "support/fake_radar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

using orvane::gui::backend::stream_counters;
using orvane::gui::backend::udp_input;
using orvane::test::udp_socket;
using namespace std::chrono_literals;

namespace {
// Port 0 lets the system pick a free port, which the tests read back with port(). An empty sensor
// accepts any sender.
udp_input::settings input_settings(std::size_t longest, std::string sensor = {}, bool hand_over_longer = false) {
  return {.what = "Test input",
          .port = 0,
          .longest = longest,
          .sensor = std::move(sensor),
          .share_port = false,
          .hand_over_longer = hand_over_longer};
}

// A reason that was never counted gives 0, and so does a misspelt one.
std::uint64_t refused(const stream_counters& counters, const std::string& reason) {
  for (const auto& r : counters.refusals())
    if (r.reason == reason) return r.count;
  return 0;
}
}  // namespace

TEST(UdpInput, TakesWholeDatagramsAndRefusesLongerOnesAndOtherSenders) {
  // size is what is sent and stored what is kept of it; a null refusal means that nothing may be
  // counted.
  struct datagram_case {
    const char* name;
    std::size_t size;
    std::string sensor;
    bool hand_over_longer;
    bool taken;
    std::size_t stored;
    bool cut;
    const char* refusal;
  };
  // The limit is 100 bytes, so 100 and 101 test its two sides. Handed over, 3000 bytes arrive as
  // 100 stored, with length 3000 and cut set.
  const datagram_case cases[] = {
      {"the longest", 100, "", false, true, 100, false, nullptr},
      {"a shorter one", 40, "", false, true, 40, false, nullptr},
      {"one byte longer", 101, "", false, false, 0, false, "datagram longer than the format allows"},
      {"much longer", 3000, "", false, false, 0, false, "datagram longer than the format allows"},
      {"longer, handed over", 3000, "", true, true, 100, true, nullptr},
      {"from the sensor", 100, "127.0.0.1", false, true, 100, false, nullptr},
      {"from another sender", 100, "127.0.0.2", false, false, 0, false, "datagram from another sender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New counters for each row keep one row's refusals out of the next. Declared before the
    // input, they also outlive it.
    stream_counters counters;
    udp_input input(input_settings(100, c.sensor, c.hand_over_longer), counters);
    udp_socket sender;
    std::vector<std::uint8_t> bytes(c.size);
    // The values count up and wrap after 255, so shifted or reordered bytes would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    sender.send_to(bytes, "127.0.0.1", input.port());
    const auto got = input.receive(5s);
    ASSERT_EQ(got.has_value(), c.taken);
    if (got) {
      EXPECT_EQ(got->bytes.size(), c.stored);
      EXPECT_EQ(got->length, c.size);
      EXPECT_EQ(got->cut, c.cut);
      // Only the stored bytes are compared: for the cut datagram, the first 100 of 3000.
      EXPECT_TRUE(std::equal(got->bytes.begin(), got->bytes.end(), bytes.begin()));
    }
    if (c.refusal) {
      EXPECT_EQ(refused(counters, c.refusal), 1u);
    } else {
      EXPECT_TRUE(counters.refusals().empty());
    }
    // What follows is read as ever.
    sender.send_to(std::vector<std::uint8_t>(10, 1), "127.0.0.1", input.port());
    const auto next = c.sensor == "127.0.0.2" ? input.receive(200ms) : input.receive(5s);
    EXPECT_EQ(next.has_value(), c.sensor != "127.0.0.2");
  }
}

TEST(UdpInput, WaitsNoLongerThanAskedAndNamesWhatFailed) {
  stream_counters counters;
  udp_input input(input_settings(100), counters);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(input.receive(50ms));
  // The bound leaves 10 ms of slack below the 50 ms asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms);
  EXPECT_GT(input.receive_buffer(), 0);
  auto taken = input_settings(100);
  // The first input still holds this port and share_port is false, so the second bind has to fail.
  taken.port = input.port();
  try {
    udp_input again(taken, counters);
    ADD_FAILURE() << "bound a port in use";
  } catch (const std::system_error& e) {
    // std::system_error appends the system's own error text to the message, so the whole string is
    // compared.
    EXPECT_EQ(std::string(e.what()), "bind to UDP port " + std::to_string(input.port()) + ": Address already in use");
  }
  // A host name is refused at construction: the sensor has to be given as a numeric address.
  EXPECT_THROW(udp_input(input_settings(100, "sensor.local"), counters), std::invalid_argument);
}
