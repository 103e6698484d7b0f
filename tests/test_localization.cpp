// Localization inside the process: the NMEA, UBX and NCOM decoders, the GNSS
// stream framing, the fixed position, and serial devices.
#include "providers/localization/fixed_localization_provider.hpp"
#include "providers/localization/gnss_message_reader.hpp"
#include "providers/localization/gnss_parsers.hpp"
#include "providers/localization/ncom_decoder.hpp"
#include "providers/localization/nmea_ubx_localization_provider.hpp"
#include "support/gnss.hpp"
#include "support/log_capture.hpp"
#include "support/radar_csv.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

using namespace orvane::gui::backend;
using namespace orvane::test;
using namespace std::chrono_literals;

namespace {

// 2094-03-23 12:35:19 UTC, the date and time of the reference sentence.
const double reference_time = utc_timestamp(2094, 3, 23, 12, 35, 19, 0);
// The date field is ddmmyy and the two-digit year counts from 2000, so "230394" is 23 March 2094
// and not 1994. In the calls below, the talker "GP" and the status "A" are defaults that a case
// can override.
const std::string reference = rmc("123519", "4807.038", "N", "01131.000", "E", "230394");

// Passes only when parse_nmea throws a std::runtime_error with exactly this text. An exception of
// another type is not caught here and fails the calling test. The failures are non-fatal, so a
// loop over many sentences reports each bad one.
void expect_rmc_error(const std::string& sentence) {
  try {
    parse_nmea(sentence);
    ADD_FAILURE() << "accepted: " << sentence;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parsing NMEA RMC message failed") << sentence;
  }
}

}  // namespace

// Each case pairs a sentence with the exact fix it must give. The variations cover the talker, the
// time fraction, short coordinates, the hemisphere letters and the shortest sentence that still
// parses.
TEST(NmeaRmc, ValidFixes) {
  struct fix_case {
    std::string sentence;
    double timestamp, latitude, longitude;
  };
  // NMEA packs degrees and minutes into one number with two minute digits before the point:
  // "4807.038" is 48 degrees and 7.038 minutes, about 48.1173, and "01131.000" is 11 degrees and
  // 31 minutes, about 11.5167.
  const double lat = 48 + 7.038 / 60, lon = 11 + 31.0 / 60;
  // Time keeps two fraction digits and cuts the rest, so ".567" becomes 0.56. "07.5" has minutes
  // but no degree digits and gives 0.125 degrees. An upper-case S or W negates the value in either
  // coordinate, even with the two letters swapped, while lower-case letters leave it positive.
  const fix_case cases[] = {
      {reference, reference_time, lat, lon},
      {rmc("123519", "4807.038", "N", "01131.000", "E", "230394", "GN"), reference_time, lat, lon},
      {rmc("123519.5", "4807.038", "N", "01131.000", "E", "230394"), reference_time + 0.5, lat, lon},
      {rmc("123519.567", "4807.038", "N", "01131.000", "E", "230394"), reference_time + 0.56, lat, lon},
      {rmc("123519.05", "4807.038", "N", "01131.000", "E", "230394"), reference_time + 0.05, lat, lon},
      {rmc("123519", "07.5", "N", "01131.000", "E", "230394"), reference_time, 7.5 / 60, lon},
      {rmc("123519", "4807.038", "S", "01131.000", "W", "230394"), reference_time, -lat, -lon},
      {rmc("123519", "4807.038", "W", "01131.000", "S", "230394"), reference_time, -lat, -lon},
      {rmc("123519", "4807.038", "s", "01131.000", "w", "230394"), reference_time, lat, lon},
      {rmc("000000", "0000.000", "N", "00000.000", "E", "010100"), 946684800, 0, 0},
      // Only the fields up to 9 are needed.
      {"$GPRMC,123519,A,4807.038,N,01131.000,E,,,230394", reference_time, lat, lon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    const auto fix = parse_nmea(c.sentence);
    // This has to be fatal, as the values of an invalid fix say nothing about the parser.
    ASSERT_TRUE(fix.valid);
    EXPECT_DOUBLE_EQ(fix.timestamp, c.timestamp);
    EXPECT_DOUBLE_EQ(fix.latitude, c.latitude);
    EXPECT_DOUBLE_EQ(fix.longitude, c.longitude);
  }
  // Ties the shared constant to an absolute number. The other comparisons use utc_timestamp for
  // the expected value, so an error in that function could cancel out there.
  EXPECT_DOUBLE_EQ(reference_time, 3920186119.0);
}

// These inputs are refused through fix.valid and must not throw: other talkers or sentence types,
// a longer header such as "$GPRMCX", a bare "$", and a status other than an upper-case "A". With
// status "V" the later fields may be empty or absent, since "$GPRMC,,V" is accepted as merely
// invalid.
TEST(NmeaRmc, InvalidWithoutError) {
  const std::string cases[] = {
      rmc("123519", "4807.038", "N", "01131.000", "E", "230394", "GL"),
      "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
      rmc("123519", "4807.038", "N", "01131.000", "E", "230394", "GP", "V"),
      "$GPRMC,,V",
      "$GPRMC,,V,",
      "$GPRMC,123519,V,,,,,,,,",
      "$GPRMC,123519,a,4807.038,N,01131.000,E,,,230394",
      "$GPRMCX,123519,A,4807.038,N,01131.000,E,,,230394",
      "$",
  };
  for (const auto& sentence : cases) {
    SCOPED_TRACE(sentence);
    gnss_fix fix;
    // The assignment sits inside the macro so that a throw is reported with its sentence, while
    // fix is declared outside to stay readable for the check that follows.
    ASSERT_NO_THROW(fix = parse_nmea(sentence));
    EXPECT_FALSE(fix.valid);
  }
}

// An RMC sentence raises the error when its status is absent, or when it claims status "A" but a
// needed field is absent or unreadable. For coordinates the limit is two digits before a decimal
// point: "07.5" passes in ValidFixes, while "7.5", ".5" and "4807" fail here.
TEST(NmeaRmc, MalformedSentencesRaiseTheParseError) {
  const std::string cases[] = {
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,",  // ends with its ninth comma
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4",   // no ninth comma
      "$GPRMC,123519,",                                        // status absent
      "$GPRMC",
      rmc("123519", "7.5", "N", "01131.000", "E", "230394"),
      rmc("123519", "4807", "N", "01131.000", "E", "230394"),
      rmc("123519", ".5", "N", "01131.000", "E", "230394"),
      rmc("123519", "4807.038", "N", "1.5", "E", "230394"),
      "$GPRMC,123519,A,4807.038,N,01131.000,",                 // longitude hemisphere absent
  };
  for (const auto& sentence : cases) expect_rmc_error(sentence);
}

// Field 0 is the text before the first comma. An empty field between two commas is a valid empty
// string, but nothing after the last comma counts as absent. That is why an RMC sentence ending
// with its ninth comma has no field 9 and raises the error.
TEST(NmeaField, Extraction) {
  struct field_case {
    const char* sentence;
    std::size_t index;
    const char* field;  // nullptr: absent
  };
  // The checksum is not stripped: the last field of "$GPRMC,a,b*6A" is "b*6A". The string "," has
  // an empty field 0 and no field 1.
  const field_case cases[] = {
      {"$GPRMC,a,b", 0, "$GPRMC"}, {"$GPRMC", 0, "$GPRMC"}, {"$GPRMC,a,b", 1, "a"},  {"$GPRMC,a,b", 2, "b"},
      {"$GPRMC,a,b", 3, nullptr},  {"$GPRMC,a,", 2, nullptr}, {"$GPRMC,,b", 1, ""}, {"$GPRMC,a,b*6A", 2, "b*6A"},
      {",", 0, ""},                {",", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sentence) + " #" + std::to_string(c.index));
    // A null expectation means the lookup must throw. Comparing with nullptr as a string would be
    // undefined behaviour, so the two outcomes need separate branches.
    if (c.field) {
      EXPECT_EQ(nmea_field(c.sentence, c.index), c.field);
    } else {
      EXPECT_THROW(nmea_field(c.sentence, c.index), std::runtime_error);
    }
  }
}

