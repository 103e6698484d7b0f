// Client WebSocket messages: verified, and handed to handlers of every
// type, as a connection does; each subscription is read for the form it
// asks of its stream (pictures, video, clouds), as the server does.
#include "app/stream_kinds.hpp"
#include "fbs/fbs_connection.hpp"
#include "fuzz/quiet_log.hpp"

#include <stdexcept>

namespace {

struct client : orvane::gui::backend::fbs_connection {
  client() {
    for (int type = 1; type < static_cast<int>(orvane::gui::backend::message_type_count); ++type)
      register_message_handler(static_cast<orvane::fbs::MessageType>(type), [](const orvane::fbs::Message* message) {
        try {
          (void)orvane::gui::backend::request_of(*message);
        } catch (const std::invalid_argument&) {
          // A form the server does not send: refused, as a subscription is.
        }
      });
  }
  using fbs_connection::on_message;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  // Never destroyed: at exit the logging core it records to may be gone.
  static auto& connection = *new client;
  connection.on_message(data, size);
  return 0;
}
