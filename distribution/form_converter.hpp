#pragma once
// A stream's messages in the forms its subscribers asked for (pictures as
// JPEG, raw planes or H.264 video, clouds packed or thinned), each form made
// once for every subscriber that asked for it, on a thread of the
// converter's own, so the messages as sent, and every other stream, never
// wait for it. A client's ask for a keyframe of the stream (ws/keyframe_asks)
// makes the next H.264 picture of each layer one. The clients of a video
// form are sent a SubscriptionReply (subscription_reply.hpp) with the reason
// when it cannot be made, and an accepted one when it can again; the form
// comes to the delivery then as a message of type SubscriptionReply.

#include "distribution/latest_worker.hpp"
#include "distribution/picture_conversion.hpp"
#include "distribution/stream_counters.hpp"
#include "distribution/stream_request.hpp"
#include "fbs/orvane_generated.h"
#include "logging/rate_limited_log.hpp"
#include "ws/keyframe_asks.hpp"
#include "ws/shared_message.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane::gui::backend {

class form_converter {
 public:
  // Gets each message made, on the converter's thread, as a message of the
  // same stream, with the form it now has.
  using delivery = std::function<void(const orvane::ws::shared_message& converted, orvane::fbs::MessageType type,
                                      const stream_request& form)>;

  // Counts into `counters`: what each form made (stream_counters.hpp), what
  // was skipped and what could not be converted.
  form_converter(stream_counters& counters, delivery deliver);
  // Stops and joins the thread; a message still waiting is dropped.
  ~form_converter() = default;
  form_converter(const form_converter&) = delete;
  form_converter& operator=(const form_converter&) = delete;

  // Makes `forms` (distinct, none of them the form `message` has) of
  // `message` (a message of `type`) soon; returns at once. A message still
  // waiting is replaced, and counted as skipped: when conversion cannot keep
  // up, the newest message is the one converted.
  void offer(const orvane::ws::shared_message& message, orvane::fbs::MessageType type,
             std::vector<stream_request> forms);

  // The refusal its clients were sent while video `form` cannot be made (of
  // h264 by_link: while the full layer cannot), for a client that comes
  // later; an empty message otherwise. From any thread.
  orvane::ws::shared_message failure_reply(const stream_request& form);

 private:
  struct job {
    orvane::ws::shared_message message;
    orvane::fbs::MessageType type;
    std::vector<stream_request> forms;
    std::uint64_t sequence;  // counts the messages offered, from 1
    // Of a recording's H.264: the frames this one replaced, oldest first,
    // which the decoder still needs (at most max_carried_frames), and the
    // sequence of the first of them.
    std::vector<orvane::ws::shared_message> carried;
    std::uint64_t first_sequence;
  };
  static constexpr std::size_t max_carried_frames = 250;
  void run(job& j);
  // The message in `form`, or an empty one: when it cannot be made, with a
  // record, and `failure` says why.
  orvane::ws::shared_message convert(const job& j, const stream_request& form, std::string& failure);

  stream_counters& counters_;
  const delivery deliver_;
  picture_codecs pictures_;  // used on the converter's thread only
  // An ask for a keyframe, for each H.264 layer (full, low).
  std::array<std::atomic<bool>, 2> keyframe_asked_{};
  // The messages offered, and (the worker's own) the last one converted: a
  // gap is a skipped message, which a recording's H.264 cannot decode past.
  std::atomic<std::uint64_t> offered_{0};
  std::uint64_t converted_ = 0;
  // The video forms whose last message could not be made, with the reply
  // that told their clients so; they are told again when one is made.
  std::mutex failing_mutex_;
  std::vector<std::pair<stream_request, orvane::ws::shared_message>> failing_;
  orvane::ws::keyframe_listener keyframe_listener_;
  rate_limited_log failure_log_{"Messages that could not be converted"};
  rate_limited_log skip_log_{"Messages skipped by a conversion that falls behind", std::chrono::seconds(10)};
  latest_worker<job> worker_;  // last: started once everything above is ready
};

}  // namespace orvane::gui::backend
