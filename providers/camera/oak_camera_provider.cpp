/*
 * Reads preview pictures from an OAK device at a fixed pace and sends them as CameraFrame
 * messages. stream() sets up the pipeline, opens the device and hands the repeated work to
 * worker_. With annotated_ set, a detection network runs beside the preview and its boxes are
 * drawn in before sending; without it the device's bytes go out unconverted.
 */
#include "providers/camera/oak_camera_provider.hpp"

#include "resource_store/resources.hpp"
#include "providers/camera/picture_message.hpp"

#include <boost/log/trivial.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace orvane::gui::backend {

namespace {

constexpr std::chrono::milliseconds picture_interval{40};
constexpr unsigned queue_size = 4;

struct label_style {
  const char* text;
  cv::Scalar colour;  // blue, green, red
};
// A detection's label is the index here, so the order must follow the network's label numbers.
const std::array<label_style, 3> labels{{{"background", {0, 0, 0}},
                                         {"vehicle", {84, 239, 255}},
                                         {"caution", {86, 77, 255}}}};

}  // namespace

void draw_detections(cv::Mat& picture, const std::vector<oak::detection>& detections) {
  const float columns = static_cast<float>(picture.cols), rows = static_cast<float>(picture.rows);
  for (const auto& d : detections) {
    if (d.label >= labels.size()) continue;
    const auto& style = labels[d.label];
    // Relative corners become whole pixels, cut towards zero: xmin 0.25 of 672 columns is 168.
    const int x1 = static_cast<int>(d.xmin * columns), x2 = static_cast<int>(d.xmax * columns);
    const int y1 = static_cast<int>(d.ymin * rows), y2 = static_cast<int>(d.ymax * rows);
    const cv::Rect box(cv::Point(x1, y1), cv::Point(x2, y2));

    // The fill goes onto picture and is then blended with the untouched copy, 0.2 to 0.8: a
    // channel at 100 under a fill of 255 becomes 80 + 51 = 131. clone() is needed because
    // assigning a cv::Mat shares its pixels. Outline and text follow the blend so that they stay
    // opaque.
    const cv::Mat copy = picture.clone();
    cv::rectangle(picture, box, style.colour, cv::FILLED);
    constexpr double opacity = 0.8;
    cv::addWeighted(copy, opacity, picture, 1 - opacity, 0, picture);
    cv::rectangle(picture, box, style.colour, 2, cv::LINE_8);
    cv::putText(picture, style.text, cv::Point(x1 + 10, y1 + 20), cv::FONT_HERSHEY_SIMPLEX, 0.4, style.colour, 1,
                cv::LINE_8);
    const auto percent = std::to_string(static_cast<int>(d.confidence * 100.0F)) + "%";
    cv::putText(picture, percent, cv::Point(x1 + 10, y1 + 40), cv::FONT_HERSHEY_SIMPLEX, 0.4, style.colour, 1,
                cv::LINE_8);
  }
}

oak_camera_provider::oak_camera_provider(std::string device_id, std::uint8_t focus, std::int8_t index,
                                         bool annotated, std::mutex& device_mutex, bool paused, float roll,
                                         double time_offset_seconds)
    : oak_provider(std::move(device_id), focus, index, device_mutex, paused, roll, time_offset_seconds),
      annotated_(annotated) {
}

oak_camera_provider::~oak_camera_provider() {
  // Called here because once this destructor has finished, the virtual stream() no longer resolves
  // to this class.
  stop();
  BOOST_LOG_TRIVIAL(debug) << "Stop providing video stream from an OAK camera";
}

void oak_camera_provider::stream() {
  BOOST_LOG_TRIVIAL(debug) << "Providing video stream from an OAK camera...";
  // The network is fed by the preview, so the annotated size has to suit the network's input.
  auto pipeline = camera_pipeline(25, annotated_ ? 672 : 640, annotated_ ? 384 : 360, !annotated_);
  // send_picture labels interleaved RGB pictures rgb888 without converting them, so the device is
  // asked for that order.
  pipeline.camera.order = oak::colour_order::rgb;
  pipeline.outputs.push_back({"preview", oak::stream_source::camera_preview});
  if (annotated_) {
    oak::neural_network network;
    network.kind = oak::network_kind::mobilenet_detection;
    network.blob_path = resource_path("pedestrian-and-vehicle-detector-adas-0001.blob");
    network.confidence_threshold = 0.5F;
    network.blocking_input = false;
    pipeline.network = std::move(network);
    pipeline.outputs.push_back({"nn", oak::stream_source::network_output});
  }

  const auto device = open_device(pipeline);
  const auto preview = device->get_output_queue("preview", queue_size, false);
  const auto detections = annotated_ ? device->get_output_queue("nn", queue_size, false) : nullptr;

  // The function holds references to the locals above, so it may run only until stream() returns.
  // Both reads wait for a message, so a round can outlast the interval.
  worker_.every(picture_interval, [&] {
    const auto frame = oak::get_as<oak::image_frame>(*preview);
    if (detections) {
      const auto found = oak::get_as<oak::image_detections>(*detections);
      send_picture(frame, &found.detections);
    } else {
      send_picture(frame, nullptr);
    }
  });
}

void oak_camera_provider::send_picture(const oak::image_frame& frame, const std::vector<oak::detection>* detections) {
  flatbuffers::FlatBufferBuilder builder(frame.data.size() + 256);
  if (detections) {
    // bgr() returns a copy, so drawing leaves frame alone. The drawing colours are BGR while the
    // message says rgb888, hence the conversion after drawing.
    cv::Mat picture = frame.bgr();
    draw_detections(picture, *detections);
    cv::cvtColor(picture, picture, cv::COLOR_BGR2RGB);
    const auto bytes = picture.total() * picture.elemSize();  // continuous: made by cvtColor
    finish_picture_message(builder, orvane::fbs::MessageType_CameraFrame, index_, orvane::fbs::ImageFormat_rgb888,
                           frame.width, frame.height, {{picture.data, bytes}});
  } else {
    orvane::fbs::ImageFormat format;
    // Nothing is converted here, so only types with a matching message format pass; planar and BGR
    // ones throw before anything is sent.
    switch (frame.type) {
      case oak::frame_type::rgb888_interleaved: format = orvane::fbs::ImageFormat_rgb888; break;
      case oak::frame_type::bitstream: format = orvane::fbs::ImageFormat_passthrough; break;
      case oak::frame_type::rgba8888: format = orvane::fbs::ImageFormat_rgba8888; break;
      default: throw std::runtime_error("Unsupported dai::RawImgFrame::Type: " + std::to_string(frame.type));
    }
    finish_picture_message(builder, orvane::fbs::MessageType_CameraFrame, index_, format, frame.width, frame.height,
                           {{frame.data.data(), frame.data.size()}});
  }
  send(builder, orvane::fbs::MessageType_CameraFrame);
}

}  // namespace orvane::gui::backend
