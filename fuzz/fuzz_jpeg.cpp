// A JPEG file, as a recording's picture holds one: decoded to yuv420p planes.
#include "pictures/jpeg_codec.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvane::pictures::jpeg_decoder decoder;
  try {
    const auto picture = decoder.decode({data, size});
    // Whatever decodes fills exactly the planes of its size.
    const auto sizes = orvane::pictures::yuv420p_plane_sizes(picture.width, picture.height);
    if (picture.bytes.size() != sizes[0] + sizes[1] + sizes[2]) std::abort();
    if (picture.width * std::size_t{picture.height} > orvane::pictures::jpeg_decoder::max_pixels) std::abort();
  } catch (const orvane::pictures::picture_error&) {
  }
  return 0;
}
