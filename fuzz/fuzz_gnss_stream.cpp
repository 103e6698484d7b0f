// A receiver's byte stream (NMEA sentences and UBX messages mixed with
// anything else) through the GNSS reader.
#include "fuzz/memory_file.hpp"
#include "fuzz/quiet_log.hpp"
#include "providers/localization/gnss_message_reader.hpp"
#include "providers/localization/interruptible_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  using namespace orvane::gui::backend;
  static interrupt_event interrupt;
  const orvane::fuzz::memory_file file(data, size);
  interruptible_reader in(file.path(), interrupt);
  // The first byte chooses the formats read.
  const bool nmea = size == 0 || (data[0] & 1), ubx = size == 0 || (data[0] & 2);
  gnss_message_reader reader(in, nmea, ubx);
  gnss_fix fix;
  while (reader.next(fix)) {
  }
  return 0;
}
