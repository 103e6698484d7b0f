/*
 * Plays a recording's frames in time with the replay clock. Starting and restarting both give the
 * reader a start time, and the reader calls replay() for the run, which opens the recording afresh
 * and sends frames until they end or the clock says the run is over.
 */
#include "distribution/frame_replay_provider.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

namespace orvane::gui::backend {

frame_replay_provider::frame_replay_provider(orvane::fbs::MessageType type, double frame_period_s,
                                             double time_offset_seconds, bool paused, std::string stream,
                                             const std::chrono::system_clock::time_point& start)
    : type_(type),
      frame_period_s_(frame_period_s),
      first_start_(start),
      clock_(this, time_offset_seconds, paused, std::move(stream)),
      reader_(clock_, [this](const auto& run_start) { replay(run_start); }) {}

frame_replay_provider::~frame_replay_provider() { reader_.stop(); }

void frame_replay_provider::on_start() { reader_.restart(first_start_); }

void frame_replay_provider::on_stop() { reader_.stop(); }

void frame_replay_provider::restart(const std::chrono::system_clock::time_point& start) { reader_.restart(start); }

void frame_replay_provider::set_paused(bool paused) { clock_.set_paused(paused); }

void frame_replay_provider::replay(const std::chrono::system_clock::time_point& start) {
  try {
    // Opened before the run begins, so a recording that cannot be opened never begins one.
    const auto frames = open();
    const auto run = reader_.begin_run(start);
    std::int32_t frame = 0;
    while (clock_.is_running(run)) {
      flatbuffers::FlatBufferBuilder message;
      if (!frames->next(frame, message)) break;
      // With a period of 0.1 s, frame 25 is due 2.5 s into the run. When the wait returns false
      // the frame is not sent, and the loop condition decides whether to go on.
      if (clock_.wait_for_frame(run, frame * frame_period_s_)) send(message, type_);
    }
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << log_text(e.what());
  }
}

}  // namespace orvane::gui::backend
