#pragma once
// Pictures in the form each client asked for. A picture stream sends its
// pictures as they come (raw planes from a camera, JPEG from a drive recorded
// so); a client may ask for JPEG, or for raw planes. The stream's
// form_converter turns each picture into the other form once, on a thread of
// its own, for every client that asked for it, and only while one did.

#include "distribution/stream_request.hpp"
#include "fbs/orvane_generated.h"
#include "ws/shared_message.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace orvane::pictures {
class jpeg_encoder;
class jpeg_decoder;
struct raw_picture;
}  // namespace orvane::pictures
namespace orvane::video {
class h264_encoder;
class h264_decoder;
struct decoded_picture;
}  // namespace orvane::video

namespace orvane::gui::backend {

// The image a CameraFrame or FreespaceFrame message (or subscription)
// carries; null for any other message, or one without an image.
const orvane::fbs::Image* image_of(const orvane::fbs::Message& message);

// The form a message of `type` has: raw, jpeg, vp8 or vp9 for a picture
// (CameraFrame or FreespaceFrame), nullopt for anything else. `message` is a finished
// Message built or verified by the server.
std::optional<picture_request> picture_form(const orvane::ws::shared_message& message,
                                            orvane::fbs::MessageType type);

// The quality pictures are encoded with, 1 to 100 (80 unless set); throws
// std::invalid_argument outside that range. Set once, before streams start.
void set_jpeg_quality(int quality);
int jpeg_quality();

// How H.264 is encoded: the bitrate of a camera (bits a second; 0: by the
// picture's size, video::default_h264_bitrate) and the most seconds between
// keyframes. Throws std::invalid_argument for a bitrate past 100 Mbit/s or
// an interval outside 0.1 to 60 s. Set once, before streams start.
void set_video_encoding(unsigned bitrate, double keyframe_interval);

// For tests: every conversion takes at least `delay` more, as a slow
// machine's would. Only the tests' server sets it (--hook slow_picture_conversion_ms=MS).
void slow_picture_conversion(std::chrono::milliseconds delay);

// Converts pictures between raw planes and JPEG, and encodes them as H.264
// (one encoder a stream, so each picture is encoded once for every client),
// with codecs made when first needed. Used on one thread at a time.
class picture_codecs {
 public:
  picture_codecs();
  ~picture_codecs();
  picture_codecs(const picture_codecs&) = delete;
  picture_codecs& operator=(const picture_codecs&) = delete;

  // The picture `picture` holds (of `type`) in form `to` (raw, jpeg or
  // h264), as a message of the same stream. For h264, the next access unit
  // of the stream's video, a keyframe when `keyframe` asks for one (and at
  // least every 2 s); of its low layer when `low` (half the width and
  // height, rounded down, at a quarter of the bitrate, from an encoder of
  // its own). Throws pictures::picture_error (or video::video_error) for
  // one that cannot be converted.
  orvane::ws::shared_message convert(const orvane::ws::shared_message& picture, orvane::fbs::MessageType type,
                                     picture_request to, bool keyframe = false, bool low = false);
  // Of a recording's H.264, convert() decodes each frame to raw planes or
  // JPEG, from a keyframe on, and returns an empty message (null data) for
  // a frame that makes no picture. A frame of it was lost (skipped by a
  // conversion that fell behind): nothing until its next keyframe.
  void video_lost();
  // A recording's H.264 frame that falls behind, decoded for the frames
  // after it, making no picture. Throws as convert() does.
  void decode_only(const orvane::ws::shared_message& frame);

 private:
  // One H.264 layer's encoder, made for the pictures' size, and made anew
  // when it changes.
  struct h264_layer {
    std::unique_ptr<orvane::video::h264_encoder> encoder;
    unsigned width = 0, height = 0;
  };
  orvane::ws::shared_message to_h264(const orvane::ws::shared_message& picture, orvane::fbs::MessageType type,
                                     bool keyframe, bool low);
  // `raw` encoded as JPEG, in a message of `type`.
  orvane::ws::shared_message jpeg_message(const orvane::pictures::raw_picture& raw, orvane::fbs::MessageType type,
                                          std::int8_t index, orvane::ws::stream_id stream);
  orvane::ws::shared_message from_h264(const orvane::ws::shared_message& picture, const orvane::fbs::Image& image,
                                       orvane::fbs::MessageType type, std::int8_t index, picture_request to);

  std::unique_ptr<orvane::pictures::jpeg_encoder> encoder_;
  std::unique_ptr<orvane::pictures::jpeg_decoder> decoder_;
  h264_layer full_, low_;
  std::unique_ptr<orvane::video::h264_decoder> h264_decoder_;
  // The message last decoded (held, so no other message takes its place
  // in memory), and its picture.
  orvane::ws::shared_message decoded_from_;
  std::unique_ptr<orvane::video::decoded_picture> decoded_;  // null: no picture
  std::vector<std::uint8_t> yuv_;    // a picture converted to yuv420p for the encoder
  std::vector<std::uint8_t> small_;  // the same at half its size, for the low layer
};

}  // namespace orvane::gui::backend
