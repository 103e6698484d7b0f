#pragma once
// What Foxglove clients steer, through the client controls, so that it
// acts as a native Config does and every client sees it:
//
// - Playback control (capability playbackControl), while the server plays
//   a recording back or replays files in a loop: play and pause; the speed
//   (0.1 to 10; a loop of files plays at 1 only); a seek (in a recording,
//   anywhere in it; a loop of files starts over, so it seeks to its start
//   only). The playback state goes to each new client, to the client that
//   asked (with its request's id), and to every client on each change: a
//   pause or resume from any client, a change of speed, a seek or a loop
//   (with the seek flag, after which the client's time may go back), and
//   the end of the recording.
// - Parameters (capabilities parameters and parametersSubscribe):
//   `paused` and `radar_range` may be set; `radar_snr_threshold`,
//   `static_accumulation`, `dynamic_accumulation`, `replay_duration`,
//   `recording_rate` and `version` are read only. A subscriber hears of
//   every change, whoever made it. A request with a value of the wrong
//   type or out of range, or a parameter that cannot be set, changes
//   nothing, and the client gets an error status saying why.
// - The service `snapshot` (capability services), while the recorder keeps
//   a ring: a snapshot with the request's label; the answer names the
//   file, or the failure says why none was made.
//
// Thread-safe. Owns a thread that notices the end of a recording; told of
// other changes by the timeline and the controls.

#include "app/client_controls.hpp"
#include "app/stream_hub.hpp"
#include "foxglove/session.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

class foxglove_controls {
 public:
  // The names of the parameters, in the order getParameters lists them.
  static const std::vector<std::string>& parameter_names();

  // `hub` and `controls` must outlive this object; it listens to both from
  // now on (their listeners must not be set by anyone else). `version` is
  // the server's, for the parameter.
  foxglove_controls(stream_hub& hub, client_controls& controls, std::string version);
  // Stops listening, and joins the thread.
  ~foxglove_controls();
  foxglove_controls(const foxglove_controls&) = delete;
  foxglove_controls& operator=(const foxglove_controls&) = delete;

  // What serverInfo offers, and the services to advertise.
  const orvane::foxglove::server_offer& offer() const;
  const std::vector<orvane::foxglove::service>& services() const;

  bool offers_playback() const;
  bool offers_services() const;

  // A session's requests, each answered to it; never blocks (the controls
  // do the work on their own thread).
  void playback(const std::shared_ptr<orvane::foxglove::session>& from, const orvane::foxglove::playback_request& request);
  void get_parameters(const std::shared_ptr<orvane::foxglove::session>& from,
                      const orvane::foxglove::get_parameters_request& request);
  void set_parameters(const std::shared_ptr<orvane::foxglove::session>& from,
                      const orvane::foxglove::set_parameters_request& request);
  void call_service(const std::shared_ptr<orvane::foxglove::session>& from, const orvane::foxglove::service_call& call);

  // The session is told where playback stands, and of changes from now
  // on, until it is gone.
  void join(const std::shared_ptr<orvane::foxglove::session>& session);

 private:
  struct core;
  const std::shared_ptr<core> core_;
  std::thread end_watch_;  // last: started once the rest is made
};

}  // namespace orvane::gui::backend
