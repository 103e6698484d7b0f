/*
 * Lets Foxglove clients steer and follow the server's playback, parameters and snapshots. A shared
 * core turns each client request into a control_request, or into a refusal with its reason, and
 * passes it to the client controls; the answer comes back in a callback that replies to the asking
 * session if it still exists. Timeline changes, applied requests and a periodic check all lead to
 * changed(), which compares the present values with those last sent and tells every joined session
 * the difference. One mutex guards the session list and those last values.
 */
#include "app/foxglove_controls.hpp"

#include "providers/recording/playback_control.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::gui::backend {

namespace fg = orvane::foxglove;
namespace fbs = orvane::fbs;
namespace json = boost::json;

namespace {

constexpr std::uint32_t snapshot_service = 1;
constexpr const char* who = "a Foxglove client";

// The radar ranges a client may ask for, by their names.
std::optional<fbs::RadarRange> radar_range_named(const std::string& name) {
  // The name must match the schema's enum name exactly; anything else, such as "Short_Range",
  // gives nullopt.
  for (const auto range : {fbs::RadarRange_short_range, fbs::RadarRange_medium_range, fbs::RadarRange_long_range,
                           fbs::RadarRange_ultralong_range}) {
    if (name == fbs::EnumNameRadarRange(range)) return range;
  }
  return std::nullopt;
}

std::string seconds_text(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", s);
  return text;
}

}  // namespace

// Used to tell an unknown parameter from a read-only one, so a parameter added to
// core::parameters() must be added here too.
const std::vector<std::string>& foxglove_controls::parameter_names() {
  static const std::vector<std::string> names = {
      "paused",          "radar_range",   "radar_snr_threshold", "static_accumulation", "dynamic_accumulation",
      "replay_duration", "recording_rate", "version"};
  return names;
}

