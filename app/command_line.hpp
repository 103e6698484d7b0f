#pragma once
// The server's command line: the option table (the command line, then an
// optional configuration file, whose relative paths are relative to it),
// and the settings the options give, checked before anything starts.

#include "app/stream_kinds.hpp"
#include "app/stream_recorder.hpp"
#include "ws/access.hpp"
#include "ws/origin_policy.hpp"
#include "ws/tls.hpp"

#include <boost/log/trivial.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::gui::backend {

// What the recorder is asked to do; nothing when neither an output nor a
// ring is given.
struct recording_settings {
  std::string output;  // record_output
  std::string split;   // record_split, as given
  picture_request pictures = picture_request::raw;
  record_schema schema = record_schema::native;
  recording_bounds bounds;
  // What /recordings lists and serves, and where snapshots go; empty for
  // none.
  std::string folder;
  std::optional<snapshot_ring> ring;

  bool wanted() const { return !output.empty() || ring; }
  // The file the recorder starts with.
  std::string path() const { return ring ? folder + "/ring.mcap" : output; }
};

struct run_settings {
  boost::log::trivial::severity_level log_level = boost::log::trivial::trace;
  std::string bind;
  std::uint16_t port = 0;
  // Who may steer, by the Origin of a request.
  std::shared_ptr<const orvane::ws::origin_policy> origins = std::make_shared<const orvane::ws::origin_policy>();
  // The access tokens; none: no token is asked for.
  std::shared_ptr<orvane::ws::access_control> access;
  // The certificate and key when the port speaks only TLS; none: plain.
  std::shared_ptr<orvane::ws::tls_credentials> tls;
  server_options streams;  // with the recording played back, opened
  recording_settings recording;
};

// Reads the command line (and the configuration file it names) into
// `settings`. Returns the exit status when the options say to stop here:
// 0 after the help or the version, 1 without options or for a mistake in
// them (told in an error record, with the help). Sets nothing else.
std::optional<int> read_command_line(int argc, char** argv, run_settings& settings);

}  // namespace orvane::gui::backend
