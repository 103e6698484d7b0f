// The server's run: reads the settings, makes the rooms in order and serves
// clients until interrupted; each room is released in the reverse order.

#include "app/server_main.hpp"

#include "app/client_connection.hpp"
#include "app/client_controls.hpp"
#include "app/command_line.hpp"
#include "app/foxglove_controls.hpp"
#include "app/foxglove_layout.hpp"
#include "app/foxglove_topics.hpp"
#include "app/http_endpoints.hpp"
#include "app/native_client.hpp"
#include "app/stream_hub.hpp"
#include "app/stream_recorder.hpp"
#include "logging/log_output.hpp"
#include "logging/log_text.hpp"
#include "ws/server.hpp"

#include <boost/log/trivial.hpp>

#include <memory>
#include <stdexcept>
#include <string>

// Later objects use earlier ones, so the order of the declarations matters: leaving the try block
// destroys them from the last to the first, after an exception too. The exit status is the one
// read_command_line gives when it ends the run early, 1 after an exception caught here, and 0 once
// run_server has returned.
int orvane::gui::backend::server_main(int argc, char** argv) {
  namespace backend = orvane::gui::backend;
  // Under systemd, every record carries its journal priority from the start.
  set_up_log_output(boost::log::trivial::trace);
  run_settings settings;
  if (const auto status = read_command_line(argc, argv, settings)) return *status;
  const auto& recording = settings.recording;
  try {
    // Fetched first, because the next line moves settings.streams into the hub.
    const auto playback = settings.streams.recording ? settings.streams.recording->playback() : nullptr;
    backend::stream_hub hub(std::move(settings.streams));
    // Released after the controls, which may be taking a snapshot.
    std::unique_ptr<backend::stream_recorder> recorder;
    backend::client_controls controls(hub);
    if (recording.ring) {
      // Captured by reference because recorder is still null here; it is assigned further down,
      // before run_server takes any client. A copy of the pointer's present value would stay null.
      controls.snapshots = [&recorder](const std::string& label, const std::string& client) {
        return recorder->snapshot(label, client);
      };
    }
    backend::foxglove_topics foxglove(backend::foxglove_topics::streams_of(hub), hub.calibration(),
                                      backend::foxglove_topics::subscribing_through(hub),
                                      backend::foxglove_topics::timeline_of(hub));
    // Listens to the timeline before the recorder makes the first providers.
    backend::foxglove_controls foxglove_controls(hub, controls, ORVANE_VERSION);
    if (recording.wanted())
      recorder = backend::stream_recorder::start(hub, foxglove, backend::config_reply(hub, controls.state()),
                                                 recording.path(), recording.split, recording.pictures,
                                                 recording.schema, recording.bounds, recording.ring);
    // Must outlive run_server, since the connection factory below refers to it.
    const backend::client_connection::rooms rooms{
        .hub = hub, .controls = controls, .foxglove = foxglove, .steering = foxglove_controls};
    // Released before the recorder.
    backend::http_endpoints endpoints(hub.streams(), {.playback = playback,
                                                      .record_folder = recording.folder,
                                                      .recorder = recorder.get(),
                                                      .foxglove_layout = backend::foxglove_layout(foxglove.channels())});
    // Everything made above is in use until this call returns; only then does the release begin.
    orvane::ws::run_server({.name = "OrvaneGUIServer", .address = settings.bind, .port = settings.port,
                            .origins = settings.origins,
                            .access = settings.access,
                            .tls = settings.tls},
                           [&rooms]() -> std::shared_ptr<orvane::ws::connection> {
                             // Connections are all made from the same rooms, so clients share one
                             // hub and one set of controls.
                             return backend::client_connection::make(rooms);
                           },
                           endpoints.files());
  } catch (const std::exception& e) {
    // By now the objects made in the try block are already destroyed, so nothing here may use the
    // hub or the recorder.
    BOOST_LOG_TRIVIAL(error) << log_text(e.what(), 4096);
    return 1;
  }
  return 0;
}
