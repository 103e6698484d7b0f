#pragma once
// What clients steer, whichever protocol they speak: pause and resume,
// seek and rate of a recording played back, the radars' range, and
// snapshots. Requests are taken in the order they come, on a thread of the
// controls' own, never on the I/O thread that read them: a seek restarts
// every provider (joining their reader threads) and a snapshot makes a
// file. Each request is answered once it is done.

#include "app/radar_range_task.hpp"
#include "app/stream_hub.hpp"
#include "fbs/orvane_generated.h"

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <optional>
#include <string>

namespace orvane::gui::backend {

// What one request asks; what is absent stays as it is.
struct control_request {
  std::optional<orvane::fbs::RadarRange> radar_range;
  std::optional<bool> paused;
  std::optional<double> start_s;  // seconds into the recording played back
  std::optional<double> rate;
  bool restart = false;  // starts replays of files that loop over (replay_timeline::restart)
  std::optional<std::string> snapshot_label;  // asks for a snapshot
  std::string client;  // who asks, as records name it ("client 3")
};

struct control_answer {
  std::string snapshot_file;  // the snapshot's file, when one was asked for and started
  std::string snapshot_refused;  // or why none was started
};

// The settings as they stand, for the replies that tell them.
struct control_state {
  orvane::fbs::RadarRange radar_range;
  bool paused;
  // With a recording played back: where it is, its rate and its length.
  std::optional<double> position_s;
  std::optional<double> rate;
  std::optional<double> length_s;
};

class client_controls {
 public:
  // Starts a snapshot with a label for a client, returning the file's name;
  // throws std::invalid_argument (or std::system_error) saying why not.
  using snapshot_function = std::function<std::string(const std::string& label, const std::string& client)>;

  // `hub` must outlive the controls.
  explicit client_controls(stream_hub& hub);
  // Finishes what was asked, then joins the thread.
  ~client_controls();
  client_controls(const client_controls&) = delete;
  client_controls& operator=(const client_controls&) = delete;

  // Without it a snapshot is refused. Set before clients connect.
  snapshot_function snapshots;
  // Called on the controls' thread after each request is done, before it
  // is answered. Set before clients connect.
  std::function<void()> applied;

  // Queues `request`; `answered` is called on the controls' thread once it
  // is done. What is refused is logged, and the rest of the request is
  // still done. Never blocks.
  void request(control_request request, std::function<void(const control_answer&)> answered);

  control_state state() const;

 private:
  control_answer apply(const control_request& request);

  stream_hub& hub_;
  radar_range_task radar_range_;
  // Last: joined first.
  boost::asio::thread_pool worker_{1};
};

}  // namespace orvane::gui::backend
