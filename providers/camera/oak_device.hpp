#pragma once
// The project's own layer over an OAK camera device: the pipeline it runs,
// opening a device, its output queues and the messages they carry. Providers
// reach devices only through `oak::backend`, so a real device library can be
// put behind the same interface. This build's default backend has no device
// support; tests install a simulated one.

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::gui::backend::oak {

// Picture types, numbered as the device reports them.
namespace frame_type {
inline constexpr int rgba8888 = 5;
inline constexpr int rgb888_planar = 7;
inline constexpr int bgr888_planar = 8;
inline constexpr int rgb888_interleaved = 9;
inline constexpr int bgr888_interleaved = 10;
inline constexpr int bitstream = 30;  // encoded video
}  // namespace frame_type

struct image_frame {
  int type = 0;
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> data;

  // The picture as an 8-bit BGR matrix (a copy). Throws std::runtime_error
  // for types that are not 8-bit colour pictures.
  cv::Mat bgr() const;
};

struct detection {
  std::uint32_t label = 0;
  float confidence = 0;
  float xmin = 0, ymin = 0, xmax = 0, ymax = 0;  // relative, 0..1
};

struct image_detections {
  std::vector<detection> detections;
};

// A network's output; `first_layer` is its first output layer as floats.
struct nn_data {
  std::vector<float> first_layer;
};

using message = std::variant<image_frame, image_detections, nn_data>;

enum class colour_order { bgr = 0, rgb = 1 };

// Camera orientations.
inline constexpr int orientation_normal = 0;
inline constexpr int orientation_rotate_180 = 3;

struct colour_camera {
  unsigned fps = 30;
  std::optional<colour_order> order;  // unset: the device's default
  unsigned preview_width = 300;
  unsigned preview_height = 300;
  bool interleaved = true;
  std::uint8_t manual_focus = 0;
  bool auto_focus = true;
  std::optional<int> orientation;  // unset: the device's default
};

enum class network_kind { plain, mobilenet_detection };

// A network fed by the camera's preview.
struct neural_network {
  network_kind kind = network_kind::plain;
  std::filesystem::path blob_path;
  float confidence_threshold = 0;  // detection networks only
  bool blocking_input = true;
};

enum class stream_source { camera_preview, network_output };

struct xlink_out {
  std::string stream_name;
  stream_source source;
};

struct pipeline {
  colour_camera camera;
  std::optional<neural_network> network;
  std::vector<xlink_out> outputs;
};

// A host-side queue of one output stream.
class output_queue {
 public:
  virtual ~output_queue() = default;
  // Blocks until a message arrives. Throws std::runtime_error once the queue
  // or its device is closed, which also wakes a waiting call.
  virtual message get() = 0;
};

class device {
 public:
  virtual ~device() = default;
  virtual unsigned connected_cameras() = 0;
  // The queue of stream `name`, holding at most `max_size` messages; a
  // non-blocking queue drops its oldest message when full.
  virtual std::shared_ptr<output_queue> get_output_queue(const std::string& name, unsigned max_size,
                                                         bool blocking) = 0;
  // Releases the device; every queue's waiting and later `get` throws.
  // Idempotent, and callable from any thread while another waits on a queue.
  virtual void close() = 0;
};

class backend {
 public:
  virtual ~backend() = default;
  // Opens device `id` (an MXID or IP address; empty: the first available)
  // and starts `pipeline` on it. Throws std::runtime_error when that fails.
  virtual std::shared_ptr<device> open(const std::string& id, const pipeline& pipeline, bool usb2_mode) = 0;
};

// The backend providers use from now on; `nullptr` puts the build's default
// back. Returns the previous one.
std::shared_ptr<backend> install_backend(std::shared_ptr<backend> backend);
std::shared_ptr<backend> current_backend();

// Typed access to a queue's next message; throws std::runtime_error when the
// stream carries another kind.
template <typename T>
T get_as(output_queue& queue) {
  auto next = queue.get();
  if (auto* value = std::get_if<T>(&next)) return std::move(*value);
  throw std::runtime_error("Unexpected message kind on an OAK output queue");
}

}  // namespace orvane::gui::backend::oak
