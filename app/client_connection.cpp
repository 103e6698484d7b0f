/*
 * Ties each connection to one speaker, chosen while the handshake is answered, and gives that
 * speaker the connection's weak self reference and the rooms it needs.
 */
#include "app/client_connection.hpp"

#include "app/foxglove_client.hpp"
#include "app/native_client.hpp"
#include "foxglove/protocol.hpp"
#include "logging/connection_log.hpp"

#include <algorithm>

namespace orvane::gui::backend {

std::shared_ptr<client_connection> client_connection::make(const rooms& serving) {
  auto made = std::make_shared<client_connection>(made_here{}, serving);
  // A constructor cannot reach the shared_ptr that will own the object, so the weak reference is
  // set here, before anyone can start the connection.
  made->weak_self_ = made;
  return made;
}

client_connection::~client_connection() {
  connections_log().write(connection_log::event::closed, "connection closed");
}

std::string client_connection::choose_subprotocol(const std::vector<std::string>& offered) {
  // The newest name of the Foxglove protocol that the client offers.
  for (const auto* name : orvane::foxglove::subprotocols) {
    // The outer loop runs over the server's names, so their order decides, not the order of the
    // client's offer.
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) {
      speak(std::make_unique<foxglove_client>(weak_self_, rooms_.foxglove, rooms_.steering));
      return name;
    }
  }
  speak(std::make_unique<native_client>(weak_self_, rooms_.hub, rooms_.controls));
  return {};
}

}  // namespace orvane::gui::backend
