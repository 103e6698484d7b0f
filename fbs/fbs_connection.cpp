/*
 * Passes each received message to the dispatcher, which verifies it and picks the handler, and
 * logs the connection's opening and its destruction; handlers registered here go into that same
 * dispatcher, and the connection is set to binary on construction.
 */
#include "fbs/fbs_connection.hpp"

#include "logging/connection_log.hpp"

namespace orvane::gui::backend {

fbs_connection::fbs_connection() { binary = true; }

fbs_connection::~fbs_connection() { connections_log().write(connection_log::event::closed, "connection closed"); }

void fbs_connection::register_message_handler(orvane::fbs::MessageType type, message_handler handler) {
  dispatch_.register_message_handler(type, std::move(handler));
}

void fbs_connection::on_open() {
  connections_log().write(connection_log::event::opened, "New connection has been successfully established");
}

void fbs_connection::on_message(const std::uint8_t* data, std::size_t size) { dispatch_.dispatch(data, size); }

}  // namespace orvane::gui::backend
