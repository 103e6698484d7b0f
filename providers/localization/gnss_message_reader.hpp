#pragma once
// Frames a GNSS receiver's byte stream into NMEA sentences and UBX messages
// and returns their fixes. NMEA, UBX and other binary messages (RTCM3, say)
// may alternate freely, with or without line breaks between them.
//
// Every check the formats carry is verified: an NMEA sentence with "*hh" is
// used only when its checksum matches (one without is read as before), a UBX
// message only when its Fletcher checksum does. After a failed checksum, an
// impossible length or a sync byte not followed by 0x62 the reader starts
// again at the byte after the one it tried, so one damaged byte costs one
// message and a length is never skipped before it is verified. Each skip is
// counted and reported through a rate-limited log naming its reason.

#include "logging/rate_limited_log.hpp"
#include "providers/localization/gnss_parsers.hpp"
#include "providers/localization/interruptible_reader.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::gui::backend {

class gnss_message_reader {
 public:
  // A UBX payload longer than this is taken for damage.
  static constexpr std::size_t max_ubx_payload = 4096;
  // An NMEA sentence longer than this (the standard allows 82) is dropped.
  static constexpr std::size_t max_sentence = 256;

  // What was skipped, by reason.
  struct skip_counts {
    std::uint64_t checksum = 0;  // NMEA or UBX checksum mismatch
    std::uint64_t length = 0;    // UBX length over max_ubx_payload, NMEA sentence over max_sentence
    std::uint64_t sync = 0;      // 0xB5 not followed by 0x62
  };

  // Reads NMEA sentences when `nmea`, UBX messages when `ubx`.
  gnss_message_reader(interruptible_reader& in, bool nmea, bool ubx) : in_(in), nmea_(nmea), ubx_(ubx) {}

  // The next valid fix; false at the end of input. Text lines that do not
  // start with "$" and malformed RMC sentences are logged as warnings and
  // skipped, verified UBX messages other than HNR-PVT skipped, and invalid
  // fixes skipped silently.
  bool next(gnss_fix& fix);

  // Sentences and UBX messages read so far, skipped ones included.
  std::size_t messages() const { return messages_; }
  const skip_counts& skipped() const { return skipped_; }

 private:
  // The bytes to read next: those put back first, then the input's.
  std::span<const std::uint8_t> chunk();
  int peek();
  void consume(std::size_t count = 1);
  // Reads the sentence starting at '$'; true with `fix` set when one parsed.
  bool read_sentence(gnss_fix& fix);
  bool read_ubx(gnss_fix& fix);
  // Puts back every byte of the UBX candidate after its first, to be read
  // again.
  void resynchronise();
  void skip_unsupported_line();

  interruptible_reader& in_;
  const bool nmea_, ubx_;
  std::vector<std::uint8_t> pending_;  // bytes put back, read before `in_`
  std::size_t pending_at_ = 0;
  std::vector<std::uint8_t> candidate_;
  std::string sentence_;
  bool line_start_ = true;
  std::size_t messages_ = 0;
  skip_counts skipped_;
  rate_limited_log skip_log_{"GNSS: damaged messages skipped", std::chrono::seconds(1), 5};
  rate_limited_log format_log_{"GNSS: unreadable messages skipped", std::chrono::seconds(1), 5};
};

}  // namespace orvane::gui::backend
