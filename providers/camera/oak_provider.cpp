/*
 * Turns a source string into a device id and focus, and opens OAK cameras for the providers
 * derived from this base. Starting a provider runs its stream() on the worker thread; the helpers
 * here give it a pipeline and an open device. The device is handed to the worker, so that stopping
 * can close it from another thread and end a blocked read.
 */
#include "providers/camera/oak_provider.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace orvane::gui::backend {

namespace {
// Every device is opened in USB2 mode.
constexpr bool usb2_mode = true;
}  // namespace

oak_source parse_oak_source(const std::string& text) {
  if (text.empty()) return {};
  const auto slash = text.find('/');
  if (slash == std::string::npos) return {120, text};
  const auto number = text.substr(slash + 1);
  if (number.empty()) throw std::invalid_argument("Missing focus value after '/' in OAK source: " + text);
  int focus = 0;
  try {
    focus = std::stoi(number);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("Invalid focus value in OAK source: " + text);
  } catch (const std::out_of_range&) {
    throw std::out_of_range("Focus value out of range in OAK source: " + text);
  }
  // The cast keeps the low 8 bits, so "id/300" gives focus 44 (300 - 256).
  return {static_cast<std::uint8_t>(focus), text.substr(0, slash)};
}

std::shared_ptr<oak::device> open_oak_device(oak::backend& backend, const std::string& device_id,
                                             oak::pipeline& pipeline, std::mutex& device_mutex, float roll) {
  const std::lock_guard lock(device_mutex);
  auto device = backend.open(device_id, pipeline, usb2_mode);
  // The number of cameras can only be asked of an open device, so the rule needs this first open.
  // A roll of exactly 90 skips it, while 270 does not.
  if (roll > 90 && roll <= 270) {
    const auto cameras = device->connected_cameras();
    if (cameras == 3)
      pipeline.camera.orientation = oak::orientation_rotate_180;
    else if (cameras == 1)
      pipeline.camera.orientation = oak::orientation_normal;
    else
      throw std::runtime_error("Unexpected number of cameras on the OAK device. Device type not recognised");
    device->close();
    // The last reference held here is dropped before the same device is opened again with the
    // changed pipeline.
    device.reset();
    // The device needs a moment before it can be opened again.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    device = backend.open(device_id, pipeline, usb2_mode);
  }
  return device;
}


oak_provider::oak_provider(std::string device_id, std::uint8_t focus, std::int8_t index, std::mutex& device_mutex,
                           bool paused, float roll, double time_offset_seconds)
    : live_data_provider(paused, time_offset_seconds),
      index_(index),
      device_id_(std::move(device_id)),
      focus_(focus),
      device_mutex_(device_mutex),
      roll_(roll),
      backend_(oak::current_backend()) {}

oak_provider::~oak_provider() { worker_.stop(); }

void oak_provider::on_stop() {
  // The worker is joined first, so stream() is no longer running when the base class stops.
  worker_.stop();
  live_data_provider::on_stop();
}

void oak_provider::on_start() {
  worker_.start([this] { stream(); });
}

oak::pipeline oak_provider::camera_pipeline(unsigned fps, unsigned width, unsigned height, bool interleaved) const {
  oak::pipeline pipeline;
  auto& camera = pipeline.camera;
  camera.fps = fps;
  camera.preview_width = width;
  camera.preview_height = height;
  camera.interleaved = interleaved;
  camera.manual_focus = focus_;
  camera.auto_focus = false;
  return pipeline;
}

std::shared_ptr<oak::device> oak_provider::open_device(oak::pipeline& pipeline) {
  auto device = open_oak_device(*backend_, device_id_, pipeline, device_mutex_, roll_);
  // Throws if a stop came while the device was opening; the exception then unwinds stream(), and
  // the worker ends without an error record.
  worker_.adopt(device);
  return device;
}

}  // namespace orvane::gui::backend
