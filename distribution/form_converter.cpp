#include "distribution/form_converter.hpp"

#include "distribution/cloud_conversion.hpp"
#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

#include <exception>
#include <string>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

form_converter::form_converter(stream_counters& counters, delivery deliver)
    : counters_(counters),
      deliver_(std::move(deliver)),
      keyframe_listener_(counters.stream(),
                         [this] {
                           for (auto& asked : keyframe_asked_) asked.store(true, std::memory_order_relaxed);
                         }),
      worker_([this](job& j) { run(j); }) {}

void form_converter::offer(const orvane::ws::shared_message& message, fbs::MessageType type,
                           std::vector<stream_request> forms) {
  if (!worker_.offer(job{message, type, std::move(forms)})) return;
  counters_.conversion_skipped();
  skip_log_.write(boost::log::trivial::warning, [&] {
    const bool cloud = type == fbs::MessageType_LidarPointCloud;
    return std::string(cloud ? "Making the clouds of " : "Converting the pictures of ") +
           orvane::ws::stream_name(message.stream()) + " falls behind: an older " + (cloud ? "cloud" : "picture") +
           " was skipped for a newer one";
  });
}

void form_converter::run(job& j) {
  for (const auto& form : j.forms) {
    auto converted = convert(j, form);
    if (converted.data()) deliver_(converted, j.type, form);
  }
}

orvane::ws::shared_message form_converter::convert(const job& j, const stream_request& form) {
  const bool cloud = j.type == fbs::MessageType_LidarPointCloud;
  try {
    if (cloud) {
      auto converted = cloud_in_form(j.message, form.cloud);
      counters_.form_made(form_name(form.cloud), converted.size());
      return converted;
    }
    const bool to_h264 = form.picture == picture_request::h264;
    const bool low = to_h264 && form.layer == video_layer::low;
    const bool keyframe = to_h264 && keyframe_asked_[low ? 1 : 0].exchange(false, std::memory_order_relaxed);
    auto converted = pictures_.convert(j.message, j.type, form.picture, keyframe, low);
    if (!to_h264) counters_.picture_converted(form.picture == picture_request::jpeg);
    counters_.form_made(low       ? "h264 low"
                        : to_h264 ? "h264"
                        : form.picture == picture_request::jpeg ? "jpeg"
                                                                : "raw",
                        converted.size());
    return converted;
  } catch (const std::exception& e) {
    const bool to_jpeg = form.picture == picture_request::jpeg, to_h264 = form.picture == picture_request::h264;
    counters_.refused(cloud                ? "cloud not convertible"
                      : to_jpeg || to_h264 ? "picture not encodable"
                                           : "JPEG not decodable");
    failure_log_.write(boost::log::trivial::error, [&] {
      const auto stream = orvane::ws::stream_name(j.message.stream());
      if (cloud) return "Cannot make the " + form_name(form.cloud) + " clouds of " + stream + ": " + log_text(e.what());
      if (to_h264) return "Cannot encode a picture of " + stream + " as H.264: " + log_text(e.what());
      return std::string(to_jpeg ? "Cannot encode a picture of " : "Cannot decode a picture of ") + stream + ": " +
             log_text(e.what());
    });
    return {};
  }
}

}  // namespace orvane::gui::backend
