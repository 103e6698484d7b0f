#include "providers/recording/recording_provider.hpp"

#include "fbs/binary_schema.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace orvane::gui::backend {

recording_provider::recording_provider(std::shared_ptr<const playback_control> playback, std::string topic,
                                       orvane::fbs::MessageType type,
                                       const std::chrono::system_clock::time_point& start, bool paused)
    : playback_(std::move(playback)),
      topic_(std::move(topic)),
      type_(type),
      clock_(0, paused, "recording " + topic_),
      reader_(clock_, [this](const std::chrono::system_clock::time_point& run_start) {
        if (const auto run = reader_.begin_run(run_start)) read(run);
      }) {
  BOOST_LOG_TRIVIAL(debug) << "Playing " << topic_ << " of the recording";
  reader_.restart(start);
}

recording_provider::~recording_provider() { reader_.stop(); }

void recording_provider::restart(const std::chrono::system_clock::time_point& start) { reader_.restart(start); }

void recording_provider::set_paused(bool paused) { clock_.set_paused(paused); }

void recording_provider::read(std::int16_t run_id) {
  static auto& damage_log = *new rate_limited_log("Recording: damaged chunks skipped", std::chrono::seconds(5), 3);
  const auto& recording = playback_->recording();
  const auto& name = recording.name();
  try {
    const auto channel = std::find_if(recording.channels().begin(), recording.channels().end(),
                                      [&](const auto& c) { return c.topic == topic_; });
    if (channel == recording.channels().end()) throw std::runtime_error("the recording has no channel " + topic_);
    if (channel->schema_name != orvane::fbs::message_schema_name ||
        channel->message_encoding != orvane::fbs::message_encoding)
      throw std::runtime_error("the channel " + topic_ + " holds " + channel->schema_name + " messages (" +
                               channel->message_encoding + "), not orvane.fbs.Message");
    const auto settings = playback_->settings();
    const auto from = recording.start_time() + static_cast<std::uint64_t>(std::llround(settings.start_s * 1e9));
    // Every stream of the recording starts its clock at the same point, so they
    // play in step whenever each one's first message comes.
    clock_.wait_for_frame(run_id, 0.0);
    recording.messages(
        topic_, orvane::fbs::message_schema_name, orvane::fbs::message_encoding, from,
        [&](std::uint64_t log_time, const std::uint8_t* data, std::size_t size) {
          const double at = static_cast<double>(log_time - from) / 1e9 / settings.rate;
          if (!clock_.wait_for_frame(run_id, at)) return clock_.is_running(run_id);  // late: skipped
          // Copied first: in the chunk a message may lie at any byte, and
          // FlatBuffers reads its fields aligned. A message must be what it
          // claims; anything else is not sent.
          auto copy = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
          const auto* bytes = copy->data();
          flatbuffers::Verifier verifier(bytes, size, 64, 100'000'000);
          if (!orvane::fbs::VerifyMessageBuffer(verifier) || orvane::fbs::GetMessage(bytes)->message_type() != type_) {
            damage_log.write(boost::log::trivial::warning, [&] {
              return "Recording " + name + ": a message of " + topic_ + " is not a valid Message of its kind; skipped";
            });
            return true;
          }
          send_message(orvane::ws::shared_message(std::move(copy), bytes, size), type_);
          return true;
        },
        [&](const std::string& problem) { damage_log.write(boost::log::trivial::warning, [&] { return problem; }); });
    BOOST_LOG_TRIVIAL(debug) << "Recording " << name << ": " << topic_ << " played to its end";
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Recording " << name << ": " << topic_ << " cannot be played: " << e.what();
  }
}

}  // namespace orvane::gui::backend
