#pragma once
// The registry of streams and providers: one provider per kind and index,
// shared by every subscriber of that stream and owned by them through a
// handle (provider_retirer.hpp); the registry keeps weak references only.
// A provider is made outside the registry's lock, so a slow maker (a large
// file indexed, a device that answers late) holds up only the clients that
// asked for its stream, and it is started once its first subscriber is in.
// The last subscriber to go lets go of the handle, and the provider is
// stopped and destroyed on the retirer's thread; a new provider of the same
// stream is made only once the old one is gone, as it may hold the same
// socket or device.

#include "app/stream_kinds.hpp"
#include "distribution/data_provider.hpp"
#include "distribution/provider_retirer.hpp"
#include "distribution/stream_counters.hpp"

#include <array>
#include <condition_variable>
#include <set>
#include <string>
#include <utility>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::gui::backend {

// For tests of slow providers: with `each` above zero, making a provider of
// `kind` ("entities") and stopping it each take that much longer. Only the
// tests' server sets it (--hook slow_provider=entities:2000, in ms).
void slow_providers(const std::string& kind, std::chrono::milliseconds each);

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

  // The provider of item `index` of `kind`, made unless one is alive (a
  // client asking while another's is being made waits for it). A new
  // provider starts at `provision_start(fresh)`, fresh when no provider at
  // all is alive or being made; with `paused` it starts paused. Both are
  // called with the registry's lock held, and again if the timeline moved
  // while the provider was made. A new provider holds `subscriber` (asking
  // `request`) before it starts. Throws what the maker throws.
  std::shared_ptr<data_provider> provider(const stream_kind& kind, std::uint8_t index,
                                          const std::function<time_point(bool fresh)>& provision_start,
                                          const std::function<bool()>& paused,
                                          const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                                          stream_request request);

  // Calls `prepare` with the registry's lock held (it must be quick: the
  // timeline's new start is set there, in step with the makers), then, when
  // it returns true, `action` with every live provider, each once (lidar 0
  // is one provider, also while it serves only the localization stream's),
  // with no lock held: restarting a provider joins its threads. A provider
  // being made meanwhile is brought to the timeline's new state once it is
  // started.
  void with_providers(const std::function<bool()>& prepare, const std::function<void(const providers&)>& action);

  // What every stream served so far did.
  const stream_registry& streams() const { return streams_; }

 private:
  using stream_key = std::pair<orvane::fbs::MessageType, std::uint8_t>;
  // The providers let go of and not yet destroyed, by stream. Shared with
  // the handles, which may outlive the registry.
  struct retirements {
    std::mutex mutex;
    std::condition_variable gone;
    std::multiset<stream_key> stopping;
    // Waits until no provider of `key` is stopping.
    void wait_for(const stream_key& key);
  };

  std::shared_ptr<lidar_provider> lidar_zero(const time_point& start, bool paused);
  // A handle to `made`, a new provider of `key`, counting into the stream's
  // counters.
  template <class Provider>
  std::shared_ptr<Provider> adopt(std::shared_ptr<Provider> made, const stream_key& key);

  const server_options& options_;
  const orvane::fbs::CalibrationT* const calibration_;
  stream_registry streams_;
  const std::shared_ptr<retirements> retirements_ = std::make_shared<retirements>();
  std::mutex mutex_;
  std::condition_variable made_;  // a provider being made is in, or failed
  std::set<stream_key> making_;
  std::uint64_t timeline_moves_ = 0;  // with_providers calls so far
  std::mutex oak_device_mutex_;
  std::array<std::vector<std::weak_ptr<data_provider>>, message_type_count> providers_;
  // Made once, under its own lock: for its clouds and for the localization
  // stream's positions.
  std::mutex lidar_zero_mutex_;
  std::weak_ptr<lidar_provider> lidar_zero_;
  // Last: the providers it still stops may use the members above.
  provider_retirer retirer_;
};

}  // namespace orvane::gui::backend
