/*
 * Builds the table of paths that the server answers over HTTP: the viewer's pages, then the
 * endpoints, some of them added only when their setting is present. An entry carries a fixed body,
 * a `make` that produces one, a folder or a POST handler, and the entries that reach the disk also
 * name the pool's executor as their `work`. The status and metrics entries share one lambda for
 * the server's facts, so the two draw on the same sources. The handlers keep `this` or the
 * recorder's pointer, so both must outlive the table's use.
 */
#include "app/http_endpoints.hpp"

#include "app/stream_recorder.hpp"
#include "health/health_report.hpp"
#include "providers/recording/playback_control.hpp"
#include "viewer/viewer_pages.hpp"
#include "ws/folder_files.hpp"

#include <boost/json.hpp>

#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvane::app {
extern const char* const build_commit;
}

namespace orvane::gui::backend {

namespace {

// Empty for no recorder and for one without ring figures alike, so a caller may pass its pointer
// unchecked.
std::optional<ring_facts> ring_of(const stream_recorder* recorder) {
  if (!recorder) return std::nullopt;
  const auto figures = recorder->ring_figures();
  if (!figures) return std::nullopt;
  return ring_facts{.span_seconds = static_cast<double>(figures->span.count()),
                    .bytes = figures->bytes,
                    .messages = figures->messages,
                    .dropped = figures->dropped};
}

// The answer to POST /snapshot?label=...: the file started, or why not.
std::pair<unsigned, std::string> snapshot_answer(stream_recorder& recorder, std::string_view query) {
  // The text goes through the JSON serializer, so quotes and backslashes in a file name or an
  // error message come out escaped.
  const auto one = [](const char* key, std::string_view text) {
    return boost::json::serialize(boost::json::object{{key, text}}) + "\n";
  };
  // The order of the handlers matters: std::system_error derives from std::exception, so with the
  // general one first a full disk would answer 500 instead of 507.
  try {
    const auto label = orvane::ws::query_value(query, "label");
    return {200, one("file", recorder.snapshot(label, "HTTP POST /snapshot"))};
  } catch (const std::invalid_argument& e) {
    return {400, one("error", e.what())};
  } catch (const std::system_error& e) {
    // The file could not be made or written: the disk is full, say.
    return {507, one("error", e.what())};
  } catch (const std::exception& e) {
    return {500, one("error", e.what())};
  }
}

}  // namespace

http_endpoints::http_endpoints(const stream_registry& streams, settings with)
    : streams_(streams), settings_(std::move(with)), started_(std::chrono::steady_clock::now()) {
  // Reads the member, as `with` has been moved from by now.
  if (!settings_.record_folder.empty()) listing_.emplace(settings_.record_folder);
}

// The pool's own destructor would stop it and drop work not yet begun; join() first lets that work
// finish, while the listing and settings it uses still exist.
http_endpoints::~http_endpoints() { pool_.join(); }

orvane::ws::http_files http_endpoints::files() {
  auto files = orvane::viewer::viewer_pages();
  // Runs anew at each call, so the figures are those of the moment. Uptime comes from the steady
  // clock, which a change of the system's time does not shift, while the playback position is
  // asked for at the wall clock's now.
  const auto facts = [this] {
    std::optional<playback_facts> played;
    if (const auto& playback = settings_.playback)
      played = playback_facts{.length_seconds = playback->length_seconds(),
                              .position_seconds = playback->position(std::chrono::system_clock::now()),
                              .rate = playback->settings().rate,
                              .paused = playback->paused()};
    return server_facts{
        .clients = orvane::ws::connected_clients(),
        .client_limit = orvane::ws::client_limit(),
        .clients_waiting = orvane::ws::waiting_clients(),
        .uptime_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(),
        .version = ORVANE_VERSION,
        .commit = orvane::app::build_commit,
        .playback = played,
        .links = orvane::ws::client_links(),
        .ring = ring_of(settings_.recorder),
        .recordings = !settings_.record_folder.empty()};
  };
  // `facts` is captured by copy, since the handler runs after this function's locals are gone.
  files["/metrics"] = {.content_type = "text/plain; version=0.0.4; charset=utf-8",
                       .body = {},
                       .make = [this, facts] { return prometheus_metrics(streams_, facts()); },
                       .folder = {},
                       .post = {},
                       .work = {},
                       .headers = {}};
  files["/status"] = {.content_type = "application/json",
                      .body = {},
                      .make = [this, facts] { return status_json(streams_, facts()); },
                      .folder = {},
                      .post = {},
                      .work = {},
                      .headers = {}};
  // A web viewer fetches its layoutUrl from a page of another origin.
  if (const auto& layout = settings_.foxglove_layout; !layout.empty())
    files["/foxglove/layout.json"] = {.content_type = "application/json",
                                      .body = layout,
                                      .make = {},
                                      .folder = {},
                                      .post = {},
                                      .work = {},
                                      .headers = {{"Access-Control-Allow-Origin", "*"}}};
  // Decided while the table is built: without ring figures at this point the table has no
  // /snapshot path.
  if (auto* recorder = settings_.recorder; recorder && recorder->ring_figures()) {
    files["/snapshot"] = {.content_type = "application/json",
                          .body = {},
                          .make = {},
                          .folder = {},
                          .post = [recorder](std::string_view query) { return snapshot_answer(*recorder, query); },
                          .work = pool_.get_executor(),
                          .headers = {},
                          .steers = true};
  }
  // The constructor filled `listing_` on this same condition and the settings are const, so the
  // handler below may dereference it.
  if (const auto& folder = settings_.record_folder; !folder.empty()) {
    files["/recordings"] = {.content_type = "application/json",
                            .body = {},
                            .make = [this] { return listing_->json(); },
                            .folder = {},
                            .post = {},
                            .work = pool_.get_executor(),
                            .headers = {},
                            .steers = true};
    files["/recordings/"] = {.content_type = "application/octet-stream",
                             .body = {},
                             .make = {},
                             .folder = folder,
                             .post = {},
                             .work = pool_.get_executor(),
                             .headers = {},
                             .steers = true};
  }
  return files;
}

}  // namespace orvane::gui::backend