TEST(UtcTimestamp, CalendarToSeconds) {
  EXPECT_DOUBLE_EQ(utc_timestamp(1970, 1, 1, 0, 0, 0, 0), 0);
  // The last argument counts hundredths of a second, so 25 adds 0.25.
  EXPECT_DOUBLE_EQ(utc_timestamp(2021, 6, 16, 10, 20, 30, 25), 1623838830.25);
  // Out-of-range fields are normalised: month 0 is December of the year before.
  EXPECT_DOUBLE_EQ(utc_timestamp(2021, 0, 1, 0, 0, 0, 0), utc_timestamp(2020, 12, 1, 0, 0, 0, 0));
  // Hour 24 carries into the next day in the same way.
  EXPECT_DOUBLE_EQ(utc_timestamp(2021, 1, 1, 24, 0, 0, 0), utc_timestamp(2021, 1, 2, 0, 0, 0, 0));
}

// Each case changes one or two fields of a default message that is a good fix at 2021-06-16
// 10:20:30, latitude 48.123, longitude 11.345. A case with empty braces therefore tests the
// defaults themselves.
TEST(UbxPvt, Frames) {
  struct ubx_case {
    const char* name;
    ubx_pvt_fields fields;
    bool valid;
    double timestamp = 0;
  };
  const double base = utc_timestamp(2021, 6, 16, 10, 20, 30, 0);
  // Of the validity bits only 0x04 decides: 0x03 is refused and 0x04 alone is enough. Fix types 2,
  // 3 and 4 pass, 0, 1 and 5 do not, and the fix OK flag is needed as well. Nanoseconds are cut to
  // hundredths, so 999999999 gives 0.99, and a negative fraction counts as zero.
  const ubx_case cases[] = {
      {"3D fix, fix OK, valid 0x07", {}, true, base},
      {"not fully resolved (0x03)", {.valid = 0x03}, false},
      {"only the resolved flag (0x04)", {.valid = 0x04}, true, base},
      {"no fix", {.fix_type = 0}, false},
      {"dead reckoning only", {.fix_type = 1}, false},
      {"2D fix", {.fix_type = 2}, true, base},
      {"GNSS and dead reckoning", {.fix_type = 4}, true, base},
      {"time only", {.fix_type = 5}, false},
      {"3D fix without fix OK", {.flags = 0x00}, false},
      {"other class", {.message_class = 0x01}, false},
      {"negative fraction", {.nanoseconds = -5000000}, true, base},
      {"largest fraction", {.nanoseconds = 999999999}, true, base + 0.99},
      {"tenth", {.nanoseconds = 100000000}, true, base + 0.10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = ubx_pvt(c.fields);
    // The parser takes a fixed-size frame while the helper returns a vector. std::copy checks no
    // bounds, so the message must not be longer than the frame; the braces zero whatever it leaves
    // unfilled.
    ubx_frame frame{};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    const auto fix = parse_ubx_pvt(frame);
    ASSERT_EQ(fix.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_DOUBLE_EQ(fix.timestamp, c.timestamp);
    EXPECT_DOUBLE_EQ(fix.latitude, 48.123);
    EXPECT_DOUBLE_EQ(fix.longitude, 11.345);
  }

  // Coordinates are signed integers in units of 1e-7 degrees: -1234567890 must come out as
  // -123.456789. Reading them as unsigned would give a large positive value.
  ubx_frame southwest{};
  const auto bytes = ubx_pvt({.longitude_e7 = -1234567890, .latitude_e7 = -45678901});
  std::copy(bytes.begin(), bytes.end(), southwest.begin());
  const auto fix = parse_ubx_pvt(southwest);
  EXPECT_DOUBLE_EQ(fix.longitude, -123.456789);
  EXPECT_DOUBLE_EQ(fix.latitude, -4.5678901);

  log_capture log;
  // Only the class byte and the length are filled in, which is enough to reach the length check.
  // The parser must report 92 in the log and return an invalid fix without throwing.
  ubx_frame other_length{};
  other_length[2] = 0x28;
  put_le16(&other_length[4], 92);
  EXPECT_FALSE(parse_ubx_pvt(other_length).valid);
  EXPECT_NE(log.text().find("Failed to parse a UBX PVT message: unexpected header size:92"), std::string::npos)
      << log.text();
}

// Random and mutated sentences and frames for a fixed time: the parsers
// either answer or raise the RMC error, with no sanitizer report.
TEST(GnssParsers, Fuzzed) {
  log_silence quiet;
  // The fixed seed repeats the same sequence of edits on each run. Only the number of iterations
  // depends on the speed of the machine.
  std::mt19937 rng(99);
  const std::string seeds[] = {reference, rmc("123519.567", "07.5", "S", "00000.1", "W", "010100", "GN"),
                               "$GPRMC,,V,,,,,,,,,,N*53", "$GPGGA,1,2,3"};
  const char alphabet[] = "$GPNRMC,.0123456789ASWE*";
  std::size_t iterations = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 200 inputs, so most of the two seconds goes into parsing.
    for (int i = 0; i < 200; ++i, ++iterations) {
      std::string s = seeds[rng() % std::size(seeds)];
      for (int edits = 1 + static_cast<int>(rng() % 5); edits > 0; --edits) {
        // Earlier edits may have erased the whole string, and a remainder by zero is undefined,
        // hence the check for empty.
        const auto at = s.empty() ? 0 : rng() % s.size();
        // Seven of eight characters come from the NMEA alphabet, which keeps many inputs close to
        // real sentences; the rest are arbitrary bytes. Subtracting 1 leaves out the terminating
        // NUL of the array.
        const char c = rng() % 8 ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng());
        // On a non-empty string this replaces in half of the cases, inserts in a quarter and
        // erases in a quarter. An empty string can only grow or stay as it is.
        if (rng() % 2 && !s.empty())
          s[at] = c;
        else if (rng() % 2)
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
        else if (!s.empty())
          s.erase(at, 1);
      }
      try {
        parse_nmea(s);
      } catch (const std::runtime_error& e) {
        ASSERT_STREQ(e.what(), "Parsing NMEA RMC message failed");
      }
      ubx_frame frame{};
      for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
      // Half of the frames get the class and length of an accepted message. Purely random bytes
      // would match these three values about once in 16 million frames, so the payload decoding
      // would hardly run.
      if (rng() % 2) frame[2] = 0x28, frame[4] = 72, frame[5] = 0;
      parse_ubx_pvt(frame);
    }
  }
  // Guards against a run that passes because the loop barely did anything.
  EXPECT_GT(iterations, 1000u);
}

