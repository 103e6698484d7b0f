#pragma once
// A decoder of the OxTS NCOM navigation stream: 72-byte packets starting with
// 0xE7, checked by their last checksum (the sum of bytes 1 to 70). It finds
// packets in any byte stream, recovering after garbage, and keeps the state
// that spans packets: the GPS minute from status channel 0 and the UTC offset
// from status channel 16.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvane::gui::backend {

enum class ncom_packet_class : int {
  none = 0,         // nothing decoded yet, or a packet of no use
  status_only = 1,  // only its status channel is meaningful
  navigation = 2,   // a complete, checksum-valid navigation packet
  trigger = 3,      // an event packet whose time is in its status channel
};

// Unix time of a GPS time: plus the GPS epoch's 315964800 s and the UTC
// offset, or minus 17 s when the unit has not reported one.
double ncom_unix_time(double gps_seconds, std::optional<int> utc_offset);

class ncom_decoder {
 public:
  static constexpr std::size_t packet_size = 72;

  // Takes one byte of the stream. Returns 1 when it completed a packet whose
  // checksum holds (the values below then describe it), otherwise 0.
  int feed(std::uint8_t byte);

  ncom_packet_class packet_class() const { return class_; }
  // Seconds since the GPS epoch (1980-01-06 00:00:00), once status channel 0
  // has given the minute.
  std::optional<double> gps_time() const;
  // Whole seconds to add to GPS time to get UTC (negative), once status
  // channel 16 has carried a valid one.
  std::optional<int> utc_offset() const { return utc_offset_; }
  // Degrees, while the navigation status is real-time (locking or locked).
  std::optional<double> latitude() const;
  std::optional<double> longitude() const;
  // Degrees clockwise from north in [0, 360), when also the field is valid.
  std::optional<double> heading() const;

  std::uint8_t navigation_status() const { return status_; }

 private:
  void decode();
  bool position_usable() const;

  std::array<std::uint8_t, packet_size> buffer_{};
  std::size_t filled_ = 0;

  ncom_packet_class class_ = ncom_packet_class::none;
  std::uint8_t status_ = 0;
  std::uint16_t milliseconds_ = 0;
  std::optional<std::int64_t> gps_minute_;
  std::optional<int> utc_offset_;
  double latitude_rad_ = 0, longitude_rad_ = 0;
  std::optional<double> heading_rad_;
};

}  // namespace orvane::gui::backend
