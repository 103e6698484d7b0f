/*
 * Builds receiver and INS messages as text or bytes from field values, mostly defaulted so that a
 * test sets just those it cares about. Checksums are computed last, over the finished content, so
 * they match even when a field holds an odd value. For NCOM, with_minute and with_utc_offset
 * return a changed copy of the fields to hand to ncom_packet.
 */
#pragma once
// GNSS receiver and INS messages for tests: RMC sentences, UBX HNR-PVT
// frames and NCOM packets.

#include "fixtures/bytes.hpp"
#include "fixtures/pcap_file.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::test {

// `sentence` ("$...") with its NMEA checksum appended: "*" and two hex digits.
inline std::string with_checksum(const std::string& sentence) {
  unsigned sum = 0;
  // The XOR starts at index 1 because the leading "$" is not part of the checksum.
  for (std::size_t i = 1; i < sentence.size(); ++i) sum ^= static_cast<unsigned char>(sentence[i]);
  const char digits[] = "0123456789ABCDEF";
  return sentence + "*" + digits[sum >> 4] + digits[sum & 15];
}

// The fields go in as given, without checks, so a test can also pass empty or malformed ones.
// Speed, course and magnetic variation are fixed.
inline std::string rmc(const std::string& time, const std::string& latitude, const std::string& north_south,
                       const std::string& longitude, const std::string& east_west, const std::string& date,
                       const std::string& talker = "GP", const std::string& status = "A") {
  return with_checksum("$" + talker + "RMC," + time + "," + status + "," + latitude + "," + north_south + "," +
                       longitude + "," + east_west + ",022.4,084.4," + date + ",003.1,W");
}

struct ubx_pvt_fields {
  std::uint16_t year = 2021;
  std::uint8_t month = 6, day = 16, hour = 10, minute = 20, second = 30;
  std::uint8_t valid = 0x07;
  std::int32_t nanoseconds = 0;
  std::uint8_t fix_type = 3;
  std::uint8_t flags = 0x01;
  std::int32_t longitude_e7 = 113450000;  // 11.345 E
  std::int32_t latitude_e7 = 481230000;   // 48.123 N
  std::uint8_t message_class = 0x28;
  std::uint16_t length = 72;
};

// A whole UBX message: header, `length` payload bytes, two checksum bytes.
inline std::vector<std::uint8_t> ubx_pvt(const ubx_pvt_fields& f) {
  std::vector<std::uint8_t> m(6 + f.length + 2, 0);
  m[0] = 0xB5;
  m[1] = 0x62;
  m[2] = f.message_class;
  put_le16(&m[4], f.length);
  // The last field written ends at payload byte 27. A shorter payload stays all zero, which avoids
  // writing past it, and still gets its checksum.
  if (f.length >= 28) {
    std::uint8_t* p = &m[6];
    put_le16(p + 4, f.year);
    p[6] = f.month;
    p[7] = f.day;
    p[8] = f.hour;
    p[9] = f.minute;
    p[10] = f.second;
    p[11] = f.valid;
    put_le32(p + 12, static_cast<std::uint32_t>(f.nanoseconds));
    p[16] = f.fix_type;
    p[17] = f.flags;
    put_le32(p + 20, static_cast<std::uint32_t>(f.longitude_e7));
    put_le32(p + 24, static_cast<std::uint32_t>(f.latitude_e7));
  }
  std::uint8_t a = 0, b = 0;
  // Two running sums, modulo 256, from the class byte to the end of the payload. With the default
  // length of 72 the message has 80 bytes, and bytes 2 to 77 are summed.
  for (std::size_t i = 2; i < m.size() - 2; ++i) {
    a = static_cast<std::uint8_t>(a + m[i]);
    b = static_cast<std::uint8_t>(b + a);
  }
  m[m.size() - 2] = a;
  m[m.size() - 1] = b;
  return m;
}

struct ncom_fields {
  std::uint16_t milliseconds = 40000;  // into the GPS minute
  std::uint8_t status = 4;             // locked
  double latitude_deg = 48.1, longitude_deg = 11.5;
  std::int32_t heading_urad = 1570796;  // about 90 degrees; -8388608: invalid
  std::uint8_t channel = 255;  // a status channel the decoder does not read
  std::uint8_t data[8] = {};
};

// Status channel 0 data for a GPS minute.
inline ncom_fields with_minute(ncom_fields f, std::int32_t minute) {
  // A packet has room for one status channel, so calling this and with_utc_offset on the same
  // fields keeps the channel of the later call.
  f.channel = 0;
  put_le32(f.data, static_cast<std::uint32_t>(minute));
  return f;
}

// Status channel 16 data with a UTC offset in seconds.
inline ncom_fields with_utc_offset(ncom_fields f, int offset) {
  f.channel = 16;
  std::memset(f.data, 0, sizeof f.data);
  // The offset fills the upper seven bits and the lowest bit is set: -18 becomes -36, then -35,
  // stored as 0xDD. Offsets from -64 to 63 fit.
  f.data[7] = static_cast<std::uint8_t>((offset * 2) | 1);
  return f;
}

inline std::vector<std::uint8_t> ncom_packet(const ncom_fields& f) {
  std::vector<std::uint8_t> p(72, 0);
  p[0] = 0xE7;
  put_le16(&p[1], f.milliseconds);
  p[21] = f.status;
  // Takes degrees but stores radians, as a double with its lowest byte first whatever the host's
  // byte order.
  const auto put_f64 = [&](std::size_t at, double degrees) {
    const double radians = degrees * M_PI / 180.0;
    std::uint64_t bits;
    std::memcpy(&bits, &radians, sizeof bits);
    for (int i = 0; i < 8; ++i) p[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  };
  put_f64(23, f.latitude_deg);
  put_f64(31, f.longitude_deg);
  // Only the low 24 bits are sent, in two's complement: 1570796 becomes EC F7 17, and the invalid
  // value -8388608 becomes 00 00 80.
  const auto h = static_cast<std::uint32_t>(f.heading_urad);
  p[52] = static_cast<std::uint8_t>(h);
  p[53] = static_cast<std::uint8_t>(h >> 8);
  p[54] = static_cast<std::uint8_t>(h >> 16);
  p[62] = f.channel;
  std::memcpy(&p[63], f.data, 8);
  std::uint8_t sum = 0;
  // Byte 0 is left out of the sum, and byte 71 holds the result.
  for (int i = 1; i < 71; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
  p[71] = sum;
  return p;
}

}  // namespace orvane::test
