#include "distribution/fan_out.hpp"

#include "distribution/cloud_conversion.hpp"
#include "distribution/subscription_reply.hpp"
#include "ws/keyframe_asks.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace orvane::gui::backend {

namespace {
// Reused by every fan-out on this thread; emptied before each send returns.
thread_local std::vector<std::shared_ptr<orvane::ws::subscriber>> receivers;
}  // namespace

fan_out::fan_out(std::shared_ptr<stream_counters> counters) : counters_(std::move(counters)) {}

void fan_out::send(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
  counters_->made_message();
  auto tagged = message.of_stream(counters_->stream());
  const bool cloud = type == orvane::fbs::MessageType_LidarPointCloud;
  // A video frame goes only to those that asked for its form, marked so
  // their outboxes keep the stream decodable; it is never converted, and
  // no other picture goes to them.
  const auto form = picture_form(message, type);
  const bool video_frame = form && is_video(*form);
  if (video_frame) {
    const auto* image = image_of(*orvane::fbs::GetMessage(message.data()));
    tagged = std::move(tagged).as_video(image && image->key_frame());
  }
  std::optional<cloud_request> cloud_form;
  std::vector<stream_request> convert_to;
  form_converter* converter = nullptr;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const entry& e) {
      if (e.subscriber.expired()) return true;
      std::optional<stream_request> other;  // the form it asked for, when the message lacks it
      if (cloud) {
        // The lidars send LidarPoints, never thinned; a recording may hold other forms.
        if (e.request.cloud != cloud_request{}) {
          if (!cloud_form) cloud_form = cloud_form_of(message);
          if (*cloud_form != e.request.cloud) other = stream_request(e.request.cloud);
        }
      } else if (video_frame) {
        // A recording's H.264 is decoded for those that asked for raw
        // planes or JPEG.
        if (*form == picture_request::h264 &&
            (e.request.picture == picture_request::raw || e.request.picture == picture_request::jpeg))
          other = stream_request(e.request.picture);
        else if (e.request.picture != *form)
          return false;
      } else if (is_video(e.request.picture)) {
        // H.264 is encoded from the pictures; a recording's own codec comes
        // only from its source. One that goes by its link takes both layers.
        if (!form || e.request.picture != picture_request::h264) return false;
        if (e.request.layer == video_layer::by_link) {
          for (const auto layer : {video_layer::full, video_layer::low}) {
            const stream_request each(picture_request::h264, layer);
            if (std::find(convert_to.begin(), convert_to.end(), each) == convert_to.end()) convert_to.push_back(each);
          }
          return false;
        }
        other = e.request;
      } else if (e.request.picture != picture_request::as_sent) {
        if (form && *form != e.request.picture) other = stream_request(e.request.picture);
      }
      if (other) {
        if (std::find(convert_to.begin(), convert_to.end(), *other) == convert_to.end()) convert_to.push_back(*other);
        return false;
      }
      // Kept past the lock, so the last reference never goes under it.
      if (auto held = e.subscriber.lock()) receivers.push_back(std::move(held));
      return false;
    });
    if (!convert_to.empty()) {
      if (!converter_)
        converter_ = std::make_unique<form_converter>(
            *counters_, [this](const orvane::ws::shared_message& converted, orvane::fbs::MessageType t,
                               const stream_request& f) { send_converted(converted, t, f); });
      converter = converter_.get();
    }
  }
  deliver(tagged, type);
  // The converter lives as long as the fan-out: only the fan-out's
  // destructor resets it, and no send runs then.
  if (converter) converter->offer(tagged, type, std::move(convert_to));
}

void fan_out::send_converted(const orvane::ws::shared_message& converted, orvane::fbs::MessageType type,
                             const stream_request& form) {
  if (type == orvane::fbs::MessageType_SubscriptionReply) {
    send_reply(converted, form);
    return;
  }
  auto message = converted;
  const bool video = is_video(form.picture);
  if (video) {
    const auto* image = image_of(*orvane::fbs::GetMessage(message.data()));
    message = std::move(message).as_video(image && image->key_frame());
  }
  // Those that asked for this layer, then those that go by their link, who
  // get it marked with its layer.
  const auto asked = gather_receivers(form, video && form.picture == picture_request::h264);
  if (asked == receivers.size()) {
    deliver(message, type);
    return;
  }
  std::vector<std::shared_ptr<orvane::ws::subscriber>> by_link(receivers.begin() + static_cast<std::ptrdiff_t>(asked),
                                                               receivers.end());
  receivers.resize(asked);
  deliver(message, type);
  receivers = std::move(by_link);
  deliver(message.with_layer(form.layer == video_layer::low ? orvane::ws::video_layer::low
                                                            : orvane::ws::video_layer::full),
          type);
}

