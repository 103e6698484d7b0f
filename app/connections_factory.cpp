/*
 * Turns what clients ask into subscriptions at stream providers, and holds the timeline, radar
 * range and calibration that they share. The constructor builds the registry, the timeline and the
 * Foxglove topics; operator() then makes each connection and wires in its handlers. A Foxglove
 * handshake sends the connection's traffic through a session, while other clients' messages go to
 * handlers by type. Both ways end in subscribe(), which gets a provider from the registry and
 * keeps it in a table until release() lets it go.
 */
#include "app/connections_factory.hpp"

#include "app/calibration.hpp"
#include "app/source_spec.hpp"
#include "distribution/subscription_reply.hpp"
#include "logging/connection_log.hpp"
#include "logging/log_text.hpp"
#include "providers/camera/webm_video_provider.hpp"

#include <boost/log/trivial.hpp>

#include <stdexcept>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

namespace {
// Lets providers go from the highest message type down, which fixes an order that the table's
// destructor does not promise. The slots stay, holding null. Testing before decrementing suits the
// unsigned counter: for a size of 3 it visits 2, 1 and 0, and for 0 nothing.
void release(connections_factory::subscription_table& subscriptions) {
  for (auto kind = subscriptions.size(); kind-- > 0;) {
    for (auto& provider : subscriptions[kind]) provider.reset();
  }
}

std::unique_ptr<fbs::CalibrationT> calibration_of(const std::string& text) {
  if (text.empty()) return nullptr;
  return parse_calibration(text);
}
}  // namespace

// Keeps the order of on_close, topics before providers, for a connection destroyed without being
// closed first.
connections_factory::connection::~connection() {
  watching_.clear();
  release(subscriptions_);
}

std::string connections_factory::connection::choose_subprotocol(const std::vector<std::string>& offered) {
  for (const auto& p : offered) {
    // A set foxglove_ is what the other callbacks test to tell the two protocols apart, so it has
    // to be made here, before on_open runs.
    if (p == orvane::foxglove::subprotocol && make_foxglove_) {
      foxglove_ = make_foxglove_();
      return p;
    }
  }
  return {};
}

void connections_factory::connection::on_open() {
  if (!foxglove_) {
    fbs_connection::on_open();
    return;
  }
  connections_log().write(connection_log::event::opened, "New Foxglove connection has been successfully established");
  foxglove_->open();
}

void connections_factory::connection::on_message(const std::uint8_t* data, std::size_t size) {
  if (foxglove_)
    foxglove_->on_message(data, size, message_is_text());
  else
    fbs_connection::on_message(data, size);
}

void connections_factory::connection::on_close() {
  if (foxglove_) foxglove_->close();
  // Works on locals, so that a call coming back into the connection during the destruction, such
  // as unwatch, does not touch the map being cleared.
  auto watching = std::move(watching_);
  watching.clear();  // may let go of topics, and they of providers
  auto subscriptions = std::move(subscriptions_);
  release(subscriptions);  // may destroy providers and join their threads
}

// Each member is built from the ones before it: the calibration from the stored options, not from
// the moved parameter, the registry from both, the timeline from the registry. Members are
// initialized in the order of their declaration, so the class must declare them in this order.
connections_factory::connections_factory(server_options options)
    : options_(std::move(options)),
      calibration_(calibration_of(options_.calibration)),
      registry_(options_, calibration_.get()),
      timeline_(options_.replay_duration, options_.recording ? options_.recording->playback() : nullptr, registry_) {
  std::vector<foxglove_topics::stream> streams;
  for (const auto& stream : registry_.streams().streams()) {
    const auto* kind = stream_kind_named(stream.kind);
    if (!kind) continue;
    streams.push_back({kind, stream.index, false});
    // A VP9 file's own frames cost nothing to send.
    if (kind->type != fbs::MessageType_CameraFrame && kind->type != fbs::MessageType_FreespaceFrame) continue;
    try {
      const auto source = parse_source_spec(options_.inputs[kind->type], static_cast<std::uint8_t>(stream.index));
      streams.back().vp9 = source.type == "webm" && webm_codec(source.parameters) == fbs::ImageFormat_vp9;
    } catch (const std::exception&) {
      // A source that cannot be read is told when it is served.
    }
  }
  foxglove_ = std::make_unique<foxglove_topics>(
      streams, calibration_.get(),
      [this](const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_kind& kind, std::uint8_t index,
             stream_request request) -> std::shared_ptr<void> {
        // Each watched topic gets a table of its own, apart from the connections' tables. The
        // returned handle hides its type: the deleter's copy keeps the table alive and releases
        // the providers when the last handle goes.
        auto table = std::make_shared<subscription_table>();
        subscribe(*table, subscriber, kind, index, request);
        return std::shared_ptr<void>(table.get(), [table](void*) mutable { release(*table); });
      });
}

