#include "foxglove/session.hpp"

#include <chrono>
#include <stdexcept>

namespace orvane::foxglove {

namespace {
// Tells a client that reconnects whether the server restarted meanwhile.
const std::string& this_run() {
  static const std::string id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return id;
}
}  // namespace

session::session(std::string server_name, std::vector<channel> channels, orvane::ws::stream_id time_stream,
                 hooks with)
    : server_name_(std::move(server_name)),
      channels_(std::move(channels)),
      time_stream_(time_stream),
      hooks_(std::move(with)) {}

void session::open() {
  hooks_.send(orvane::ws::shared_message::text(server_info(server_name_, {"time"}, this_run())));
  hooks_.send(orvane::ws::shared_message::text(advertise(channels_)));
}

void session::on_message(const std::uint8_t* data, std::size_t size, bool text) {
  if (!text) {
    refuse("this server takes no binary messages: it offers no client publishing and no services");
    return;
  }
  const auto request = read_client_message({reinterpret_cast<const char*>(data), size});
  if (const auto* s = std::get_if<subscribe_request>(&request)) {
    subscribe(*s);
  } else if (const auto* u = std::get_if<unsubscribe_request>(&request)) {
    unsubscribe(*u);
  } else {
    refuse(std::get<refused_request>(request).reason);
  }
}

const channel* session::channel_named(std::uint32_t id) const {
  for (const auto& c : channels_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

void session::subscribe(const subscribe_request& request) {
  std::vector<const channel*> watched;
  std::vector<std::string> refusals;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& s : request.subscriptions) {
      const auto* c = channel_named(s.channel);
      if (!c) {
        refusals.push_back("channel " + std::to_string(s.channel) + " is not advertised");
      } else if (channel_of_.contains(s.id)) {
        refusals.push_back("subscription id " + std::to_string(s.id) + " is already in use");
      } else if (subscription_of_.contains(s.channel)) {
        refusals.push_back("channel " + std::to_string(s.channel) + " is already subscribed");
      } else {
        channel_of_[s.id] = s.channel;
        subscription_of_[s.channel] = s.id;
        watched.push_back(c);
      }
    }
  }
  for (const auto& reason : refusals) refuse(reason);
  for (const auto* c : watched) {
    try {
      hooks_.watch(*c);
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mutex_);
        if (const auto found = subscription_of_.find(c->id); found != subscription_of_.end()) {
          channel_of_.erase(found->second);
          subscription_of_.erase(found);
        }
      }
      refuse("cannot serve " + c->topic + ": " + e.what());
    }
  }
}

void session::unsubscribe(const unsubscribe_request& request) {
  std::vector<const channel*> unwatched;
  std::vector<std::string> refusals;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto id : request.subscription_ids) {
      const auto found = channel_of_.find(id);
      if (found == channel_of_.end()) {
        refusals.push_back("subscription id " + std::to_string(id) + " is not known");
        continue;
      }
      subscription_of_.erase(found->second);
      unwatched.push_back(channel_named(found->second));
      channel_of_.erase(found);
    }
  }
  for (const auto& reason : refusals) refuse(reason);
  for (const auto* c : unwatched) hooks_.unwatch(*c);
}

void session::close() {
  std::vector<const channel*> unwatched;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [channel_id, subscription] : subscription_of_) unwatched.push_back(channel_named(channel_id));
    channel_of_.clear();
    subscription_of_.clear();
  }
  for (const auto* c : unwatched) hooks_.unwatch(*c);
}

void session::tell_of(std::uint32_t channel_id, status_level level, const std::string& message) {
  if (subscription_of(channel_id)) tell(level, message);
}

void session::drop(std::uint32_t channel_id, const std::string& reason) {
  const channel* c = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = subscription_of_.find(channel_id);
    if (closed_ || found == subscription_of_.end()) return;
    c = channel_named(channel_id);
    channel_of_.erase(found->second);
    subscription_of_.erase(found);
  }
  if (c) refuse("cannot serve " + c->topic + ": " + reason);
}

void session::refuse(const std::string& reason) { tell(status_level::error, reason); }

void session::tell(status_level level, const std::string& message) {
  try {
    hooks_.send(orvane::ws::shared_message::text(status(level, message)));
  } catch (const std::overflow_error&) {
    // A client that sends faster than it reads our answers does without them.
  }
}

std::optional<std::uint32_t> session::subscription_of(std::uint32_t channel_id) {
  std::lock_guard lock(mutex_);
  const auto found = subscription_of_.find(channel_id);
  if (found == subscription_of_.end()) return std::nullopt;
  return found->second;
}

void session::deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload, std::uint64_t time_ns) {
  std::uint32_t subscription = 0;
  bool send_time = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = subscription_of_.find(channel_id);
    if (closed_ || found == subscription_of_.end()) return;
    subscription = found->second;
    // Forward by the interval, or back at all (a replay that started over).
    if (!time_sent_ || time_ns >= last_time_ns_ + time_message_interval_ns || time_ns < last_time_ns_) {
      time_sent_ = true;
      last_time_ns_ = time_ns;
      send_time = true;
    }
  }
  if (send_time) {
    const auto t = time_message(time_ns);
    hooks_.send(orvane::ws::shared_message::copy_of(t.data(), t.size(), time_stream_));
  }
  const auto header = message_data_header(subscription, time_ns);
  hooks_.send(payload.with_prefix(header.data(), header.size()));
}

}  // namespace orvane::foxglove
