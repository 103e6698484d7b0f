#pragma once
// OAK camera pictures as CameraFrame messages, plain or with the detections
// of the vehicle and pedestrian network drawn in.

#include "providers/camera/oak_device.hpp"
#include "providers/camera/oak_provider.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace orvane::gui::backend {

// Draws `detections` (labels 0 to 2; others are skipped) into the BGR
// `picture`: a box filled at 20 % and outlined, the label and the confidence.
void draw_detections(cv::Mat& picture, const std::vector<oak::detection>& detections);

class oak_camera_provider final : public oak_provider {
 public:
  oak_camera_provider(std::string device_id, std::uint8_t focus, std::int8_t index, bool annotated,
                      std::mutex& device_mutex, bool paused, float roll, double time_offset_seconds);
  ~oak_camera_provider() override;

 private:
  void stream() override;
  void send_picture(const oak::image_frame& frame, const std::vector<oak::detection>* detections);

  const bool annotated_;
};

}  // namespace orvane::gui::backend
