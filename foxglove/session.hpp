#pragma once
// One Foxglove WebSocket client's side of the protocol, with no socket:
// it greets the client (serverInfo, then advertise, and the services
// offered), takes its subscribe and unsubscribe requests, answers what it
// cannot take with an error status (the client keeps its other
// subscriptions), and frames each converted message for the client's
// subscription, with a time message first whenever the time has moved on.
//
// Time never goes back within a run of the replay: a message converted
// after one stamped later goes out with that one's time, and a message of
// an earlier run (sent before a seek or a loop the client was told of) is
// not sent at all. A new run may start earlier, and its first message (or
// restarted()) sends its time at once.
//
// Playback control, parameters and service calls are handed to the hooks
// given for them; without a hook, the client is told that the server does
// not offer it. The session keeps which parameters the client subscribed to.
//
// Thread-safe: requests come on the connection's strand, messages from any
// thread. Hooks are called without the session's lock held.

#include "foxglove/channel_receiver.hpp"
#include "foxglove/protocol.hpp"
#include "ws/shared_message.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvane::foxglove {

class session final : public channel_receiver {
 public:
  struct hooks {
    // Queues a message for the client; may throw std::overflow_error (as
    // ws::connection::send does), and the message is then not sent.
    std::function<void(orvane::ws::shared_message)> send;
    // The client's first subscription of a channel, and its last one gone.
    // A watch that throws std::exception undoes the subscription, and the
    // client gets an error status saying why.
    std::function<void(const channel&)> watch;
    std::function<void(const channel&)> unwatch;
    // What the client asks of the server, when it offers it; each is
    // answered through the methods below, from any thread.
    std::function<void(const playback_request&)> playback = {};
    std::function<void(const get_parameters_request&)> get_parameters = {};
    std::function<void(const set_parameters_request&)> set_parameters = {};
    std::function<void(const service_call&)> call_service = {};
  };

  // Time messages go out as messages of `time_stream`, so a newer one
  // supersedes an older one still waiting. `offer` is told in serverInfo;
  // `services` are advertised after the channels when there are any.
  session(std::string server_name, server_offer offer, std::vector<channel> channels, std::vector<service> services,
          orvane::ws::stream_id time_stream, hooks with);
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Sends serverInfo and advertise.
  void open();
  // One message from the client.
  void on_message(const std::uint8_t* data, std::size_t size, bool text);
  // Lets go of every subscription (unwatch for each); nothing is sent after.
  void close();

  // Sends `payload` (a converted message of `channel_id`, of stream
  // `payload.stream()`) stamped `time_ns`, when the client subscribes to the
  // channel; the payload's bytes are shared, not copied.
  void deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload, const stamp& at) override;
  // Tells the client, while it subscribes to `channel_id`.
  void tell_of(std::uint32_t channel_id, status_level level, const std::string& message) override;

  // Tells the client something of the server's own (a status message); a
  // client whose queue is full does without it.
  void tell(status_level level, const std::string& message);

  // A run of the replay that starts at `time_ns` (a seek or a loop): the
  // client gets that time at once, and nothing of earlier runs from now on.
  // An earlier or the current run changes nothing.
  void restarted(std::uint64_t run, std::uint64_t time_ns);

  // The playback state: in answer to a request (state.request_id not
  // empty), or news of a change.
  void send_playback_state(const playback_state& state);
  // The values of parameters, in answer to a request (`id`, when it gave
  // one), and as news of a change: the client gets those it subscribed to.
  void answer_parameters(const std::vector<parameter>& parameters, const std::optional<std::string>& id);
  void parameters_changed(const std::vector<parameter>& parameters);
  // A service call's answer, or why it failed.
  void answer_call(const service_call& call, const std::string& payload);
  void fail_call(const service_call& call, const std::string& reason);

  // The client's subscription id for `channel_id`, if it has one.
  std::optional<std::uint32_t> subscription_of(std::uint32_t channel_id);
  // A channel whose stream turned out not to be served after its watch
  // was taken: the client's subscription of it ends, as if the watch had
  // failed, and the client is told why (its id is free again). The caller
  // has let go of the channel; watch and unwatch are not called.
  void drop(std::uint32_t channel_id, const std::string& reason);

  // How far apart time messages are, at most once per this much time.
  static constexpr std::uint64_t time_message_interval_ns = 50'000'000;

 private:
  void subscribe(const subscribe_request& request);
  void unsubscribe(const unsubscribe_request& request);
  void refuse(const std::string& reason);
  void on_binary(const std::uint8_t* data, std::size_t size);
  void update_parameter_subscriptions(const parameter_updates_request& request);
  // Sends what may be dropped when the client's queue is full.
  void send_if_room(orvane::ws::shared_message message);
  const channel* channel_named(std::uint32_t id) const;

  // Most parameter names one client may subscribe to.
  static constexpr std::size_t max_parameter_subscriptions = 1024;

  const std::string server_name_;
  const server_offer offer_;
  const std::vector<channel> channels_;
  const std::vector<service> services_;
  const orvane::ws::stream_id time_stream_;
  const hooks hooks_;
  // Held while a message is stamped and queued, so that the queue gets
  // them in the order of their times; taken before mutex_.
  std::mutex order_mutex_;
  std::mutex mutex_;
  // Both ways: subscription id to channel id, and channel id to subscription.
  std::map<std::uint32_t, std::uint32_t> channel_of_;
  std::map<std::uint32_t, std::uint32_t> subscription_of_;
  std::set<std::string> parameter_subscriptions_;
  // The run of the replay, the last stamp sent in it, and the last time
  // message's time.
  std::uint64_t run_ = 0, last_stamp_ns_ = 0, last_time_ns_ = 0;
  bool time_sent_ = false, closed_ = false;
};

}  // namespace orvane::foxglove
