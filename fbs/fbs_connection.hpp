#pragma once
// The backend's client connection: verifies every received message as a
// FlatBuffers `Message` and dispatches it to the handler registered for its
// type; sends finished FlatBuffers buffers as binary messages.

#include "fbs/orvane_generated.h"
#include "ws/connection.hpp"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvane::gui::backend {

class fbs_connection : public orvane::ws::connection {
 public:
  using message_handler = std::function<void(const orvane::fbs::Message*)>;

  fbs_connection();
  ~fbs_connection() override;

  // Registers `handler` for messages of `type`, whose payload table is T.
  // Throws std::runtime_error if that type already has a handler. Must be
  // called before the connection is started.
  template <typename T>
  void register_message_handler(orvane::fbs::MessageType type, std::function<void(const T&)> handler);

  using orvane::ws::connection::send;
  // Queues the finished buffer of `builder`; throws std::overflow_error when
  // the client's queue is full.
  void send(const flatbuffers::FlatBufferBuilder& builder) { send(builder.GetBufferPointer(), builder.GetSize()); }

 protected:
  void on_open() override;
  void on_message(const std::uint8_t* data, std::size_t size) override;

 private:
  std::array<message_handler, 8> handlers_;
};

template <typename T>
void fbs_connection::register_message_handler(orvane::fbs::MessageType type,
                                              std::function<void(const T&)> handler) {
  const auto index = static_cast<std::size_t>(type);
  if (index >= handlers_.size())
    throw std::invalid_argument("No handler can be registered for message type " + std::to_string(index));
  if (handlers_[index])
    throw std::runtime_error(std::string("Handler for this message type is already registered: ") +
                             orvane::fbs::EnumNameMessageType(type));
  handlers_[index] = [type, handler = std::move(handler)](const orvane::fbs::Message* message) {
    const auto* payload = message->message_type() == type ? message->message_as<T>() : nullptr;
    if (payload) handler(*payload);
  };
}

}  // namespace orvane::gui::backend
