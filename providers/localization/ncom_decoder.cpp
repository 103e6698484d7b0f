/*
 * Turns a byte stream into navigation values, one byte at a time. feed() collects 72 bytes from a
 * sync byte on, tests the checksum and lets decode() update the state. The minute and the UTC
 * offset outlive a packet, while the accessors give a position or heading only if the latest
 * packet was a navigation packet with a usable status. Angles are kept in radians and converted to
 * degrees when asked for.
 */
#include "providers/localization/ncom_decoder.hpp"

#include "providers/byte_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace orvane::gui::backend {

namespace {

constexpr std::uint8_t sync_byte = 0xE7;
constexpr std::int32_t invalid_s24 = -8388608;
constexpr double radians_to_degrees = 180.0 / std::numbers::pi;

// Little-endian, with the sign carried over from bit 23: FF FF FF is 16777215, less 16777216 gives
// -1.
std::int32_t s24(const std::uint8_t* p) {
  std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
  if (v & 0x800000) v -= 1 << 24;
  return v;
}

double f64(const std::uint8_t* p) {
  const std::uint64_t bits = std::uint64_t{wire::le32(p + 4)} << 32 | wire::le32(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The sum wraps at 256 and leaves out the sync byte at index 0.
bool checksum_holds(const std::uint8_t* packet) {
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < 71; ++i) sum = static_cast<std::uint8_t>(sum + packet[i]);
  return sum == packet[71];
}

ncom_packet_class class_of(std::uint8_t status) {
  if (status >= 1 && status <= 4) return ncom_packet_class::navigation;
  if (status == 10) return ncom_packet_class::status_only;
  if (status >= 20 && status <= 22) return ncom_packet_class::trigger;
  return ncom_packet_class::none;
}

}  // namespace

// GPS second 0 without a reported offset gives 315964800 - 17 = 315964783.
double ncom_unix_time(double gps_seconds, std::optional<int> utc_offset) {
  constexpr double gps_epoch_unix_s = 315964800;
  constexpr int assumed_utc_offset_s = -17;
  return gps_seconds + gps_epoch_unix_s + utc_offset.value_or(assumed_utc_offset_s);
}

int ncom_decoder::feed(std::uint8_t byte) {
  if (filled_ == 0 && byte != sync_byte) return 0;
  buffer_[filled_++] = byte;
  if (filled_ < packet_size) return 0;
  if (checksum_holds(buffer_.data())) {
    decode();
    filled_ = 0;
    return 1;
  }
  // Not a packet: look for the next sync byte within what was taken, and
  // carry on from there.
  const auto next = std::find(buffer_.begin() + 1, buffer_.end(), sync_byte);
  // Without another sync byte, next is the end and filled_ becomes 0. Otherwise the tail moves to
  // the front, and as it is shorter than a packet, more bytes must arrive before the next check.
  filled_ = static_cast<std::size_t>(buffer_.end() - next);
  std::copy(next, buffer_.end(), buffer_.begin());
  return 0;
}

void ncom_decoder::decode() {
  const std::uint8_t* p = buffer_.data();
  status_ = p[21];
  class_ = class_of(status_);

  // Trigger packets carry their time in a status channel instead.
  if (class_ != ncom_packet_class::trigger) {
    const std::uint16_t ms = wire::le16(p + 1);
    // The minute rolled over before the next channel 0 could say so.
    if (gps_minute_ && ms < 2000 && milliseconds_ > 2000) ++*gps_minute_;
    milliseconds_ = ms;
  }

  const std::uint8_t channel = p[62];
  const std::uint8_t* data = p + 63;
  // This comes after the rollover step, so a minute carried by the same packet replaces the
  // incremented one and is not counted twice.
  if (channel == 0 && class_ != ncom_packet_class::trigger)
    gps_minute_ = static_cast<std::int32_t>(wire::le32(data));
  // Bit 0 marks the offset as valid and the upper seven bits hold it, signed: 0xDF is -33, and
  // shifted right by one gives -17.
  if (channel == 16 && (data[7] & 0x01)) utc_offset_ = static_cast<std::int8_t>(data[7]) >> 1;

  // The old position stays in the fields here, but the accessors refuse it because class_ is no
  // longer navigation.
  if (class_ != ncom_packet_class::navigation) return;
  latitude_rad_ = f64(p + 23);
  longitude_rad_ = f64(p + 31);
  const std::int32_t heading = s24(p + 52);
  // Cleared first, so a packet with an invalid heading does not keep the one before it.
  heading_rad_.reset();
  if (heading != invalid_s24) {
    // Negative means measured the other way round; anything beyond a turn
    // is brought back into [0, 2 pi).
    double h = std::fmod(heading * 1e-6, 2 * std::numbers::pi);
    // A raw value of -1570796 is -1.570796 rad; adding a turn gives about 4.712389 rad, or 270
    // degrees.
    if (h < 0) h += 2 * std::numbers::pi;
    heading_rad_ = h;
  }
}

bool ncom_decoder::position_usable() const {
  return class_ == ncom_packet_class::navigation && (status_ == 3 || status_ == 4);
}

std::optional<double> ncom_decoder::gps_time() const {
  if (!gps_minute_ || class_ != ncom_packet_class::navigation) return std::nullopt;
  return static_cast<double>(*gps_minute_) * 60.0 + milliseconds_ / 1000.0;
}

std::optional<double> ncom_decoder::latitude() const {
  if (!position_usable() || !std::isfinite(latitude_rad_) || std::abs(latitude_rad_) > std::numbers::pi / 2)
    return std::nullopt;
  return latitude_rad_ * radians_to_degrees;
}

std::optional<double> ncom_decoder::longitude() const {
  if (!position_usable() || !std::isfinite(longitude_rad_) || std::abs(longitude_rad_) > 2 * std::numbers::pi)
    return std::nullopt;
  return longitude_rad_ * radians_to_degrees;
}

std::optional<double> ncom_decoder::heading() const {
  if (!position_usable() || !heading_rad_) return std::nullopt;
  return *heading_rad_ * radians_to_degrees;
}

}  // namespace orvane::gui::backend
