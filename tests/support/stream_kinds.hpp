#pragma once
// Making a provider through the table of stream kinds, as the connections
// factory does, for tests of what each kind makes of an input.

#include "app/stream_kinds.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvane::test {

inline const orvane::gui::backend::stream_kind& kind_of(orvane::fbs::MessageType type) {
  for (const auto& kind : orvane::gui::backend::stream_kinds())
    if (kind.type == type) return kind;
  throw std::logic_error("no such kind");
}

// The provider of item `index` of `input`, with default options, no
// calibration and an unconfigured lidar 0.
inline std::shared_ptr<orvane::gui::backend::data_provider> make_item(const orvane::gui::backend::stream_kind& kind,
                                                                      const std::string& input, std::uint8_t index) {
  using namespace orvane::gui::backend;
  static const server_options options;
  static std::mutex oak_mutex;
  return make_provider(kind, input,
                       provider_request{.source = {},
                                        .index = index,
                                        .start = std::chrono::system_clock::now(),
                                        .paused = false,
                                        .options = options,
                                        .calibration = nullptr,
                                        .oak_device_mutex = oak_mutex,
                                        .lidar_zero = [] { return std::make_shared<dummy_lidar_provider>(); }});
}

}  // namespace orvane::test
