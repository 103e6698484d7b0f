#include "app/foxglove_topics.hpp"

#include "app/source_spec.hpp"
#include "providers/camera/webm_video_provider.hpp"

#include "distribution/latest_worker.hpp"
#include "distribution/subscription_reply.hpp"
#include "fbs/orvane_generated.h"
#include "foxglove/conversion.hpp"
#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"
#include "ws/keyframe_asks.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;
namespace fg = orvane::foxglove;

namespace {
rate_limited_log& conversion_log() {
  static auto& log = *new rate_limited_log("Foxglove conversions failed", std::chrono::seconds(1), 5);
  return log;
}
rate_limited_log& skipped_log() {
  static auto& log = *new rate_limited_log("Foxglove conversions fell behind", std::chrono::seconds(10), 1);
  return log;
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}
}  // namespace

class foxglove_topics::topic final : public orvane::ws::subscriber, public std::enable_shared_from_this<topic> {
 public:
  // A client that must skip to a keyframe asks the topic's stream; the
  // ask goes on to the encoder of the stream the topic watches.
  topic(const entry& of, const clock_function& clock)
      : entry_(of),
        clock_(clock),
        keyframe_listener_(entry_.stream,
                           [this] {
                             if (const auto source = source_.load(std::memory_order_relaxed))
                               orvane::ws::ask_keyframe(source);
                           }),
        placement_(of.antenna),
        worker_([this](job& j) { convert(j); }) {}

  void add(const std::shared_ptr<fg::channel_receiver>& client, refused_function refused) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [](const auto& c) { return c.session.expired(); });
    clients_.push_back({client, std::move(refused)});
  }

  // Subscribes to the stream; once. A refusal lets go of the topic, in
  // `live` unless it has gone, and refuses every client that joined it.
  void start(const subscribe_function& subscribe, const std::weak_ptr<live_topics>& live) {
    const std::weak_ptr<topic> weak = shared_from_this();
    const auto channel = entry_.channel.id;
    subscribe(shared_from_this(), *entry_.kind, static_cast<std::uint8_t>(entry_.index), entry_.request,
              [weak, live, channel](stream_hub::outcome outcome) {
                const auto self = weak.lock();
                if (!self) return;  // every client has gone
                if (outcome.accepted()) {
                  std::lock_guard lock(self->mutex_);
                  self->subscription_ = std::move(outcome.held);
                  return;
                }
                if (const auto topics = live.lock()) {
                  std::lock_guard lock(topics->mutex);
                  if (const auto found = topics->by_channel.find(channel);
                      found != topics->by_channel.end() && found->second.lock() == self)
                    topics->by_channel.erase(found);
                }
                self->refuse(outcome.refused);
              });
  }

  // From the provider's fan-out: the newest message waits for the worker.
  void send(orvane::ws::shared_message message) override {
    if (is_subscription_reply(message)) {
      tell(*fbs::GetMessage(message.data())->message_as_SubscriptionReply());
      return;
    }
    source_.store(message.stream(), std::memory_order_relaxed);
    const auto sequence = offered_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (worker_.offer({std::move(message), clock_(), sequence})) {
      skipped_log().write(boost::log::trivial::warning, [&] {
        return "The Foxglove conversion of " + log_text(entry_.channel.topic) +
               " fell behind and skipped to the newest message";
      });
    }
  }

 private:
  struct job {
    orvane::ws::shared_message message;
    fg::stamp at;
    std::uint64_t sequence;  // counts the messages offered, from 1
  };

  // The channel's video cannot be made, or comes again: its clients are told.
  void tell(const fbs::SubscriptionReply& reply) {
    const bool refused = reply.refused() != nullptr;
    const auto text = entry_.channel.topic + (refused ? ": no video comes, as it cannot be made: " + reply.refused()->str()
                                                      : std::string(": video comes again"));
    std::vector<std::shared_ptr<fg::channel_receiver>> clients;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : clients_) {
        if (auto client = c.session.lock()) clients.push_back(std::move(client));
      }
    }
    for (const auto& client : clients)
      client->tell_of(entry_.channel.id, refused ? fg::status_level::error : fg::status_level::info, text);
  }

  // A video frame goes only when the frames before it since its keyframe
  // went: after a skipped one, nothing until the next keyframe.
  bool decodable(const job& j) {
    const auto video = j.message.video();
    const bool gap = j.sequence != converted_ + 1;
    converted_ = j.sequence;
    if (video == orvane::ws::video_frame::none) return true;
    if (video == orvane::ws::video_frame::key) {
      awaiting_keyframe_ = false;
      return true;
    }
    if (gap) awaiting_keyframe_ = true;
    if (awaiting_keyframe_) orvane::ws::ask_keyframe(j.message.stream());
    return !awaiting_keyframe_;
  }

  // A replay that starts over (a seek, its loop: a new run) places the
  // vehicle on a new map, from its first position in the run.
  bool starts_over(const fg::stamp& at) {
    const bool fresh = at.run != placed_in_run_;
    placed_in_run_ = at.run;
    return fresh;
  }

  fg::encoded place(const fbs::Message& message, const fg::stamp& at) {
    const auto* position = message.message_as_Localization();
    if (!position) throw fg::conversion_error("a message of a position stream without its position");
    if (starts_over(at)) placement_.reset();
    return placement_.place(position->latitude(), position->longitude(), position->heading(), at.time_ns);
  }

  void convert(job& j) {
    if (!decodable(j)) return;
    fg::encoded bytes;
    try {
      const auto* message = flatbuffers::GetRoot<fbs::Message>(j.message.data());
      bytes = entry_.placement ? place(*message, j.at) : fg::convert(*message, j.at.time_ns, entry_.frame_id);
    } catch (const std::exception& e) {
      conversion_log().write(boost::log::trivial::warning, [&] {
        return "Cannot convert a message of " + log_text(entry_.channel.topic) + ": " + log_text(e.what());
      });
      return;
    }
    orvane::ws::shared_message payload(bytes.owner(), bytes.data(), bytes.size(), entry_.stream);
    if (j.message.video() != orvane::ws::video_frame::none)
      payload = std::move(payload).as_video(j.message.video() == orvane::ws::video_frame::key);
    std::vector<std::shared_ptr<fg::channel_receiver>> clients;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : clients_) {
        if (auto client = c.session.lock()) clients.push_back(std::move(client));
      }
    }
    for (const auto& client : clients) {
      try {
        client->deliver(entry_.channel.id, payload, j.at);
      } catch (const std::exception&) {
        // The client's connection counts what it could not take.
      }
    }
  }

  // Its stream cannot be served: each client is told, and lets go.
  void refuse(const std::string& reason) {
    std::vector<refused_function> refusals;
    {
      std::lock_guard lock(mutex_);
      for (auto& c : clients_) {
        if (!c.session.expired()) refusals.push_back(std::move(c.refused));
      }
      clients_.clear();
    }
    for (const auto& refused : refusals)
      if (refused) refused(weak_from_this(), reason);
  }

  struct watcher {
    std::weak_ptr<fg::channel_receiver> session;
    refused_function refused;
  };

  const entry entry_;
  const clock_function clock_;
  std::mutex mutex_;
  std::vector<watcher> clients_;
  stream_hub::subscription subscription_;
  std::atomic<std::uint64_t> offered_{0};
  std::atomic<orvane::ws::stream_id> source_{orvane::ws::no_stream};  // the stream watched
  orvane::ws::keyframe_listener keyframe_listener_;
  // The worker's own.
  std::uint64_t converted_ = 0;
  bool awaiting_keyframe_ = true;
  fg::map_placement placement_;  // of a placement topic
  std::uint64_t placed_in_run_ = 0;  // the replay's run of the last position placed
  // Declared last: stopped and joined first.
  latest_worker<job> worker_;
};

