#pragma once
// Pictures in the form each client asked for. A picture stream sends its
// pictures as they come (raw planes from a camera, JPEG from a drive recorded
// so); a client may ask for JPEG, or for raw planes. The stream's converter
// turns each picture into the other form once, on a thread of its own, for
// every client that asked for it, and only while one did.

#include "distribution/stream_counters.hpp"
#include "fbs/orvane_generated.h"
#include "logging/rate_limited_log.hpp"
#include "ws/shared_message.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::pictures {
class jpeg_encoder;
class jpeg_decoder;
}  // namespace orvane::pictures

namespace orvane::gui::backend {

// What a subscriber asked of a picture stream. Every other stream ignores it.
enum class picture_request : std::uint8_t {
  as_sent,  // the pictures as the stream has them (every older client)
  raw,      // raw planes: JPEG pictures decoded to yuv420p
  jpeg,     // JPEG files: raw pictures encoded
};

// The image a CameraFrame or FreespaceFrame message (or subscription)
// carries; null for any other message, or one without an image.
const orvane::fbs::Image* image_of(const orvane::fbs::Message& message);

// The form a message of `type` has: raw or jpeg for a picture (CameraFrame or
// FreespaceFrame), nullopt for anything else. `message` is a finished
// Message built or verified by the server.
std::optional<picture_request> picture_form(const orvane::ws::shared_message& message,
                                            orvane::fbs::MessageType type);

// The quality pictures are encoded with, 1 to 100 (80 unless set); throws
// std::invalid_argument outside that range. Set once, before streams start.
void set_jpeg_quality(int quality);
int jpeg_quality();

// For tests: every conversion takes at least `delay` more, as a slow
// machine's would. The server takes it from ORVANE_TEST_SLOW_PICTURE_CONVERSION_MS.
void slow_picture_conversion(std::chrono::milliseconds delay);

class picture_converter {
 public:
  // Gets each converted picture, on the converter's thread, as a message of
  // the same stream, with the form it now has.
  using delivery = std::function<void(const orvane::ws::shared_message& converted, orvane::fbs::MessageType type,
                                      picture_request form)>;

  picture_converter(stream_counters& counters, delivery deliver);
  // Stops and joins the thread; a picture still waiting is dropped.
  ~picture_converter();
  picture_converter(const picture_converter&) = delete;
  picture_converter& operator=(const picture_converter&) = delete;

  // Converts `picture` (a picture of `type`) to `to` soon; returns at once.
  // A picture still waiting is replaced, and counted as skipped: when
  // conversion cannot keep up, the newest picture is the one converted.
  void offer(const orvane::ws::shared_message& picture, orvane::fbs::MessageType type, picture_request to);

 private:
  struct job {
    orvane::ws::shared_message picture;
    orvane::fbs::MessageType type;
    picture_request to;
  };
  void run();
  // The converted message, or an empty one (with a record) when the picture
  // cannot be converted.
  orvane::ws::shared_message convert(const job& j);

  stream_counters& counters_;
  const delivery deliver_;
  // Used on the converter's thread only, made when first needed.
  std::unique_ptr<orvane::pictures::jpeg_encoder> encoder_;
  std::unique_ptr<orvane::pictures::jpeg_decoder> decoder_;
  rate_limited_log failure_log_{"Pictures that could not be converted"};
  rate_limited_log skip_log_{"Pictures skipped by a conversion that falls behind", std::chrono::seconds(10)};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<job> waiting_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace orvane::gui::backend