namespace {

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Feeds `bytes` and returns the positions in `bytes` where a packet completed.
std::vector<std::size_t> completions(ncom_decoder& decoder, const std::vector<std::uint8_t>& bytes) {
  // A result of 1 from feed marks the byte that completes a packet; other results are ignored
  // here. The decoder keeps its partial packet between calls, so positions refer to this call's
  // bytes and not to the whole stream.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (decoder.feed(bytes[i]) == 1) at.push_back(i);
  return at;
}

}  // namespace

// A packet is 72 bytes long, so one that starts at offset n completes at n + 71. The cases check
// that position as well as the count, which shows that no good packet is found late or twice.
TEST(NcomDecoder, PacketsAreFoundAndChecked) {
  const auto good = ncom_packet(with_minute({}, 16666666));
  auto bad_checksum = good;
  // Byte 71 is the last one and holds the final checksum. The other damaged copy changes a payload
  // byte and leaves the checksums as they were, so the mismatch has to be noticed from the other
  // side.
  bad_checksum[71] ^= 0x01;
  auto corrupted = good;
  corrupted[30] ^= 0x40;

  struct stream_case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> completed_at;
  };
  // Holds the sync byte 0xE7 three times, so the decoder starts on false packets and has to find
  // the true start among bytes it has already taken in. The good packet begins at offset 6 and
  // must complete at 77.
  const std::vector<std::uint8_t> garbage = {0x00, 0xE7, 0x12, 0xE7, 0xE7, 0x99};
  // In the cut packet case the false packet would swallow the first 32 bytes of the good one.
  // Completion at 40 + 71 = 111 is possible only if those bytes are searched again after the
  // checksum fails.
  const stream_case cases[] = {
      {"one packet", good, {71}},
      {"bad checksum", bad_checksum, {}},
      {"corrupted payload", corrupted, {}},
      {"garbage with sync bytes before", concat({garbage, good}), {garbage.size() + 71}},
      {"a bad packet, then a good one", concat({bad_checksum, good}), {72 + 71}},
      {"a cut packet, then a good one", concat({{good.begin(), good.begin() + 40}, good}), {40 + 71}},
      {"two in a row", concat({good, good}), {71, 143}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder per case, so that a partial packet left by one case cannot shift the positions
    // in the next.
    ncom_decoder decoder;
    EXPECT_EQ(completions(decoder, c.bytes), c.completed_at);
  }

  // A packet split across two reads completes on its last byte.
  ncom_decoder decoder;
  EXPECT_TRUE(completions(decoder, {good.begin(), good.begin() + 30}).empty());
  // The second call counts from zero again: byte 71 of the packet is byte 41 of a chunk that
  // starts at 30.
  EXPECT_EQ(completions(decoder, {good.begin() + 30, good.end()}), std::vector<std::size_t>{41});
  EXPECT_EQ(decoder.packet_class(), ncom_packet_class::navigation);
}

