/*
 * Turns one stream's messages into the other forms its subscribers want, away from the threads
 * that send them. offer() numbers a message and leaves it with the worker, which keeps only the
 * newest one waiting; run() then works on the worker's thread, catching up on recorded H.264
 * frames before it makes each form with convert() and passes the result to deliver_. The list of
 * failing video forms is shared with failure_reply(), so a mutex guards it. Keyframe asks arrive
 * through atomic flags that convert() takes.
 */
#include "distribution/form_converter.hpp"

#include "distribution/cloud_conversion.hpp"
#include "distribution/subscription_reply.hpp"
#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

form_converter::form_converter(stream_counters& counters, delivery deliver)
    : counters_(counters),
      deliver_(std::move(deliver)),
      keyframe_listener_(counters.stream(),
                         [this] {
                           // Both layers are marked, as either may be in use; convert() clears
                           // each flag on its own. Relaxed order is enough, since a flag carries
                           // no other data with it.
                           for (auto& asked : keyframe_asked_) asked.store(true, std::memory_order_relaxed);
                         }),
      worker_([this](job& j) { run(j); }) {}

void form_converter::offer(const orvane::ws::shared_message& message, fbs::MessageType type,
                           std::vector<stream_request> forms) {
  const auto sequence = offered_.fetch_add(1, std::memory_order_relaxed) + 1;
  // A recording's H.264 frame that falls behind is still decoded (each needs
  // the ones before it); only the newest picture is made in each form.
  const bool decoded_video = message.video() != orvane::ws::video_frame::none;
  // Runs under the worker's lock, so it only moves. With frame 4 converted and 5, 6 and 7 offered
  // while the worker is busy, job 7 ends up with carried {5, 6} and first_sequence 5, and run()
  // sees no gap. Once the older job carries 250 frames nothing is taken over: first_sequence stays
  // the newer job's own, and run() sees the gap.
  const auto carry = [&](job& older, job& newer) {
    if (!decoded_video || older.message.video() == orvane::ws::video_frame::none ||
        older.carried.size() >= max_carried_frames)
      return;
    newer.carried = std::move(older.carried);
    newer.carried.push_back(std::move(older.message));
    newer.first_sequence = older.first_sequence;
  };
  // True means that a waiting message was replaced. A carried frame counts as skipped too, as none
  // of its forms is made.
  if (!worker_.offer(job{message, type, std::move(forms), sequence, {}, sequence}, carry)) return;
  counters_.conversion_skipped();
  skip_log_.write(boost::log::trivial::warning, [&] {
    const bool cloud = type == fbs::MessageType_LidarPointCloud;
    return std::string(cloud ? "Making the clouds of " : "Converting the pictures of ") +
           orvane::ws::stream_name(message.stream()) + " falls behind: an older " + (cloud ? "cloud" : "picture") +
           " was skipped for a newer one";
  });
}

void form_converter::run(job& j) {
  // The decoder must hear of a gap before it gets the next frame. After 4, a job whose
  // first_sequence is 5 continues the video, while one starting at 6 does not.
  if (j.first_sequence != converted_ + 1) pictures_.video_lost();
  converted_ = j.sequence;
  for (const auto& frame : j.carried) {
    // Caught for each frame, so that one bad frame keeps neither the later ones nor the job's own
    // message from being tried.
    try {
      pictures_.decode_only(frame);
    } catch (const std::exception& e) {
      counters_.refused("H.264 not decodable");
      failure_log_.write(boost::log::trivial::error, [&] {
        return "Cannot decode a recorded H.264 picture of " + orvane::ws::stream_name(frame.stream()) + ": " +
               log_text(e.what()) + "; its pictures come back at the next keyframe";
      });
    }
  }
  for (const auto& form : j.forms) {
    std::string failure;
    // An empty result has two meanings: with `failure` set the form could not be made, without it
    // there is just no picture yet. The second changes nothing in failing_ and sends no reply.
    auto converted = convert(j, form, failure);
    if (converted.data()) deliver_(converted, j.type, form);
    if (!is_video(form.picture)) continue;
    // A video client is told when its form stops coming, and when it comes again.
    orvane::ws::shared_message reply;
    {
      // The lock covers the list only; the reply is delivered after it is released, so a delivery
      // that calls failure_reply() does not deadlock.
      std::lock_guard lock(failing_mutex_);
      const auto failing = std::find_if(failing_.begin(), failing_.end(), [&](const auto& f) { return f.first == form; });
      // Only the first failure in a row makes a reply. If pictures 10, 11 and 12 fail and 13
      // succeeds, clients get a refusal at 10 and an acceptance at 13.
      if (!failure.empty() && failing == failing_.end()) {
        reply = subscription_reply(*orvane::fbs::GetMessage(j.message.data()), form, failure);
        failing_.emplace_back(form, reply);
      } else if (converted.data() && failing != failing_.end()) {
        failing_.erase(failing);
        reply = subscription_reply(*orvane::fbs::GetMessage(j.message.data()), form);
      }
    }
    if (reply.data()) deliver_(reply, orvane::fbs::MessageType_SubscriptionReply, form);
  }
}

