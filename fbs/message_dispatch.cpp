/*
 * Turns received bytes into a call of one handler, held in an array indexed by message type. A
 * message passes through verification, a handler lookup and a payload check before its handler
 * runs, and failing any of these ends in a log record and a normal return. Exceptions derived from
 * std::exception are logged through failed(), which other code can also call for a request that
 * fails later.
 */
#include "fbs/message_dispatch.hpp"

#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <stdexcept>

namespace orvane::gui::backend {

namespace {
// Any client can send any bytes, as fast as it likes, from many connections:
// the records its messages trigger are limited across all of them.
rate_limited_log& message_log() {
  // The log is allocated once and never destroyed, so a thread still writing while the process
  // exits does not meet a destroyed object.
  static auto& log = *new rate_limited_log("Client messages skipped", std::chrono::seconds(1), 20);
  return log;
}
rate_limited_log& handler_log() {
  static auto& log = *new rate_limited_log("Client requests failed", std::chrono::seconds(1), 20);
  return log;
}
}  // namespace

void message_dispatch::register_message_handler(orvane::fbs::MessageType type, message_handler handler) {
  const auto index = static_cast<std::size_t>(type);
  if (index >= handlers_.size())
    throw std::invalid_argument("No handler can be registered for message type " + std::to_string(index));
  // A second registration throws instead of replacing the first, so a handler cannot be lost
  // unnoticed.
  if (handlers_[index])
    throw std::runtime_error(std::string("Handler for this message type is already registered: ") +
                             orvane::fbs::EnumNameMessageType(type));
  handlers_[index] = std::move(handler);
}

void message_dispatch::failed(orvane::fbs::MessageType type, const std::string& reason) {
  handler_log().write(boost::log::trivial::error, [&] {
    return std::string("Handler for message type ") + orvane::fbs::EnumNameMessageType(type) + ": " +
           log_text(reason);
  });
}

void message_dispatch::dispatch(const std::uint8_t* data, std::size_t size) const {
  flatbuffers::Verifier verifier(data, size);
  // Nothing may be read from the buffer before this check, since the accessors follow offsets
  // stored in the bytes themselves.
  if (!orvane::fbs::VerifyMessageBuffer(verifier)) {
    message_log().write(boost::log::trivial::error, [] { return std::string("Message verification failed! Skipping..."); });
    return;
  }
  const auto* message = orvane::fbs::GetMessage(data);
  const auto type = message->message_type();
  const char* name = orvane::fbs::EnumNameMessageType(type);
  BOOST_LOG_TRIVIAL(debug) << "Message received. Type: " << name;

  const auto index = static_cast<std::size_t>(type);
  // FlatBuffers verification accepts a union type it does not know, so a type beyond the array can
  // get this far and must be caught before indexing.
  if (index >= handlers_.size() || !handlers_[index]) {
    message_log().write(boost::log::trivial::warning,
                        [&] { return std::string("Handler for this message type is not registered: ") + name; });
    return;
  }
  // A union's type can be set while its value is absent. Handlers of the whole Message rely on the
  // payload being there.
  if (!message->message()) {
    message_log().write(boost::log::trivial::warning, [&] {
      return std::string("Message of type ") + name + " carries no payload. Skipping...";
    });
    return;
  }
  // A failing handler must not end the read loop: the client could then no
  // longer pause, subscribe or even close cleanly.
  try {
    handlers_[index](message);
  } catch (const std::exception& e) {
    failed(type, e.what());
  }
}

}  // namespace orvane::gui::backend
