#pragma once
// The record of what peers cause, any number of them, as often as they
// like: one rate-limited log for every connection and HTTP exchange, and one
// for the peers that simply went.

#include "logging/rate_limited_log.hpp"

#include <chrono>

namespace orvane::ws {

inline orvane::gui::backend::rate_limited_log& peer_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("Connection records", std::chrono::seconds(1), 20);
  return log;
}

// Clients that went without a close frame: ordinary, and as frequent as
// connections are, so written at info level and summarised apart from the
// records of faults.
inline orvane::gui::backend::rate_limited_log& gone_log() {
  static auto& log =
      *new orvane::gui::backend::rate_limited_log("Clients gone without a close frame", std::chrono::seconds(1), 5);
  return log;
}

}  // namespace orvane::ws
