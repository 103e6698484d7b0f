/*
 * Drives one OpenH264 decoder and turns its padded output into packed planes. The constructor
 * creates the decoder and then initializes it; decode() feeds it a unit and copies out the
 * finished picture. Both share awaiting_key_ with lost(): a failure sets it, and a unit flagged as
 * a keyframe clears it.
 */
#include "video/h264_decoder.hpp"

#include <wels/codec_api.h>

#include <cstring>
#include <string>

namespace orvane::video {

struct h264_decoder::openh264 {
  ISVCDecoder* decoder = nullptr;
  // Also runs when the constructor of h264_decoder throws, as codec_ is complete by then. The
  // pointer is null if creation failed.
  ~openh264() {
    if (!decoder) return;
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
};

h264_decoder::h264_decoder() : codec_(std::make_unique<openh264>()) {
  if (WelsCreateDecoder(&codec_->decoder) != 0 || !codec_->decoder)
    throw video_error("OpenH264 cannot make a decoder");
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  // A picture with errors is not shown: the stream waits for a keyframe.
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  if (codec_->decoder->Initialize(&param) != 0) throw video_error("OpenH264 refused the decoder's settings");
}

// Defaulted here because unique_ptr needs the complete openh264 type to delete it.
h264_decoder::~h264_decoder() = default;
h264_decoder::h264_decoder(h264_decoder&&) noexcept = default;
h264_decoder& h264_decoder::operator=(h264_decoder&&) noexcept = default;

std::optional<decoded_picture> h264_decoder::decode(std::span<const std::uint8_t> unit, bool key_frame) {
  if (key_frame) awaiting_key_ = false;
  if (awaiting_key_ || unit.empty()) return std::nullopt;
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto state = codec_->decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
  if (state != dsErrorFree) {
    awaiting_key_ = true;
    throw video_error("An H.264 access unit does not decode (OpenH264 state " + std::to_string(state) + ")");
  }
  // No finished picture is not an error, so awaiting_key_ stays clear and the next delta unit is
  // accepted.
  if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return std::nullopt;
  const auto& buffer = info.UsrData.sSystemBuffer;
  // The strides must cover a row, or copy() below would read beyond it. iStride[1] serves both U
  // and V.
  if (buffer.iWidth <= 0 || buffer.iHeight <= 0 || buffer.iStride[0] < buffer.iWidth ||
      buffer.iStride[1] < (buffer.iWidth + 1) / 2) {
    awaiting_key_ = true;
    throw video_error("OpenH264 gave a picture of no size");
  }
  decoded_picture picture;
  picture.width = static_cast<unsigned>(buffer.iWidth);
  picture.height = static_cast<unsigned>(buffer.iHeight);
  // Chroma sides round up: 5x3 gives cw 3 and ch 2, so 15 + 2 * 6 = 27 bytes.
  const std::size_t w = picture.width, h = picture.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  picture.planes.resize(w * h + 2 * cw * ch);
  auto* out = picture.planes.data();
  // `out` runs on from one call to the next, so the calls must come in the order Y, U, V.
  const auto copy = [&](const unsigned char* from, int stride, std::size_t width, std::size_t rows) {
    for (std::size_t row = 0; row < rows; ++row, out += width)
      std::memcpy(out, from + row * static_cast<std::size_t>(stride), width);
  };
  copy(planes[0], buffer.iStride[0], w, h);
  copy(planes[1], buffer.iStride[1], cw, ch);
  copy(planes[2], buffer.iStride[1], cw, ch);
  return picture;
}

}  // namespace orvane::video
