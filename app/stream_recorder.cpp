#include "app/stream_recorder.hpp"

#include "fbs/binary_schema.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <chrono>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out(boost::beast::detail::base64::encoded_size(size), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), data, size));
  return out;
}

}  // namespace

stream_recorder::stream_recorder(std::unique_ptr<orvane::recording::recorder> recorder,
                                 std::vector<std::pair<fbs::MessageType, unsigned>> channels)
    : recorder_(std::move(recorder)), channels_(std::move(channels)) {}

std::shared_ptr<stream_recorder> stream_recorder::start(connections_factory& factory, const std::string& path,
                                                        const std::string& split) {
  orvane::recording::recorder_settings settings;
  settings.path = path;
  if (!split.empty()) orvane::recording::parse_split(split, settings);
  settings.schema_name = fbs::message_schema_name;
  settings.schema_encoding = fbs::message_encoding;
  const auto schema = fbs::binary_schema();
  settings.schema.assign(schema.begin(), schema.end());
  settings.message_encoding = fbs::message_encoding;
  std::vector<std::pair<fbs::MessageType, unsigned>> channels;
  for (const auto& stream : factory.streams().streams()) {
    if (const auto* kind = stream_kind_named(stream.kind)) {
      settings.topics.push_back(stream.kind + "/" + std::to_string(stream.index));
      channels.emplace_back(kind->type, stream.index);
    }
  }
  // The Config reply, whole (a Message, base64) and its settings as text.
  const auto reply = factory.config_reply();
  const auto* config = fbs::GetMessage(reply.GetBufferPointer())->message_as_Config();
  settings.metadata_name = "orvane.config";
  settings.metadata = {
      {"config_message_base64", base64(reply.GetBufferPointer(), reply.GetSize())},
      {"annotated_cameras", config->annotated_cameras() ? "true" : "false"},
      {"radar_snr_threshold", std::to_string(config->radar_snr_threshold())},
      {"static_accumulation", std::to_string(config->static_accumulation())},
      {"dynamic_accumulation", std::to_string(config->dynamic_accumulation())},
      {"has_calibration", config->calibration() ? "true" : "false"},
  };
  auto recorder = std::make_shared<stream_recorder>(
      std::make_unique<orvane::recording::recorder>(std::move(settings)), std::move(channels));
  factory.subscribe_all(recorder);
  return recorder;
}

void stream_recorder::send(orvane::ws::shared_message message) {
  // Providers send finished Message buffers of their own stream.
  const auto* root = fbs::GetMessage(message.data());
  const auto type = root->message_type();
  unsigned index = 0;
  for (const auto& kind : stream_kinds()) {
    if (kind.type == type) index = kind.index_of(*root);
  }
  for (std::size_t channel = 0; channel < channels_.size(); ++channel) {
    if (channels_[channel].first != type || channels_[channel].second != index) continue;
    const auto now = now_ns();
    recorder_->record(channel, now, now, message.owner(), message.data(), message.size());
    return;
  }
}

}  // namespace orvane::gui::backend
