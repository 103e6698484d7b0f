// pcap files: every record read, and its payload taken at the sizes the
// sensors use.
#include "fuzz/memory_file.hpp"
#include "fuzz/quiet_log.hpp"
#include "providers/capture/offline_capture.hpp"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  using orvane::gui::backend::offline_capture;
  const orvane::fuzz::memory_file file(data, size);
  try {
    offline_capture capture(file.path(), "not a pcap file");
    offline_capture::record record;
    while (capture.next(record)) {
      for (std::size_t payload : {1206u, 512u, 72u, 1194u, 1198u})
        if (const auto* p = offline_capture::payload(record, payload)) (void)p[payload - 1];
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
