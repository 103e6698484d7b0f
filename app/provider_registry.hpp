#pragma once
// The registry of streams and providers: one provider per kind and index,
// shared by every subscriber of that stream and owned by them; the registry
// keeps weak references only, so the last subscriber to go destroys it.

#include "app/stream_kinds.hpp"
#include "distribution/data_provider.hpp"
#include "distribution/stream_counters.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::gui::backend {

class provider_registry {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using providers = std::vector<std::shared_ptr<data_provider>>;

  // `calibration` (may be null) must outlive the registry. Every configured
  // stream is listed in streams() from the start, so one that never sends
  // shows as such.
  provider_registry(const server_options& options, const orvane::fbs::CalibrationT* calibration);
  provider_registry(const provider_registry&) = delete;
  provider_registry& operator=(const provider_registry&) = delete;

  // The provider of item `index` of `kind`, made unless one is alive. A new
  // provider starts at `provision_start(fresh)`, fresh when no provider at
  // all is alive; with `paused` it starts paused. Both are called with the
  // registry's lock held. A new provider holds `subscriber` (asking
  // `request`) before it can send anything. Throws what the maker throws.
  std::shared_ptr<data_provider> provider(const stream_kind& kind, std::uint8_t index,
                                          const std::function<time_point(bool fresh)>& provision_start,
                                          const std::function<bool()>& paused,
                                          const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                                          stream_request request);

  // Calls `action` with every live provider, each once (lidar 0 is one
  // provider, also while it serves only the localization stream's), with the
  // registry's lock held, so no provider is made meanwhile. The references are
  // let go after the lock.
  void with_providers(const std::function<void(const providers&)>& action);

  // What every stream served so far did.
  const stream_registry& streams() const { return streams_; }

 private:
  std::shared_ptr<lidar_provider> lidar_zero(const time_point& start, bool paused);

  const server_options& options_;
  const orvane::fbs::CalibrationT* const calibration_;
  stream_registry streams_;
  std::mutex mutex_;
  std::mutex oak_device_mutex_;
  std::array<std::vector<std::weak_ptr<data_provider>>, message_type_count> providers_;
  std::weak_ptr<lidar_provider> lidar_zero_;
};

}  // namespace orvane::gui::backend