std::size_t fan_out::gather_receivers(const stream_request& form, bool and_by_link) {
  std::lock_guard lock(mutex_);
  for (const auto& e : subscribers_) {
    if (e.request != form) continue;
    if (auto held = e.subscriber.lock()) receivers.push_back(std::move(held));
  }
  const auto asked = receivers.size();
  if (!and_by_link) return asked;
  for (const auto& e : subscribers_) {
    if (e.request.picture != picture_request::h264 || e.request.layer != video_layer::by_link) continue;
    if (auto held = e.subscriber.lock()) receivers.push_back(std::move(held));
  }
  return asked;
}

void fan_out::send_reply(const orvane::ws::shared_message& reply, const stream_request& form) {
  // Those that go by their link hear of the full layer, which they start on.
  const auto asked =
      gather_receivers(form, form.picture == picture_request::h264 && form.layer == video_layer::full);
  std::vector<std::shared_ptr<orvane::ws::subscriber>> by_link(receivers.begin() + static_cast<std::ptrdiff_t>(asked),
                                                               receivers.end());
  receivers.resize(asked);
  deliver(reply, orvane::fbs::MessageType_SubscriptionReply);
  if (by_link.empty()) return;
  receivers = std::move(by_link);
  deliver(reply_for(reply, stream_request(picture_request::h264, video_layer::by_link)),
          orvane::fbs::MessageType_SubscriptionReply);
}

void fan_out::deliver(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
  std::size_t failures = 0;
  std::string failure_reason;
  for (const auto& receiver : receivers) {
    // Whatever one subscriber's send throws, the others still get the message.
    try {
      receiver->send(message);
      counters_->sent(message.size());
    } catch (const std::exception& e) {
      counters_->dropped();
      if (failures++ == 0) failure_reason = e.what();
    }
  }
  // The last reference to a subscriber may go here, with no lock held.
  receivers.clear();
  for (std::size_t i = 0; i < failures; ++i) {
    refusal_log_.write(boost::log::trivial::error, [&] {
      return std::string("Failed to send a message of type ") + orvane::fbs::EnumNameMessageType(type) + ": " +
             failure_reason;
    });
  }
}

bool fan_out::wants(picture_request form) {
  std::lock_guard lock(mutex_);
  return std::any_of(subscribers_.begin(), subscribers_.end(),
                     [&](const entry& e) { return e.request.picture == form && !e.subscriber.expired(); });
}

void fan_out::add(const std::shared_ptr<orvane::ws::subscriber>& subscriber, stream_request request) {
  if (add_or_update(subscriber, request) && is_video(request.picture)) {
    // A subscriber asking again for video starts its decoder again: it
    // waits for a keyframe, and this asks for one (outside the lock).
    orvane::ws::ask_keyframe(counters_->stream());
  }
  if (!is_video(request.picture)) return;
  // One that comes while its form cannot be made is told so.
  form_converter* converter = nullptr;
  {
    std::lock_guard lock(mutex_);
    converter = converter_.get();
  }
  if (!converter) return;
  if (const auto reply = converter->failure_reply(request); reply.data()) {
    try {
      subscriber->send(reply);
    } catch (const std::exception&) {
      // A client whose replies are full does without it, as with any reply.
    }
  }
}

bool fan_out::add_or_update(const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_request& request) {
  std::lock_guard lock(mutex_);
  entry* free_slot = nullptr;
  // Compared without locking them, so no reference is dropped under the lock.
  for (auto& e : subscribers_) {
    const auto& weak = e.subscriber;
    if (!weak.owner_before(subscriber) && !subscriber.owner_before(weak) && !weak.expired()) {
      e.request = request;
      return true;
    }
    if (weak.expired() && !free_slot) free_slot = &e;
  }
  if (free_slot)
    *free_slot = entry{subscriber, request};
  else
    subscribers_.push_back(entry{subscriber, request});
  return false;
}

}  // namespace orvane::gui::backend