// One decoder runs through the whole test, and the order of the packets matters: the minute and
// the UTC offset arrive in separate packets and are remembered for later ones.
TEST(NcomDecoder, ValuesAndTheirValidity) {
  ncom_decoder decoder;
  // Before channel 0 the time is unknown; before channel 16 the UTC offset.
  completions(decoder, ncom_packet({}));
  EXPECT_EQ(decoder.packet_class(), ncom_packet_class::navigation);
  EXPECT_FALSE(decoder.gps_time());
  EXPECT_FALSE(decoder.utc_offset());
  ASSERT_TRUE(decoder.latitude());
  EXPECT_NEAR(*decoder.latitude(), 48.1, 1e-12);
  EXPECT_NEAR(*decoder.longitude(), 11.5, 1e-12);
  ASSERT_TRUE(decoder.heading());
  EXPECT_NEAR(*decoder.heading(), 90.0, 1e-4);

  completions(decoder, ncom_packet(with_minute({}, 16666666)));
  ASSERT_TRUE(decoder.gps_time());
  // The minute gives 16666666 * 60 = 999999960 seconds, and the default packet adds 40000
  // milliseconds.
  EXPECT_DOUBLE_EQ(*decoder.gps_time(), 1'000'000'000.0);
  completions(decoder, ncom_packet(with_utc_offset({.milliseconds = 40100}, -18)));
  ASSERT_TRUE(decoder.utc_offset());
  EXPECT_EQ(*decoder.utc_offset(), -18);
  // This packet carries no minute. The time is still known because the decoder joins the minute it
  // remembers with the new 40100 milliseconds.
  EXPECT_DOUBLE_EQ(*decoder.gps_time(), 1'000'000'000.1);

  // The minute rolls over without channel 0.
  completions(decoder, ncom_packet({.milliseconds = 59990}));
  completions(decoder, ncom_packet({.milliseconds = 10}));
  // Milliseconds falling from 59990 to 10 tell the decoder that a minute has passed, so it counts
  // 16666667 without being told. Otherwise the time would jump back by almost a minute.
  EXPECT_DOUBLE_EQ(*decoder.gps_time(), 16666667 * 60.0 + 0.01);

  // An invalid heading field; a negative heading wraps to [0, 360).
  completions(decoder, ncom_packet({.heading_urad = -8388608}));
  // -8388608 is the lowest signed 24-bit value and marks the field as invalid. Only the heading is
  // lost; the position in the same packet stays usable.
  EXPECT_FALSE(decoder.heading());
  EXPECT_TRUE(decoder.latitude());
  completions(decoder, ncom_packet({.heading_urad = -1570796}));
  // -1570796 microradians is -90 degrees, which wraps to 270. One microradian is about 0.00006
  // degrees, hence the tolerance of 1e-4.
  EXPECT_NEAR(*decoder.heading(), 270.0, 1e-4);

  // Initialising or unlocked: no position; status-only packets are no navigation.
  for (std::uint8_t status : {0, 1, 2, 5}) {
    completions(decoder, ncom_packet({.status = status}));
    EXPECT_FALSE(decoder.latitude()) << int{status};
    EXPECT_FALSE(decoder.heading()) << int{status};
  }
  completions(decoder, ncom_packet({.status = 10}));
  EXPECT_EQ(decoder.packet_class(), ncom_packet_class::status_only);
  // The minute is still remembered from before, yet a status-only packet must not offer a time.
  EXPECT_FALSE(decoder.gps_time());
}

// GPS time starts 315964800 seconds after the Unix epoch, and the offset is added: 1000000000 +
// 315964800 - 18 = 1315964782. With no offset known the result is one second later, which means
// that -17 is assumed.
TEST(NcomDecoder, UnixTimeRule) {
  EXPECT_DOUBLE_EQ(ncom_unix_time(1'000'000'000, -18), 1'315'964'782);
  EXPECT_DOUBLE_EQ(ncom_unix_time(1'000'000'000, std::nullopt), 1'315'964'783);
  EXPECT_DOUBLE_EQ(ncom_unix_time(0.5, 0), 315964800.5);
}

TEST(NcomDecoder, Fuzzed) {
  std::mt19937 rng(7);
  // Four valid packets of different kinds, 288 bytes in all, so that damage can hit the minute,
  // the UTC offset, a status-only packet or an invalid heading.
  const auto seed = concat({ncom_packet(with_minute({}, 16666666)), ncom_packet(with_utc_offset({}, -18)),
                            ncom_packet({.status = 10}), ncom_packet({.heading_urad = -8388608})});
  // Shared by all iterations on purpose: leftovers of one damaged stream run into the next, as
  // they would on a live line.
  ncom_decoder decoder;
  std::size_t packets = 0, iterations = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100; ++i, ++iterations) {
      auto bytes = seed;
      if (rng() % 4 == 0) {
        // One byte in three is forced to the sync value, which gives many false packet starts
        // close together.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 3 ? rng() : 0xE7);
      } else {
        for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips)
          bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        // Dropping up to 49 leading bytes cuts into the first packet, so the stream starts out of
        // step. The seed is far longer than that, so the range stays valid.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(rng() % 50));
      }
      packets += completions(decoder, bytes).size();
      const auto t = decoder.gps_time();
      const auto h = decoder.heading();
      const auto lat = decoder.latitude();
      ASSERT_TRUE(!t || std::isfinite(*t));
      // The small margin above 360 allows for rounding when a negative heading close to zero is
      // wrapped.
      ASSERT_TRUE(!h || (*h >= 0 && *h < 360.0001));
      ASSERT_TRUE(!lat || std::abs(*lat) <= 90.0 + 1e-9);
    }
  }
  EXPECT_GT(iterations, 1000u);
  // Without at least one completed packet, the value checks above would have tested nothing.
  EXPECT_GT(packets, 0u);
}

namespace {

// Reads a whole file through the real reader chain and returns its fixes in stream order. The
// interrupt is never raised here, so the loop runs until next() returns false. The three objects
// are declared so that each outlives the one built on it.
std::vector<gnss_fix> read_fixes(const std::string& path, bool nmea, bool ubx, std::size_t* messages = nullptr) {
  interrupt_event interrupt;
  interruptible_reader in(path, interrupt);
  gnss_message_reader reader(in, nmea, ubx);
  std::vector<gnss_fix> fixes;
  gnss_fix fix;
  while (reader.next(fix)) fixes.push_back(fix);
  if (messages) *messages = reader.messages();
  return fixes;
}

std::string write_bytes(const temp_dir& dir, const std::string& name, const std::string& content) {
  const auto path = dir / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a reader opens it. An existing file of the same name is replaced, and binary mode
  // keeps line endings as given.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Copies by range, so NUL bytes inside a UBX message survive; building from a C string would stop
// at the first one.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(GnssStream, NmeaAndUbxInterleaved) {
  temp_dir dir;
  const auto other_length = ubx_pvt({.longitude_e7 = 1, .latitude_e7 = 1, .length = 92});
  // In order: an empty line, a fix at :30, a UBX fix at :31, a UBX message of another length, a
  // line that is no sentence, an RMC sentence without a date, a UBX message without a fix, and a
  // fix at :34.5. Three fixes must come out.
  const std::string content = "\n" + rmc("102030", "4807.038", "N", "01131.000", "E", "160621") + "\r\n" +
                              text(ubx_pvt({.second = 31})) + text(other_length) + "# a comment\n" +
                              "$GPRMC,102032,A,4807.038,N,01131.000,E,022.4,084.4,\n" +
                              text(ubx_pvt({.second = 33, .fix_type = 0})) +
                              rmc("102034.5", "4807.038", "N", "01131.000", "E", "160621") + "\n";
  const auto path = write_bytes(dir, "mixed.log", content);
  log_capture log;
  const auto fixes = read_fixes(path, true, true);
  ASSERT_EQ(fixes.size(), 3u);
  const double t0 = utc_timestamp(2021, 6, 16, 10, 20, 30, 0);
  EXPECT_DOUBLE_EQ(fixes[0].timestamp, t0);
  EXPECT_DOUBLE_EQ(fixes[1].timestamp, t0 + 1);
  EXPECT_DOUBLE_EQ(fixes[1].latitude, 48.123);
  EXPECT_DOUBLE_EQ(fixes[2].timestamp, t0 + 4.5);
  const auto warnings = log.text();
  // Exactly one warning, for the "# a comment" line. The empty line at the start must not add a
  // second.
  EXPECT_EQ(occurrences(warnings, "nmea_ubx_localization_provider: Message of an unsupported format read! Skipping..."),
            1u)
      << warnings;
  EXPECT_EQ(occurrences(warnings, "Parsing NMEA RMC message failed"), 1u) << warnings;

  // Only NMEA: the UBX bytes are skipped, and the sentence glued to the last
  // of them is still read.
  const auto nmea_only = read_fixes(path, true, false);
  // The sentence at :34.5 follows a UBX message with no line break between them, so a reader that
  // dropped everything up to the next newline would lose it.
  ASSERT_EQ(nmea_only.size(), 2u);
  EXPECT_DOUBLE_EQ(nmea_only[0].timestamp, t0);
  EXPECT_DOUBLE_EQ(nmea_only[1].timestamp, t0 + 4.5);
  // Only UBX: lines are dropped without a word.
  log_capture quiet_log;
  const auto ubx_only = read_fixes(path, false, true);
  ASSERT_EQ(ubx_only.size(), 1u);
  EXPECT_DOUBLE_EQ(ubx_only[0].timestamp, t0 + 1);
  EXPECT_EQ(quiet_log.text().find("unsupported format"), std::string::npos);
}

// Damaged streams: each case lists the fixes that must come out (seconds
// after 10:20:30) and what was skipped, with its record.
TEST(GnssStream, DamagedInputs) {
  // These helpers build small messages that differ only in their second, which lets the expected
  // fixes be listed as plain offsets.
  const auto nmea = [](const std::string& time) {
    return rmc(time, "4807.038", "N", "01131.000", "E", "160621") + "\r\n";
  };
  const auto ubx = [](std::uint8_t second) { return text(ubx_pvt({.second = second})); };
  const auto flipped = [](std::string message, std::size_t at, char with) {
    message[at] = with;
    return message;
  };
  std::string bad_ubx_bit = ubx(31);
  // The payload starts after 6 header bytes, so this is payload byte 24. The checksum is left as
  // it was, which makes the mismatch the only sign of damage.
  bad_ubx_bit[6 + 24] = static_cast<char>(bad_ubx_bit[6 + 24] ^ 0x04);  // a latitude bit
  std::string impossible_length = text(ubx_pvt({.message_class = 0x01, .length = 92}));
  // 92 is 0x005C with its low byte first. Setting the high byte to 0xEA gives 0xEA5C, which is
  // 59996.
  impossible_length[5] = static_cast<char>(0xEA);  // 92 becomes 59996
  std::string longer_length = text(ubx_pvt({.message_class = 0x01, .length = 92}));
  // The false length reaches past this message into the two that follow. After the checksum fails,
  // the search has to resume inside the bytes already read, or the fixes at :31 and :32 would be
  // lost.
  longer_length[4] = static_cast<char>(200);  // within bounds: its checksum fails
  // Ends in a false UBX start whose "length" is the next message's sync.
  const std::string rtcm_like = std::string("\xD3\x00\x13\x3E\xD0\xB5\x00\xB5\x62", 9) + "\x01\x02";
  // The RTCM-like bytes hold a 0xB5 followed by 0x00, counted under sync, and then 0xB5 0x62 0x01
  // 0x02. The next message's 0xB5 0x62 is then taken as the length 0x62B5 = 25269, counted under
  // length. Before a sentence, "$G" gives 18212 instead. Two copies make two of each.
  struct damage_case {
    const char* name;
    std::string content;
    std::vector<double> seconds;
    gnss_message_reader::skip_counts skipped;
    const char* record;
  } cases[] = {
      {"a wrong NMEA checksum (one latitude digit)",
       nmea("102030") + flipped(nmea("102031"), 20, '9') + nmea("102032"), {0, 2}, {.checksum = 1},
       "GNSS: NMEA sentence with a wrong checksum skipped: $GPRMC,102031"},
      {"a cut checksum", nmea("102030") + "$GPRMC,102031,A,4807.038,N,01131.000,E,022.4,084.4,160621,003.1,W*4\r\n",
       {0}, {.checksum = 1}, "wrong checksum"},
      {"a sentence without a checksum",
       "$GPRMC,102031,A,4807.038,N,01131.000,E,022.4,084.4,160621,003.1,W\r\n" + nmea("102032"), {1, 2}, {}, nullptr},
      {"two sentences on one line", nmea("102030").substr(0, nmea("102030").size() - 2) + nmea("102031"), {0, 1}, {},
       nullptr},
      {"a UBX message with one payload bit flipped", ubx(30) + bad_ubx_bit + ubx(32), {0, 2}, {.checksum = 1},
       "GNSS: UBX message with a wrong checksum skipped (class 40, id 0, 72 bytes)"},
      {"an impossible UBX length in another message", ubx(30) + impossible_length + ubx(31) + ubx(32), {0, 1, 2},
       {.length = 1}, "GNSS: UBX message with an impossible length of 59996 skipped"},
      {"a damaged UBX length that stays in bounds", ubx(30) + longer_length + ubx(31) + ubx(32) + nmea("102033"),
       {0, 1, 2, 3}, {.checksum = 1}, "wrong checksum"},
      {"false sync bytes inside RTCM-like bytes", nmea("102030") + rtcm_like + ubx(31) + rtcm_like + nmea("102032"),
       {0, 1, 2}, {.length = 2, .sync = 2}, "GNSS: UBX sync byte 0xB5 not followed by 0x62 skipped"},
      {"a message cut at the end", nmea("102030") + ubx(31).substr(0, 40), {0}, {}, nullptr},
      {"a sentence cut at the end", nmea("102030") + nmea("102031").substr(0, 30), {0}, {}, nullptr},
  };
  temp_dir dir;
  const double t0 = utc_timestamp(2021, 6, 16, 10, 20, 30, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_bytes(dir, "damaged.log", c.content);
    log_capture log;
    interrupt_event interrupt;
    interruptible_reader in(path, interrupt);
    // Built here and not through read_fixes because the skip counters have to be read from the
    // reader after the stream ends.
    gnss_message_reader reader(in, true, true);
    std::vector<double> seconds;
    gnss_fix fix;
    while (reader.next(fix)) seconds.push_back(fix.timestamp - t0);
    // Exact comparison of doubles works because the timestamps are whole seconds, which a double
    // holds exactly at this size.
    EXPECT_EQ(seconds, c.seconds);
    EXPECT_EQ(reader.skipped().checksum, c.skipped.checksum);
    EXPECT_EQ(reader.skipped().length, c.skipped.length);
    EXPECT_EQ(reader.skipped().sync, c.skipped.sync);
    if (c.record) {
      EXPECT_NE(log.text().find(c.record), std::string::npos) << log.text();
    } else {
      // Cases without a record must log nothing under "GNSS:". A message cut off by the end of the
      // file ends the stream quietly and is not counted as damage.
      EXPECT_EQ(log.text().find("GNSS:"), std::string::npos) << log.text();
    }
  }
}

// A receiver log of 12 fixes with one damaged length byte in an unrelated
// message, and a log interleaving NMEA, UBX of other classes and RTCM-like
// bytes: every fix comes out.
TEST(GnssStream, OneDamagedByteCostsOneMessage) {
  temp_dir dir;
  std::string log_text;
  for (std::uint8_t s = 0; s < 12; ++s) {
    log_text += text(ubx_pvt({.second = static_cast<std::uint8_t>(30 + s)}));
    std::string other = text(ubx_pvt({.message_class = 0x01, .length = 92}));
    // Turns the length 92 (0x5C) into 28 (0x1C). The checksum is then looked for too early and
    // fails, and the rest of the message has to be passed over without costing the next fix.
    if (s == 0) other[4] = static_cast<char>(other[4] ^ 0x40);
    log_text += other;
  }
  // Only the first message of each pair can give a fix; the other has a different class.
  EXPECT_EQ(read_fixes(write_bytes(dir, "ubx.log", log_text), false, true).size(), 12u);

  std::string mixed;
  for (int s = 0; s < 30; ++s) {
    // Starting at 10 keeps the seconds at two digits, 10 to 39, as the time field needs.
    const auto second = std::to_string(10 + s);
    mixed += rmc("1020" + second, "4807.038", "N", "01131.000", "E", "160621") + "\r\n";
    mixed += text(ubx_pvt({.message_class = 0x01, .length = 92}));
    // Holds a lone 0xB5, a "$" directly before a line end, and a false 0xB5 0x62 start whose
    // length is read from the "$G" of the next sentence. The explicit size keeps the NUL bytes.
    mixed += std::string("\xD3\x00\x08\xB5\x10\x24\x0A\xB5\x62\x00\x00", 11);
  }
  EXPECT_EQ(read_fixes(write_bytes(dir, "mixed.log", mixed), true, true).size(), 30u);
}

// Random edits of a mixed stream for a fixed time: reading always ends, with
// no sanitizer report.
TEST(GnssStream, Fuzzed) {
  log_silence quiet;
  temp_dir dir;
  const auto path = dir / "fuzz.log";
  // Checked sentences and messages, two sentences on one line, and
  // RTCM3-like bytes with a false UBX sync among them.
  const std::string seed = rmc("102030", "4807.038", "N", "01131.000", "E", "160621") + "\r\n" +
                           text(ubx_pvt({})) + text(ubx_pvt({.length = 92})) + "x\n\n" +
                           rmc("102031.25", "07.5", "S", "1.5", "W", "160621") +
                           rmc("102032", "4807.040", "N", "01131.000", "E", "160621") + "\n" +
                           std::string("\xD3\x00\x08\x4C\xE0\xB5\x62\x01\x07\xFF\x10\x22\x33", 13) +
                           text(ubx_pvt({}));
  std::mt19937 rng(31337);
  std::size_t iterations = 0, fixes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string content = seed;
    for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
      // content cannot be empty here: at most 6 edits remove up to 8 bytes each, 48 in all, and
      // the seed is several times longer.
      const auto at = rng() % content.size();
      if (rng() % 3 == 0 && content.size() > 1)
        content.erase(at, 1 + rng() % 8);
      else
        content[at] = rng() % 4 ? static_cast<char>(rng()) : static_cast<char>(0xB5);
    }
    write_bytes(dir, "fuzz.log", content);
    // Each format is switched off in about a quarter of the runs, so both are off now and then.
    // The order in which the two arguments draw from rng is unspecified, so another compiler may
    // test different combinations.
    fixes += read_fixes(path, rng() % 4 != 0, rng() % 4 != 1).size();
    ++iterations;
  }
  // The bound is lower than in the other timed tests because each iteration writes and reads a
  // file.
  EXPECT_GT(iterations, 100u);
  EXPECT_GT(fixes, 0u);
}

