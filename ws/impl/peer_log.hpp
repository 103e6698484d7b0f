#pragma once
// The record of what peers cause, any number of them, as often as they
// like: one rate-limited log for every connection and HTTP exchange.

#include "logging/rate_limited_log.hpp"

#include <chrono>

namespace orvane::ws {

inline orvane::gui::backend::rate_limited_log& peer_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log("Connection records", std::chrono::seconds(1), 20);
  return log;
}

}  // namespace orvane::ws