orvane::ws::shared_message form_converter::failure_reply(const stream_request& form) {
  std::lock_guard lock(failing_mutex_);
  const bool by_link = form.picture == picture_request::h264 && form.layer == video_layer::by_link;
  for (const auto& [failing, reply] : failing_) {
    if (failing == form) return reply;
    // Subscribers by link depend on the full layer, so its refusal is turned into one for their
    // own form.
    if (by_link && failing == stream_request(picture_request::h264, video_layer::full)) return reply_for(reply, form);
  }
  return {};
}

orvane::ws::shared_message form_converter::convert(const job& j, const stream_request& form, std::string& failure) {
  const bool cloud = j.type == fbs::MessageType_LidarPointCloud;
  try {
    if (cloud) {
      auto converted = cloud_in_form(j.message, form.cloud);
      counters_.form_made(form_name(form.cloud), converted.size());
      return converted;
    }
    const bool to_h264 = form.picture == picture_request::h264;
    const bool low = to_h264 && form.layer == video_layer::low;
    // Reading and clearing in one step means one ask forces one keyframe in each layer, and an ask
    // that comes just afterwards is kept for the next picture.
    const bool keyframe = to_h264 && keyframe_asked_[low ? 1 : 0].exchange(false, std::memory_order_relaxed);
    auto converted = pictures_.convert(j.message, j.type, form.picture, keyframe, low);
    if (!converted.data()) return converted;  // a recording's H.264 frame that makes no picture (yet)
    if (!to_h264) counters_.picture_converted(form.picture == picture_request::jpeg);
    counters_.form_made(low       ? "h264 low"
                        : to_h264 ? "h264"
                        : form.picture == picture_request::jpeg ? "jpeg"
                                                                : "raw",
                        converted.size());
    return converted;
  } catch (const std::exception& e) {
    const bool to_jpeg = form.picture == picture_request::jpeg, to_h264 = form.picture == picture_request::h264;
    const bool from_h264 = !cloud && picture_form(j.message, j.type) == picture_request::h264;
    counters_.refused(cloud                ? "cloud not convertible"
                      : from_h264          ? "H.264 not decodable"
                      : to_jpeg || to_h264 ? "picture not encodable"
                                           : "JPEG not decodable");
    // A text here is what makes run() treat the form as failing.
    failure = e.what();
    failure_log_.write(boost::log::trivial::error, [&] {
      const auto stream = orvane::ws::stream_name(j.message.stream());
      if (cloud) return "Cannot make the " + form_name(form.cloud) + " clouds of " + stream + ": " + log_text(e.what());
      if (to_h264) return "Cannot encode a picture of " + stream + " as H.264: " + log_text(e.what());
      if (from_h264)
        return "Cannot decode a recorded H.264 picture of " + stream + ": " + log_text(e.what()) +
               "; its pictures come back at the next keyframe";
      return std::string(to_jpeg ? "Cannot encode a picture of " : "Cannot decode a picture of ") + stream + ": " +
             log_text(e.what());
    });
    return {};
  }
}

}  // namespace orvane::gui::backend
