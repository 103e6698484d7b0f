/*
 * Carries out client requests one after another on a single worker thread. request() queues,
 * apply() does the parts in a fixed order, and the outcome goes to the caller's function from that
 * same thread. state() does not pass through the queue, so a request still waiting there does not
 * show in it.
 */
#include "app/client_controls.hpp"

#include "logging/log_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>

#include <chrono>
#include <stdexcept>

namespace orvane::gui::backend {

client_controls::client_controls(stream_hub& hub) : hub_(hub) {}

client_controls::~client_controls() { worker_.join(); }

void client_controls::request(control_request request, std::function<void(const control_answer&)> answered) {
  boost::asio::post(worker_, [this, request = std::move(request), answered = std::move(answered)] {
    const auto answer = apply(request);
    if (applied) applied();
    if (answered) answered(answer);
  });
}

control_answer client_controls::apply(const control_request& request) {
  auto& timeline = hub_.timeline();
  const auto& options = hub_.options();
  if (request.radar_range) radar_range_.request(*request.radar_range);
  // Asking for the state the timeline is already in does nothing, so a repeated pause neither logs
  // nor reaches the timeline again.
  if (request.paused && *request.paused != timeline.paused()) {
    BOOST_LOG_TRIVIAL(info) << (*request.paused ? "Pausing..." : "Resuming...");
    timeline.set_paused(*request.paused);
  }
  if (options.recording && (request.start_s || request.rate)) {
    try {
      // Start and rate go in one call, and an absent one is passed on as absent.
      timeline.seek(request.start_s, request.rate);
    } catch (const std::invalid_argument& e) {
      BOOST_LOG_TRIVIAL(warning) << "Seek refused: " << log_text(e.what());
    }
  }
  // With a recording played back, a restart request is ignored.
  if (request.restart && !options.recording) timeline.restart();
  control_answer answer;
  if (request.snapshot_label) {
    try {
      // Thrown inside the try so that a server without a ring refuses the same way as a snapshot
      // function that fails: the text lands in snapshot_refused.
      if (!snapshots) throw std::invalid_argument("the server keeps no ring of the last minutes (--record_ring)");
      answer.snapshot_file = snapshots(*request.snapshot_label, request.client);
    } catch (const std::exception& e) {
      answer.snapshot_refused = e.what();
      BOOST_LOG_TRIVIAL(warning) << "Snapshot refused: " << log_text(e.what());
    }
  }
  return answer;
}

control_state client_controls::state() const {
  control_state state{.radar_range = radar_range_.requested(),
                      .paused = hub_.timeline().paused(),
                      .position_s = std::nullopt,
                      .rate = std::nullopt,
                      .length_s = std::nullopt};
  if (const auto& recording = hub_.options().recording) {
    const auto& playback = recording->playback();
    state.position_s = playback->position(std::chrono::system_clock::now());
    state.rate = playback->settings().rate;
    state.length_s = playback->length_seconds();
  }
  return state;
}

}  // namespace orvane::gui::backend
