#include "app/connections_factory.hpp"

#include "app/calibration.hpp"
#include "app/provider_factories.hpp"
#include "providers/radar/radar_udp_provider.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <stdexcept>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {
void release(connections_factory::subscription_table& subscriptions) {
  for (auto kind = subscriptions.size(); kind-- > 0;) {
    for (auto& provider : subscriptions[kind]) provider.reset();
  }
}
}  // namespace

connections_factory::connection::~connection() {
  if (factory_)
    factory_->retire(std::move(subscriptions_));
  else
    release(subscriptions_);
}

void connections_factory::retire(subscription_table subscriptions) {
  {
    std::lock_guard lock(reaper_mutex_);
    retired_.push_back(std::move(subscriptions));
    --live_connections_;
  }
  reaper_cv_.notify_all();
}

void connections_factory::reaper_loop() {
  std::unique_lock lock(reaper_mutex_);
  for (;;) {
    reaper_cv_.wait(lock, [this] { return !retired_.empty() || (reaper_stop_ && live_connections_ == 0); });
    if (retired_.empty()) return;
    auto subscriptions = std::move(retired_.front());
    retired_.pop_front();
    lock.unlock();
    release(subscriptions);  // may destroy providers and join their threads
    lock.lock();
  }
}

void connections_factory::stop_reaper() {
  {
    std::lock_guard lock(reaper_mutex_);
    reaper_stop_ = true;
  }
  reaper_cv_.notify_all();
  reaper_thread_.join();
}

connections_factory::connections_factory(std::string radar_input, std::string entities_input,
                                         std::string lidar_input, std::string localization_input,
                                         std::string camera_input, std::string freespace_input,
                                         std::string calibration, bool annotated_cameras, float radar_snr_threshold,
                                         int static_accumulation, int dynamic_accumulation, double replay_duration)
    : radar_input_(std::move(radar_input)),
      entities_input_(std::move(entities_input)),
      lidar_input_(std::move(lidar_input)),
      localization_input_(std::move(localization_input)),
      camera_input_(std::move(camera_input)),
      freespace_input_(std::move(freespace_input)),
      replay_duration_(replay_duration) {
  radar_range_thread_ = std::thread([this] { radar_range_loop(); });
  reaper_thread_ = std::thread([this] { reaper_loop(); });
  if (!calibration.empty()) {
    try {
      calibration_ = parse_calibration(calibration);
    } catch (...) {
      stopping_ = true;
      {
        std::lock_guard lock(config_mutex_);
      }
      config_cv_.notify_all();
      radar_range_thread_.join();
      stop_replay_loop();
      stop_reaper();
      throw;
    }
  }
  annotated_cameras_ = annotated_cameras;
  static_accumulation_ = static_accumulation;
  dynamic_accumulation_ = dynamic_accumulation;
  radar_snr_threshold_ = radar_snr_threshold;
}

connections_factory::~connections_factory() {
  stopping_ = true;
  {
    std::lock_guard lock(config_mutex_);
  }
  config_cv_.notify_all();
  stop_replay_loop();
  radar_range_thread_.join();
  // Waits for the last connection, which may still be on its way out.
  stop_reaper();
}

template <typename T>
void connections_factory::subscribe(connection& conn, const std::weak_ptr<connection>& weak, fbs::MessageType type,
                                    std::function<void(const std::shared_ptr<connection>&, const T&)> handler) {
  conn.register_message_handler<T>(type, [weak, handler = std::move(handler)](const T& message) {
    if (auto self = weak.lock()) handler(self, message);
  });
}

