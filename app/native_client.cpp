/*
 * Speaks the FlatBuffers protocol for one connection: incoming bytes go through the dispatcher to
 * the Config handler or to the handler of a stream kind. A subscription is passed to the hub,
 * whose outcome comes back later on the connection's strand; a slot per kind and index records
 * whether the stream is pending or held. A Config is cut down to what the connection's role
 * permits before it reaches the controls, whose answer goes back as the Config reply. The
 * connection is held weakly, so callbacks lock it first and do nothing once it is gone.
 */
#include "app/native_client.hpp"

#include "distribution/subscription_reply.hpp"
#include "logging/connection_log.hpp"
#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <stdexcept>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {
// Allocated and not deleted, so the log stays usable while other statics are being destroyed at
// exit.
rate_limited_log& refused_log() {
  static auto& log = *new rate_limited_log("Config requests refused by their origin", std::chrono::seconds(10), 3);
  return log;
}
}  // namespace

flatbuffers::FlatBufferBuilder config_reply(const stream_hub& hub, const control_state& state, unsigned client,
                                            const std::string& snapshot_file) {
  const auto& options = hub.options();
  flatbuffers::FlatBufferBuilder builder(1024);
  // FlatBuffers does not allow nesting while a table is being built, so the calibration and the
  // file name are written before CreateConfig. An offset of 0 leaves the field out.
  const auto calibration = hub.calibration() ? fbs::Calibration::Pack(builder, hub.calibration()) : 0;
  // Left unset, these are absent from the message, so a reader can tell no position from a
  // position of 0.
  flatbuffers::Optional<double> position, length;
  flatbuffers::Optional<float> rate;
  if (state.position_s) position = *state.position_s;
  if (state.rate) rate = static_cast<float>(*state.rate);
  if (state.length_s) length = *state.length_s;
  flatbuffers::Optional<std::uint32_t> number;
  if (client) number = client;
  const auto file = snapshot_file.empty() ? 0 : builder.CreateString(snapshot_file);
  const auto reply = fbs::CreateConfig(builder, calibration, options.annotated_cameras, state.radar_range,
                                       options.radar_snr_threshold, options.static_accumulation,
                                       options.dynamic_accumulation, state.paused, position, rate, length, number, 0,
                                       false, file);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, reply.Union()));
  return builder;
}

native_client::native_client(std::weak_ptr<orvane::ws::connection> connection, stream_hub& hub,
                             client_controls& controls)
    : connection_(std::move(connection)), hub_(hub), controls_(controls) {
  dispatch_.register_message_handler<fbs::Config>(fbs::MessageType_Config,
                                                  [this](const fbs::Config& config) { on_config(config); });
  // The handlers keep `kind` by reference, so the entries of stream_kinds() must live as long as
  // this client.
  for (const auto& kind : stream_kinds()) {
    dispatch_.register_message_handler(kind.type, [this, &kind](const fbs::Message* message) {
      const auto index = kind.index_of(*message);
      // Read before request_of, which may throw: the refusal then carries this form, as `form` was
      // not assigned. The rethrow lets the dispatcher see the failure too.
      const auto video = video_form_asked(*message);
      stream_request form;
      try {
        form = request_of(*message);
      } catch (const std::exception& e) {
        if (video) reply(kind.type, index, *video, e.what());
        throw;
      }
      subscribe(kind, index, form, video.has_value());
    });
  }
}

void native_client::on_open() {
  connections_log().write(connection_log::event::opened, "New connection has been successfully established");
}

void native_client::on_message(const std::uint8_t* data, std::size_t size, bool /*text*/) {
  dispatch_.dispatch(data, size);
}

void native_client::on_close() {
  // Set before anything is released: an outcome that still arrives is then dropped in
  // `subscribed`, together with the subscription it holds.
  closed_ = true;
  auto slots = std::move(slots_);
  // Released in the reverse of the kinds' order, as subscribed.
  for (auto kind = slots.size(); kind-- > 0;) slots[kind].clear();
}

// Grows the kind's slots on demand: index 3 asked first gives four slots, three of them idle.
// Growing may move the slots, so a reference must not be kept across calls; the hub's callback
// therefore carries kind and index and looks its slot up again.
native_client::stream_slot& native_client::slot_of(fbs::MessageType type, std::uint8_t index) {
  auto& of_kind = slots_[type];
  if (of_kind.size() < index + 1u) of_kind.resize(index + 1u);
  return of_kind[index];
}

void native_client::reply(fbs::MessageType type, std::uint8_t index, const stream_request& form,
                          const std::string& refused) {
  const auto connection = connection_.lock();
  if (!connection) return;
  try {
    connection->send(subscription_reply(type, index, form, refused));
  } catch (const std::overflow_error&) {
    // A client that sends faster than it reads our answers does without them.
  }
}

