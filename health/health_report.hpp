#pragma once
// The server's health as a monitor or a person reads it: the Prometheus text
// exposition format for GET /metrics and the same facts as JSON for
// GET /status. Both are made from the stream counters and a few facts about
// the server, on request; nothing is kept between requests.

#include "distribution/stream_counters.hpp"
#include "ws/outbox.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// A recording being played back: its length, where playback is and at what
// speed, and whether it is paused.
struct playback_facts {
  double length_seconds = 0;
  double position_seconds = 0;
  double rate = 1;
  bool paused = false;
};

// The recorder's ring of the last minutes: what it holds in memory, and how
// many messages it let go early for its byte bound.
struct ring_facts {
  double span_seconds = 0;
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t dropped = 0;
};

struct server_facts {
  int clients = 0;
  int client_limit = 0;
  int clients_waiting = 0;  // handshakes waiting for a slot
  double uptime_seconds = 0;
  std::string version;  // the project's version
  std::string commit;   // the commit it was built from
  std::optional<playback_facts> playback;  // none without a recording played back
  // Each connected client's link, by client number.
  std::vector<orvane::ws::link_figures> links;
  std::optional<ring_facts> ring;  // none without a ring
  bool recordings = false;         // GET /recordings lists a recording folder
};

// Metric names start with "orvane_"; stream metrics carry the labels `kind`
// and `index`, refusals `reason` too. A stream that has sent nothing yet is
// +Inf seconds from its last message. Client metrics carry the client's
// number as `client` (never its address), and per stream `kind` and `index`.
std::string prometheus_metrics(const stream_registry& streams, const server_facts& server);

// {"server": {..., "recordings": whether /recordings is served}, "streams": [{"kind", "index", ..., "refused": {reason: count}}],
//  "clients": [{"client", "label", "bytes_sent", "bytes_per_second", "link_bytes_per_second",
//               "streams": [{"kind", "index", "sent", "superseded", "waiting", "writing",
//                            "oldest_waiting_seconds"}]}],
//  "playback": {"length_seconds", "position_seconds", "rate", "paused"},
//  "ring": {"span_seconds", "bytes", "messages", "dropped"}};
// seconds_since_last_message is null before the first message; "playback"
// is there only while a recording is played back, "ring" only with one.
std::string status_json(const stream_registry& streams, const server_facts& server);

}  // namespace orvane::gui::backend