TEST(GnssStream, TruncatedUbxEndsTheStream) {
  temp_dir dir;
  const auto whole = ubx_pvt({});
  // The cuts fall after half of the sync pair, inside the length field, inside the payload, and
  // just before the last checksum byte. In each case the whole message before the cut must still
  // give its fix, and reading must end.
  for (std::size_t keep : {std::size_t{1}, std::size_t{5}, std::size_t{40}, whole.size() - 1}) {
    const auto path = write_bytes(dir, "cut.ubx", text(whole) + text({whole.begin(), whole.begin() + keep}));
    EXPECT_EQ(read_fixes(path, true, true).size(), 1u) << keep;
  }
  // A length field longer than the file.
  const auto path = write_bytes(dir, "long.ubx", text(ubx_pvt({.length = 60000})).substr(0, 100));
  EXPECT_TRUE(read_fixes(path, true, true).empty());
}

namespace {
// The macro has to expand to a string literal, as it is joined with the next one by the compiler.
// The folder lies beside the source tree and may be missing.
const std::filesystem::path shared_data = ORVANE_SOURCE_DIR "/../shared/data";
}

TEST(GnssRecordings, RealReceiverLogs) {
  // Skips rather than fails, so the suite can run where only the sources are present.
  if (!std::filesystem::exists(shared_data)) GTEST_SKIP() << "no shared recordings at " << shared_data;
  struct log_case {
    const char* file;
    bool nmea, ubx;
    std::size_t fixes;
  };
  const log_case cases[] = {
      {"nmea/quectel-l76k-nmea.log", true, false, 150},
      {"nmea/rx210.log", true, false, 40},
      {"nmea/meinberg-gps164.log", true, false, 70},
      {"ubx/ublox-neo-m8u-hnr.log", false, true, 12},
  };
  log_silence quiet;  // the gpsd headers are lines without "$"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto fixes = read_fixes((shared_data / c.file).string(), c.nmea, c.ubx);
    // Fatal, so that a wrong count is not buried under failures from the loop below.
    ASSERT_EQ(fixes.size(), c.fixes);
    for (std::size_t i = 0; i < fixes.size(); ++i) {
      EXPECT_GT(fixes[i].timestamp, utc_timestamp(2000, 1, 1, 0, 0, 0, 0));
      EXPECT_LE(std::abs(fixes[i].latitude), 90.0);
      EXPECT_LE(std::abs(fixes[i].longitude), 180.0);
      // A position of exactly 0, 0 would suggest that empty fields had been read as numbers.
      EXPECT_TRUE(fixes[i].latitude != 0 || fixes[i].longitude != 0);
      // Time must not run backwards, though equal timestamps are allowed. The first fix is
      // compared with itself, which avoids reading before the start.
      EXPECT_GE(fixes[i].timestamp, fixes[i > 0 ? i - 1 : 0].timestamp);
    }
  }
  // The UBX log read as NMEA and UBX: its binary messages give the same fixes.
  EXPECT_EQ(read_fixes((shared_data / "ubx/ublox-neo-m8u-hnr.log").string(), true, true).size(), 12u);
}

