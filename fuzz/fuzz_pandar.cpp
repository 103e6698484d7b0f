// Pandar64 point cloud packets: the input is cut into packets of 1194 or
// 1198 bytes (the first byte chooses) and fed to one decoder.
#include "providers/lidar/pandar_sdk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using orvane::pandar::pandar64_decoder;
  const auto packet = (data[0] & 1) ? pandar64_decoder::packet_size_with_sequence : pandar64_decoder::packet_size;
  pandar64_decoder decoder;
  for (std::size_t at = 1; at + packet <= size; at += packet) {
    decoder.add_packet(data + at, packet);
    double timestamp = 0;
    while (decoder.take_finished(timestamp)) {
    }
  }
  return 0;
}
