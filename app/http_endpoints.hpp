#pragma once
// The server's HTTP endpoints on its WebSocket port, beside the viewer's
// pages: GET /status (JSON) and GET /metrics (Prometheus text), made from
// the stream counters on each request; with a recording folder, GET
// /recordings (its recordings as JSON) and GET /recordings/NAME (a download
// of one, byte ranges too); with the recorder's ring, POST
// /snapshot?label=... (starts a snapshot and names its file); with a
// Foxglove layout, GET /foxglove/layout.json, which any web page may fetch
// (Access-Control-Allow-Origin: *): it holds only the channels' names.
//
// What touches the disk (the listing, a snapshot's new file, opening and
// reading a download) runs on a pool of file_threads of this object's own,
// never on an I/O thread: a slow disk holds no client up.

#include "app/recordings_listing.hpp"
#include "ws/server.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace orvane::gui::backend {

class playback_control;
class stream_recorder;
class stream_registry;

class http_endpoints {
 public:
  static constexpr int file_threads = 2;

  struct settings {
    // The recording played back, for /status; none without one.
    std::shared_ptr<const playback_control> playback;
    // What /recordings lists and serves; empty for none.
    std::string record_folder;
    // The recorder, for its ring's figures and POST /snapshot; none without
    // one. Must outlive this object.
    stream_recorder* recorder = nullptr;
    // What GET /foxglove/layout.json answers (foxglove_layout.hpp); empty
    // for no such path.
    std::string foxglove_layout;
  };

  // `streams` must outlive this object. Starts the pool.
  http_endpoints(const stream_registry& streams, settings with);
  // Waits for what the pool was given (a connection gone takes no answer),
  // then joins its threads.
  ~http_endpoints();
  http_endpoints(const http_endpoints&) = delete;
  http_endpoints& operator=(const http_endpoints&) = delete;

  // The viewer's pages and the endpoints, for ws::run_server. Their
  // handlers refer to this object, which must outlive the server's run.
  orvane::ws::http_files files();

 private:
  const stream_registry& streams_;
  const settings settings_;
  const std::chrono::steady_clock::time_point started_;
  // Of the recording folder, when there is one.
  std::optional<recordings_listing> listing_;
  // Declared last: its threads end before what they use goes.
  boost::asio::thread_pool pool_{file_threads};
};

}  // namespace orvane::gui::backend