// Numbers are read from left to right, and reading stops at the first one that fails, leaving the
// rest at 0. In "52.52 east 90" the heading is therefore 0 and not 90. Any whitespace separates,
// exponents are accepted, and text after the third number is ignored.
TEST(FixedPosition, SourceTexts) {
  struct text_case {
    const char* text;
    double latitude, longitude, heading;
  };
  const text_case cases[] = {
      {"52.52 13.40 90", 52.52, 13.40, 90}, {"52.52", 52.52, 0, 0},         {"north 13.40 90", 0, 0, 0},
      {"52.52 east 90", 52.52, 0, 0},       {"-33.9 18.4 270 extra", -33.9, 18.4, 270},
      {"", 0, 0, 0},                        {"  1e1\t2.5\n3", 10, 2.5, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = parse_fixed_position(c.text);
    EXPECT_DOUBLE_EQ(p.latitude, c.latitude);
    EXPECT_DOUBLE_EQ(p.longitude, c.longitude);
    EXPECT_DOUBLE_EQ(p.heading, c.heading);
  }
  const auto before = std::chrono::steady_clock::now();
  {
    // The inner block ends before the clock is read again, so the limit of 300 ms covers
    // construction, start and destruction.
    fixed_localization_provider provider("1 2 3", false);
    provider.start();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
}

namespace {

// A pseudo-terminal standing in for a receiver on a serial line.
struct pseudo_terminal {
  // The slave side can be opened only after grantpt and unlockpt have succeeded. If a step fails,
  // device stays empty, which the tests check first. ptsname returns a static buffer, so the name
  // is copied into the string at once.
  pseudo_terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) device = ::ptsname(master);
  }
  // The master has to stay open as long as the device is in use: closing it hangs up the slave
  // side, and a reader would see an end or an error instead of silence.
  ~pseudo_terminal() {
    if (master >= 0) ::close(master);
  }
  int master = -1;
  std::string device;
};

}  // namespace