std::shared_ptr<connections_factory::connection> connections_factory::operator()() {
  auto conn = std::make_shared<connection>();
  {
    std::lock_guard lock(reaper_mutex_);
    ++live_connections_;
  }
  conn->factory_ = this;
  const std::weak_ptr<connection> weak = conn;
  using ptr = const std::shared_ptr<connection>&;

  subscribe<fbs::Config>(*conn, weak, fbs::MessageType_Config,
                         [this](ptr c, const fbs::Config& config) { on_config(c, config); });
  subscribe<fbs::RadarPointCloud>(
      *conn, weak, fbs::MessageType_RadarPointCloud, [this](ptr c, const fbs::RadarPointCloud& m) {
        const auto index = static_cast<std::uint8_t>(m.radar_index());
        ensure_provider(c, fbs::MessageType_RadarPointCloud, index, [this, index] {
          return make_radar_provider(radar_input_, index, get_time_provision_started(), pause_,
                                     radar_snr_threshold_);
        });
      });
  subscribe<fbs::EntitiesList>(*conn, weak, fbs::MessageType_EntitiesList, [this](ptr c, const fbs::EntitiesList&) {
    ensure_provider(c, fbs::MessageType_EntitiesList, 0, [this] {
      return make_entities_provider(entities_input_, get_time_provision_started(), pause_);
    });
  });
  subscribe<fbs::LidarPointCloud>(
      *conn, weak, fbs::MessageType_LidarPointCloud, [this](ptr c, const fbs::LidarPointCloud& m) {
        const auto index = static_cast<std::uint8_t>(m.lidar_index());
        ensure_provider(c, fbs::MessageType_LidarPointCloud, index, [this, index]() -> std::shared_ptr<data_provider> {
          if (index == 0) return lidar_zero();
          return make_lidar_provider(lidar_input_, index, get_time_provision_started(), pause_);
        });
      });
  subscribe<fbs::Localization>(*conn, weak, fbs::MessageType_Localization, [this](ptr c, const fbs::Localization&) {
    ensure_provider(c, fbs::MessageType_Localization, 0, [this]() -> std::shared_ptr<data_provider> {
      if (localization_input_ == "lidar") {
        auto lidar = lidar_zero();
        lidar->enable_localization(true);
        return lidar;
      }
      return make_localization_provider(localization_input_, get_time_provision_started(), pause_);
    });
  });
  static const std::vector<std::unique_ptr<fbs::CameraConfigT>> no_cameras;
  subscribe<fbs::CameraFrame>(*conn, weak, fbs::MessageType_CameraFrame, [this](ptr c, const fbs::CameraFrame& m) {
    const auto index = static_cast<std::uint8_t>(m.camera_index());
    ensure_provider(c, fbs::MessageType_CameraFrame, index, [this, index] {
      return make_camera_provider(camera_input_, calibration_ ? calibration_->cameras : no_cameras, index,
                                  annotated_cameras_, oak_device_mutex_, get_time_provision_started(), pause_);
    });
  });
  subscribe<fbs::FreespaceFrame>(
      *conn, weak, fbs::MessageType_FreespaceFrame, [this](ptr c, const fbs::FreespaceFrame& m) {
        const auto index = static_cast<std::uint8_t>(m.camera_index());
        ensure_provider(c, fbs::MessageType_FreespaceFrame, index, [this, index] {
          return make_freespace_provider(freespace_input_, calibration_ ? calibration_->freespaces : no_cameras,
                                         index, oak_device_mutex_, get_time_provision_started(), pause_);
        });
      });
  return conn;
}

std::shared_ptr<lidar_provider> connections_factory::lidar_zero() {
  if (auto lidar = lidar_zero_.lock()) return lidar;
  auto lidar = make_lidar_provider(lidar_input_, 0, get_time_provision_started(), pause_);
  lidar_zero_ = lidar;
  return lidar;
}

void connections_factory::ensure_provider(const std::shared_ptr<connection>& conn, fbs::MessageType type,
                                          std::uint8_t index, const provider_maker& maker) {
  auto& subscribed = conn->subscriptions_[type];
  if (index < subscribed.size() && subscribed[index]) return;

  std::lock_guard lock(provider_mutex_);
  auto& registered = providers_[type];
  if (registered.size() < index + 1u) registered.resize(index + 1u);
  auto provider = registered[index].lock();
  if (!provider) {
    provider = maker();
    registered[index] = provider;
  }
  if (subscribed.size() < index + 1u) subscribed.resize(index + 1u);
  subscribed[index] = provider;
  provider->add_connection(conn);
}

