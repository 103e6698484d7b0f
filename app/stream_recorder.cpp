#include "app/stream_recorder.hpp"

#include "fbs/binary_schema.hpp"
#include "foxglove/conversion.hpp"
#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"
#include "recording/snapshot_recorder.hpp"
#include "ws/keyframe_asks.hpp"

#include <boost/log/trivial.hpp>

#include <boost/beast/core/detail/base64.hpp>

#include <chrono>
#include <algorithm>
#include <filesystem>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {

// Wall-clock time since the Unix epoch, so it can step backwards when the system clock is set.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The string is sized first and then cut to the length encode() reports: 5 bytes give 4 * ((5 + 2)
// / 3) = 8 characters, padding included.
std::string base64(const std::uint8_t* data, std::size_t size) {
  std::string out(boost::beast::detail::base64::encoded_size(size), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), data, size));
  return out;
}

rate_limited_log& conversion_log() {
  static auto& log = *new rate_limited_log("Messages not recorded", std::chrono::seconds(1), 5);
  return log;
}

}  // namespace

// Takes the providers' messages: a subscriber that never blocks on the disk.
// A Foxglove recording takes the messages its topics converted instead.
class stream_recorder::sink final : public orvane::ws::subscriber, public orvane::foxglove::channel_receiver {
 public:
  // Channel i records the stream channels[i] or, for a Foxglove recording,
  // the Foxglove channel watched[i].
  sink(std::unique_ptr<orvane::recording::recorder> recorder, std::unique_ptr<orvane::recording::snapshot_recorder> ring,
       std::vector<orvane::ws::stream_id> channels, std::vector<std::uint32_t> watched)
      : recorder_(std::move(recorder)),
        ring_(std::move(ring)),
        channels_(std::move(channels)),
        watched_(std::move(watched)) {}

  orvane::recording::snapshot_recorder* ring() const { return ring_.get(); }
  const std::vector<std::uint32_t>& watched() const { return watched_; }

  void send(orvane::ws::shared_message message) override {
    for (std::size_t channel = 0; channel < channels_.size(); ++channel) {
      if (channels_[channel] != message.stream()) continue;
      record(channel, now_ns(), message.owner(), message.data(), message.size(), recorded_frame_of(message.video()));
      return;
    }
  }

  // Recorded by the wall clock: a replay's time may go back at a loop, and
  // the recording's time goes on.
  void deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload,
               const orvane::foxglove::stamp& at) override {
    for (std::size_t channel = 0; channel < watched_.size(); ++channel) {
      if (watched_[channel] != channel_id) continue;
      record(channel, at.wall_ns, payload.owner(), payload.data(), payload.size(), recorded_frame_of(payload.video()));
      return;
    }
  }

  void tell_of(std::uint32_t /*channel_id*/, orvane::foxglove::status_level level, const std::string& text) override {
    if (level == orvane::foxglove::status_level::info) return;
    conversion_log().write(boost::log::trivial::warning, [&] { return "Recording: " + log_text(text); });
  }

 private:
  static orvane::recording::recorded_frame recorded_frame_of(orvane::ws::video_frame video) {
    using orvane::recording::recorded_frame;
    switch (video) {
      case orvane::ws::video_frame::key: return recorded_frame::key;
      case orvane::ws::video_frame::delta: return recorded_frame::delta;
      default: return recorded_frame::whole;
    }
  }

  void record(std::size_t channel, std::uint64_t time, std::shared_ptr<const void> owner, const std::uint8_t* data,
              std::size_t size, orvane::recording::recorded_frame frame = orvane::recording::recorded_frame::whole) {
    if (ring_)
      ring_->record(channel, time, time, std::move(owner), data, size, frame);
    else
      recorder_->record(channel, time, time, std::move(owner), data, size, frame);
  }

  // One of them: the recording, or the ring of its last minutes.
  const std::unique_ptr<orvane::recording::recorder> recorder_;
  const std::unique_ptr<orvane::recording::snapshot_recorder> ring_;
  const std::vector<orvane::ws::stream_id> channels_;
  // Empty unless the recording is a Foxglove one.
  const std::vector<std::uint32_t> watched_;
};

stream_recorder::stream_recorder(std::shared_ptr<sink> recording_sink, stream_hub& hub, foxglove_topics& topics,
                                 picture_request pictures)
    : sink_(std::move(recording_sink)) {
  if (!sink_->watched().empty()) {
    // A Foxglove recording: the topics convert, once for every watcher.
    std::vector<std::shared_ptr<foxglove_topics::topic>> watched;
    for (const auto id : sink_->watched()) {
      for (const auto& channel : topics.channels()) {
        if (channel.id != id) continue;
        watched.push_back(topics.watch(channel, sink_,
                                       [topic = channel.topic](const std::weak_ptr<foxglove_topics::topic>&,
                                                               const std::string& reason) {
                                         BOOST_LOG_TRIVIAL(error) << "Cannot serve " << log_text(topic) << ": "
                                                                  << log_text(reason);
                                       }));
      }
    }
    std::lock_guard lock(held_->mutex);
    held_->watched = std::move(watched);
    return;
  }
  for (const auto& stream : hub.streams().streams()) {
    const auto* kind = stream_kind_named(stream.kind);
    if (!kind) continue;
    const auto name = stream.kind + "/" + std::to_string(stream.index);
    // Taken on the maker's thread: the list has its own lock.
    hub.subscribe(*kind, static_cast<std::uint8_t>(stream.index), pictures, sink_,
                  {.post = [](std::function<void()> work) { work(); },
                   .done = [held = std::weak_ptr<held_streams>(held_), name](stream_hub::outcome outcome) {
                     if (!outcome.accepted()) {
                       BOOST_LOG_TRIVIAL(error) << "Cannot serve " << log_text(name) << ": "
                                                << log_text(outcome.refused);
                       return;
                     }
                     const auto streams = held.lock();
                     if (!streams) return;  // the recording has ended
                     std::lock_guard lock(streams->mutex);
                     if (!streams->done) streams->held.push_back(std::move(outcome.held));
                   }});
  }
}