// Nothing is ever written to the master, so the provider has no data to wake it. Stopping must
// work without any arriving.
TEST(SerialReceiver, StoppingWhileTheDeviceIsSilentIsPrompt) {
  pseudo_terminal terminal;
  ASSERT_FALSE(terminal.device.empty());
  log_capture log;
  for (auto style : {localization_style::plain, localization_style::interpolated}) {
    // Held by pointer so that its destruction happens at reset(), inside the timed span, and not
    // at the end of the scope.
    auto provider = std::make_unique<nmea_ubx_localization_provider>(terminal.device, style, true, true,
                                                                     std::chrono::system_clock::now(), false, 0);
    provider->start();
    // Gives the provider time to open the device and wait for input; stopping it at once would
    // test an easier case.
    std::this_thread::sleep_for(200ms);
    const auto before = std::chrono::steady_clock::now();
    provider->restart(std::chrono::system_clock::now());  // nothing for a device
    provider.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
  const auto text = log.text();
  EXPECT_EQ(text.find("Failed to update BAUD rate"), std::string::npos) << text;
  // One occurrence over both rounds: the interpolated provider warns and the plain one does not.
  EXPECT_EQ(occurrences(text, "Interpolated style is not supported for live inputs"), 1u) << text;
}

TEST(SerialReceiver, LineSpeedIsSetWithoutAShell) {
  pseudo_terminal terminal;
  ASSERT_FALSE(terminal.device.empty());
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int fd = ::open(terminal.device.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // The speed is passed as a plain number, while termios stores a constant such as B115200.
  // Reading the settings back shows that the number was translated and applied.
  EXPECT_TRUE(set_serial_speed(fd, 115200));
  termios settings{};
  ASSERT_EQ(::tcgetattr(fd, &settings), 0);
  EXPECT_EQ(::cfgetispeed(&settings), B115200);
  EXPECT_TRUE(set_serial_speed(fd, 19200));
  ::tcgetattr(fd, &settings);
  // Checks the output speed after the second change, where the first checked the input speed, so
  // both directions are covered.
  EXPECT_EQ(::cfgetospeed(&settings), B19200);
  ::close(fd);

  // Not a terminal, or a path that a shell would have run as a command.
  temp_dir dir;
  const auto marker = dir / "ran";
  log_capture log;
  // In a shell command line, the second path would close its quotes and run touch, and the third
  // would run it by substitution. Opened as plain file names they simply do not exist. /dev/null
  // does open, but it has no line speed to set.
  for (const std::string& path : {std::string("/dev/null"), "/dev/null\"; touch " + marker + "; \"",
                                 "/dev/$(touch " + marker + ")"}) {
    nmea_ubx_localization_provider provider(path, localization_style::plain, true, false,
                                            std::chrono::system_clock::now(), false, 0);
    provider.start();
    // Leaves time for a command to run, as the marker is checked only after the loop and its
    // absence would otherwise prove little.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  // One failure for each of the three paths, so none of them was dropped before the speed was
  // tried.
  EXPECT_EQ(occurrences(log.text(), "Failed to update BAUD rate of "), 3u) << log.text();
  EXPECT_NE(log.text().find("Failed to update BAUD rate of /dev/null"), std::string::npos);
}
