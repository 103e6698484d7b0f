#pragma once
// What became of a client's subscription to a video form (SubscriptionReply
// in orvane.fbs): accepted, or refused with the reason. A reply is no
// message of the stream: it goes among a client's replies, never
// superseded, and neither the recorder nor a Foxglove channel takes it as
// a frame.

#include "distribution/stream_request.hpp"
#include "fbs/orvane_generated.h"
#include "ws/shared_message.hpp"

#include <cstdint>
#include <string>

namespace orvane::gui::backend {

// The reply to a subscription of `form` (a video form) of stream `type`
// number `index`; accepted when `refused` is empty.
orvane::ws::shared_message subscription_reply(orvane::fbs::MessageType type, std::uint8_t index,
                                              const stream_request& form, const std::string& refused = {});

// The same for the stream that `message` (a CameraFrame or FreespaceFrame)
// is a message of.
orvane::ws::shared_message subscription_reply(const orvane::fbs::Message& message, const stream_request& form,
                                              const std::string& refused = {});

// `reply` (one made above) as told to a subscriber of `form`: of h264
// by_link, the full layer's reply says by_link.
orvane::ws::shared_message reply_for(const orvane::ws::shared_message& reply, const stream_request& form);

// Whether `message` is such a reply.
bool is_subscription_reply(const orvane::ws::shared_message& message);

}  // namespace orvane::gui::backend
