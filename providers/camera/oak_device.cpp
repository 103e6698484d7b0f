/*
 * Keeps the process-wide choice of OAK backend and converts device pictures to BGR matrices. A
 * mutex guards the installed backend, and a null one stands for the default, which is created when
 * needed and refuses to open devices. Both functions hand out shared ownership, so a replaced
 * backend lives on for those still holding it.
 */
#include "providers/camera/oak_device.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <mutex>
#include <stdexcept>

namespace orvane::gui::backend::oak {

namespace {

class no_device_backend final : public backend {
 public:
  std::shared_ptr<device> open(const std::string&, const pipeline&, bool) override {
    throw std::runtime_error("no OAK device support in this build");
  }
};

std::mutex backend_mutex;
std::shared_ptr<backend> installed;

}  // namespace

std::shared_ptr<backend> install_backend(std::shared_ptr<backend> replacement) {
  const std::lock_guard lock(backend_mutex);
  auto previous = std::move(installed);
  installed = std::move(replacement);
  // The caller gets a usable backend even if none was set, and can later pass it back to restore
  // the state.
  return previous ? previous : std::make_shared<no_device_backend>();
}

std::shared_ptr<backend> current_backend() {
  const std::lock_guard lock(backend_mutex);
  if (!installed) installed = std::make_shared<no_device_backend>();
  return installed;
}

cv::Mat image_frame::bgr() const {
  const int rows = static_cast<int>(height), cols = static_cast<int>(width);
  // Widened before multiplying, so large dimensions do not wrap at 32 bits.
  const std::size_t pixels = std::size_t{width} * height;
  // A cv::Mat over foreign memory cannot check its length, so each case calls this before
  // wrapping. For 672x384 at three bytes a pixel it wants 774144 bytes; extra bytes are ignored.
  auto need = [&](std::size_t bytes_per_pixel) {
    if (data.size() < pixels * bytes_per_pixel)
      throw std::runtime_error("OAK picture of type " + std::to_string(type) + " is shorter than " +
                               std::to_string(width) + "x" + std::to_string(height));
  };
  // cv::Mat wraps the bytes without copying; the conversions below copy.
  auto* bytes = const_cast<std::uint8_t*>(data.data());
  cv::Mat out;
  switch (type) {
    case frame_type::rgb888_interleaved:
      need(3);
      cv::cvtColor(cv::Mat(rows, cols, CV_8UC3, bytes), out, cv::COLOR_RGB2BGR);
      return out;
    case frame_type::bgr888_interleaved:
      need(3);
      // Without the clone the result would point into `data` and dangle once the frame is gone.
      return cv::Mat(rows, cols, CV_8UC3, bytes).clone();
    case frame_type::rgba8888:
      need(4);
      cv::cvtColor(cv::Mat(rows, cols, CV_8UC4, bytes), out, cv::COLOR_RGBA2BGR);
      return out;
    case frame_type::rgb888_planar:
    case frame_type::bgr888_planar: {
      need(3);
      std::vector<cv::Mat> planes;
      for (int p = 0; p < 3; ++p) planes.emplace_back(rows, cols, CV_8UC1, bytes + pixels * static_cast<std::size_t>(p));
      // merge() takes the planes in output order, so blue must come first. The swap exchanges
      // matrix headers and moves no pixels.
      if (type == frame_type::rgb888_planar) std::swap(planes[0], planes[2]);
      cv::merge(planes, out);
      return out;
    }
    default:
      throw std::runtime_error("No BGR picture for OAK picture type " + std::to_string(type));
  }
}

}  // namespace orvane::gui::backend::oak
