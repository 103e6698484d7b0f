#pragma once
// One Foxglove WebSocket client's side of the protocol, with no socket:
// it greets the client (serverInfo, then advertise), takes its subscribe
// and unsubscribe requests, answers what it cannot take with an error
// status (the client keeps its other subscriptions), and frames each
// converted message for the client's subscription, with a time message
// first whenever the time has moved on.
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
  };

  // Time messages go out as messages of `time_stream`, so a newer one
  // supersedes an older one still waiting.
  session(std::string server_name, std::vector<channel> channels, orvane::ws::stream_id time_stream, hooks with);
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
  void deliver(std::uint32_t channel_id, const orvane::ws::shared_message& payload, std::uint64_t time_ns) override;
  // Tells the client, while it subscribes to `channel_id`.
  void tell_of(std::uint32_t channel_id, status_level level, const std::string& message) override;

  // Tells the client something of the server's own (a status message); a
  // client whose queue is full does without it.
  void tell(status_level level, const std::string& message);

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
  const channel* channel_named(std::uint32_t id) const;

  const std::string server_name_;
  const std::vector<channel> channels_;
  const orvane::ws::stream_id time_stream_;
  const hooks hooks_;
  std::mutex mutex_;
  // Both ways: subscription id to channel id, and channel id to subscription.
  std::map<std::uint32_t, std::uint32_t> channel_of_;
  std::map<std::uint32_t, std::uint32_t> subscription_of_;
  std::uint64_t last_time_ns_ = 0;
  bool time_sent_ = false, closed_ = false;
};

}  // namespace orvane::foxglove