void native_client::subscribe(const stream_kind& kind, std::uint8_t index, stream_request form, bool video) {
  const auto connection = connection_.lock();
  if (!connection || closed_) return;
  // A video client is told what became of its subscription: accepted
  // first, so that a refusal the stream then sends comes after it.
  if (video) reply(kind.type, index, form, {});
  auto& slot = slot_of(kind.type, index);
  if (slot.held) {
    slot.held.change(form);
    return;
  }
  if (slot.pending) {
    // Overwrites what was asked before: with A pending, then B and C asked, C alone is applied
    // once A is accepted.
    slot.later = form;
    return;
  }
  slot.pending = true;
  const std::weak_ptr<orvane::ws::connection> weak = connection;
  hub_.subscribe(kind, index, form, connection,
                 {.post =
                      [weak](std::function<void()> work) {
                        if (const auto c = weak.lock()) c->post_to_strand(std::move(work));
                      },
                  // Runs on the strand, where the connection (and so this
                  // protocol, which it owns) is alive: `post` holds it.
                  .done = [this, weak, &kind, index, form, video](stream_hub::outcome outcome) {
                    const auto alive = weak.lock();
                    if (alive) subscribed(kind, index, form, video, std::move(outcome));
                  }});
}

void native_client::subscribed(const stream_kind& kind, std::uint8_t index, stream_request form, bool video,
                               stream_hub::outcome outcome) {
  if (closed_) return;  // what it holds goes with it
  auto& slot = slot_of(kind.type, index);
  slot.pending = false;
  // Taken out before the outcome is looked at, so a refusal also discards the form asked
  // meanwhile, and the next request starts from an idle slot.
  const auto later = std::exchange(slot.later, std::nullopt);
  if (!outcome.accepted()) {
    if (video) reply(kind.type, index, form, outcome.refused);
    message_dispatch::failed(kind.type, outcome.refused);
    return;
  }
  slot.held = std::move(outcome.held);
  if (later) slot.held.change(*later);
}

void native_client::on_config(const fbs::Config& config) {
  control_request request;
  request.radar_range = config.radar_range();
  request.paused = config.pause();
  if (config.recording_start()) request.start_s = *config.recording_start();
  if (config.recording_rate()) request.rate = static_cast<double>(*config.recording_rate());
  const auto connection = connection_.lock();
  if (!connection) return;
  const auto client = connection->client_number();
  // The label being set is what asks for a snapshot, so a request without one gets an empty label
  // rather than none.
  if (config.snapshot()) request.snapshot_label = config.snapshot_label() ? config.snapshot_label()->str() : "";
  request.client = "client " + std::to_string(client);
  // What the client may not do changes nothing, and the Config is still
  // answered with the settings as they stand: a page of a foreign origin
  // may watch, not steer; a token's role may be below what is asked.
  const auto granted = connection->granted();
  // A pause equal to the present state does not count as steering, so a client that merely repeats
  // it is not refused. A start or rate counts by being present, whatever its value: a start at 0.0
  // steers.
  const bool steers = (request.paused && *request.paused != controls_.state().paused) ||
                      (request.radar_range && *request.radar_range != fbs::RadarRange_unknown_range) ||
                      request.start_s || request.rate;
  const auto refuse = [&](orvane::ws::role needed, const char* what) {
    refused_log().write(boost::log::trivial::warning, [&] {
      return "Refused " + std::string(what) + " from " + request.client + ": " + connection->refusal(needed);
    });
  };
  // The `<` relies on the role enumerators running from fewer to more rights. Just the steering
  // fields are cleared here; a snapshot has its own check below.
  if (steers && granted < orvane::ws::role::control) {
    refuse(orvane::ws::role::control, "a Config");
    request.paused.reset();
    request.radar_range.reset();
    request.start_s.reset();
    request.rate.reset();
  }
  if (request.snapshot_label && granted < orvane::ws::role::record) {
    refuse(orvane::ws::role::record, "a snapshot");
    request.snapshot_label.reset();
  }
  const std::weak_ptr<orvane::ws::connection> weak = connection;
  // Locking `weak` keeps the connection, and with it this client, alive through the callback. The
  // state is read now rather than at the request, so the reply shows the settings as they stand
  // when the answer comes.
  controls_.request(std::move(request), [this, weak, client](const control_answer& answer) {
    const auto c = weak.lock();
    if (!c) return;
    const auto builder = config_reply(hub_, controls_.state(), client, answer.snapshot_file);
    try {
      c->send(builder.GetBufferPointer(), builder.GetSize());
    } catch (const std::exception& e) {
      message_dispatch::failed(fbs::MessageType_Config, e.what());
    }
  });
}

}  // namespace orvane::gui::backend
