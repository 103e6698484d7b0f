// Recorded H.264 access units through the decoder that plays them to
// clients asking for raw planes or JPEG: records of a 2-byte big-endian
// length, a keyframe flag byte and the unit's bytes, as a recording's
// frames come one after another.
#include "video/h264_decoder.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::video::h264_decoder decoder;
  while (size >= 3) {
    const std::size_t length = std::size_t{data[0]} << 8 | data[1];
    const bool key = data[2] & 1;
    data += 3, size -= 3;
    const auto unit = length < size ? length : size;
    try {
      if (const auto picture = decoder.decode({data, unit}, key)) {
        // Touch both ends of the planes.
        if (!picture->planes.empty()) (void)(picture->planes.front() + picture->planes.back());
      }
    } catch (const orvane::video::video_error&) {
      // Told by the caller; the decoder waits for the next keyframe.
    }
    data += unit, size -= unit;
  }
  return 0;
}
