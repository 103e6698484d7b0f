#include "app/foxglove_topics.hpp"

#include "distribution/latest_worker.hpp"
#include "distribution/subscription_reply.hpp"
#include "fbs/orvane_generated.h"
#include "foxglove/conversion.hpp"
#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"
#include "ws/keyframe_asks.hpp"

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
  explicit topic(const entry& of)
      : entry_(of),
        keyframe_listener_(entry_.stream,
                           [this] {
                             if (const auto source = source_.load(std::memory_order_relaxed))
                               orvane::ws::ask_keyframe(source);
                           }),
        worker_([this](job& j) { convert(j); }) {}

  void add(const std::shared_ptr<fg::session>& client) {
    std::lock_guard lock(mutex_);
    std::erase_if(clients_, [](const auto& c) { return c.expired(); });
    clients_.push_back(client);
  }

  // Its subscription failed: every client but `first` (whose watch fails
  // with the reason) is told so.
  void failed(const std::shared_ptr<fg::session>& first, const std::string& reason) {
    std::vector<std::shared_ptr<fg::session>> clients;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : clients_) {
        if (auto client = c.lock(); client && client != first) clients.push_back(std::move(client));
      }
    }
    for (const auto& client : clients)
      client->tell(fg::status_level::error, entry_.channel.topic + " cannot be served: " + reason +
                                                "; subscribe again to try once more");
  }

  // Subscribes to the stream; once.
  void start(const subscribe_function& subscribe) {
    auto held = subscribe(shared_from_this(), *entry_.kind, static_cast<std::uint8_t>(entry_.index), entry_.request);
    std::lock_guard lock(mutex_);
    provider_ = std::move(held);
  }

  // From the provider's fan-out: the newest message waits for the worker.
  void send(orvane::ws::shared_message message) override {
    if (is_subscription_reply(message)) {
      tell(*fbs::GetMessage(message.data())->message_as_SubscriptionReply());
      return;
    }
    source_.store(message.stream(), std::memory_order_relaxed);
    const auto sequence = offered_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (worker_.offer({std::move(message), now_ns(), sequence})) {
      skipped_log().write(boost::log::trivial::warning, [&] {
        return "The Foxglove conversion of " + log_text(entry_.channel.topic) +
               " fell behind and skipped to the newest message";
      });
    }
  }

 private:
  struct job {
    orvane::ws::shared_message message;
    std::uint64_t time_ns;
    std::uint64_t sequence;  // counts the messages offered, from 1
  };

  // The channel's video cannot be made, or comes again: its clients are told.
  void tell(const fbs::SubscriptionReply& reply) {
    const bool refused = reply.refused() != nullptr;
    const auto text = entry_.channel.topic + (refused ? ": no video comes, as it cannot be made: " + reply.refused()->str()
                                                      : std::string(": video comes again"));
    std::vector<std::shared_ptr<fg::session>> clients;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : clients_) {
        if (auto client = c.lock()) clients.push_back(std::move(client));
      }
    }
    for (const auto& client : clients) {
      if (client->subscription_of(entry_.channel.id))
        client->tell(refused ? fg::status_level::error : fg::status_level::info, text);
    }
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

  void convert(job& j) {
    if (!decodable(j)) return;
    fg::encoded bytes;
    try {
      const auto* message = flatbuffers::GetRoot<fbs::Message>(j.message.data());
      bytes = fg::convert(*message, j.time_ns, entry_.frame_id);
    } catch (const std::exception& e) {
      conversion_log().write(boost::log::trivial::warning, [&] {
        return "Cannot convert a message of " + log_text(entry_.channel.topic) + ": " + log_text(e.what());
      });
      return;
    }
    orvane::ws::shared_message payload(bytes.owner(), bytes.data(), bytes.size(), entry_.stream);
    if (j.message.video() != orvane::ws::video_frame::none)
      payload = std::move(payload).as_video(j.message.video() == orvane::ws::video_frame::key);
    std::vector<std::shared_ptr<fg::session>> clients;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : clients_) {
        if (auto client = c.lock()) clients.push_back(std::move(client));
      }
    }
    for (const auto& client : clients) {
      try {
        client->deliver(entry_.channel.id, payload, j.time_ns);
      } catch (const std::exception&) {
        // The client's connection counts what it could not take.
      }
    }
  }

  const entry entry_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<fg::session>> clients_;
  std::shared_ptr<void> provider_;
  std::atomic<std::uint64_t> offered_{0};
  std::atomic<orvane::ws::stream_id> source_{orvane::ws::no_stream};  // the stream watched
  orvane::ws::keyframe_listener keyframe_listener_;
  // The worker's own.
  std::uint64_t converted_ = 0;
  bool awaiting_keyframe_ = true;
  // Declared last: stopped and joined first.
  latest_worker<job> worker_;
};

foxglove_topics::foxglove_topics(const std::vector<stream>& streams, const fbs::CalibrationT* calibration,
                                 subscribe_function subscribe)
    : calibration_(calibration), subscribe_(std::move(subscribe)) {
  std::uint32_t id = 0;
  for (const auto& s : streams) {
    const auto schema = fg::schema_for(s.kind->type);
    if (!schema) continue;
    const auto name = std::string(s.kind->name) + "/" + std::to_string(s.index);
    const auto add = [&](const std::string& named, fg::schema_kind kind, stream_request request) {
      entries_.push_back({{++id, named, kind}, s.kind, s.index, name, request, orvane::ws::new_stream(named)});
    };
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
        {{++id, "calibration", fg::schema_kind::frame_transform}, nullptr, 0, "", {}, orvane::ws::no_stream});
  for (const auto& e : entries_) channels_.push_back(e.channel);
}

foxglove_topics::~foxglove_topics() = default;

std::shared_ptr<void> foxglove_topics::watch(const fg::channel& channel, const std::shared_ptr<fg::session>& client) {
  const entry* found = nullptr;
  for (const auto& e : entries_) {
    if (e.channel.id == channel.id) found = &e;
  }
  if (!found) return nullptr;
  if (!found->kind) {
    // The mountings do not change while the server runs: each watcher gets
    // them once, as replies, so none supersedes another.
    const auto time = now_ns();
    for (auto& transform : fg::frame_transforms(*calibration_, time)) {
      auto owner = std::make_shared<const std::string>(std::move(transform));
      client->deliver(channel.id,
                      orvane::ws::shared_message(owner, reinterpret_cast<const std::uint8_t*>(owner->data()),
                                                 owner->size(), orvane::ws::no_stream),
                      time);
    }
    return nullptr;
  }
  std::shared_ptr<topic> t;
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    t = topics_[channel.id].lock();
    if (!t) {
      t = std::make_shared<topic>(*found);
      topics_[channel.id] = t;
      fresh = true;
    }
    t->add(client);
  }
  // Outside the lock: making a provider can take a while.
  if (!fresh) return t;
  try {
    t->start(subscribe_);
  } catch (const std::exception& e) {
    // The topic serves nobody: the next client to watch the channel makes
    // it again, and those that joined it meanwhile are told.
    {
      std::lock_guard lock(mutex_);
      if (topics_[channel.id].lock() == t) topics_.erase(channel.id);
    }
    t->failed(client, e.what());
    throw;
  }
  return t;
}

}  // namespace orvane::gui::backend