// Held by shared_ptr so that the watching thread and late answers can still use it. What is
// offered is settled once in the constructor and not changed afterwards.
struct foxglove_controls::core {
  core(stream_hub& of, client_controls& steered, std::string server_version)
      : hub(of), controls(steered), version(std::move(server_version)) {
    const auto& timeline = hub.timeline();
    // Playback can be steered for a recording or for files replayed in a loop; otherwise neither
    // the capability nor a data span is offered.
    playback = hub.options().recording != nullptr || timeline.loops();
    offer.capabilities = {"time", "parameters", "parametersSubscribe"};
    if (playback) {
      offer.capabilities.emplace_back("playbackControl");
      offer.data_span = timeline.span();
    }
    // Looked at only here, so the snapshot function must be set before these controls are made, or
    // the service is not offered.
    if (controls.snapshots) {
      offer.capabilities.emplace_back("services");
      offer.supported_encodings = {"json"};
      services.push_back(
          {snapshot_service, "snapshot", "orvane/Snapshot",
           R"({"type":"object","properties":{"label":{"type":"string","maxLength":200,)"
           R"("description":"names the snapshot in its file's name and metadata"}},"additionalProperties":false})",
           R"({"type":"object","properties":{"file":{"type":"string",)"
           R"("description":"the snapshot's file, in the recording folder"}},"required":["file"]})"});
    }
  }

  // Builds all values afresh. Their order matters: the lines below fill entries 5 and 6 by index,
  // and changed() compares lists position by position.
  std::vector<fg::parameter> parameters() const {
    const auto state = controls.state();
    const auto& options = hub.options();
    std::vector<fg::parameter> values = {
        {"paused", state.paused},
        {"radar_range", std::string(fbs::EnumNameRadarRange(state.radar_range))},
        {"radar_snr_threshold", static_cast<double>(options.radar_snr_threshold)},
        {"static_accumulation", static_cast<std::int64_t>(options.static_accumulation)},
        {"dynamic_accumulation", static_cast<std::int64_t>(options.dynamic_accumulation)},
        {"replay_duration", std::nullopt},
        {"recording_rate", std::nullopt},
        {"version", version}};
    // Without a positive duration or a known rate the parameter stays in the list with no value,
    // rather than being left out.
    if (options.replay_duration > 0) values[5].value = options.replay_duration;
    if (state.rate) values[6].value = *state.rate;
    return values;
  }

  fg::playback_state playback_state(bool did_seek, std::string request_id) const {
    const auto state = controls.state();
    auto status = fg::playback_status::playing;
    // Pause wins over the end: a recording paused at 60 s of 60 s reports paused, and ended only
    // once it is no longer paused. Without a position or a length it is never reported as ended.
    if (state.paused) {
      status = fg::playback_status::paused;
    } else if (state.position_s && state.length_s && *state.position_s >= *state.length_s) {
      status = fg::playback_status::ended;
    }
    return {status, hub.timeline().now().time_ns, static_cast<float>(state.rate.value_or(1.0)), did_seek,
            std::move(request_id)};
  }

  // Tells every session what changed since the last time: the parameters
  // whose values moved, the playback state when it moved (always after a
  // restart, with the seek flag), and a restart's time.
  void changed(bool restarted) {
    // Held through the sending too, so two changes cannot interleave and a joining session cannot
    // slip in between the comparison and the sending.
    std::lock_guard lock(mutex);
    if (closed) return;
    auto values = parameters();
    std::vector<fg::parameter> moved;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The size check makes every value count as moved when there is no earlier list to compare
      // with.
      if (i >= last_parameters.size() || !(values[i] == last_parameters[i])) moved.push_back(values[i]);
    }
    last_parameters = values;
    std::optional<fg::playback_state> state;
    if (playback) {
      auto now = playback_state(restarted, {});
      // The time is left out of the comparison; it advances during playback, and the state would
      // otherwise be sent again at each periodic check.
      if (restarted || !last_state || now.status != last_state->status || now.speed != last_state->speed) {
        last_state = now;
        state = std::move(now);
      }
    }
    const auto at = hub.timeline().now();
    // Sessions do not sign off; the ones that have gone are dropped here and in join().
    std::erase_if(sessions, [](const auto& s) { return s.expired(); });
    for (const auto& weak : sessions) {
      const auto session = weak.lock();
      if (!session) continue;
      // The restart goes out first, so a session knows the new run and time before it gets the
      // state and values belonging to it.
      if (restarted) session->restarted(at.run, at.time_ns);
      if (state) session->send_playback_state(*state);
      if (!moved.empty()) session->parameters_changed(moved);
    }
  }

  // What a set request would change, or why it changes nothing.
  std::optional<control_request> request_for(const fg::set_parameters_request& request, std::string& refused) const {
    // All or nothing: one bad entry refuses the whole request. Setting "paused" to true together
    // with "version" yields "nothing was set: parameter "version" can only be read", and playback
    // is not paused. If a name is repeated, the last value holds.
    control_request control;
    control.client = who;
    std::vector<std::string> reasons;
    const auto& names = parameter_names();
    for (const auto& p : request.parameters) {
      // Serialized as JSON so that quotes and control characters in a client's name are escaped in
      // the message.
      const auto quoted = json::serialize(json::value(p.name));
      if (std::find(names.begin(), names.end(), p.name) == names.end()) {
        reasons.push_back("parameter " + quoted + " is not known");
      } else if (p.name == "paused") {
        if (const auto* paused = p.value ? std::get_if<bool>(&*p.value) : nullptr)
          control.paused = *paused;
        else
          reasons.push_back("parameter \"paused\" takes a boolean");
      } else if (p.name == "radar_range") {
        const auto* name = p.value ? std::get_if<std::string>(&*p.value) : nullptr;
        const auto range = name ? radar_range_named(*name) : std::nullopt;
        if (range)
          control.radar_range = *range;
        else
          reasons.push_back(
              "parameter \"radar_range\" takes one of \"short_range\", \"medium_range\", \"long_range\", "
              "\"ultralong_range\"");
      } else {
        reasons.push_back("parameter " + quoted + " can only be read");
      }
    }
    if (reasons.empty()) return control;
    refused = "nothing was set: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) refused += (i ? "; " : "") + reasons[i];
    return std::nullopt;
  }

  // The playback request as a control request, or why it changes nothing.
  std::optional<control_request> request_for(const fg::playback_request& request, std::string& refused) const {
    control_request control;
    control.client = who;
    // Every request sets the paused state, even one meant as a seek: any command other than pause
    // resumes playback.
    control.paused = request.command == fg::playback_command::pause;
    const auto state = controls.state();
    const double speed = request.speed;
    // NaN must be caught here, since it would pass both range comparisons below.
    if (!std::isfinite(speed) || speed <= 0) {
      refused = "the playback speed must be a positive number";
      return std::nullopt;
    }
    if (hub.options().recording) {
      if (speed < playback_control::min_rate || speed > playback_control::max_rate) {
        refused = "the playback speed must be from 0.1 to 10";
        return std::nullopt;
      }
      // The rate is sent to clients as a float, so an echoed one differs slightly: 0.3 comes back
      // as about 0.300000012. The tolerance keeps that from counting as a new rate.
      if (!state.rate || std::abs(speed - *state.rate) > 1e-6) control.rate = speed;
    } else if (std::abs(speed - 1) > 1e-6) {
      refused = "these files replay at speed 1 only";
      return std::nullopt;
    }
    if (request.seek_ns) {
      const auto span = *offer.data_span;
      // Both ends of the span are allowed. The check comes before the subtraction below, which
      // therefore cannot go below zero.
      if (*request.seek_ns < span.first || *request.seek_ns > span.second) {
        refused = "a seek must stay within the data, " + std::to_string(span.first) + " to " +
                  std::to_string(span.second) + " ns";
        return std::nullopt;
      }
      // Seeks are absolute times, while the control takes seconds from the start: with a span
      // starting at 5000000000 ns, a seek to 7500000000 ns gives 2.5.
      const auto into_s = static_cast<double>(*request.seek_ns - span.first) / 1e9;
      if (hub.options().recording) {
        control.start_s = into_s;
      } else if (into_s > 0.001) {
        refused = "these files replay in a loop, which starts over from its start: a seek goes to the start only "
                  "(asked for " + seconds_text(into_s) + " in)";
        return std::nullopt;
      } else {
        control.restart = true;
      }
    }
    return control;
  }

  stream_hub& hub;
  client_controls& controls;
  const std::string version;
  bool playback = false;
  fg::server_offer offer;
  std::vector<fg::service> services;

  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  // Weak, so that being listed here does not keep a client's session alive.
  std::vector<std::weak_ptr<fg::session>> sessions;
  std::vector<fg::parameter> last_parameters;
  std::optional<fg::playback_state> last_state;
};

namespace {
// The end of a recording comes with no request: it is looked for this often.
constexpr auto end_check_interval = std::chrono::milliseconds(200);
}  // namespace

foxglove_controls::foxglove_controls(stream_hub& hub, client_controls& controls, std::string version)
    : core_(std::make_shared<core>(hub, controls, std::move(version))) {
  // Set before the callbacks are registered, so the first change reports only the parameters that
  // differ from their values at startup.
  core_->last_parameters = core_->parameters();
  const std::weak_ptr<core> weak = core_;
  // The callbacks hold the core weakly, as the timeline and the controls may keep them after this
  // object has gone.
  hub.timeline().on_change([weak](bool restarted) {
    if (const auto c = weak.lock()) c->changed(restarted);
  });
  controls.applied = [weak] {
    if (const auto c = weak.lock()) c->changed(false);
  };
  if (core_->playback) {
    end_watch_ = std::thread([c = core_] {
      std::unique_lock lock(c->mutex);
      // Returns false on each timeout, which runs the check, and true once closed, which ends the
      // thread without waiting out the interval.
      while (!c->cv.wait_for(lock, end_check_interval, [&] { return c->closed; })) {
        // changed() takes the same mutex, which is not recursive; calling it with the lock held
        // would deadlock.
        lock.unlock();
        c->changed(false);
        lock.lock();
      }
    });
  }
}

foxglove_controls::~foxglove_controls() {
  {
    // Set under the mutex so the watching thread cannot miss it between testing the flag and going
    // to sleep. From then on changed() returns without telling anyone.
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
  }
  core_->cv.notify_all();
  // There is no thread when playback cannot be steered.
  if (end_watch_.joinable()) end_watch_.join();
}

const fg::server_offer& foxglove_controls::offer() const { return core_->offer; }
const std::vector<fg::service>& foxglove_controls::services() const { return core_->services; }
bool foxglove_controls::offers_playback() const { return core_->playback; }
bool foxglove_controls::offers_services() const { return !core_->services.empty(); }

void foxglove_controls::join(const std::shared_ptr<fg::session>& session) {
  // The session is listed and told the state under one lock, so any later change reaches it after
  // this first state.
  std::lock_guard lock(core_->mutex);
  std::erase_if(core_->sessions, [](const auto& s) { return s.expired(); });
  core_->sessions.push_back(session);
  // A new client learns where playback stands.
  if (core_->playback) session->send_playback_state(core_->playback_state(false, {}));
}

void foxglove_controls::playback(const std::shared_ptr<fg::session>& from, const fg::playback_request& request) {
  std::string refused;
  auto control = core_->request_for(request, refused);
  if (!control) {
    from->tell(fg::status_level::error, "playback control refused: " + refused);
    return;
  }
  // A pending request must not keep a departed client's session alive; the reply is skipped if it
  // has gone.
  const std::weak_ptr<fg::session> to = from;
  core_->controls.request(std::move(*control),
                          [c = core_, to, seeked = request.seek_ns.has_value(), id = request.id](const control_answer&) {
                            if (const auto session = to.lock())
                              session->send_playback_state(c->playback_state(seeked, id));
                          });
}

void foxglove_controls::get_parameters(const std::shared_ptr<fg::session>& from,
                                       const fg::get_parameters_request& request) {
  auto values = core_->parameters();
  // An empty list of names asks for every parameter. Unknown names are passed over without an
  // error.
  if (!request.names.empty()) {
    std::erase_if(values, [&](const fg::parameter& p) {
      return std::find(request.names.begin(), request.names.end(), p.name) == request.names.end();
    });
  }
  from->answer_parameters(values, request.id);
}

void foxglove_controls::set_parameters(const std::shared_ptr<fg::session>& from,
                                       const fg::set_parameters_request& request) {
  std::string refused;
  auto control = core_->request_for(request, refused);
  if (!control) {
    from->tell(fg::status_level::error, refused);
    return;
  }
  std::vector<std::string> names;
  for (const auto& p : request.parameters) names.push_back(p.name);
  const std::weak_ptr<fg::session> to = from;
  // Answers with the values read back after the request was handled, limited to the names the
  // client set, so it sees what really holds.
  core_->controls.request(std::move(*control), [c = core_, to, names, id = request.id](const control_answer&) {
    const auto session = to.lock();
    if (!session) return;
    auto values = c->parameters();
    std::erase_if(values, [&](const fg::parameter& p) {
      return std::find(names.begin(), names.end(), p.name) == names.end();
    });
    session->answer_parameters(values, id);
  });
}

void foxglove_controls::call_service(const std::shared_ptr<fg::session>& from, const fg::service_call& call) {
  // Checked although the client only hooks up calls when services are offered, since a call can
  // still name an id that does not exist.
  if (call.service != snapshot_service || core_->services.empty()) {
    from->fail_call(call, "service " + std::to_string(call.service) + " is not offered");
    return;
  }
  if (call.encoding != "json") {
    from->fail_call(call, "the service takes its request as json");
    return;
  }
  auto label = fg::read_label_request(call.payload);
  // The result holds either a label or a refusal; the refusal must be ruled out first, as std::get
  // below throws if no string is held.
  if (const auto* refused = std::get_if<fg::refused_request>(&label)) {
    from->fail_call(call, refused->reason);
    return;
  }
  control_request control;
  control.client = who;
  control.snapshot_label = std::move(std::get<std::string>(label));
  const std::weak_ptr<fg::session> to = from;
  // The call is copied into the callback because the reply needs it after this function has
  // returned.
  core_->controls.request(std::move(control), [to, call](const control_answer& answer) {
    const auto session = to.lock();
    if (!session) return;
    // An empty file name marks a failed snapshot, and the reason is then passed on to the caller.
    if (answer.snapshot_file.empty())
      session->fail_call(call, answer.snapshot_refused);
    else
      session->answer_call(call, json::serialize(json::object{{"file", answer.snapshot_file}}));
  });
}

}  // namespace orvane::gui::backend