foxglove_topics::foxglove_topics(const std::vector<stream>& streams, const fbs::CalibrationT* calibration,
                                 subscribe_function subscribe, clock_function clock)
    : calibration_(calibration), subscribe_(std::move(subscribe)), clock_(std::move(clock)) {
  std::uint32_t id = 0;
  for (const auto& s : streams) {
    const auto schema = fg::schema_for(s.kind->type);
    if (!schema) continue;
    const auto name = std::string(s.kind->name) + "/" + std::to_string(s.index);
    const auto add = [&](const std::string& named, fg::schema_kind kind, stream_request request) {
      entries_.push_back({{++id, named, kind}, s.kind, s.index, name, request, orvane::ws::new_stream(named)});
    };
    if (*schema == fg::schema_kind::location_fix) {
      add(name, *schema, {});
      // With or without a calibration: without one, the antenna is the
      // vehicle's origin. The calibration mounts one antenna, localization/0's.
      add(name + "/transform", fg::schema_kind::frame_transforms, {});
      entries_.back().placement = true;
      if (calibration_ && s.index == 0) entries_.back().antenna = fg::antenna_mount(*calibration_);
      continue;
    }
    if (*schema != fg::schema_kind::compressed_image) {
      add(name, *schema, {});
      continue;
    }
    // JPEG is made once, and shared with the native clients that ask for it;
    // so is H.264.
    add(name, *schema, picture_request::jpeg);
    add(name + "/h264", fg::schema_kind::compressed_video, picture_request::h264);
    if (s.vp9) add(name + "/vp9", fg::schema_kind::compressed_video, picture_request::vp9);
  }
  if (calibration_)
    entries_.push_back(
        {{++id, "calibration", fg::schema_kind::frame_transforms}, nullptr, 0, "", {}, orvane::ws::no_stream});
  for (const auto& e : entries_) channels_.push_back(e.channel);

  // What a 3D view cannot place: a sensor whose frame has no transform.
  const auto mounted = calibration_ ? fg::mounted_frames(*calibration_) : std::vector<std::string>{};
  std::vector<std::string> told;
  for (const auto& s : streams) {
    const auto type = s.kind->type;
    if (type != fbs::MessageType_RadarPointCloud && type != fbs::MessageType_LidarPointCloud &&
        type != fbs::MessageType_CameraFrame && type != fbs::MessageType_FreespaceFrame)
      continue;
    const auto frame = std::string(s.kind->name) + "/" + std::to_string(s.index);
    if (std::find(mounted.begin(), mounted.end(), frame) != mounted.end() ||
        std::find(told.begin(), told.end(), frame) != told.end())
      continue;
    told.push_back(frame);
    BOOST_LOG_TRIVIAL(warning) << "Foxglove: the calibration does not mount " << frame
                               << ", so its frame does not reach " << fg::vehicle_frame;
  }
  if (calibration_) transforms_thread_ = std::thread([this] { repeat_transforms(); });
}

