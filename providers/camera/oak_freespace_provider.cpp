/*
 * Turns a segmentation network's scores into a coloured mask and sends it as a FreespaceFrame
 * message. The pipeline's one added output is the network's, so the preview serves as its input
 * and is not read here. Each round in stream() takes one network output, picks a class for each
 * pixel and writes its colour into mask_, which is reused from round to round.
 */
#include "providers/camera/oak_freespace_provider.hpp"

#include "resource_store/resources.hpp"
#include "providers/camera/picture_message.hpp"

#include <boost/log/trivial.hpp>

#include <array>
#include <chrono>

namespace orvane::gui::backend {

namespace {

constexpr std::chrono::milliseconds mask_interval{200};
constexpr std::size_t mask_pixels = std::size_t{freespace_width} * freespace_height;
// Red, green and blue, as the mask is sent as rgb888; indexed by class number.
constexpr std::array<std::array<std::uint8_t, 3>, freespace_classes> class_colours{
    {{0, 0, 0}, {68, 71, 90}, {255, 77, 86}, {255, 239, 84}}};

}  // namespace

// scores holds four planes of `pixels` values one after another, so pixel i of class k is at k *
// pixels + i: with 2 pixels, pixel 1 is read at 1, 3, 5 and 7. mask needs room for 3 * pixels
// bytes.
void colour_freespace_mask(const float* scores, std::size_t pixels, std::uint8_t* mask) {
  const float* s0 = scores;
  const float* s1 = s0 + pixels;
  const float* s2 = s1 + pixels;
  const float* s3 = s2 + pixels;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::size_t best = 0;
    float high = s0[i];
    // Strict comparisons give a tie to the lower class: 0.1, 0.6, 0.6, 0.2 picks class 1.
    if (s1[i] > high) best = 1, high = s1[i];
    if (s2[i] > high) best = 2, high = s2[i];
    if (s3[i] > high) best = 3;
    const auto& colour = class_colours[best];
    mask[3 * i] = colour[0];
    mask[3 * i + 1] = colour[1];
    mask[3 * i + 2] = colour[2];
  }
}

oak_freespace_provider::oak_freespace_provider(std::string device_id, std::uint8_t focus, std::int8_t index,
                                               std::mutex& device_mutex, bool paused, float roll,
                                               double time_offset_seconds)
    : oak_provider(std::move(device_id), focus, index, device_mutex, paused, roll, time_offset_seconds),
      mask_(mask_pixels * 3) {
}

oak_freespace_provider::~oak_freespace_provider() {
  // The repeated work writes to mask_, which is destroyed right after this body, before the base
  // class's destructor runs.
  stop();
  BOOST_LOG_TRIVIAL(debug) << "Stop providing freespace stream from an OAK camera";
}

void oak_freespace_provider::stream() {
  BOOST_LOG_TRIVIAL(debug) << "Providing freespace stream from an OAK camera...";
  auto pipeline = camera_pipeline(5, freespace_width, freespace_height, false);
  // kind stays plain, so the output is read as raw floats rather than detections.
  oak::neural_network network;
  network.blob_path = resource_path("road-segmentation-adas-0001.blob");
  network.blocking_input = false;
  pipeline.network = std::move(network);
  pipeline.outputs.push_back({"road_segmentation", oak::stream_source::network_output});

  const auto device = open_device(pipeline);
  const auto queue = device->get_output_queue("road_segmentation", 4, false);

  bool reported_short = false;
  worker_.every(mask_interval, [&] {
    const auto output = oak::get_as<oak::nn_data>(*queue);
    const auto& scores = output.first_layer;
    // An empty output is passed over silently and does not use up the one warning.
    if (scores.empty()) return;
    if (scores.size() < freespace_classes * mask_pixels) {
      // Reading it would run past its end; say so once.
      if (!reported_short)
        BOOST_LOG_TRIVIAL(warning) << "Freespace: network output of " << scores.size()
                                   << " values skipped, at least " << freespace_classes * mask_pixels
                                   << " expected";
      reported_short = true;
      return;
    }
    colour_freespace_mask(scores.data(), mask_pixels, mask_.data());
    flatbuffers::FlatBufferBuilder builder(mask_.size() + 256);
    finish_picture_message(builder, orvane::fbs::MessageType_FreespaceFrame, index_, orvane::fbs::ImageFormat_rgb888,
                           freespace_width, freespace_height, {{mask_.data(), mask_.size()}});
    send(builder, orvane::fbs::MessageType_FreespaceFrame);
  });
}

}  // namespace orvane::gui::backend
