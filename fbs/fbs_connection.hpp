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

// Tables indexed by message type are this long.
inline constexpr std::size_t message_type_count = orvane::fbs::MessageType_MAX + 1;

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
  // The same for a handler of the whole `Message`, whose payload is of `type`
  // and present.
  void register_message_handler(orvane::fbs::MessageType type, message_handler handler);

  using orvane::ws::connection::send;
  // Queues the finished buffer of `builder` as a reply (of no stream, never
  // superseded); throws std::overflow_error when 64 replies already wait.
  void send(const flatbuffers::FlatBufferBuilder& builder) { send(builder.GetBufferPointer(), builder.GetSize()); }

 protected:
  void on_open() override;
  void on_message(const std::uint8_t* data, std::size_t size) override;

 private:
  std::array<message_handler, message_type_count> handlers_;
};

template <typename T>
void fbs_connection::register_message_handler(orvane::fbs::MessageType type,
                                              std::function<void(const T&)> handler) {
  register_message_handler(type, [type, handler = std::move(handler)](const orvane::fbs::Message* message) {
    const auto* payload = message->message_type() == type ? message->message_as<T>() : nullptr;
    if (payload) handler(*payload);
  });
}

}  // namespace orvane::gui::backend
