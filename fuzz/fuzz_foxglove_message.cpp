// Foxglove clients' messages: read as a session does, text (JSON requests:
// subscriptions, parameters) or binary (playback control, service calls),
// with the session's subscriptions kept from one input to the next; a
// service call's request is read as the snapshot service reads it. The
// first byte chooses: even for text.
#include "foxglove/session.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  if (size == 0) return 0;
  namespace fg = orvane::foxglove;
  // Every request the client may make reaches a hook, which answers it as
  // the server would, with what the request held.
  static std::shared_ptr<fg::session> session;
  if (!session) {
    fg::session::hooks hooks;
    hooks.send = [](orvane::ws::shared_message) {};
    hooks.watch = hooks.unwatch = [](const fg::channel&) {};
    hooks.playback = [](const fg::playback_request& r) {
      session->send_playback_state({fg::playback_status::paused, r.seek_ns.value_or(0), r.speed, true, r.id});
    };
    hooks.get_parameters = [](const fg::get_parameters_request& r) {
      std::vector<fg::parameter> values;
      for (const auto& name : r.names) values.push_back({name, 1.5});
      session->answer_parameters(values, r.id);
    };
    hooks.set_parameters = [](const fg::set_parameters_request& r) {
      session->parameters_changed(r.parameters);
      session->answer_parameters(r.parameters, r.id);
    };
    hooks.call_service = [](const fg::service_call& c) {
      const auto label = fg::read_label_request(c.payload);
      if (const auto* refused = std::get_if<fg::refused_request>(&label))
        session->fail_call(c, refused->reason);
      else
        session->answer_call(c, std::get<std::string>(label));
    };
    session = std::make_shared<fg::session>(
        "fuzz", fg::server_offer{.capabilities = {"time", "parameters"}, .supported_encodings = {}, .data_span = {}},
        std::vector<fg::channel>{{1, "radar/0", fg::schema_kind::point_cloud},
                                 {9, "calibration", fg::schema_kind::frame_transforms}},
        std::vector<fg::service>{}, orvane::ws::new_stream("fuzz time"), std::move(hooks));
  }
  const bool text = (data[0] & 1) == 0;
  session->on_message(data + 1, size - 1, text);
  // Whatever it subscribed to, a message goes out framed for it.
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  session->deliver(1, orvane::ws::shared_message::copy_of(payload, sizeof payload), {size, data[0] & 3u, 0});
  (void)fg::read_client_message({reinterpret_cast<const char*>(data), size});
  (void)fg::read_binary_client_message(data, size);
  return 0;
}
