#include "fbs/fbs_connection.hpp"

#include <boost/log/trivial.hpp>

namespace orvane::gui::backend {

fbs_connection::fbs_connection() { binary = true; }

fbs_connection::~fbs_connection() { BOOST_LOG_TRIVIAL(info) << "connection closed"; }

void fbs_connection::register_message_handler(orvane::fbs::MessageType type, message_handler handler) {
  const auto index = static_cast<std::size_t>(type);
  if (index >= handlers_.size())
    throw std::invalid_argument("No handler can be registered for message type " + std::to_string(index));
  if (handlers_[index])
    throw std::runtime_error(std::string("Handler for this message type is already registered: ") +
                             orvane::fbs::EnumNameMessageType(type));
  handlers_[index] = std::move(handler);
}

void fbs_connection::on_open() {
  BOOST_LOG_TRIVIAL(info) << "New connection has been successfully established";
}

void fbs_connection::on_message(const std::uint8_t* data, std::size_t size) {
  flatbuffers::Verifier verifier(data, size);
  if (!orvane::fbs::VerifyMessageBuffer(verifier)) {
    BOOST_LOG_TRIVIAL(error) << "Message verification failed! Skipping...";
    return;
  }
  const auto* message = orvane::fbs::GetMessage(data);
  const auto type = message->message_type();
  const char* name = orvane::fbs::EnumNameMessageType(type);
  BOOST_LOG_TRIVIAL(debug) << "Message received. Type: " << name;

  const auto index = static_cast<std::size_t>(type);
  if (index >= handlers_.size() || !handlers_[index]) {
    BOOST_LOG_TRIVIAL(warning) << "Handler for this message type is not registered: " << name;
    return;
  }
  if (!message->message()) {
    BOOST_LOG_TRIVIAL(warning) << "Message of type " << name << " carries no payload. Skipping...";
    return;
  }
  // A failing handler must not end the read loop: the client could then no
  // longer pause, subscribe or even close cleanly.
  try {
    handlers_[index](message);
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Handler for message type " << name << ": " << e.what();
  }
}

}  // namespace orvane::gui::backend
