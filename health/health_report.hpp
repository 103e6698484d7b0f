#pragma once
// The server's health as a monitor or a person reads it: the Prometheus text
// exposition format for GET /metrics and the same facts as JSON for
// GET /status. Both are made from the stream counters and a few facts about
// the server, on request; nothing is kept between requests.

#include "distribution/stream_counters.hpp"

#include <string>

namespace orvane::gui::backend {

struct server_facts {
  int clients = 0;
  int client_limit = 0;
  double uptime_seconds = 0;
  std::string version;  // the project's version
  std::string commit;   // the commit it was built from
};

// Metric names start with "orvane_"; stream metrics carry the labels `kind`
// and `index`, refusals `reason` too. A stream that has sent nothing yet is
// +Inf seconds from its last message.
std::string prometheus_metrics(const stream_registry& streams, const server_facts& server);

// {"server": {...}, "streams": [{"kind", "index", ..., "refused": {reason: count}}]};
// seconds_since_last_message is null before the first message.
std::string status_json(const stream_registry& streams, const server_facts& server);

}  // namespace orvane::gui::backend
