/*
 * Joins one Foxglove session to its connection, the shared topics and the shared controls through
 * hooks built in the constructor. Incoming messages go to the session, which calls the hooks on
 * the strand. Steering hooks check the client's role before handing the request on, while reading
 * parameters needs no role. A topic's refusal is posted back to the strand, since the watched
 * topics are touched only there.
 */
#include "app/foxglove_client.hpp"

#include "logging/connection_log.hpp"

namespace orvane::gui::backend {

namespace fg = orvane::foxglove;

foxglove_client::foxglove_client(std::weak_ptr<orvane::ws::connection> connection, foxglove_topics& topics,
                                 foxglove_controls& controls)
    : connection_(std::move(connection)), topics_(topics), controls_(controls) {
  fg::session::hooks hooks;
  // The hook holds the connection weakly, so the session does not keep it alive; once it has gone,
  // messages are dropped.
  hooks.send = [weak = connection_](orvane::ws::shared_message message) {
    if (const auto c = weak.lock()) c->send(std::move(message));
  };
  // The session calls these on the strand, where this object lives.
  hooks.watch = [this](const fg::channel& channel) {
    // Copied because the refusal callback may run after the channel reference has gone.
    const auto id = channel.id;
    watching_[id] = topics_.watch(channel, session_,
                                  [this, weak = connection_, id](const std::weak_ptr<foxglove_topics::topic>& of,
                                                                 const std::string& reason) {
                                    const auto c = weak.lock();
                                    if (!c) return;
                                    c->post_to_strand([this, c, id, of, reason] { refused(id, of, reason); });
                                  });
  };
  hooks.unwatch = [this](const fg::channel& channel) { watching_.erase(channel.id); };
  // Requests come on the strand, while the session lives.
  if (controls_.offers_playback())
    hooks.playback = [this](const fg::playback_request& request) {
      if (may("playback control", orvane::ws::role::control)) controls_.playback(session_, request);
    };
  hooks.get_parameters = [this](const fg::get_parameters_request& request) {
    controls_.get_parameters(session_, request);
  };
  hooks.set_parameters = [this](const fg::set_parameters_request& request) {
    if (may("setting parameters", orvane::ws::role::control)) controls_.set_parameters(session_, request);
  };
  if (controls_.offers_services())
    hooks.call_service = [this](const fg::service_call& call) {
      // A refused call gets two replies: may() sends a status message, and fail_call ends the call
      // itself, which would otherwise stay unanswered.
      if (may("the snapshot service", orvane::ws::role::record))
        controls_.call_service(session_, call);
      else
        session_->fail_call(call, refusal(orvane::ws::role::record));
    };
  // One stream made on first use and shared by every client's session.
  static const auto time_stream = orvane::ws::new_stream("time");
  session_ = std::make_shared<fg::session>("OrvaneGUIServer", controls_.offer(), topics_.channels(),
                                           controls_.services(), time_stream, std::move(hooks));
}

foxglove_client::~foxglove_client() { watching_.clear(); }

// The session is opened before it joins the controls, because join() sends it the playback state
// at once.
void foxglove_client::on_open() {
  connections_log().write(connection_log::event::opened, "New Foxglove connection has been successfully established");
  session_->open();
  controls_.join(session_);
}

void foxglove_client::on_message(const std::uint8_t* data, std::size_t size, bool text) {
  session_->on_message(data, size, text);
}

void foxglove_client::on_close() {
  session_->close();
  // Emptied through a local, so the member is not in the middle of being cleared while topics and
  // their streams are torn down.
  auto watching = std::move(watching_);
  watching.clear();  // may let go of topics, and they of their streams
}

std::string foxglove_client::refusal(orvane::ws::role needed) const {
  const auto c = connection_.lock();
  return c ? c->refusal(needed) : std::string("the client has gone");
}

bool foxglove_client::may(const char* what, orvane::ws::role needed) {
  const auto c = connection_.lock();
  // Relies on the roles being ordered, a higher one including the lower; a connection that has
  // gone counts as refused.
  if (c && c->granted() >= needed) return true;
  session_->tell(fg::status_level::error, std::string(what) + " refused: " + refusal(needed));
  return false;
}

void foxglove_client::refused(std::uint32_t channel_id, const std::weak_ptr<foxglove_topics::topic>& of, const std::string& reason) {
  const auto found = watching_.find(channel_id);
  // The client may have watched the channel again meanwhile, through a topic made since.
  if (found == watching_.end() || found->second != of.lock()) return;
  watching_.erase(found);
  session_->drop(channel_id, reason);
}

}  // namespace orvane::gui::backend
