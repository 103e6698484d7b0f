/*
 * Hands out one shared provider per stream, making it when none is alive, and applies timeline
 * changes to the live ones. `provider` claims the stream under `mutex_`, makes the provider
 * unlocked, publishes and starts it, then checks whether the timeline moved meanwhile. The handles
 * made by `adopt` note in `retirements_` when a provider is let go of and when it is gone, and
 * makers wait on that record before they open the same stream. Lidar 0 has a lock of its own,
 * because the making of another stream's provider can ask for it.
 */
#include "app/provider_registry.hpp"

#include <algorithm>
#include <thread>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

provider_registry::provider_registry(const server_options& options, const fbs::CalibrationT* calibration)
    : options_(options), calibration_(calibration) {
  // With a recording, its streams alone are listed; the input options are not looked at.
  if (options_.recording) {
    for (const auto& stream : options_.recording->streams()) streams_.counters(stream_name(stream.type), stream.index);
    return;
  }
  // A malformed option is reported when a client asks for it.
  for (const auto& kind : stream_kinds()) {
    const auto& input = options_.inputs[kind.type];
    // The counter is wider than the 8-bit index: a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end. An empty item is skipped, not taken as the end, so with items 0 and 2
    // set, those two are listed.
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

namespace {
// The test hook: the kind and how long its making and stopping each take.
std::mutex slow_mutex;
std::string slow_kind;
std::chrono::milliseconds slow_each{0};

void take_slowly(const std::string& kind) {
  std::chrono::milliseconds each{0};
  {
    std::lock_guard lock(slow_mutex);
    if (slow_kind == kind) each = slow_each;
  }
  // Sleeps with the lock released, so that other streams are not held up by the slow one.
  if (each.count() > 0) std::this_thread::sleep_for(each);
}
}  // namespace

void slow_providers(const std::string& kind, std::chrono::milliseconds each) {
  std::lock_guard lock(slow_mutex);
  slow_kind = kind;
  slow_each = each;
}

void provider_registry::retirements::wait_for(const stream_key& key) {
  std::unique_lock lock(mutex);
  gone.wait(lock, [&] { return !stopping.contains(key); });
}

template <class Provider>
std::shared_ptr<Provider> provider_registry::adopt(std::shared_ptr<Provider> made, const stream_key& key) {
  const auto kind = stream_name(key.first);
  if (auto counters = streams_.find(kind, key.second)) made->count_into(std::move(counters));
  // The callbacks capture the shared state and copies, not `this`, since a handle may be let go of
  // after the registry is gone.
  return retirer_.handle(std::move(made), {.let_go =
                                               [state = retirements_, key] {
                                                 std::lock_guard lock(state->mutex);
                                                 state->stopping.insert(key);
                                               },
                                           .stopping = [kind] { take_slowly(kind); },
                                           .retired =
                                               [state = retirements_, key] {
                                                 {
                                                   std::lock_guard lock(state->mutex);
                                                   // Erases one entry through its iterator; erasing by
                                                   // key would remove all entries of that stream and
                                                   // wake makers while another provider of it is still
                                                   // stopping.
                                                   state->stopping.erase(state->stopping.find(key));
                                                 }
                                                 state->gone.notify_all();
                                               }});
}

std::shared_ptr<lidar_provider> provider_registry::lidar_zero(const time_point& start, bool paused) {
  std::lock_guard lock(lidar_zero_mutex_);
  if (auto lidar = lidar_zero_.lock()) return lidar;
  const stream_key key{fbs::MessageType_LidarPointCloud, 0};
  // The caller may be making the localization stream and have waited for that key alone, so lidar
  // 0's own key is waited for here.
  retirements_->wait_for(key);
  auto lidar = adopt(make_lidar_provider(options_.inputs[fbs::MessageType_LidarPointCloud], 0, start, paused), key);
  lidar_zero_ = lidar;
  return lidar;
}

std::shared_ptr<data_provider> provider_registry::provider(const stream_kind& kind, std::uint8_t index,
                                                           const std::function<time_point(bool fresh)>& provision_start,
                                                           const std::function<bool()>& paused,
                                                           const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                                                           stream_request request) {
  const stream_key key{kind.type, index};
  std::unique_lock lock(mutex_);
  auto& registered = providers_[kind.type];
  if (registered.size() < index + 1u) registered.resize(index + 1u);
  // Looks again after each wake: if the other maker succeeded its provider is returned, and if it
  // failed the claim is gone and this caller makes one itself. A provider found alive is returned
  // without `subscriber` being added to it.
  for (;;) {
    if (auto provider = registered[index].lock()) return provider;
    if (!making_.contains(key)) break;
    made_.wait(lock);
  }
  // Worked out before this stream enters `making_`, or its own claim would make it not fresh.
  const bool fresh = making_.empty() && std::all_of(providers_.begin(), providers_.end(), [](const auto& of_kind) {
    return std::all_of(of_kind.begin(), of_kind.end(), [](const auto& weak) { return weak.expired(); });
  });
  const auto start = provision_start(fresh);
  const bool start_paused = paused();
  // Taken under the same lock as the start and pause state, so a later difference shows that they
  // may be out of date.
  const auto moves = timeline_moves_;
  making_.insert(key);
  lock.unlock();

  std::shared_ptr<data_provider> provider;
  try {
    // One of the same stream still stopping may hold its socket or device.
    retirements_->wait_for(key);
    auto made = make_provider(kind, options_.inputs[kind.type],
                              provider_request{.source = {},
                                               .index = index,
                                               .start = start,
                                               .paused = start_paused,
                                               .options = options_,
                                               .calibration = calibration_,
                                               .oak_device_mutex = oak_device_mutex_,
                                               .lidar_zero = [&] { return lidar_zero(start, start_paused); }});
    take_slowly(stream_name(kind.type));
    // Lidar 0 is made, and handled, once for its clouds and its positions.
    const bool lidar_zero_itself = kind.type == fbs::MessageType_LidarPointCloud && index == 0;
    provider = lidar_zero_itself ? std::move(made) : adopt(std::move(made), key);
    provider->add_subscriber(subscriber, request);
  } catch (...) {
    // Withdraws the claim and wakes the waiters, which would otherwise wait for a provider that is
    // not coming.
    lock.lock();
    making_.erase(key);
    lock.unlock();
    made_.notify_all();
    throw;
  }

  lock.lock();
  // Published and unclaimed under one lock, so a waiter finds the provider at once. It may get it
  // before start() below has run.
  registered[index] = provider;
  making_.erase(key);
  lock.unlock();
  made_.notify_all();
  provider->start();
  // The timeline was restarted or paused while this was made, or before it
  // started: it follows the timeline from here.
  lock.lock();
  const bool moved = moves != timeline_moves_;
  const auto now_start = moved ? provision_start(false) : start;
  const bool now_paused = moved ? paused() : start_paused;
  lock.unlock();
  if (moved) {
    // The pause state is set first, so that a restart begins with it. A mere pause leaves the
    // start as it was and causes no restart.
    provider->set_paused(now_paused);
    if (now_start != start) provider->restart(now_start);
  }
  return provider;
}

void provider_registry::with_providers(const std::function<bool()>& prepare,
                                       const std::function<void(const providers&)>& action) {
  // Declared outside the locked block: references that turn out to be the last are dropped after
  // `mutex_` is released, on the early return too.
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
    // Counted in the same locked step as `prepare`, even when that returns false; a maker then
    // just reads the start and pause state once more.
    ++timeline_moves_;
    if (!prepare()) return;
  }
  action(distinct);
  // A provider whose last subscriber left meanwhile is let go of here.
}

}  // namespace orvane::gui::backend
