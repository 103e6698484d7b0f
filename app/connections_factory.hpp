#pragma once
// Ties clients to providers: makes each client's connection with one handler
// per message type, subscribes it to the providers of the provider registry
// and applies the clients' Config requests to the replay timeline and the
// radar range task.

#include "app/foxglove_topics.hpp"
#include "app/provider_registry.hpp"
#include "app/radar_range_task.hpp"
#include "app/replay_timeline.hpp"
#include "app/stream_kinds.hpp"
#include "fbs/fbs_connection.hpp"
#include "fbs/orvane_generated.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::gui::backend {

class connections_factory {
 public:
  // What a subscriber subscribed to, by MessageType and index. Owns the
  // providers.
  using subscription_table = std::array<std::vector<std::shared_ptr<data_provider>>, message_type_count>;

  class connection : public fbs_connection {
   public:
    // Releases what is still subscribed (a connection that never ran).
    ~connection() override;

   private:
    friend class connections_factory;
    // A client that offers the Foxglove WebSocket protocol speaks it for
    // the connection's life; every other one speaks the native protocol.
    std::string choose_subprotocol(const std::vector<std::string>& offered) override;
    void on_open() override;
    void on_message(const std::uint8_t* data, std::size_t size) override;
    // Lets go of every provider when the client goes, on the connection's
    // own strand: never on a provider's thread, which the last reference to
    // a connection may otherwise be dropped on, and which a provider being
    // destroyed would have to join.
    void on_close() override;

    subscription_table subscriptions_;
    // For a Foxglove client: its side of the protocol, and what it watches
    // (the strand's).
    std::function<std::shared_ptr<orvane::foxglove::session>()> make_foxglove_;
    std::shared_ptr<orvane::foxglove::session> foxglove_;
    foxglove_topics::watching watching_;
  };

  // Throws std::runtime_error("Parsing calibration config failed: ...") when
  // the calibration cannot be parsed, before any thread is started.
  explicit connections_factory(server_options options);
  connections_factory(const connections_factory&) = delete;
  connections_factory& operator=(const connections_factory&) = delete;

  // A new client connection, with its handlers registered, not yet started.
  std::shared_ptr<connection> operator()();

  // Subscribes `subscriber` to every configured stream, as a client asking
  // for each would, with `pictures` asked of the picture streams. The
  // server's own recorder uses it; the table returned owns the providers,
  // and must be released before the factory.
  subscription_table subscribe_all(const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                                   picture_request pictures = picture_request::as_sent);

  // The Config reply a client gets: the calibration and display settings,
  // and `client`'s number when it is a client.
  flatbuffers::FlatBufferBuilder config_reply(unsigned client = 0);

  // What a Config asking for a snapshot calls, with its label and the
  // client's number: the file's name, or std::invalid_argument (or
  // std::filesystem::filesystem_error) saying why not. Without it a
  // snapshot is refused. Set before clients connect.
  std::function<std::string(const std::string& label, unsigned client)> snapshots;

  // What every stream served so far did (see stream_counters.hpp).
  const stream_registry& streams() const { return registry_.streams(); }

  // The calibration parsed from the options; null without one.
  const orvane::fbs::CalibrationT* calibration() const { return calibration_.get(); }

 private:
  void on_config(const std::shared_ptr<connection>& conn, const orvane::fbs::Config& config);
  // The caller holds config_mutex_.
  flatbuffers::FlatBufferBuilder make_config_reply(unsigned client, const std::string& snapshot_file = {});
  // Subscribes `subscriber` to item `index` of `kind` in `table`, making its
  // provider unless another subscriber already has it.
  // A repeated subscription only changes what the subscriber asks of the
  // stream (a picture form, a cloud form).
  void subscribe(subscription_table& table, const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                 const stream_kind& kind, std::uint8_t index, stream_request request);

  const server_options options_;
  // Parsed before any thread starts; read-only afterwards.
  const std::unique_ptr<orvane::fbs::CalibrationT> calibration_;
  provider_registry registry_;
  replay_timeline timeline_;
  radar_range_task radar_range_;
  // Orders the clients' Config requests and replies.
  std::mutex config_mutex_;
  std::unique_ptr<foxglove_topics> foxglove_;
};

}  // namespace orvane::gui::backend
