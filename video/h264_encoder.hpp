#pragma once
// H.264 encoding of camera pictures with OpenH264: yuv420p planes in, one
// Annex B access unit out per picture. Constrained baseline (CAVLC, no
// B-frames, one reference), tuned for realtime camera video, rate control
// by bitrate with no frame ever skipped, one thread.
//
// Odd sizes: H.264's 4:2:0 frame cropping works in steps of two pixels, so a
// stream cannot say that a picture is an odd number of pixels wide or high.
// An odd width or height is therefore cropped to the even size below it: the
// last column or row is not encoded, and the stream decodes to
// encoded_width() × encoded_height() (320×240 for a 321×241 picture). Even
// sizes that are not a multiple of 16 are encoded whole, the SPS cropping
// giving their exact size.
//
// One encoder per stream and size, used from one thread at a time (any
// thread). It keeps no global state. Move-only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvane::video {

// The encoder could not be made or could not encode a picture: a size of 0
// or above what H.264 allows, a setting out of range, planes shorter than
// the size needs, or OpenH264 failing. what() says which.
class video_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A yuv420p picture the caller owns, its planes tightly packed: Y of
// width × height bytes, then U and V of ceil(width / 2) × ceil(height / 2)
// bytes each (the layout of pictures::raw_picture). Longer planes are fine.
struct yuv420p_view {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> y, u, v;
};

// The bitrate used when settings give none: 6 Mbit/s for 1280×720 at 25
// pictures a second, in proportion to pixels a second for other sizes (0.26
// bits a pixel), at least 150 kbit/s. Chosen by bench/bench_video: the
// lowest rate at which hard photographic 720p video (fur, a hand-held
// camera) keeps a luma PSNR of 38 dB; that is 1/5 of JPEG q80's bytes.
unsigned default_h264_bitrate(unsigned width, unsigned height, double frame_rate);

struct h264_settings {
  unsigned width = 0;   // of the pictures given, 16 to 8192 (odd ones are cropped, see above)
  unsigned height = 0;  // and at most 36864 macroblocks a picture (4096×2304), H.264 level 5.2's bound
  unsigned bitrate = 0;         // target bits a second; 0: default_h264_bitrate
  double frame_rate = 25;       // pictures a second to expect, a hint for the rate control (0 < rate <= 240)
  double keyframe_interval = 2;  // seconds of timestamps between keyframes, at most (> 0)
};

// One encoded picture. `bytes` are NAL units with 4-byte start codes, valid
// until the next encode() or the encoder's end. A keyframe is an IDR
// picture preceded by its SPS and PPS, where a decoder can start.
struct h264_access_unit {
  std::span<const std::uint8_t> bytes;
  bool keyframe = false;
};

class h264_encoder {
 public:
  // Throws video_error for settings out of range or when OpenH264 refuses
  // them.
  explicit h264_encoder(const h264_settings& settings);
  ~h264_encoder();
  h264_encoder(h264_encoder&&) noexcept;
  h264_encoder& operator=(h264_encoder&&) noexcept;
  h264_encoder(const h264_encoder&) = delete;
  h264_encoder& operator=(const h264_encoder&) = delete;

  // Encodes `picture`, which has the settings' size. The result is a
  // keyframe for the first picture, when `force_keyframe` is set, when
  // `timestamp` is keyframe_interval or more past the last keyframe's, and
  // when it runs back before the last keyframe's (a replay starting over).
  // Throws video_error when the size differs, a plane is too short, or
  // OpenH264 fails; the encoder stays usable, its next picture a keyframe.
  h264_access_unit encode(const yuv420p_view& picture, std::chrono::nanoseconds timestamp,
                          bool force_keyframe = false);

  // The size the stream decodes to: the settings' size made even.
  unsigned encoded_width() const noexcept { return encoded_width_; }
  unsigned encoded_height() const noexcept { return encoded_height_; }
  // The target bitrate in use (the default's when the settings gave 0).
  unsigned bitrate() const noexcept { return bitrate_; }

 private:
  struct openh264;
  std::unique_ptr<openh264> codec_;
  unsigned width_ = 0, height_ = 0, encoded_width_ = 0, encoded_height_ = 0, bitrate_ = 0;
  std::chrono::nanoseconds keyframe_interval_{};
  std::optional<std::chrono::nanoseconds> last_keyframe_;  // none: the next picture is a keyframe
  std::vector<std::uint8_t> bytes_;
};

}  // namespace orvane::video
