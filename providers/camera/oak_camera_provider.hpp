#pragma once
// OAK camera pictures as CameraFrame messages, plain or with the detections
// of the vehicle and pedestrian network drawn in; and what the OAK freespace
// input shares with it: source texts and device opening.

#include "distribution/data_provider.hpp"
#include "providers/camera/oak_device.hpp"
#include "providers/camera/oak_worker.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

struct oak_source {
  std::uint8_t focus = 0;
  std::string device_id;  // empty: the first available device
};

// "" → first device, focus 0; "id" → focus 120; "id/n" → focus n in 8 bits.
// Throws std::invalid_argument or std::out_of_range for a bad number.
oak_source parse_oak_source(const std::string& text);

// Opens the device running `pipeline`, holding `device_mutex` throughout. A
// roll in (90, 270] turns the camera half a turn (three-camera devices) or
// keeps it upright (one-camera devices) and reopens the device with that.
std::shared_ptr<oak::device> open_oak_device(oak::backend& backend, const std::string& device_id,
                                             oak::pipeline& pipeline, std::mutex& device_mutex, float roll);

// Draws `detections` (labels 0 to 2; others are skipped) into the BGR
// `picture`: a box filled at 20 % and outlined, the label and the confidence.
void draw_detections(cv::Mat& picture, const std::vector<oak::detection>& detections);

class oak_camera_provider final : public live_data_provider {
 public:
  oak_camera_provider(std::string device_id, std::uint8_t focus, std::int8_t index, bool annotated,
                      std::mutex& device_mutex, bool paused, float roll, double time_offset_seconds);
  ~oak_camera_provider() override;

 private:
  void stream();
  void send_picture(const oak::image_frame& frame, const std::vector<oak::detection>* detections);

  const std::string device_id_;
  const std::uint8_t focus_;
  const std::int8_t index_;
  const bool annotated_;
  std::mutex& device_mutex_;
  const float roll_;
  const std::shared_ptr<oak::backend> backend_;
  oak_worker worker_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
