#pragma once
// Ties clients to providers: makes each client's connection with one handler
// per message type, shares one provider per kind and index among every
// client subscribed to it, keeps the replays on one timeline, loops them
// every replay_duration seconds and applies the clients' Config requests.

#include "app/stream_kinds.hpp"
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "fbs/orvane_generated.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

class connections_factory {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // What a client subscribed to, by MessageType and index. Owns the providers.
  using subscription_table = std::array<std::vector<std::shared_ptr<data_provider>>, message_type_count>;

  class connection : public fbs_connection {
   public:
    ~connection() override;

   private:
    friend class connections_factory;
    subscription_table subscriptions_;
    connections_factory* factory_ = nullptr;
  };

  // Throws std::runtime_error("Parsing calibration config failed: ...") when
  // the calibration cannot be parsed, before any thread is started.
  explicit connections_factory(server_options options);
  ~connections_factory();
  connections_factory(const connections_factory&) = delete;
  connections_factory& operator=(const connections_factory&) = delete;

  // A new client connection, with its handlers registered, not yet started.
  std::shared_ptr<connection> operator()();

  // Subscribes `conn` to every configured stream, as a client asking for
  // each would. The server's own recorder uses it; `conn` must come from
  // operator() (or derive from its connection) and must not have been
  // subscribed before.
  void subscribe_all(const std::shared_ptr<connection>& conn);

  // The Config reply a client gets: the calibration and display settings.
  flatbuffers::FlatBufferBuilder config_reply();

  // What every stream served so far did (see stream_counters.hpp).
  const stream_registry& streams() const { return streams_; }

 private:
  void on_config(const std::shared_ptr<connection>& conn, const orvane::fbs::Config& config);
  // The caller holds config_mutex_.
  flatbuffers::FlatBufferBuilder make_config_reply();
  // Subscribes `conn` to item `index` of `kind`, making its provider unless
  // another client already has it.
  void subscribe(const std::shared_ptr<connection>& conn, const stream_kind& kind, std::uint8_t index);
  // The caller holds provider_mutex_.
  time_point get_time_provision_started();
  std::shared_ptr<lidar_provider> lidar_zero();
  void apply_pause();
  void stop_replay_loop();
  void replay_loop();
  // Restarts every provider now: for the replay loop's `generation`, unless
  // that has passed; without one (a seek), always, moving the loop's
  // deadline.
  void restart_providers(std::optional<std::uint64_t> generation);
  // Moves the recording played back as a client's Config asks. The caller
  // holds config_mutex_.
  void seek(const orvane::fbs::Config& config);
  void radar_range_loop();
  // A closing connection hands its providers over, to be released on the
  // reaper thread: the last reference to a connection may be dropped by a
  // provider's own thread in the middle of a fan-out, and releasing the
  // provider there would make it join the thread it runs on.
  void retire(subscription_table subscriptions);
  void reaper_loop();
  void stop_reaper();

  const server_options options_;
  // Parsed before any thread starts; read-only afterwards.
  const std::unique_ptr<orvane::fbs::CalibrationT> calibration_;
  std::atomic<bool> stopping_{false};
  stream_registry streams_;

  std::mutex config_mutex_;
  std::condition_variable config_cv_;
  orvane::fbs::RadarRange radar_range_ = orvane::fbs::RadarRange_unknown_range;
  // Read by the makers under the provider mutex, written under the
  // configuration mutex: atomic, so the lock order is kept.
  std::atomic<bool> pause_{false};

  std::mutex provider_mutex_;
  std::mutex oak_device_mutex_;
  std::array<std::vector<std::weak_ptr<data_provider>>, message_type_count> providers_;
  time_point provision_started_{};
  std::weak_ptr<lidar_provider> lidar_zero_;

  // One replay loop thread serves every provision: a new provision moves its
  // deadline (a new generation) instead of replacing the thread, so nothing
  // ever waits for the loop while holding the provider mutex.
  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::unique_ptr<std::thread> loop_thread_;
  bool loop_stop_ = false;
  std::uint64_t loop_generation_ = 0;
  time_point loop_start_{};

  std::thread radar_range_thread_;

  std::mutex reaper_mutex_;
  std::condition_variable reaper_cv_;
  std::deque<subscription_table> retired_;
  std::size_t live_connections_ = 0;
  bool reaper_stop_ = false;
  std::thread reaper_thread_;
};

}  // namespace orvane::gui::backend
