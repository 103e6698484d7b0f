#pragma once
// A connection that speaks only the native protocol, with the handlers
// registered on it (message_dispatch.hpp), and sends finished FlatBuffers
// buffers as binary messages: for tools, tests and benchmarks that stand in
// for a client's connection. The server's own clients choose their protocol
// at the handshake (app/client_connection.hpp).

#include "fbs/message_dispatch.hpp"
#include "fbs/orvane_generated.h"
#include "ws/connection.hpp"

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvane::gui::backend {

class fbs_connection : public orvane::ws::connection {
 public:
  using message_handler = message_dispatch::message_handler;

  fbs_connection();
  ~fbs_connection() override;

  // Registers `handler` for messages of `type`, whose payload table is T.
  // Throws std::runtime_error if that type already has a handler. Must be
  // called before the connection is started.
  template <typename T>
  void register_message_handler(orvane::fbs::MessageType type, std::function<void(const T&)> handler) {
    dispatch_.register_message_handler<T>(type, std::move(handler));
  }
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
  message_dispatch dispatch_;
};

}  // namespace orvane::gui::backend
