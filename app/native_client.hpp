#pragma once
// One client speaking the native FlatBuffers protocol: its subscriptions
// (made through the stream hub, never waited for), its Config requests
// (handed to the client controls and answered with the Config reply), and
// the Config reply itself, which the recorder keeps too.

#include "app/client_controls.hpp"
#include "app/stream_hub.hpp"
#include "fbs/message_dispatch.hpp"
#include "ws/connection.hpp"
#include "ws/message_protocol.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// The Config reply: the calibration and display settings, the settings as
// `state` has them, `client`'s number when it is a client, and the
// snapshot's file when one was started.
flatbuffers::FlatBufferBuilder config_reply(const stream_hub& hub, const control_state& state, unsigned client = 0,
                                            const std::string& snapshot_file = {});

class native_client final : public orvane::ws::message_protocol {
 public:
  // `hub` and `controls` must outlive every client; `connection` is the one
  // this protocol is spoken on.
  native_client(std::weak_ptr<orvane::ws::connection> connection, stream_hub& hub, client_controls& controls);
  // Lets go of what a connection that never ended still holds.
  ~native_client() override = default;

  void on_open() override;
  void on_message(const std::uint8_t* data, std::size_t size, bool text) override;
  // Lets go of every subscription, on the strand.
  void on_close() override;

 private:
  // One stream as this client has it: held, or asked for and not yet
  // answered, with the latest form asked meanwhile.
  struct stream_slot {
    stream_hub::subscription held;
    bool pending = false;
    std::optional<stream_request> later;
  };

  void subscribe(const stream_kind& kind, std::uint8_t index, stream_request form, bool video);
  // On the strand: the hub's answer to a subscription.
  void subscribed(const stream_kind& kind, std::uint8_t index, stream_request form, bool video,
                  stream_hub::outcome outcome);
  void reply(orvane::fbs::MessageType type, std::uint8_t index, const stream_request& form,
             const std::string& refused);
  void on_config(const orvane::fbs::Config& config);
  stream_slot& slot_of(orvane::fbs::MessageType type, std::uint8_t index);

  const std::weak_ptr<orvane::ws::connection> connection_;
  stream_hub& hub_;
  client_controls& controls_;
  message_dispatch dispatch_;
  bool closed_ = false;
  // The strand's.
  std::array<std::vector<stream_slot>, message_type_count> slots_;
};

}  // namespace orvane::gui::backend
