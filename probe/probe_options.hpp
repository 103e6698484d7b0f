#pragma once
// What orvane_probe was asked to do: the server's address, the streams to
// watch, and how to report and when to stop.

#include "fbs/orvane_generated.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::probe {

// The form a picture stream is asked for: as the server has the pictures,
// JPEG files or raw planes.
enum class picture_form { as_sent, jpeg, raw, h264, vp8, vp9 };

struct stream_id {
  orvane::fbs::MessageType type = orvane::fbs::MessageType_NONE;
  std::uint8_t index = 0;
  picture_form pictures = picture_form::as_sent;
  // Of H.264: the layer kept (by_link: the one the link carries).
  orvane::fbs::VideoLayer layer = orvane::fbs::VideoLayer_by_link;
  bool compressed = false;  // a lidar's clouds packed
  float voxel_size = 0;     // and thinned to this edge, in metres (0: not thinned)
  std::string name;  // as given: "radar:0", "camera:1/jpeg", "entities", ...
};

struct probe_options {
  bool tls = false;       // wss://: TLS, the server's certificate checked against the system's authorities
  bool insecure = false;  // over TLS, the certificate is not checked (a self-signed one)
  std::string host;
  std::uint16_t port = 15100;
  std::string target = "/";
  std::vector<stream_id> streams;
  bool config = false, pause = false, resume = false, json = false;
  double seconds = 0;      // 0: until --count or interrupted
  std::uint64_t count = 0;  // 0: no limit
  std::string record;       // an MCAP file to record the named streams into; empty: none
  std::optional<std::string> snapshot;  // the label of a snapshot to ask for
  std::string token;        // an access token, sent as Authorization: Bearer; empty: none
};

// `orvane_probe export IN OUT --foxglove`: a copy of a recording.
struct export_options {
  std::string input, output;
  bool foxglove = false;
};

// The arguments after "export". Throws std::invalid_argument with a message
// for the user, for a missing file or --foxglove, and anything unknown.
export_options parse_export(const std::vector<std::string>& arguments);

// Parses "ws://host[:port][/path]" or "wss://host[:port][/path]". Throws
// std::invalid_argument("Bad URL: ...").
void parse_url(const std::string& url, probe_options& options);

// Parses "radar:N", "lidar:N", "camera:N", "freespace:N" (N 0 to 255; a
// camera or freespace stream may end in "/jpeg" or "/raw"; a lidar in
// "/compressed", "/voxel=M" or both, M 0.001 to 10 metres), "entities" or
// "localization". Throws std::invalid_argument("Unknown stream: ...").
stream_id parse_stream(const std::string& text);

// The whole command line (without the program name). Throws
// std::invalid_argument with a message for the user.
probe_options parse_arguments(const std::vector<std::string>& arguments);

// The help text; its list of streams is the table of streams'.
std::string usage();

// Replaces every JSON array holding only numbers and longer than `limit`
// elements by {"length": N}, so large byte vectors print as their size.
std::string summarise_long_arrays(const std::string& json, std::size_t limit = 32);

// Replaces the bare nan and inf values of FlatBuffers' text output, which
// JSON lacks, by null.
std::string null_for_non_finite(const std::string& json);

}  // namespace orvane::probe
