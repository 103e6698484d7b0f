/*
 * Plays several streams of one recording from a single reader thread, so that they share one clock
 * and stay in step. Providers attach and detach by stream index; the first one sets the pause
 * state, a new start time begins a run for all of them, and the last to leave stops the reader. A
 * run first sends the video frames needed to decode from the starting point, then each message
 * when it is due. control_mutex_ orders attaching, detaching and restarting, while
 * providers_mutex_ guards the provider table and the counts of hand-overs in progress.
 */
#include "providers/recording/recording_player.hpp"

#include "fbs/binary_schema.hpp"
#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <cmath>

namespace orvane::gui::backend {

// The later initialisers read the members playback_ and streams_, since the parameters have been
// moved from by then.
recording_player::recording_player(std::shared_ptr<playback_control> playback, std::vector<stream> streams)
    : playback_(std::move(playback)),
      streams_(std::move(streams)),
      // Late frames are counted by the stream they belong to (read()).
      clock_(nullptr, 0, false, "recording " + playback_->recording().name()),
      providers_(streams_.size(), nullptr),
      handing_(streams_.size(), 0),
      reader_(clock_, [this](const time_point& run_start) {
        if (const auto run = reader_.begin_run(run_start)) read(run);
      }) {
  // Each stream gets one entry, empty when it can be played and otherwise the reason why not. A
  // bad channel does not throw here: the other streams still play, and attach() logs the reason.
  const auto& channels = playback_->recording().channels();
  for (const auto& s : streams_) {
    const auto channel =
        std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c.topic == s.topic; });
    if (channel == channels.end())
      unplayable_.push_back("the recording has no channel " + s.topic);
    else if (channel->schema_name != orvane::fbs::message_schema_name ||
             channel->message_encoding != orvane::fbs::message_encoding)
      unplayable_.push_back("the channel " + s.topic + " holds " + channel->schema_name + " messages (" +
                            channel->message_encoding + "), not orvane.fbs.Message");
    else
      unplayable_.emplace_back();
  }
}

// The reader's callback uses the other members, so it must have ended before they are destroyed.
recording_player::~recording_player() { reader_.stop(); }

// An unplayable stream is logged but attached all the same; it just never gets a message. The
// checked at() also guards the plain indexing further down.
void recording_player::attach(std::size_t at, data_provider& provider, const time_point& start, bool paused) {
  if (!unplayable_.at(at).empty())
    BOOST_LOG_TRIVIAL(error) << "Recording " << log_text(playback_->recording().name()) << ": "
                             << log_text(streams_[at].topic) << " cannot be played: " << log_text(unplayable_[at]);
  std::lock_guard control(control_mutex_);
  {
    std::lock_guard lock(providers_mutex_);
    // A second attach to the same stream changes nothing, so attached_ counts occupied streams and
    // not calls.
    if (providers_[at]) return;
    providers_[at] = &provider;
  }
  BOOST_LOG_TRIVIAL(debug) << "Playing " << log_text(streams_[at].topic) << " of the recording";
  if (attached_++ == 0) clock_.set_paused(paused);
  // Streams attached with the same start share one run: of three, the first starts it and the
  // other two join. A different start restarts the run for all.
  if (run_start_ != start) start_run(start);
}

void recording_player::detach(std::size_t at) {
  std::lock_guard control(control_mutex_);
  {
    std::unique_lock lock(providers_mutex_);
    if (!providers_.at(at)) return;
    // Cleared before the wait, so no new hand-over can begin. Once the count is 0 the reader no
    // longer uses the provider, and the caller may destroy it. A provider must not detach from
    // within its own hand-over, as it would wait for itself.
    providers_[at] = nullptr;
    handed_.wait(lock, [&] { return handing_[at] == 0; });
  }
  if (--attached_ > 0) return;
  // Called with control_mutex_ held, so read() must not take that mutex.
  reader_.stop();
  // Forgotten so that a later attach with the same start begins a new run instead of joining one
  // that has ended.
  run_start_.reset();
}

// Each stream may pass on the same restart; the first call starts the run and the others find the
// start unchanged.
void recording_player::restart(const time_point& start) {
  std::lock_guard control(control_mutex_);
  if (attached_ > 0 && run_start_ != start) start_run(start);
}

