#pragma once
// The native protocol's messages in: verifies every received message as a
// FlatBuffers `Message` and dispatches it to the handler registered for its
// type. A handler that throws is told in a rate-limited record, and the
// next message is dispatched as usual.

#include "fbs/orvane_generated.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane::gui::backend {

// Tables indexed by message type are this long.
inline constexpr std::size_t message_type_count = orvane::fbs::MessageType_MAX + 1;

class message_dispatch {
 public:
  using message_handler = std::function<void(const orvane::fbs::Message*)>;

  // Registers `handler` for messages of `type`, whose payload table is T.
  // Throws std::runtime_error if that type already has a handler.
  template <typename T>
  void register_message_handler(orvane::fbs::MessageType type, std::function<void(const T&)> handler);
  // The same for a handler of the whole `Message`, whose payload is of `type`
  // and present.
  void register_message_handler(orvane::fbs::MessageType type, message_handler handler);

  // Verifies the message and calls its type's handler.
  void dispatch(const std::uint8_t* data, std::size_t size) const;

  // Tells, as a failed handler is told, that a request of `type` failed
  // later (a subscription refused once its provider could not be made).
  static void failed(orvane::fbs::MessageType type, const std::string& reason);

 private:
  std::array<message_handler, message_type_count> handlers_;
};

template <typename T>
void message_dispatch::register_message_handler(orvane::fbs::MessageType type,
                                                std::function<void(const T&)> handler) {
  register_message_handler(type, [type, handler = std::move(handler)](const orvane::fbs::Message* message) {
    const auto* payload = message->message_type() == type ? message->message_as<T>() : nullptr;
    if (payload) handler(*payload);
  });
}

}  // namespace orvane::gui::backend
