// WebM files through the parser and the VP8/VP9 decoders, the frames a
// recording's own codec sends as they are, and the look at a file's head
// for its codec.
#include "fuzz/quiet_log.hpp"
#include "providers/camera/webm_video_provider.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  (void)orvane::gui::backend::webm_codec(data, size);
  try {
    orvane::gui::backend::decode_webm(data, size, [](const orvane::gui::backend::webm_picture& p) {
      // Touch the last byte of each plane.
      (void)p.y[std::size_t{p.width} * p.height - 1];
      (void)p.v[std::size_t{p.chroma_width} * p.chroma_height - 1];
    },
    [](const orvane::gui::backend::webm_frame& f) {
      // Touch both ends of each frame as it would be sent.
      if (f.size) (void)(f.data[0] + f.data[f.size - 1]);
    });
  } catch (const std::exception&) {
  }
  return 0;
}