// Called with control_mutex_ held, which guards run_start_.
void recording_player::start_run(const time_point& start) {
  run_start_ = start;
  reader_.restart(start);
}

namespace {
// The message of `type` that `bytes` hold, verified; null for anything else.
const orvane::fbs::Message* verified(const std::vector<std::uint8_t>& bytes, orvane::fbs::MessageType type) {
  // The last two arguments limit the nesting depth and the number of tables that are followed.
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), 64, 100'000'000);
  if (!orvane::fbs::VerifyMessageBuffer(verifier)) return nullptr;
  const auto* message = orvane::fbs::GetMessage(bytes.data());
  // The schema is the same for every kind of message, so the channel check cannot tell a camera
  // frame from a radar cloud; this does.
  return message->message_type() == type ? message : nullptr;
}

// The video frame a picture message holds: null for a whole picture.
const orvane::fbs::Image* video_image(const orvane::fbs::Message& message) {
  const orvane::fbs::Image* image = nullptr;
  if (const auto* camera = message.message_as_CameraFrame()) image = camera->image();
  if (const auto* freespace = message.message_as_FreespaceFrame()) image = freespace->image();
  if (!image) return nullptr;
  const auto format = image->format();
  return format == orvane::fbs::ImageFormat_h264 || format == orvane::fbs::ImageFormat_vp8 ||
                 format == orvane::fbs::ImageFormat_vp9
             ? image
             : nullptr;
}
}  // namespace

// Collects, per picture stream, the frames from the last keyframe before `from` up to `from`. A
// run that starts between keyframes could not be decoded without them: with keyframes at 8 s and
// 12 s, a start at 10 s needs the frames from 8 s on.
std::vector<recording_player::frames> recording_player::video_lead_in(const std::vector<std::string>& topics,
                                                                     std::uint64_t from) const {
  const auto& recording = playback_->recording();
  std::vector<frames> lead_in(streams_.size());
  std::vector<std::size_t> bytes(streams_.size(), 0);
  std::vector<std::string> pictures;
  bool any = false;
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const bool picture = streams_[i].type == orvane::fbs::MessageType_CameraFrame ||
                         streams_[i].type == orvane::fbs::MessageType_FreespaceFrame;
    // An empty topic keeps the place of a stream that is not to be read, so the indices still
    // match streams_.
    pictures.push_back(picture ? topics[i] : "");
    any = any || (picture && !topics[i].empty());
  }
  const auto span = static_cast<std::uint64_t>(std::chrono::nanoseconds(video_lead_in_span).count());
  if (!any || from <= recording.start_time()) return lead_in;
  // The search starts at most one span before `from` and not before the recording. The subtraction
  // is guarded because the times are unsigned and would wrap.
  recording.messages(
      pictures, orvane::fbs::message_schema_name, orvane::fbs::message_encoding,
      std::max(recording.start_time(), from > span ? from - span : 0),
      [&](std::size_t at, std::uint64_t log_time, const std::uint8_t* data, std::size_t size) {
        if (log_time >= from) return false;
        auto copy = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
        const auto* message = verified(*copy, streams_[at].type);
        const auto* image = message ? video_image(*message) : nullptr;
        auto& kept = lead_in[at];
        if (!image) {
          // A whole picture, or one that is not what it claims: nothing to lead in with.
          kept.clear();
          bytes[at] = 0;
          return true;
        }
        if (image->key_frame()) {
          kept.clear();
          bytes[at] = 0;
        } else if (kept.empty()) {
          return true;  // before the first keyframe seen
        }
        bytes[at] += size;
        // The whole group goes, as later frames are useless without their keyframe. With `kept`
        // empty, the frames after it are passed over until a keyframe resets the byte count.
        if (bytes[at] > video_lead_in_bytes) {
          kept.clear();  // the stream starts at its next keyframe instead
          return true;
        }
        kept.push_back(std::move(copy));
        return true;
      },
      [](const std::string&) {
        // Told by the run's own pass.
      });
  return lead_in;
}

