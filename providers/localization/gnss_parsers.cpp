/*
 * Turns one NMEA RMC sentence or one UBX message into a gnss_fix, with no state kept between
 * calls. A sentence passes the address and status tests before its date, time and coordinates are
 * cut out by field number, and a broken field there throws; the binary message is read at fixed
 * payload offsets. Both paths share utc_timestamp and return a default, invalid fix for input they
 * refuse. Neither looks at a checksum, so callers verify that first.
 */
#include "providers/localization/gnss_parsers.hpp"

#include "providers/byte_order.hpp"

#include <boost/log/trivial.hpp>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace orvane::gui::backend {

namespace {

std::uint64_t load_word(const void* p) {
  std::uint64_t word;
  // Copied because `p` may be unaligned for a 64-bit read.
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The XOR of `n` bytes, a word at a time.
std::uint8_t xor_of(const char* p, std::size_t n) {
  std::uint64_t words = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) words ^= load_word(p + i);
  // Folds the eight byte lanes into the lowest one: 64 to 32 to 16 to 8 bits. XOR ignores order,
  // so the machine's byte order does not matter.
  words ^= words >> 32;
  words ^= words >> 16;
  words ^= words >> 8;
  auto sum = static_cast<std::uint8_t>(words);
  for (; i < n; ++i) sum ^= static_cast<std::uint8_t>(p[i]);
  return sum;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}


constexpr std::uint8_t ubx_class_hnr = 0x28;
constexpr std::uint16_t ubx_pvt_length = 72;
constexpr std::size_t ubx_payload = 6;

[[noreturn]] void rmc_failed() { throw std::runtime_error("Parsing NMEA RMC message failed"); }

// The two-character number at `p`, in 8-bit arithmetic and without checking
// for digits, as receivers' fixed-width fields are read.
std::uint8_t two_digits(const std::string& text, std::size_t p) {
  std::uint8_t value = 0;
  // Characters past the end add nothing: "7" read at 0 gives 70, and an empty text gives 0.
  if (p < text.size()) value = static_cast<std::uint8_t>((text[p] - '0') * 10);
  if (p + 1 < text.size()) value = static_cast<std::uint8_t>(value + (text[p + 1] - '0'));
  return value;
}

// ddmm.mmmm or dddmm.mmmm: the minutes are the two digits before the point
// and everything after it.
double coordinate(const std::string& text, const std::string& hemisphere) {
  const auto point = text.find('.');
  if (point == std::string::npos || point < 2) rmc_failed();
  // For "4807.038" the point is at 4, so degrees are "48" and minutes "07.038": 48 + 7.038 / 60 =
  // 48.1173. With the point at 2 the degrees are empty and count as 0.
  const std::string degrees = text.substr(0, point - 2);
  const std::string minutes = text.substr(point - 2);
  const double value = static_cast<double>(std::strtol(degrees.c_str(), nullptr, 10)) +
                       std::strtod(minutes.c_str(), nullptr) / 60.0;
  return hemisphere == "S" || hemisphere == "W" ? -value : value;
}

bool is_rmc_address(std::string_view address) { return address == "$GPRMC" || address == "$GNRMC"; }

std::string_view address_of(std::string_view sentence) { return sentence.substr(0, sentence.find(',')); }

}  // namespace

