#pragma once
// Position fixes from single GNSS receiver messages: the NMEA 0183 RMC
// sentence (talkers GP and GN) and the u-blox UBX message of class 0x28 with
// a 72-byte payload (HNR-PVT). Pure functions without state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::gui::backend {

struct gnss_fix {
  bool valid = false;      // the other fields mean nothing when false
  double timestamp = 0;    // UTC seconds since 1970-01-01, to hundredths
  double latitude = 0;     // degrees, north positive
  double longitude = 0;    // degrees, east positive
};

// One UBX message of payload length 72 as it arrives: sync 0xB5, sync 2,
// class, id, length (2 bytes little-endian), payload, two checksum bytes.
using ubx_frame = std::array<std::uint8_t, 80>;

// Dispatches a trimmed sentence starting with "$": "$GPRMC" and "$GNRMC"
// go to parse_nmea_rmc, anything else gives an invalid fix.
gnss_fix parse_nmea(std::string_view sentence);

// Status other than "A" gives an invalid fix. Throws std::runtime_error
// ("Parsing NMEA RMC message failed") for a missing field 1 to 6 or 9, or a
// coordinate whose decimal point is missing or before its third character.
gnss_fix parse_nmea_rmc(std::string_view sentence);

// Never throws. A length other than 72 is logged as a warning. The fix is
// valid when the fully-resolved flag is set, the fix-OK flag is set and the
// fix type is 2D, 3D or GNSS with dead reckoning (a fix from dead reckoning
// alone, a time-only fix and no fix are refused).
gnss_fix parse_ubx_pvt(const ubx_frame& frame);

// UTC seconds of a calendar time (out-of-range fields are normalised, as by
// timegm) plus hundredths / 100.
double utc_timestamp(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t hour,
                     std::uint8_t minute, std::uint8_t second, std::uint8_t hundredths);

// True when `sentence` ("$...") carries no checksum, or a matching one: two
// hex digits after '*' giving the XOR of the characters between '$' and '*'.
bool nmea_checksum_holds(std::string_view sentence);

// Field `index` of a sentence (field 0 is the address). Throws the RMC parse
// error when the sentence has fewer commas, or ends with the index-th comma.
std::string nmea_field(std::string_view sentence, std::size_t index);

}  // namespace orvane::gui::backend
