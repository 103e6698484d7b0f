/*
 * Runs the protocol for one client: it decodes what the client sends, keeps its subscriptions, and
 * stamps and frames the data going back. on_message sorts requests into subscription changes,
 * handled here, and calls to the hooks, whose results return through the answer methods.
 * subscribe, unsubscribe, close and drop change two mirrored maps under mutex_, and deliver looks
 * up the client's id there. Messages and refusals are sent after mutex_ is released. deliver and
 * restarted also share the run and time state, and hold order_mutex_ across stamping and sending.
 */
#include "foxglove/session.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace orvane::foxglove {

namespace {
// Tells a client that reconnects whether the server restarted meanwhile.
const std::string& this_run() {
  // Wall-clock nanoseconds at the first call, kept for the life of the process, so all its
  // sessions send the same id.
  static const std::string id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return id;
}
}  // namespace

// send, watch and unwatch are called without a test, so they must be set; the other four hooks may
// be empty.
session::session(std::string server_name, server_offer offer, std::vector<channel> channels,
                 std::vector<service> services, orvane::ws::stream_id time_stream, hooks with)
    : server_name_(std::move(server_name)),
      offer_(std::move(offer)),
      channels_(std::move(channels)),
      services_(std::move(services)),
      time_stream_(time_stream),
      hooks_(std::move(with)) {}

// Sends through the hook itself, not send_if_room, so an overflow here reaches the caller instead
// of leaving the client without its greeting.
void session::open() {
  hooks_.send(orvane::ws::shared_message::text(server_info(server_name_, offer_, this_run())));
  hooks_.send(orvane::ws::shared_message::text(advertise(channels_)));
  if (!services_.empty()) hooks_.send(orvane::ws::shared_message::text(advertise_services(services_)));
}

void session::on_message(const std::uint8_t* data, std::size_t size, bool text) {
  if (!text) {
    on_binary(data, size);
    return;
  }
  const auto request = read_client_message({reinterpret_cast<const char*>(data), size});
  // Calling an empty std::function would throw, so the hook is tested first and a missing one
  // becomes an error status naming the op.
  const auto offered = [&](const auto& hook, const char* op) {
    if (!hook) refuse(std::string("this server does not support op ") + op);
    return static_cast<bool>(hook);
  };
  if (const auto* s = std::get_if<subscribe_request>(&request)) {
    subscribe(*s);
  } else if (const auto* u = std::get_if<unsubscribe_request>(&request)) {
    unsubscribe(*u);
  } else if (const auto* g = std::get_if<get_parameters_request>(&request)) {
    if (offered(hooks_.get_parameters, "getParameters")) hooks_.get_parameters(*g);
  } else if (const auto* p = std::get_if<set_parameters_request>(&request)) {
    if (offered(hooks_.set_parameters, "setParameters")) hooks_.set_parameters(*p);
  } else if (const auto* updates = std::get_if<parameter_updates_request>(&request)) {
    // Parameter subscriptions have no hook of their own; they are offered whenever get_parameters
    // is.
    if (offered(hooks_.get_parameters, updates->subscribe ? "subscribeParameterUpdates" : "unsubscribeParameterUpdates"))
      update_parameter_subscriptions(*updates);
  } else {
    refuse(std::get<refused_request>(request).reason);
  }
}

void session::on_binary(const std::uint8_t* data, std::size_t size) {
  const auto request = read_binary_client_message(data, size);
  if (const auto* playback = std::get_if<playback_request>(&request)) {
    if (!hooks_.playback) {
      refuse("this server does not offer playback control: it plays no recording");
      return;
    }
    hooks_.playback(*playback);
  } else if (const auto* call = std::get_if<service_call>(&request)) {
    if (!hooks_.call_service) {
      refuse("this server offers no services");
      return;
    }
    hooks_.call_service(*call);
  } else {
    refuse(std::get<refused_request>(request).reason);
  }
}

void session::update_parameter_subscriptions(const parameter_updates_request& request) {
  // Gathered over the whole request, so the client gets one error however many names found no
  // room, and gets it after the lock is released. Names taken before the limit stay subscribed.
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& name : request.names) {
      if (!request.subscribe) {
        parameter_subscriptions_.erase(name);
      } else if (parameter_subscriptions_.size() < max_parameter_subscriptions) {
        parameter_subscriptions_.insert(name);
      } else {
        full = true;
      }
    }
  }
  if (full)
    refuse("a client subscribes to at most " + std::to_string(max_parameter_subscriptions) + " parameters");
}

// The pointer leads into channels_, which is const, so callers may go on using it after they
// release mutex_.
const channel* session::channel_named(std::uint32_t id) const {
  for (const auto& c : channels_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// A subscription id stands for one channel and a channel has one id. With nothing subscribed, the
// pairs (id 1, channel 5), (id 1, channel 6), (id 2, channel 5) leave only the first: the second
// reuses the id, the third the channel. Each pair is judged alone, so a refused one does not undo
// the others.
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
        // Entered before watch is called, so that a message delivered while watch still runs
        // already finds its subscription.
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
        // The lock was free during watch, so the subscription may already have gone by another
        // path; hence the lookup instead of a plain erase.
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
      // An id listed twice in one request ends up here the second time, as the first has removed
      // it.
      if (found == channel_of_.end()) {
        refusals.push_back("subscription id " + std::to_string(id) + " is not known");
        continue;
      }
      // The mirror entry and the channel are taken through found, so channel_of_ is erased last:
      // that erase invalidates the iterator.
      subscription_of_.erase(found->second);
      unwatched.push_back(channel_named(found->second));
      channel_of_.erase(found);
    }
  }
  for (const auto& reason : refusals) refuse(reason);
  for (const auto* c : unwatched) hooks_.unwatch(*c);
}

