// Port numbers: one strict reading, with one message, in every UDP source
// form that names a port.
#include "app/stream_kinds.hpp"
#include "ws/ports.hpp"
#include "providers/localization/oxts_localization_provider.hpp"
#include "support/stream_kinds.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace orvane::gui::backend;
namespace fbs = orvane::fbs;

namespace {

// The exact message expected for a refused port. It quotes the port text alone, so a source form
// that quotes its whole input, such as "udp@7769x/front_left", fails the comparison.
std::string refusal(const std::string& text) {
  return "Invalid port \"" + text + "\": expected a number from 0 to 65535";
}

// Whatever make_item returns is dropped, since only a throw matters to the caller.
void make(fbs::MessageType type, const std::string& input) { orvane::test::make_item(orvane::test::kind_of(type), input, 0); }

}  // namespace

TEST(Ports, ValidNumbers) {
  // Both ends of the 16-bit range, and leading zeros, which stay decimal: "00080" is 80, not
  // octal.
  const std::pair<const char*, std::uint16_t> cases[] = {{"0", 0}, {"7769", 7769}, {"65535", 65535}, {"00080", 80}};
  for (const auto& [text, port] : cases) EXPECT_EQ(orvane::ws::parse_port(text), port) << text;
}

TEST(Ports, EveryUdpSourceFormRefusesTheSameTextsWithTheSameMessage) {
  const std::pair<const char*, std::function<void(const std::string&)>> forms[] = {
      {"radar udp@P", [](const std::string& p) { make(fbs::MessageType_RadarPointCloud, "udp@" + p); }},
      {"radar udp@P/front_left",
       [](const std::string& p) { make(fbs::MessageType_RadarPointCloud, "udp@" + p + "/front_left"); }},
      {"entities udp@P", [](const std::string& p) { make(fbs::MessageType_EntitiesList, "udp@" + p); }},
      {"lidar Velodyne@udp:P",
       [](const std::string& p) { make_lidar_provider("Velodyne@udp:" + p, 0, {}, false); }},
      {"lidar Velodyne@udp:2368:P",
       [](const std::string& p) { make_lidar_provider("Velodyne@udp:2368:" + p, 0, {}, false); }},
      {"lidar Pandar64@ip:P",
       [](const std::string& p) { make_lidar_provider("Pandar64@127.0.0.1:" + p, 0, {}, false); }},
      {"localization oxts@P (its live port)", [](const std::string& p) { parse_oxts_udp_port(p); }},
  };
  // Signs, spaces, trailing characters, hex and fractions, plus two numbers out of range: 70000
  // cut to 16 bits would pass as 4464, and 99999999999 overflows even 32 bits.
  for (const char* text : {"7769x", "-1", "70000", "+7769", " 7769", "7769 ", "0x1F", "99999999999", "7.5"}) {
    for (const auto& [form, make_it] : forms) {
      SCOPED_TRACE(std::string(form) + " with P = '" + text + "'");
      try {
        make_it(text);
        // Reached only if nothing was thrown. The failure is non-fatal, so the remaining forms and
        // texts still run; an exception of another type escapes the catch and ends the test.
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), refusal(text));
      }
    }
  }
}