void recording_player::read(std::int16_t run_id) {
  static auto& damage_log = *new rate_limited_log("Recording: damaged chunks skipped", std::chrono::seconds(5), 3);
  const auto& recording = playback_->recording();
  const auto& name = recording.name();
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < streams_.size(); ++i) topics.push_back(unplayable_[i].empty() ? streams_[i].topic : "");
  const auto settings = playback_->settings();
  // Seconds become nanoseconds, the unit of the log times: a start of 1.5 s adds 1500000000.
  const auto from = recording.start_time() + static_cast<std::uint64_t>(std::llround(settings.start_s * 1e9));
  // Hands the provider of stream `at`, if one is attached, to `use`, with no
  // lock held: the fan-out calls every subscriber.
  const auto with_provider = [&](std::size_t at, const auto& use) {
    data_provider* provider = nullptr;
    {
      std::lock_guard lock(providers_mutex_);
      provider = providers_[at];
      if (!provider) return;
      // Counted under the same lock that read the pointer, so detach() either hides the provider
      // in time or waits for this hand-over.
      ++handing_[at];
    }
    const auto handed = [&] {
      {
        std::lock_guard lock(providers_mutex_);
        --handing_[at];
      }
      handed_.notify_all();
    };
    // The count must go down on an exception too, or detach() would wait forever.
    try {
      use(*provider);
    } catch (...) {
      handed();
      throw;
    }
    handed();
  };
  try {
    const auto lead_in = video_lead_in(topics, from);
    // The clock counts from the run's start: the first message of any
    // stream is due when the run starts.
    clock_.wait_for_frame(run_id, 0.0);
    // Sent together at the start of the run, with no due times of their own, so the decoder has
    // caught up when the first timed frame arrives.
    for (std::size_t at = 0; at < lead_in.size(); ++at) {
      for (const auto& frame : lead_in[at]) {
        const orvane::ws::shared_message message(frame, frame->data(), frame->size());
        with_provider(at, [&](data_provider& provider) { provider.send_message(message, streams_[at].type); });
      }
    }
    recording.messages(
        topics, orvane::fbs::message_schema_name, orvane::fbs::message_encoding, from,
        [&](std::size_t at, std::uint64_t log_time, const std::uint8_t* data, std::size_t size) {
          bool attached = false;
          with_provider(at, [&](data_provider&) { attached = true; });
          // Skipped without waiting for its due time. The pass goes on for the other streams as
          // long as the run lasts.
          if (!attached) return clock_.is_running(run_id);
          // At rate 2, a message logged 10 s after `from` is due 5 s into the run.
          const double due = static_cast<double>(log_time - from) / 1e9 / settings.rate;
          // False has two meanings: the run is over, which ends the pass, or this message is late,
          // which is counted for its stream and skipped.
          if (!clock_.wait_for_frame(run_id, due)) {
            if (!clock_.is_running(run_id)) return false;
            with_provider(at, [](data_provider& provider) { provider.counters().late_frame(); });
            return true;
          }
          // Copied first: in the chunk a message may lie at any byte, and
          // FlatBuffers reads its fields aligned. A message must be what it
          // claims; anything else is not sent.
          auto copy = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
          // Taken before `copy` is moved into the message below; the move hands over ownership and
          // leaves the bytes where they are.
          const auto* bytes = copy->data();
          const auto type = streams_[at].type;
          if (!verified(*copy, type)) {
            damage_log.write(boost::log::trivial::warning, [&] {
              return "Recording " + log_text(name) + ": a message of " + log_text(topics[at]) +
                     " is not a valid Message of its kind; skipped";
            });
            return true;
          }
          const orvane::ws::shared_message message(std::move(copy), bytes, size);
          // Looked up again, since the provider may have detached during the wait; the message is
          // then dropped.
          with_provider(at, [&](data_provider& provider) { provider.send_message(message, type); });
          return true;
        },
        [&](const std::string& problem) {
          damage_log.write(boost::log::trivial::warning, [&] { return log_text(problem); });
        });
    BOOST_LOG_TRIVIAL(debug) << "Recording " << log_text(name) << " played to its end";
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Recording " << log_text(name) << " cannot be played: " << log_text(e.what());
  }
}

}  // namespace orvane::gui::backend
