// Client WebSocket messages: verified, and handed to handlers of every
// type, as the native client's dispatch does; each subscription is read for
// the item and the form it asks of its stream (pictures, video, clouds), as
// the native client reads it.
#include "app/stream_kinds.hpp"
#include "fbs/message_dispatch.hpp"
#include "fuzz/quiet_log.hpp"

#include <stdexcept>

namespace {

struct client : orvane::gui::backend::message_dispatch {
  client() {
    for (int type = 1; type < static_cast<int>(orvane::gui::backend::message_type_count); ++type)
      register_message_handler(static_cast<orvane::fbs::MessageType>(type), [](const orvane::fbs::Message* message) {
        for (const auto& kind : orvane::gui::backend::stream_kinds())
          if (kind.type == message->message_type()) (void)kind.index_of(*message);
        (void)orvane::gui::backend::video_form_asked(*message);
        try {
          (void)orvane::gui::backend::request_of(*message);
        } catch (const std::invalid_argument&) {
          // A form the server does not send: refused, as a subscription is.
        }
      });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  // Never destroyed: at exit the logging core it records to may be gone.
  static auto& connection = *new client;
  connection.dispatch(data, size);
  return 0;
}