foxglove_topics::~foxglove_topics() {
  {
    std::lock_guard lock(transforms_mutex_);
    stopping_ = true;
  }
  transforms_cv_.notify_all();
  if (transforms_thread_.joinable()) transforms_thread_.join();
}

void foxglove_topics::send_transforms(const std::vector<std::shared_ptr<fg::channel_receiver>>& watchers) {
  if (watchers.empty()) return;
  const auto at = clock_();
  auto owner = std::make_shared<const std::string>(fg::frame_transforms(*calibration_, at.time_ns));
  // A stream of its own: a newer message supersedes one still waiting.
  const orvane::ws::shared_message message(owner, reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size(),
                                           transforms_stream_);
  const auto channel = entries_.back().channel.id;
  for (const auto& watcher : watchers) {
    try {
      watcher->deliver(channel, message, at);
    } catch (const std::exception&) {
      // The client's connection counts what it could not take.
    }
  }
}

void foxglove_topics::repeat_transforms() {
  std::unique_lock lock(transforms_mutex_);
  for (;;) {
    if (transforms_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; })) return;
    std::erase_if(transform_watchers_, [](const auto& w) { return w.expired(); });
    std::vector<std::shared_ptr<fg::channel_receiver>> watchers;
    for (const auto& w : transform_watchers_)
      if (auto watcher = w.lock()) watchers.push_back(std::move(watcher));
    lock.unlock();
    send_transforms(watchers);
    watchers.clear();  // let go of before the lock
    lock.lock();
  }
}

foxglove_topics::subscribe_function foxglove_topics::subscribing_through(stream_hub& hub) {
  return [&hub](const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_kind& kind, std::uint8_t index,
                stream_request request, std::function<void(stream_hub::outcome)> done) {
    // The topic takes the answer on the maker's thread: it holds its own lock.
    hub.subscribe(kind, index, request, subscriber,
                  {.post = [](std::function<void()> work) { work(); }, .done = std::move(done)});
  };
}

foxglove_topics::clock_function foxglove_topics::timeline_of(const stream_hub& hub) {
  return [&timeline = hub.timeline()] {
    const auto on = timeline.now();
    return fg::stamp{on.time_ns, on.run, now_ns()};
  };
}

fg::stamp foxglove_topics::wall_clock() {
  const auto now = now_ns();
  return {now, 0, now};
}

std::vector<foxglove_topics::stream> foxglove_topics::streams_of(const stream_hub& hub) {
  std::vector<stream> streams;
  for (const auto& served : hub.streams().streams()) {
    const auto* kind = stream_kind_named(served.kind);
    if (!kind) continue;
    streams.push_back({kind, served.index, false});
    // A VP9 file's own frames cost nothing to send.
    if (kind->type != fbs::MessageType_CameraFrame && kind->type != fbs::MessageType_FreespaceFrame) continue;
    try {
      const auto source =
          parse_source_spec(hub.options().inputs[kind->type], static_cast<std::uint8_t>(served.index));
      streams.back().vp9 = source.type == "webm" && webm_codec(source.parameters) == fbs::ImageFormat_vp9;
    } catch (const std::exception&) {
      // A source that cannot be read is told when it is served.
    }
  }
  return streams;
}

std::shared_ptr<foxglove_topics::topic> foxglove_topics::watch(const fg::channel& channel,
                                                               const std::shared_ptr<fg::channel_receiver>& client,
                                                               refused_function refused) {
  const entry* found = nullptr;
  for (const auto& e : entries_) {
    if (e.channel.id == channel.id) found = &e;
  }
  if (!found) return nullptr;
  if (!found->kind) {
    // The transforms at once, and every second from then on (a client that
    // unsubscribes is no longer sent them by its session).
    {
      std::lock_guard lock(transforms_mutex_);
      const auto same = [&](const auto& w) { return !w.owner_before(client) && !client.owner_before(w); };
      std::erase_if(transform_watchers_, [&](const auto& w) { return w.expired() || same(w); });
      transform_watchers_.push_back(client);
    }
    send_transforms({client});
    return nullptr;
  }
  std::shared_ptr<topic> t;
  bool fresh = false;
  {
    std::lock_guard lock(live_->mutex);
    t = live_->by_channel[channel.id].lock();
    if (!t) {
      t = std::make_shared<topic>(*found, clock_);
      live_->by_channel[channel.id] = t;
      fresh = true;
    }
    t->add(client, std::move(refused));
  }
  // Never waits: the stream hub answers later.
  if (fresh) t->start(subscribe_, live_);
  return t;
}

}  // namespace orvane::gui::backend
