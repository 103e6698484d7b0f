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

// Takes the providers' messages: a subscriber that never blocks.
class stream_recorder::sink final : public orvane::ws::subscriber {
 public:
  sink(std::unique_ptr<orvane::recording::recorder> recorder, std::vector<orvane::ws::stream_id> channels)
      : recorder_(std::move(recorder)), channels_(std::move(channels)) {}

  void send(orvane::ws::shared_message message) override {
    for (std::size_t channel = 0; channel < channels_.size(); ++channel) {
      if (channels_[channel] != message.stream()) continue;
      const auto now = now_ns();
      recorder_->record(channel, now, now, message.owner(), message.data(), message.size());
      return;
    }
  }

 private:
  const std::unique_ptr<orvane::recording::recorder> recorder_;
  // Channel i records the stream channels_[i].
  const std::vector<orvane::ws::stream_id> channels_;
};

stream_recorder::stream_recorder(std::shared_ptr<sink> recording_sink, connections_factory& factory,
                                 picture_request pictures)
    : sink_(std::move(recording_sink)), subscriptions_(factory.subscribe_all(sink_, pictures)) {}

// The providers go first (the members' order), on this thread; the sink then
// finishes the file once the last fan-out sending to it is done.
stream_recorder::~stream_recorder() = default;

std::unique_ptr<stream_recorder> stream_recorder::start(connections_factory& factory, const std::string& path,
                                                        const std::string& split, picture_request pictures) {
  orvane::recording::recorder_settings settings;
  settings.path = path;
  if (!split.empty()) orvane::recording::parse_split(split, settings);
  fbs::describe_recorded_messages(settings);
  std::vector<orvane::ws::stream_id> channels;
  for (const auto& stream : factory.streams().streams()) {
    if (stream_kind_named(stream.kind)) {
      settings.topics.push_back(stream.kind + "/" + std::to_string(stream.index));
      channels.push_back(stream.counters->stream());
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
  auto recording_sink =
      std::make_shared<sink>(std::make_unique<orvane::recording::recorder>(std::move(settings)), std::move(channels));
  return std::unique_ptr<stream_recorder>(new stream_recorder(
      std::move(recording_sink), factory, pictures));
}

}  // namespace orvane::gui::backend
