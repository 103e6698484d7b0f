#pragma once
// One stream's fan-out: sends each finished message to every subscriber
// of the stream (client connections, the recorder) as one shared buffer.

#include "distribution/form_converter.hpp"
#include "distribution/stream_request.hpp"
#include "distribution/stream_counters.hpp"
#include "logging/rate_limited_log.hpp"
#include "fbs/orvane_generated.h"
#include "ws/subscriber.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace orvane::gui::backend {

class fan_out {
 public:
  // Counts into `counters`, and tags every message with their stream.
  explicit fan_out(std::shared_ptr<stream_counters> counters = std::make_shared<stream_counters>());
  fan_out(const fan_out&) = delete;
  fan_out& operator=(const fan_out&) = delete;

  // Hands `message` to every subscriber still alive, as a message of this
  // stream. A picture or a cloud goes at once to those that take it in the
  // form it has; those that asked for another form get it from the stream's
  // converter a moment later (see form_converter.hpp), each form made once,
  // and never hold up the others. The subscribers are copied (strong references) under the lock
  // and sent to after it is released, so a subscriber that goes away meanwhile is
  // destroyed outside any lock. A subscriber that refuses the message (a
  // full reply queue, a failed allocation) misses it, with a rate-limited
  // record naming `type`; the others still get it. Callable from any thread.
  void send(const orvane::ws::shared_message& message, orvane::fbs::MessageType type);

  // Adds `subscriber` unless it is already held, and records what it asks of
  // the stream (for one already held: what it asks from now on; one asking
  // again for video also asks the stream for a keyframe, as its decoder
  // starts again); reuses the slot of one that has gone away. Only a weak
  // reference is kept.
  void add(const std::shared_ptr<orvane::ws::subscriber>& subscriber,
           stream_request request = {});

  // Whether a subscriber still alive asked for pictures in `form`: a
  // provider makes a form that only its source has (a recording's own video
  // frames) only then.
  bool wants(picture_request form);

  stream_counters& counters() const { return *counters_; }
  // Counts into `counters` from now on. Only before anything is sent or
  // added: nothing guards the change.
  void count_into(std::shared_ptr<stream_counters> counters) { counters_ = std::move(counters); }

 private:
  struct entry {
    std::weak_ptr<orvane::ws::subscriber> subscriber;
    stream_request request;
  };

  // add() under the lock; true when `subscriber` was already held.
  bool add_or_update(const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_request& request);
  // Sends `message` to the receivers gathered on this thread, then lets go of them.
  void deliver(const orvane::ws::shared_message& message, orvane::fbs::MessageType type);
  // A message the converter made: to every subscriber that asked for `form`.
  void send_converted(const orvane::ws::shared_message& message, orvane::fbs::MessageType type,
                      const stream_request& form);
  // Gathers into this thread's receivers the subscribers that asked for
  // `form`, then (with `and_by_link`) those of H.264 that go by their link;
  // returns how many of the first there are.
  std::size_t gather_receivers(const stream_request& form, bool and_by_link);
  // A reply about video `form` (subscription_reply.hpp): to its subscribers.
  void send_reply(const orvane::ws::shared_message& reply, const stream_request& form);

  std::shared_ptr<stream_counters> counters_;
  std::mutex mutex_;
  std::vector<entry> subscribers_;
  rate_limited_log refusal_log_{"Failed to send messages"};
  // Made when a subscriber first needs a message converted; destroyed (and
  // joined) first.
  std::unique_ptr<form_converter> converter_;
};

}  // namespace orvane::gui::backend
