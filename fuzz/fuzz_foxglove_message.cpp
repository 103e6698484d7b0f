// Foxglove clients' messages: read as a session does, text (JSON requests)
// or binary, with the session's subscriptions kept from one input to the
// next. The first byte chooses: even for text.
#include "foxglove/session.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  if (size == 0) return 0;
  namespace fg = orvane::foxglove;
  static auto& session = *new fg::session(
      "fuzz",
      {{1, "radar/0", fg::schema_kind::point_cloud}, {9, "calibration", fg::schema_kind::frame_transforms}},
      orvane::ws::new_stream("fuzz time"),
      {[](orvane::ws::shared_message) {}, [](const fg::channel&) {}, [](const fg::channel&) {}});
  const bool text = (data[0] & 1) == 0;
  session.on_message(data + 1, size - 1, text);
  // Whatever it subscribed to, a message goes out framed for it.
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  session.deliver(1, orvane::ws::shared_message::copy_of(payload, sizeof payload), size);
  (void)fg::read_client_message({reinterpret_cast<const char*>(data), size});
  return 0;
}
