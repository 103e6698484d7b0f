#include "app/provider_registry.hpp"

#include <algorithm>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

provider_registry::provider_registry(const server_options& options, const fbs::CalibrationT* calibration)
    : options_(options), calibration_(calibration) {
  if (options_.recording) {
    for (const auto& stream : options_.recording->streams()) streams_.counters(stream_name(stream.type), stream.index);
    return;
  }
  // A malformed option is reported when a client asks for it.
  for (const auto& kind : stream_kinds()) {
    const auto& input = options_.inputs[kind.type];
    for (unsigned index = 0; !input.empty() && index <= 255; ++index) {
      try {
        const auto item = parse_source_spec(input, static_cast<std::uint8_t>(index));
        if (!item.type.empty() || !item.parameters.empty()) streams_.counters(stream_name(kind.type), index);
      } catch (const std::exception&) {
        break;
      }
    }
  }
}

std::shared_ptr<lidar_provider> provider_registry::lidar_zero(const time_point& start, bool paused) {
  if (auto lidar = lidar_zero_.lock()) return lidar;
  const stream_counters_scope scope(streams_.find(stream_name(fbs::MessageType_LidarPointCloud), 0));
  auto lidar = make_lidar_provider(options_.inputs[fbs::MessageType_LidarPointCloud], 0, start, paused);
  lidar_zero_ = lidar;
  return lidar;
}

std::shared_ptr<data_provider> provider_registry::provider(const stream_kind& kind, std::uint8_t index,
                                                           const std::function<time_point(bool fresh)>& provision_start,
                                                           const std::function<bool()>& paused,
                                                           const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                                                           stream_request request) {
  std::lock_guard lock(mutex_);
  auto& registered = providers_[kind.type];
  if (registered.size() < index + 1u) registered.resize(index + 1u);
  if (auto provider = registered[index].lock()) return provider;
  const bool fresh = std::all_of(providers_.begin(), providers_.end(), [](const auto& of_kind) {
    return std::all_of(of_kind.begin(), of_kind.end(), [](const auto& weak) { return weak.expired(); });
  });
  const auto start = provision_start(fresh);
  const bool start_paused = paused();
  const auto counters = streams_.find(stream_name(kind.type), index);
  const stream_counters_scope scope(counters);
  const first_subscriber_scope first(counters, subscriber, request);
  auto provider = make_provider(kind, options_.inputs[kind.type],
                                provider_request{.source = {},
                                                 .index = index,
                                                 .start = start,
                                                 .paused = start_paused,
                                                 .options = options_,
                                                 .calibration = calibration_,
                                                 .oak_device_mutex = oak_device_mutex_,
                                                 .lidar_zero = [&] { return lidar_zero(start, start_paused); }});
  registered[index] = provider;
  return provider;
}

void provider_registry::with_providers(const std::function<void(const providers&)>& action) {
  providers distinct;
  {
    std::lock_guard lock(mutex_);
    const auto add = [&](std::shared_ptr<data_provider> provider) {
      if (provider && std::find(distinct.begin(), distinct.end(), provider) == distinct.end())
        distinct.push_back(std::move(provider));
    };
    for (const auto& of_kind : providers_) {
      for (const auto& weak : of_kind) add(weak.lock());
    }
    // Lidar 0 serves the localization stream's provider too, while no client has it for its clouds.
    add(lidar_zero_.lock());
    action(distinct);
  }
  // A provider whose last subscriber left meanwhile is destroyed here, with
  // no lock held.
}

}  // namespace orvane::gui::backend