connections_factory::time_point connections_factory::get_time_provision_started() {
  for (const auto& kind : providers_) {
    for (const auto& provider : kind) {
      if (!provider.expired()) return provision_started_;
    }
  }
  provision_started_ = std::chrono::system_clock::now();
  if (replay_duration_ > 0) {
    std::lock_guard lock(loop_mutex_);
    loop_start_ = provision_started_;
    ++loop_generation_;
    if (!loop_thread_) loop_thread_ = std::make_unique<std::thread>([this] { replay_loop(); });
  }
  loop_cv_.notify_all();
  return provision_started_;
}

void connections_factory::stop_replay_loop() {
  std::unique_lock lock(loop_mutex_);
  if (!loop_thread_) return;
  loop_stop_ = true;
  lock.unlock();
  loop_cv_.notify_all();
  loop_thread_->join();
  lock.lock();
  loop_thread_.reset();
  loop_stop_ = false;
}

void connections_factory::replay_loop() {
  const auto period = std::chrono::milliseconds(static_cast<std::int64_t>(replay_duration_ * 1000));
  std::unique_lock lock(loop_mutex_);
  for (;;) {
    if (loop_stop_) return;
    const auto generation = loop_generation_;
    const auto deadline = loop_start_ + period;
    const auto moved = [&] { return loop_stop_ || loop_generation_ != generation; };
    if (loop_cv_.wait_until(lock, deadline, moved)) continue;
    lock.unlock();
    restart_providers(generation);
    lock.lock();
  }
}

void connections_factory::restart_providers(std::uint64_t generation) {
  std::lock_guard providers_lock(provider_mutex_);
  time_point now;
  {
    std::lock_guard lock(loop_mutex_);
    // A new provision or a stop may have come while this waited for the
    // provider mutex; then the deadline that woke the loop no longer holds.
    if (loop_stop_ || loop_generation_ != generation) return;
    now = std::chrono::system_clock::now();
    loop_start_ = now;
    provision_started_ = now;
  }
  // A provider listed under two kinds (lidar 0 serving localization too)
  // restarts once.
  std::vector<std::shared_ptr<data_provider>> distinct;
  for (const auto& kind : providers_) {
    for (const auto& weak : kind) {
      auto provider = weak.lock();
      if (provider && std::find(distinct.begin(), distinct.end(), provider) == distinct.end())
        distinct.push_back(std::move(provider));
    }
  }
  for (const auto& provider : distinct) provider->restart(now);
}

void connections_factory::on_config(const std::shared_ptr<connection>& conn, const fbs::Config& config) {
  std::lock_guard lock(config_mutex_);
  if (config.radar_range() != fbs::RadarRange_unknown_range) {
    radar_range_ = config.radar_range();
    config_cv_.notify_one();
  }
  if (config.pause() != pause_) {
    BOOST_LOG_TRIVIAL(info) << (config.pause() ? "Pausing..." : "Resuming...");
    pause_ = config.pause();
    apply_pause();
  }

  flatbuffers::FlatBufferBuilder builder(1024);
  const auto calibration = calibration_ ? fbs::Calibration::Pack(builder, calibration_.get()) : 0;
  const auto reply = fbs::CreateConfig(builder, calibration, annotated_cameras_, radar_range_, radar_snr_threshold_,
                                       static_accumulation_, dynamic_accumulation_, pause_);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, reply.Union()));
  conn->send(builder);
}

void connections_factory::apply_pause() {
  std::lock_guard lock(provider_mutex_);
  for (const auto& kind : providers_) {
    for (const auto& weak : kind) {
      if (auto provider = weak.lock()) provider->set_paused(pause_);
    }
  }
}

void connections_factory::radar_range_loop() {
  auto applied = fbs::RadarRange_unknown_range;
  for (;;) {
    {
      std::unique_lock lock(config_mutex_);
      config_cv_.wait(lock, [&] {
        return stopping_ || (radar_range_ != fbs::RadarRange_unknown_range && radar_range_ != applied);
      });
      if (stopping_) return;
      applied = radar_range_;
    }
    // Radars may answer slowly: no lock is held while asking them.
    const char* name = fbs::EnumNameRadarRange(applied);
    if (radar_pointcloud_udp_provider::set_radars_range(applied))
      BOOST_LOG_TRIVIAL(info) << "Radars range updated: " << name;
    else
      BOOST_LOG_TRIVIAL(warning) << "Failed to update radars range: " << name;
  }
}

}  // namespace orvane::gui::backend
