#include "app/connections_factory.hpp"

#include "app/calibration.hpp"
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

namespace {
std::unique_ptr<fbs::CalibrationT> calibration_of(const std::string& text) {
  if (text.empty()) return nullptr;
  return parse_calibration(text);
}
}  // namespace

connections_factory::connections_factory(server_options options)
    : options_(std::move(options)), calibration_(calibration_of(options_.calibration)) {
  // Every configured stream is listed in the health endpoints from the
  // start, so one that never sends shows as such. A malformed option is
  // reported when a client asks for it.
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
  radar_range_thread_ = std::thread([this] { radar_range_loop(); });
  reaper_thread_ = std::thread([this] { reaper_loop(); });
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

std::shared_ptr<connections_factory::connection> connections_factory::operator()() {
  auto conn = std::make_shared<connection>();
  {
    std::lock_guard lock(reaper_mutex_);
    ++live_connections_;
  }
  conn->factory_ = this;
  const std::weak_ptr<connection> weak = conn;

  conn->register_message_handler<fbs::Config>(fbs::MessageType_Config, [this, weak](const fbs::Config& config) {
    if (auto self = weak.lock()) on_config(self, config);
  });
  for (const auto& kind : stream_kinds()) {
    conn->register_message_handler(kind.type, [this, weak, &kind](const fbs::Message* message) {
      if (auto self = weak.lock()) subscribe(self, kind, kind.index_of(*message));
    });
  }
  return conn;
}

std::shared_ptr<lidar_provider> connections_factory::lidar_zero() {
  if (auto lidar = lidar_zero_.lock()) return lidar;
  const stream_counters_scope scope(streams_.find(stream_name(fbs::MessageType_LidarPointCloud), 0));
  auto lidar = make_lidar_provider(options_.inputs[fbs::MessageType_LidarPointCloud], 0,
                                   get_time_provision_started(), pause_);
  lidar_zero_ = lidar;
  return lidar;
}

void connections_factory::subscribe(const std::shared_ptr<connection>& conn, const stream_kind& kind,
                                    std::uint8_t index) {
  auto& subscribed = conn->subscriptions_[kind.type];
  if (index < subscribed.size() && subscribed[index]) return;

  std::lock_guard lock(provider_mutex_);
  auto& registered = providers_[kind.type];
  if (registered.size() < index + 1u) registered.resize(index + 1u);
  auto provider = registered[index].lock();
  if (!provider) {
    const stream_counters_scope scope(streams_.find(stream_name(kind.type), index));
    provider = make_provider(kind, options_.inputs[kind.type],
                             provider_request{.source = {},
                                              .index = index,
                                              .start = get_time_provision_started(),
                                              .paused = pause_,
                                              .options = options_,
                                              .calibration = calibration_.get(),
                                              .oak_device_mutex = oak_device_mutex_,
                                              .lidar_zero = [this] { return lidar_zero(); }});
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
  if (options_.playback) options_.playback->started(provision_started_);
  if (options_.replay_duration > 0) {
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
  const auto period = std::chrono::milliseconds(static_cast<std::int64_t>(options_.replay_duration * 1000));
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

void connections_factory::restart_providers(std::optional<std::uint64_t> generation) {
  std::lock_guard providers_lock(provider_mutex_);
  time_point now;
  {
    std::lock_guard lock(loop_mutex_);
    // A new provision or a stop may have come while this waited for the
    // provider mutex; then the deadline that woke the loop no longer holds.
    if (generation && (loop_stop_ || loop_generation_ != *generation)) return;
    // A seek starts a new generation: the loop counts from now.
    if (!generation) ++loop_generation_;
    now = std::chrono::system_clock::now();
    loop_start_ = now;
    provision_started_ = now;
  }
  if (!generation) loop_cv_.notify_all();
  if (options_.playback) options_.playback->started(now);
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
  if (options_.playback && (config.recording_start() || config.recording_rate())) seek(config);

  conn->send(make_config_reply());
}

void connections_factory::seek(const fbs::Config& config) {
  const auto given = [](auto value) -> std::optional<double> {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  };
  try {
    const auto settings = options_.playback->move_to(given(config.recording_start()), given(config.recording_rate()),
                                                     std::chrono::system_clock::now());
    BOOST_LOG_TRIVIAL(info) << "Playing the recording from " << settings.start_s << " s at rate " << settings.rate;
    restart_providers(std::nullopt);
  } catch (const std::invalid_argument& e) {
    BOOST_LOG_TRIVIAL(warning) << "Seek refused: " << e.what();
  }
}

flatbuffers::FlatBufferBuilder connections_factory::config_reply() {
  std::lock_guard lock(config_mutex_);
  return make_config_reply();
}

flatbuffers::FlatBufferBuilder connections_factory::make_config_reply() {
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto calibration = calibration_ ? fbs::Calibration::Pack(builder, calibration_.get()) : 0;
  flatbuffers::Optional<double> position, length;
  flatbuffers::Optional<float> rate;
  if (const auto& playback = options_.playback) {
    position = playback->position(std::chrono::system_clock::now());
    rate = static_cast<float>(playback->settings().rate);
    length = playback->length_seconds();
  }
  const auto reply =
      fbs::CreateConfig(builder, calibration, options_.annotated_cameras, radar_range_, options_.radar_snr_threshold,
                        options_.static_accumulation, options_.dynamic_accumulation, pause_, position, rate, length);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, reply.Union()));
  return builder;
}

void connections_factory::subscribe_all(const std::shared_ptr<connection>& conn) {
  {
    std::lock_guard lock(reaper_mutex_);
    ++live_connections_;
  }
  conn->factory_ = this;
  for (const auto& stream : streams_.streams()) {
    const auto* kind = stream_kind_named(stream.kind);
    if (!kind) continue;
    try {
      subscribe(conn, *kind, static_cast<std::uint8_t>(stream.index));
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(error) << "Cannot serve " << stream.kind << "/" << stream.index << ": " << e.what();
    }
  }
}

void connections_factory::apply_pause() {
  if (options_.playback) options_.playback->set_paused(pause_, std::chrono::system_clock::now());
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
