#pragma once
// The provider family: every source of sensor data is a data_provider,
// which fans one finished message out to the subscribers of its stream.

#include "distribution/fan_out.hpp"
#include "distribution/stream_counters.hpp"
#include "fbs/orvane_generated.h"
#include "ws/shared_message.hpp"
#include "ws/subscriber.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::gui::backend {

// For tests of failure handling: with `bytes` above 0, send() fails with
// std::bad_alloc for every message larger than that, before any client
// gets it, as a failed allocation in a provider would. Only the tests'
// server sets it (--hook fail_messages_above=BYTES, tests/hooked_server.cpp).
void fail_messages_above(std::size_t bytes);

// The root of the provider family. A provider owns the fan-out of its
// stream; the clients that subscribed own the provider.
//
// A provider is made in two steps. Its maker builds it, opening what it
// reads (a file, a socket, a device) and throwing when it cannot, but
// starts nothing: no thread runs and nothing is sent until start(), which
// comes once its first subscriber is added. stop() ends its work and joins
// every thread it started; nothing is sent after it returns. A provider's
// destructor stops what still runs, so one made outside the server (a test,
// a benchmark) is simply started and let go.
class data_provider {
 public:
  data_provider() = default;
  virtual ~data_provider() = default;
  data_provider(const data_provider&) = delete;
  data_provider& operator=(const data_provider&) = delete;

  // Begins the provider's work, once; after stop() it does nothing.
  // Callable from any thread but the provider's own. Throws what starting
  // throws (a thread that cannot be made).
  void start();
  // Ends the provider's work and joins its threads, once; stop() before
  // start() just keeps it from starting. Callable from any thread but the
  // provider's own.
  void stop();

  // Takes the finished `Message` out of `builder` (which is left empty) and
  // hands that one buffer to every subscriber, without copying it. A
  // subscriber that refuses it misses it (an error is logged, at most once a
  // second); the others still get it. `type` only names the message in that
  // record. Callable from any thread.
  virtual void send(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType type);
  // The same for a finished `Message` that `message` already holds (one read
  // back from a recording, say).
  void send_message(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
    deliver(message, type);
  }

  // Adds `subscriber` (a weak reference) unless it is already there, with
  // what it asks of the stream (see stream_request.hpp); for one already
  // there, changes what it asks.
  void add_subscriber(const std::shared_ptr<orvane::ws::subscriber>& subscriber, stream_request request = {}) {
    fan_out_->add(subscriber, request);
  }

  // Whether a subscriber asked for pictures in `form` (fan_out::wants).
  bool wants(picture_request form) const { return fan_out_->wants(form); }

  // The counters of the stream this serves (see stream_counters.hpp).
  stream_counters& counters() const { return fan_out_->counters(); }
  // Counts into `counters` from now on; only before start().
  void count_into(std::shared_ptr<stream_counters> counters) { fan_out_->count_into(std::move(counters)); }

  // Begins the replay again so its first frame is due at `start`.
  virtual void restart(const std::chrono::system_clock::time_point& start) = 0;
  virtual void set_paused(bool paused) = 0;

 protected:
  // What start() and stop() do: a provider's own threads begin in
  // on_start() and are joined in on_stop(). A derived class whose
  // destructor frees what its threads read calls stop() there first.
  virtual void on_start() {}
  virtual void on_stop() {}

  // Where a finished message of `type` goes: this stream's fan-out.
  virtual void deliver(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
    fan_out_->send(message, type);
  }
  // This stream's fan-out, for a provider whose messages another one makes.
  const std::shared_ptr<fan_out>& stream_fan_out() const { return fan_out_; }

 private:
  const std::shared_ptr<fan_out> fan_out_ = std::make_shared<fan_out>();
  std::mutex lifecycle_mutex_;
  bool started_ = false, stopped_ = false;
};

class not_restartable_data_provider : public data_provider {
 public:
  void restart(const std::chrono::system_clock::time_point&) override {}
};

// Stands for an input that is not configured: it never sends.
class dummy_data_provider final : public not_restartable_data_provider {
 public:
  dummy_data_provider() = default;
  void set_paused(bool) override {}
};

// Base of real-time sources. A negative time offset delays every message by
// its magnitude on a delivery thread of its own, made with the first such
// message; a zero or positive one has no effect. While paused, messages (or
// delayed messages falling due) are dropped. What waits is bounded by
// max_delayed_bytes: past it the oldest waiting messages are dropped, the
// newest kept, counted in a rate-limited record.
class live_data_provider : public not_restartable_data_provider {
 public:
  // Messages waiting out a delay hold at most this much (a second of 256
  // MB/s, or 20 s of both real lidars).
  static constexpr std::size_t max_delayed_bytes = 256u << 20;

  live_data_provider(bool paused, double time_offset_seconds);
  ~live_data_provider() override;

  void send(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType type) override;
  void set_paused(bool paused) override;

  // What waits out the delay now, and how many messages were dropped for
  // the bound so far.
  std::size_t delayed_bytes();
  std::uint64_t delayed_dropped();

 protected:
  bool is_paused() const { return paused_; }
  // Joins the delivery thread; delayed messages still waiting are dropped.
  void on_stop() override;

 private:
  struct pending_message {
    std::int64_t due_ns;
    flatbuffers::FlatBufferBuilder builder;
    orvane::fbs::MessageType type;
  };

  void delayed_send_loop();

  const std::int64_t delay_ns_;
  std::atomic<bool> paused_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<pending_message> pending_;
  std::size_t pending_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::unique_ptr<std::thread> delivery_thread_;
};

class lidar_provider : public live_data_provider {
 public:
  using live_data_provider::live_data_provider;
  // From now on, the `Localization` messages the lidar makes from its GNSS
  // data go to `positions` (the localization stream's own fan-out, never the
  // lidar's); null stops them. Throws what enable_localization throws.
  void send_positions_to(std::shared_ptr<fan_out> positions);

 protected:
  // When true, the provider also makes `Localization` messages from its GNSS
  // data. Throws std::runtime_error for a lidar without GNSS.
  virtual void enable_localization(bool enabled) = 0;
  void deliver(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) override;

 private:
  std::mutex positions_mutex_;
  std::shared_ptr<fan_out> positions_;
};

// A lidar input that is not configured: it never sends, positions included.
class dummy_lidar_provider final : public lidar_provider {
 public:
  dummy_lidar_provider() : lidar_provider(false, 0) {}

 protected:
  void enable_localization(bool) override {}
};

// The localization stream of a lidar's GNSS: a provider with the stream's own
// fan-out (its counters and subscribers), fed by the lidar's one reader,
// which its start() starts unless it runs already. The lidar is restarted
// and paused as the provider of its own stream, so this one ignores both.
class lidar_position_provider final : public not_restartable_data_provider {
 public:
  // Throws what lidar_provider::send_positions_to throws.
  explicit lidar_position_provider(std::shared_ptr<lidar_provider> lidar);
  // Stops the positions; the lidar goes with its last owner.
  ~lidar_position_provider() override;
  void set_paused(bool) override {}

 protected:
  void on_start() override { lidar_->start(); }

 private:
  const std::shared_ptr<lidar_provider> lidar_;
};

}  // namespace orvane::gui::backend