std::string stream_recorder::snapshot(const std::string& label, const std::string& client) {
  if (!sink_->ring()) throw std::invalid_argument("Snapshots need --record_ring");
  return sink_->ring()->snapshot(label, client);
}

std::optional<orvane::recording::ring_figures> stream_recorder::ring_figures() const {
  if (!sink_->ring()) return std::nullopt;
  return sink_->ring()->figures();
}

// The streams are let go of first, on this thread; the sink then finishes
// the file once the last fan-out sending to it is done.
stream_recorder::~stream_recorder() {
  std::vector<stream_hub::subscription> held;
  std::vector<std::shared_ptr<foxglove_topics::topic>> watched;
  {
    std::lock_guard lock(held_->mutex);
    held_->done = true;
    held = std::move(held_->held);
    watched = std::move(held_->watched);
  }
}

std::unique_ptr<stream_recorder> stream_recorder::start(stream_hub& hub, foxglove_topics& topics,
                                                        flatbuffers::FlatBufferBuilder config_message,
                                                        const std::string& path,
                                                        const std::string& split, picture_request pictures,
                                                        record_schema schema, recording_bounds bounds,
                                                        std::optional<snapshot_ring> ring) {
  namespace fg = orvane::foxglove;
  orvane::recording::recorder_settings settings;
  settings.path = path;
  if (!split.empty()) orvane::recording::parse_split(split, settings);
  settings.keep_bytes = bounds.keep_bytes;
  settings.keep_files = bounds.keep_files;
  settings.min_free_bytes = bounds.min_free_bytes;
  fbs::describe_recorded_messages(settings);
  const bool foxglove = schema == record_schema::foxglove;
  const auto add_foxglove_schema = [&](fg::schema_kind kind) {
    const auto& s = fg::schema_of(kind);
    settings.topic_schemas.push_back({s.name, "protobuf", {s.descriptor_set.begin(), s.descriptor_set.end()}});
  };
  if (foxglove) {
    settings.message_encoding = "protobuf";
    // Raw pictures have no Foxglove schema of their own: they go as JPEG.
    if (!is_video(pictures)) pictures = picture_request::jpeg;
  }
  std::vector<orvane::ws::stream_id> channels;
  // For a Foxglove recording, the topic's channel each channel records.
  std::vector<std::uint32_t> watched;
  const auto channel_named = [&](const std::string& name) -> std::uint32_t {
    for (const auto& channel : topics.channels())
      if (channel.topic == name) return channel.id;
    return 0;  // no channel has it: nothing is recorded there
  };
  for (const auto& stream : hub.streams().streams()) {
    const auto* kind = stream_kind_named(stream.kind);
    if (!kind) continue;
    auto foxglove_schema = fg::schema_for(kind->type);
    if (foxglove && !foxglove_schema) continue;
    const auto name = stream.kind + "/" + std::to_string(stream.index);
    const bool video = foxglove_schema == fg::schema_kind::compressed_image && is_video(pictures);
    if (video) foxglove_schema = fg::schema_kind::compressed_video;
    settings.topics.push_back(name);
    channels.push_back(stream.counters->stream());
    if (!foxglove) continue;
    add_foxglove_schema(*foxglove_schema);
    // Pictures come as the topics have them: JPEG, or the H.264 channel.
    watched.push_back(channel_named(video ? name + "/h264" : name));
  }
  // A video channel that lost a frame, or starts a file, asks its encoder
  // for a keyframe (its outbox does the same for a client).
  settings.keyframe_wanted = [channels](std::size_t channel) {
    if (channel < channels.size()) orvane::ws::ask_keyframe(channels[channel]);
  };
  // The calibration's transforms open every file: each split file and
  // each snapshot places every sensor on its own.
  if (foxglove && hub.calibration()) {
    settings.topics.push_back("calibration");
    channels.push_back(orvane::ws::no_stream);
    watched.push_back(0);
    add_foxglove_schema(fg::schema_kind::frame_transforms);
    settings.opening = [calibration = hub.calibration(), channel = settings.topics.size() - 1](std::uint64_t time) {
      return std::vector<std::pair<std::size_t, std::string>>{{channel, fg::frame_transforms(*calibration, time)}};
    };
  }
  // The Config reply, whole (a Message, base64) and its settings as text.
  const auto reply = std::move(config_message);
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
  std::unique_ptr<orvane::recording::recorder> recorder;
  std::unique_ptr<orvane::recording::snapshot_recorder> snapshots;
  if (ring) {
    snapshots = std::make_unique<orvane::recording::snapshot_recorder>(orvane::recording::snapshot_settings{
        .recording = std::move(settings),
        .folder = ring->folder,
        .span = ring->span,
        .max_bytes = ring->max_bytes,
        .after = ring->after});
  } else {
    recorder = std::make_unique<orvane::recording::recorder>(std::move(settings));
  }
  auto recording_sink =
      std::make_shared<sink>(std::move(recorder), std::move(snapshots), std::move(channels), std::move(watched));
  return std::unique_ptr<stream_recorder>(new stream_recorder(
      std::move(recording_sink), hub, topics, pictures));
}

}  // namespace orvane::gui::backend
