#pragma once
// Frames a GNSS receiver's byte stream into NMEA lines and UBX messages and
// returns their fixes. NMEA and UBX may alternate freely.

#include "providers/localization/gnss_parsers.hpp"
#include "providers/localization/interruptible_reader.hpp"

#include <string>

namespace orvane::gui::backend {

class gnss_message_reader {
 public:
  // Reads NMEA lines when `nmea`, UBX messages (starting 0xB5) when `ubx`.
  gnss_message_reader(interruptible_reader& in, bool nmea, bool ubx) : in_(in), nmea_(nmea), ubx_(ubx) {}

  // The next valid fix; false at the end of input. Lines that do not start
  // with "$" and malformed RMC sentences are logged as warnings and skipped,
  // UBX messages of another length skipped with their payload, and invalid
  // fixes skipped silently.
  bool next(gnss_fix& fix);

  // Messages read so far (lines and UBX messages, including skipped ones).
  std::size_t messages() const { return messages_; }

 private:
  interruptible_reader& in_;
  const bool nmea_, ubx_;
  std::string line_;
  ubx_frame frame_{};
  std::size_t messages_ = 0;
};

}  // namespace orvane::gui::backend
