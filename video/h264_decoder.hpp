#pragma once
// H.264 decoding with OpenH264, for video recorded as H.264 and played to
// clients that ask for raw planes or JPEG: one Annex B access unit in, the
// picture it completes out, as yuv420p planes tightly packed. A stream
// decodes from a keyframe on; after a unit that does not decode, or one the
// caller says was lost, nothing comes out until the next keyframe.
//
// One decoder per stream, used from one thread at a time. Move-only.

#include "video/h264_encoder.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvane::video {

struct decoded_picture {
  unsigned width = 0, height = 0;
  // Y of width × height bytes, then U and V of ceil(width / 2) × ceil(height / 2) each.
  std::vector<std::uint8_t> planes;
};

class h264_decoder {
 public:
  // Throws video_error when OpenH264 cannot make a decoder.
  h264_decoder();
  ~h264_decoder();
  h264_decoder(h264_decoder&&) noexcept;
  h264_decoder& operator=(h264_decoder&&) noexcept;
  h264_decoder(const h264_decoder&) = delete;
  h264_decoder& operator=(const h264_decoder&) = delete;

  // The picture `unit` completes: nullopt for a unit that completes none (a
  // parameter set alone, or a delta frame while waiting for a keyframe).
  // Throws video_error for a unit that does not decode; the decoder then
  // waits for the next keyframe.
  std::optional<decoded_picture> decode(std::span<const std::uint8_t> unit, bool key_frame);
  // A unit of the stream was lost: nothing until the next keyframe.
  void lost() { awaiting_key_ = true; }

 private:
  struct openh264;
  std::unique_ptr<openh264> codec_;
  bool awaiting_key_ = true;
};

}  // namespace orvane::video
