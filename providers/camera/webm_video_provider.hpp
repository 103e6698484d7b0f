#pragma once
// Replays the VP8 or VP9 video track of a WebM/Matroska file as CameraFrame
// or FreespaceFrame messages (yuv420p pictures), each at its timecode on the
// replay clock. While a subscriber asks for the file's own codec (vp8 or
// vp9), each frame also goes as the file holds it, marked key or not, with
// no decoding of its own: only frames that decode are sent, and after a
// damaged one nothing until the next keyframe, so what goes stays
// decodable.

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "fbs/orvane_generated.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane::gui::backend {

// One decoded picture, its planes tightly packed (valid during the call).
struct webm_picture {
  unsigned width, height, chroma_width, chroma_height;
  const std::uint8_t *y, *u, *v;
};

// One frame of the video track as the file holds it (valid during the call).
struct webm_frame {
  orvane::fbs::ImageFormat codec;  // vp8 or vp9
  bool key_frame;
  unsigned width, height;          // the track's
  const std::uint8_t* data;
  std::size_t size;
};

// Decodes the video track of WebM/Matroska `data` with no clock, giving each
// picture to `deliver`, and each frame that decoded to `frames` first when
// given. Throws the errors the provider's reading thread logs.
void decode_webm(const std::uint8_t* data, std::size_t size, const std::function<void(const webm_picture&)>& deliver,
                 const std::function<void(const webm_frame&)>& frames = {});

// The codec of the first video track of the WebM/Matroska file at `path`
// (vp8 or vp9), read from the file's head; nullopt when the file cannot be
// read, holds no video track before its clusters, or another codec.
std::optional<orvane::fbs::ImageFormat> webm_codec(const std::string& path);
// The same of WebM/Matroska `data` in memory.
std::optional<orvane::fbs::ImageFormat> webm_codec(const std::uint8_t* data, std::size_t size);

class webm_video_provider final : public data_provider {
 public:
  // `kind` is MessageType_CameraFrame or MessageType_FreespaceFrame (else
  // std::invalid_argument). File and decoding errors are logged at error
  // level on the reading thread, and that pass over the file ends.
  webm_video_provider(std::string path, std::int8_t index, const std::chrono::system_clock::time_point& start,
                      orvane::fbs::MessageType kind, bool paused, double time_offset_seconds);
  ~webm_video_provider() override;

  // Plays the file again from its start.
  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override { clock_.set_paused(paused); }

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  void send_picture(const webm_picture& picture);
  void send_frame(const webm_frame& frame);
  void read_from_file(std::chrono::system_clock::time_point start);

  const std::string path_;
  const std::int8_t index_;
  const orvane::fbs::MessageType kind_;
  const std::chrono::system_clock::time_point first_start_;
  data_provider_replay_sync clock_;
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
