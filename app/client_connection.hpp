#pragma once
// A client's connection: at its handshake it chooses the protocol it speaks
// for its life, the Foxglove WebSocket protocol for a client that offers it
// by either of its names (foxglove_client; the answer names the newest one
// offered), the native one for every other (native_client).

#include "app/client_controls.hpp"
#include "app/foxglove_controls.hpp"
#include "app/foxglove_topics.hpp"
#include "app/stream_hub.hpp"
#include "ws/connection.hpp"

#include <memory>
#include <string>
#include <vector>

namespace orvane::gui::backend {

class client_connection final : public orvane::ws::connection {
 public:
  // What the clients are served from; each must outlive every connection.
  struct rooms {
    stream_hub& hub;
    client_controls& controls;
    foxglove_topics& foxglove;
    foxglove_controls& steering;  // what Foxglove clients steer
  };

  // A new connection, not yet started.
  static std::shared_ptr<client_connection> make(const rooms& serving);
  ~client_connection() override;

 private:
  struct made_here {};

 public:
  client_connection(made_here, const rooms& serving) : rooms_(serving) { binary = true; }

 private:
  std::string choose_subprotocol(const std::vector<std::string>& offered) override;

  const rooms rooms_;
  std::weak_ptr<client_connection> weak_self_;
};

}  // namespace orvane::gui::backend
