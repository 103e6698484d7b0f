// An OxTS NCOM byte stream.
#include "providers/localization/ncom_decoder.hpp"

// Feeds the input byte by byte to a fresh decoder and calls its getters whenever feed returns
// nonzero.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::gui::backend::ncom_decoder decoder;
  for (std::size_t i = 0; i < size; ++i) {
    if (decoder.feed(data[i]) == 0) continue;
    (void)decoder.gps_time();
    (void)decoder.latitude();
    (void)decoder.longitude();
  }
  return 0;
}