// Setting closed_ and emptying the maps under one lock means no later subscribe can add an entry,
// and a second close returns before it could unwatch anything again.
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
  // Tests whether there is an id, not its value, so a subscription with id 0 counts too.
  if (subscription_of(channel_id)) tell(level, message);
}

// Does nothing when the client has already unsubscribed or the session is closed, so a late call
// sends no stray error.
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
  send_if_room(orvane::ws::shared_message::text(status(level, message)));
}

// Only std::overflow_error is swallowed; anything else the hook throws goes on to the caller.
// deliver does not come through here, so its caller sees the overflow.
void session::send_if_room(orvane::ws::shared_message message) {
  try {
    hooks_.send(std::move(message));
  } catch (const std::overflow_error&) {
    // A client that sends faster than it reads our answers does without them.
  }
}

void session::restarted(std::uint64_t run, std::uint64_t time_ns) {
  // Held until the time message is queued, so no message of the new run can get in ahead of it.
  std::lock_guard order(order_mutex_);
  {
    std::lock_guard lock(mutex_);
    // run_ starts at 0, so the first run that has an effect here is 1.
    if (closed_ || run <= run_) return;
    run_ = run;
    // The start becomes both the floor for stamps and the base of the time interval. After a
    // restart at 10 s, a message of that run stamped 9.9 s goes out as 10 s, one at 10.02 s brings
    // no time message, and one at 10.05 s does.
    last_stamp_ns_ = last_time_ns_ = time_ns;
    time_sent_ = true;
  }
  const auto t = time_message(time_ns);
  send_if_room(orvane::ws::shared_message::copy_of(t.data(), t.size(), time_stream_));
}

void session::send_playback_state(const playback_state& state) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  const auto bytes = playback_state_message(state);
  send_if_room(orvane::ws::shared_message::copy_of(bytes.data(), bytes.size()));
}

void session::answer_parameters(const std::vector<parameter>& parameters, const std::optional<std::string>& id) {
  send_if_room(orvane::ws::shared_message::text(parameter_values(parameters, id)));
}

void session::parameters_changed(const std::vector<parameter>& parameters) {
  std::vector<parameter> subscribed;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& p : parameters)
      if (parameter_subscriptions_.contains(p.name)) subscribed.push_back(p);
  }
  // No id marks this as news and not an answer; when the client subscribed to none of the changed
  // parameters, nothing is sent.
  if (!subscribed.empty()) answer_parameters(subscribed, std::nullopt);
}

void session::answer_call(const service_call& call, const std::string& payload) {
  // Service id, call id and encoding are echoed from the request, so the client can match the
  // answer to its call.
  const auto bytes = service_call_response(call.service, call.call, call.encoding, payload);
  send_if_room(orvane::ws::shared_message::copy_of(bytes.data(), bytes.size()));
}

void session::fail_call(const service_call& call, const std::string& reason) {
  send_if_room(orvane::ws::shared_message::text(service_call_failure(call.service, call.call, reason)));
}

std::optional<std::uint32_t> session::subscription_of(std::uint32_t channel_id) {
  std::lock_guard lock(mutex_);
  const auto found = subscription_of_.find(channel_id);
  if (found == subscription_of_.end()) return std::nullopt;
  return found->second;
}

void session::deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload, const stamp& at) {
  // Topics deliver from threads of their own: what is stamped in order is
  // queued in that order (the queue takes it without waiting).
  std::lock_guard order(order_mutex_);
  std::uint32_t subscription = 0;
  std::uint64_t time_ns = 0;
  bool send_time = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = subscription_of_.find(channel_id);
    if (closed_ || found == subscription_of_.end()) return;
    if (at.run < run_) return;  // sent before a seek or loop the client has seen
    // The first message of a newer run switches the session over by itself, without restarted.
    // Clearing the stamp lets time start earlier, and clearing time_sent_ forces a time message.
    if (at.run > run_) {
      run_ = at.run;
      time_sent_ = false;
      last_stamp_ns_ = 0;
    }
    subscription = found->second;
    // Conversions of several topics finish in any order; the client's time
    // never goes back within a run.
    time_ns = std::max(at.time_ns, last_stamp_ns_);
    last_stamp_ns_ = time_ns;
    // Stamps of 100, 130, 120 and 150 ms in a new run go out as 100, 130, 130 and 150, with time
    // messages before the first and the last (150 >= 100 + 50).
    if (!time_sent_ || time_ns >= last_time_ns_ + time_message_interval_ns) {
      time_sent_ = true;
      last_time_ns_ = time_ns;
      send_time = true;
    }
  }
  if (send_time) {
    const auto t = time_message(time_ns);
    hooks_.send(orvane::ws::shared_message::copy_of(t.data(), t.size(), time_stream_));
  }
  // Carries the adjusted time, not at.time_ns, and this client's own subscription id, which is why
  // the header is made for each delivery while the payload is shared.
  const auto header = message_data_header(subscription, time_ns);
  hooks_.send(payload.with_prefix(header.data(), header.size()));
}

}  // namespace orvane::foxglove