std::string nmea_field(std::string_view sentence, std::size_t index) {
  if (index == 0) return std::string(address_of(sentence));
  std::size_t comma = std::string_view::npos;
  for (std::size_t i = 0; i < index; ++i) {
    // Each pass finds the comma before field i + 1, the first searching from the start. Two commas
    // in a row give an empty field, not an error.
    comma = sentence.find(',', comma == std::string_view::npos ? 0 : comma + 1);
    if (comma == std::string_view::npos) rmc_failed();
  }
  if (comma + 1 == sentence.size()) rmc_failed();
  const auto begin = comma + 1;
  const auto end = sentence.find(',', begin);
  return std::string(sentence.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

double utc_timestamp(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                     std::uint8_t minute, std::uint8_t second, std::uint8_t hundredths) {
  std::tm time{};
  time.tm_sec = second;
  time.tm_min = minute;
  time.tm_hour = hour;
  time.tm_mday = day;
  // std::tm counts months from 0 and years from 1900.
  time.tm_mon = month - 1;
  time.tm_year = year - 1900;
  time.tm_isdst = 0;
  time.tm_gmtoff = 0;
  time.tm_zone = "UTC";
  return static_cast<double>(::timegm(&time)) + hundredths / 100.0;
}

gnss_fix parse_nmea(std::string_view sentence) {
  if (!is_rmc_address(address_of(sentence))) return {};
  return parse_nmea_rmc(sentence);
}

gnss_fix parse_nmea_rmc(std::string_view sentence) {
  if (!is_rmc_address(address_of(sentence))) return {};
  // Tested before the other fields are read: a receiver without a fix may leave its coordinates
  // empty, which would throw below instead of giving an invalid fix.
  if (nmea_field(sentence, 2) != "A") return {};
  // The date is ddmmyy, always taken as 20yy: "150624" is 15 June 2024.
  const auto date = nmea_field(sentence, 9);
  const auto time = nmea_field(sentence, 1);
  gnss_fix fix;
  // Position 6 of the time is the decimal point; a single fractional digit
  // counts as tenths, digits after the second are ignored.
  fix.timestamp = utc_timestamp(static_cast<std::uint16_t>(2000 + two_digits(date, 4)), two_digits(date, 2),
                                two_digits(date, 0), two_digits(time, 0), two_digits(time, 2), two_digits(time, 4),
                                time.size() < 8 ? 0 : two_digits(time, 7));
  const auto latitude = nmea_field(sentence, 3);
  fix.latitude = coordinate(latitude, nmea_field(sentence, 4));
  const auto longitude = nmea_field(sentence, 5);
  fix.longitude = coordinate(longitude, nmea_field(sentence, 6));
  fix.valid = true;
  return fix;
}

gnss_fix parse_ubx_pvt(const ubx_frame& frame) {
  if (frame[2] != ubx_class_hnr) return {};
  if (const auto length = wire::le16(&frame[4]); length != ubx_pvt_length) {
    BOOST_LOG_TRIVIAL(warning) << "Failed to parse a UBX PVT message: unexpected header size:" << length;
    return {};
  }
  const std::uint8_t* payload = &frame[ubx_payload];
  const bool fully_resolved = payload[11] & 0x04;
  const std::uint8_t fix_type = payload[16];
  const bool fix_ok = payload[17] & 0x01;
  if (!fully_resolved || !fix_ok || fix_type < 2 || fix_type > 4) return {};

  // Signed, as the fraction may be negative; it then counts as 0. Otherwise it is cut to whole
  // hundredths: 256000000 ns gives 25.
  const auto nanoseconds = static_cast<std::int32_t>(wire::le32(payload + 12));
  const auto hundredths = nanoseconds > 0 ? static_cast<std::uint8_t>(static_cast<std::uint32_t>(nanoseconds * 1e-7))
                                          : std::uint8_t{0};
  gnss_fix fix;
  fix.timestamp =
      utc_timestamp(wire::le16(payload + 4), payload[6], payload[7], payload[8], payload[9], payload[10], hundredths);
  // The cast to signed comes before the scaling, or western and southern positions would turn into
  // large positive numbers. A raw 85000000 is 8.5 degrees.
  fix.longitude = static_cast<std::int32_t>(wire::le32(payload + 20)) * 1e-7;
  fix.latitude = static_cast<std::int32_t>(wire::le32(payload + 24)) * 1e-7;
  fix.valid = true;
  return fix;
}

bool nmea_checksum_holds(std::string_view sentence) {
  const auto star = sentence.find('*');
  if (star == std::string_view::npos) return true;
  // Both digits must be present after the star; a truncated checksum fails rather than counting as
  // none.
  if (sentence.size() < star + 3) return false;
  const int high = hex_digit(sentence[star + 1]), low = hex_digit(sentence[star + 2]);
  if (high < 0 || low < 0) return false;
  // Starts after '$' and covers the star - 1 characters before '*'. This relies on the sentence
  // starting with '$': a star at index 0 would make the length wrap around.
  return xor_of(sentence.data() + 1, star - 1) == (high << 4 | low);
}

}  // namespace orvane::gui::backend
