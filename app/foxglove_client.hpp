#pragma once
// One client speaking the Foxglove WebSocket protocol: its session (the
// protocol's side, with no socket), the topics of the channels it watches,
// which it lets go of on its strand, and what it steers (playback,
// parameters, services), handed to the Foxglove controls.

#include "app/foxglove_controls.hpp"
#include "app/foxglove_topics.hpp"
#include "foxglove/session.hpp"
#include "ws/connection.hpp"
#include "ws/message_protocol.hpp"

#include <memory>

namespace orvane::gui::backend {

class foxglove_client final : public orvane::ws::message_protocol {
 public:
  // `topics` and `controls` must outlive every client; `connection` is the
  // one this protocol is spoken on.
  foxglove_client(std::weak_ptr<orvane::ws::connection> connection, foxglove_topics& topics,
                  foxglove_controls& controls);
  ~foxglove_client() override;

  void on_open() override;
  void on_message(const std::uint8_t* data, std::size_t size, bool text) override;
  // Ends the session and lets go of every topic, on the strand.
  void on_close() override;

 private:
  // Whether the client may do what needs `needed`; if not, it is told that
  // `what` is refused, and why.
  bool may(const char* what, orvane::ws::role needed);
  std::string refusal(orvane::ws::role needed) const;
  // On the strand: the stream of `channel_id`'s topic `of` cannot be served.
  void refused(std::uint32_t channel_id, const std::weak_ptr<foxglove_topics::topic>& of, const std::string& reason);

  const std::weak_ptr<orvane::ws::connection> connection_;
  foxglove_topics& topics_;
  foxglove_controls& controls_;
  std::shared_ptr<orvane::foxglove::session> session_;
  // The strand's.
  foxglove_topics::watching watching_;
};

}  // namespace orvane::gui::backend