std::shared_ptr<connections_factory::connection> connections_factory::operator()() {
  auto conn = std::make_shared<connection>();
  // The handlers below are stored in the connection itself, so a shared_ptr captured in them would
  // keep it alive for ever. They also capture the factory by plain pointer, so the factory must
  // outlive its connections.
  const std::weak_ptr<connection> weak = conn;
  conn->make_foxglove_ = [this, weak] {
    orvane::foxglove::session::hooks hooks;
    hooks.send = [weak](orvane::ws::shared_message message) {
      if (auto self = weak.lock()) self->send(std::move(message));
    };
    hooks.watch = [this, weak](const orvane::foxglove::channel& channel) {
      auto self = weak.lock();
      if (!self) return;
      // Holding the returned value keeps the topic watched; unwatch drops it by erasing the same
      // channel id.
      self->watching_[channel.id] = foxglove_->watch(channel, self->foxglove_);
    };
    hooks.unwatch = [weak](const orvane::foxglove::channel& channel) {
      if (auto self = weak.lock()) self->watching_.erase(channel.id);
    };
    // Static, so that the sessions share one time stream instead of each making its own.
    static const auto time_stream = orvane::ws::new_stream("time");
    return std::make_shared<orvane::foxglove::session>("OrvaneGUIServer", foxglove_->channels(), time_stream,
                                                       std::move(hooks));
  };

  conn->register_message_handler<fbs::Config>(fbs::MessageType_Config, [this, weak](const fbs::Config& config) {
    if (auto self = weak.lock()) on_config(self, config);
  });
  for (const auto& kind : stream_kinds()) {
    conn->register_message_handler(kind.type, [this, weak, &kind](const fbs::Message* message) {
      auto self = weak.lock();
      if (!self) return;
      const auto index = kind.index_of(*message);
      const auto video = video_form_asked(*message);
      if (!video) {
        subscribe(self->subscriptions_, self, kind, index, request_of(*message));
        return;
      }
      // A video client is told what became of its subscription: accepted
      // first, so that a refusal the stream then sends comes after it.
      const auto reply = [&](const stream_request& form, const std::string& refused) {
        try {
          self->send(subscription_reply(kind.type, index, form, refused));
        } catch (const std::overflow_error&) {
          // A client that sends faster than it reads our answers does without them.
        }
      };
      // If request_of throws, the client gets a refusal alone. If subscribe throws, the refusal
      // follows an acceptance already sent, so a client must take the later reply as the valid
      // one.
      try {
        const auto request = request_of(*message);
        reply(request, {});
        subscribe(self->subscriptions_, self, kind, index, request);
      } catch (const std::exception& e) {
        reply(*video, e.what());
        // Passed on after the reply, so that the failure reaches the same handling as in the
        // branch without video.
        throw;
      }
    });
  }
  return conn;
}

// Finds or makes the provider for one stream and adds the subscriber to it. The table owns a
// reference to the provider, so the caller must keep the table for as long as the subscription
// should last.
void connections_factory::subscribe(subscription_table& table, const std::shared_ptr<orvane::ws::subscriber>& subscriber,
                                    const stream_kind& kind, std::uint8_t index, stream_request request) {
  auto& subscribed = table[kind.type];
  // Asking again for a stream already held goes to the same provider with the new request, without
  // going through the registry.
  if (index < subscribed.size() && subscribed[index]) {
    subscribed[index]->add_subscriber(subscriber, request);
    return;
  }
  auto provider = registry_.provider(
      kind, index, [this](bool fresh) { return timeline_.provision_start(fresh); },
      [this] { return timeline_.paused(); }, subscriber, request);
  // Grows the list just far enough: index 3 in an empty list makes 4 slots, of which 0 to 2 stay
  // null. That is why the test above looks at the slot as well as the size.
  if (subscribed.size() < index + 1u) subscribed.resize(index + 1u);
  subscribed[index] = provider;
  provider->add_subscriber(subscriber, request);
}

