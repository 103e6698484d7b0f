#pragma once
// The streams' hub: owns the provider registry and the replay timeline, and
// subscribes receivers (a client's connection, a Foxglove topic, the
// recorder) to streams without ever blocking its caller. A provider is made
// on one of the hub's maker threads; what became of the subscription (an
// RAII handle, or a refusal with its reason) is handed back through the
// caller's own `post`, on its strand. Requests for one stream are taken in
// order, one at a time, so a stream that is slow to make holds up only the
// receivers that asked for it; the other streams have threads of their own.

#include "app/provider_registry.hpp"
#include "app/replay_timeline.hpp"
#include "app/stream_kinds.hpp"
#include "distribution/data_provider.hpp"
#include "distribution/stream_counters.hpp"
#include "ws/subscriber.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvane::fbs {
struct CalibrationT;
}

namespace orvane::gui::backend {

class stream_hub {
 public:
  // A receiver's hold on a stream: it keeps the stream's provider, shared by
  // every receiver of the stream. Dropping it lets go; the last one to go
  // has the provider stopped on the registry's retirer thread, so dropping
  // one is quick on any thread.
  class subscription {
   public:
    subscription() = default;
    subscription(subscription&&) noexcept = default;
    subscription& operator=(subscription&&) noexcept = default;
    subscription(const subscription&) = delete;
    subscription& operator=(const subscription&) = delete;
    ~subscription() = default;

    explicit operator bool() const { return provider_ != nullptr; }
    // Asks the stream for another form (a picture form, a cloud form) for
    // the receiver, unless it has gone.
    void change(stream_request form) const;

   private:
    friend class stream_hub;
    subscription(std::shared_ptr<data_provider> provider, std::weak_ptr<orvane::ws::subscriber> receiver)
        : provider_(std::move(provider)), receiver_(std::move(receiver)) {}
    std::shared_ptr<data_provider> provider_;
    std::weak_ptr<orvane::ws::subscriber> receiver_;
  };

  // What became of a subscription: held, or refused with its reason (never
  // empty when refused).
  struct outcome {
    subscription held;
    std::string refused;
    bool accepted() const { return refused.empty(); }
  };

  // Where the outcome goes: `post` runs a function on the caller's strand
  // (from a maker thread; it may drop the function when the caller has
  // gone), and `done` is what it runs there.
  struct reply_to {
    std::function<void(std::function<void()>)> post;
    std::function<void(outcome)> done;
  };

  // Throws std::runtime_error("Parsing calibration config failed: ...") when
  // the calibration cannot be parsed, before any thread is started.
  explicit stream_hub(server_options options);
  // Refuses what still waits and joins the maker threads; every
  // subscription must have been let go of before.
  ~stream_hub();
  stream_hub(const stream_hub&) = delete;
  stream_hub& operator=(const stream_hub&) = delete;

  // Subscribes `receiver` to item `index` of `kind`, asking `form`. Never
  // blocks: the provider is made (unless alive) on a maker thread, and
  // `reply` is told. A repeated subscription of one receiver only changes
  // what it asks of the stream; subscription::change does the same at once.
  void subscribe(const stream_kind& kind, std::uint8_t index, stream_request form,
                 const std::shared_ptr<orvane::ws::subscriber>& receiver, reply_to reply);

  const server_options& options() const { return options_; }
  // The calibration parsed from the options; null without one.
  const orvane::fbs::CalibrationT* calibration() const { return calibration_.get(); }
  // What every stream served so far did (see stream_counters.hpp).
  const stream_registry& streams() const { return registry_.streams(); }
  replay_timeline& timeline() { return timeline_; }
  const replay_timeline& timeline() const { return timeline_; }

 private:
  using stream_key = std::pair<orvane::fbs::MessageType, std::uint8_t>;
  struct request {
    const stream_kind* kind;
    std::uint8_t index;
    stream_request form;
    std::weak_ptr<orvane::ws::subscriber> receiver;
    reply_to reply;
  };
  // On a maker thread: serves the requests of `key` until none waits.
  void serve(const stream_key& key);
  outcome make(const request& r);

  const server_options options_;
  // Parsed before any thread starts; read-only afterwards.
  const std::unique_ptr<orvane::fbs::CalibrationT> calibration_;
  provider_registry registry_;
  replay_timeline timeline_;
  std::mutex mutex_;
  // A stream listed here has a maker thread serving its queue.
  std::map<stream_key, std::deque<request>> queued_;
  bool stopping_ = false;
  // Last: joined first, while the registry still retires what the makers
  // made.
  boost::asio::thread_pool makers_;
};

}  // namespace orvane::gui::backend