connections_factory::subscription_table connections_factory::subscribe_all(
    const std::shared_ptr<orvane::ws::subscriber>& subscriber, picture_request pictures) {
  subscription_table table;
  for (const auto& stream : streams().streams()) {
    const auto* kind = stream_kind_named(stream.kind);
    if (!kind) continue;
    // A stream that fails is logged and skipped, so that one broken source does not cost the
    // caller the others.
    try {
      subscribe(table, subscriber, *kind, static_cast<std::uint8_t>(stream.index), pictures);
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(error) << "Cannot serve " << log_text(stream.kind) << "/" << stream.index << ": "
                               << log_text(e.what());
    }
  }
  return table;
}

void connections_factory::on_config(const std::shared_ptr<connection>& conn, const fbs::Config& config) {
  // Held until the reply is built, so that another client's request cannot change the settings
  // between this one's changes and the answer that tells them.
  std::lock_guard lock(config_mutex_);
  radar_range_.request(config.radar_range());
  if (config.pause() != timeline_.paused()) {
    BOOST_LOG_TRIVIAL(info) << (config.pause() ? "Pausing..." : "Resuming...");
    timeline_.set_paused(config.pause());
  }
  if (options_.recording && (config.recording_start() || config.recording_rate())) {
    // Turns a FlatBuffers optional into a std::optional<double>, keeping absent apart from 0. It
    // is generic because start and rate may have different number types.
    const auto given = [](auto value) -> std::optional<double> {
      if (!value) return std::nullopt;
      return static_cast<double>(*value);
    };
    try {
      timeline_.seek(given(config.recording_start()), given(config.recording_rate()));
    } catch (const std::invalid_argument& e) {
      BOOST_LOG_TRIVIAL(warning) << "Seek refused: " << log_text(e.what());
    }
  }
  std::string snapshot_file;
  if (config.snapshot()) {
    const std::string label = config.snapshot_label() ? config.snapshot_label()->str() : "";
    try {
      if (!snapshots) throw std::invalid_argument("the server keeps no ring of the last minutes (--record_ring)");
      snapshot_file = snapshots(label, conn->client_number());
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(warning) << "Snapshot refused: " << log_text(e.what());
    }
  }
  // Sent even when the seek or the snapshot was refused; the file name is then empty and left out
  // of the reply.
  conn->send(make_config_reply(conn->client_number(), snapshot_file));
}

flatbuffers::FlatBufferBuilder connections_factory::config_reply(unsigned client) {
  std::lock_guard lock(config_mutex_);
  return make_config_reply(client);
}

// Expects config_mutex_ to be held. on_config, which already has the lock, calls this directly,
// and config_reply takes the lock first.
flatbuffers::FlatBufferBuilder connections_factory::make_config_reply(unsigned client,
                                                                     const std::string& snapshot_file) {
  flatbuffers::FlatBufferBuilder builder(1024);
  // FlatBuffers does not allow a table or string to be built inside another table, so the
  // calibration and the file name are finished before CreateConfig. An offset of 0 leaves the
  // field out.
  const auto calibration = calibration_ ? fbs::Calibration::Pack(builder, calibration_.get()) : 0;
  flatbuffers::Optional<double> position, length;
  flatbuffers::Optional<float> rate;
  if (options_.recording) {
    const auto& playback = options_.recording->playback();
    position = playback->position(std::chrono::system_clock::now());
    rate = static_cast<float>(playback->settings().rate);
    length = playback->length_seconds();
  }
  flatbuffers::Optional<std::uint32_t> number;
  // Client 0 stands for no number, and the field is then absent from the reply.
  if (client) number = client;
  const auto file = snapshot_file.empty() ? 0 : builder.CreateString(snapshot_file);
  const auto reply = fbs::CreateConfig(builder, calibration, options_.annotated_cameras, radar_range_.requested(),
                                       options_.radar_snr_threshold, options_.static_accumulation,
                                       options_.dynamic_accumulation, timeline_.paused(), position, rate, length, number,
                                       0, false, file);
  builder.Finish(fbs::CreateMessage(builder, fbs::MessageType_Config, reply.Union()));
  return builder;
}

}  // namespace orvane::gui::backend
