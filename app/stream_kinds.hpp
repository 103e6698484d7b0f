#pragma once
// The stream kinds the server offers: for each, the message type a client
// subscribes with, the option naming its sources, which item of that option a
// subscription asks for, and how its provider is made. The kinds, their names
// and their items come from the schema's table of kinds
// (fbs/stream_kinds_generated.h); the server adds each kind's help and maker
// (docs/architecture.md, "Adding a sensor kind").

#include "app/source_spec.hpp"
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "fbs/orvane_generated.h"
#include "providers/recording/recording_player.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// What turns the options into a running server, apart from the port.
struct server_options {
  // The sources of each stream kind, by message type: its option's value.
  std::array<std::string, message_type_count> inputs;
  std::string calibration;  // JSON, or the path of a JSON file; may be empty
  bool annotated_cameras = false;
  float radar_snr_threshold = 4.5f;
  int static_accumulation = -1;
  int dynamic_accumulation = -1;
  double replay_duration = -1;  // seconds; the replays loop when positive
  // The recording played back, when one is (recording_streams): its
  // streams are then the server's, and `inputs` are all empty.
  std::shared_ptr<recording_player> recording;
};

// Everything a maker may use. Makers run outside the provider registry's
// lock, and build a provider that starts nothing (see data_provider.hpp).
struct provider_request {
  source_spec source;  // the requested item, never empty: set by make_provider
  std::uint8_t index;
  std::chrono::system_clock::time_point start;  // the replays' shared start
  bool paused;
  const server_options& options;
  const orvane::fbs::CalibrationT* calibration;  // null without one
  std::mutex& oak_device_mutex;                  // one OAK device open at a time
  // The provider of lidar 0, shared with localization from the lidar's GNSS.
  std::function<std::shared_ptr<lidar_provider>()> lidar_zero;
};

struct stream_kind {
  orvane::fbs::MessageType type;
  const char* name;    // "radar", as the schema names the kind
  const char* option;  // "radar_input"
  const char* help;
  // The item of the option that a subscription message asks for.
  std::uint8_t (*index_of)(const orvane::fbs::Message& subscription);
  // The provider of a configured item; throws std::invalid_argument (or a
  // provider's own error) for one it cannot serve.
  std::shared_ptr<data_provider> (*make)(const provider_request& request);
};

// Every kind, in message type order.
std::span<const stream_kind> stream_kinds();

// What a subscription asks of a picture stream (CameraFrame, FreespaceFrame):
// without an image, the pictures as the stream has them; with an image of
// format jpeg, JPEG files; of format passthrough, raw planes. as_sent for any
// other kind. Throws std::invalid_argument for any other format, naming it.
picture_request picture_request_of(const orvane::fbs::Message& subscription);

// The video form a subscription of a picture stream asks for (h264, with
// the layer it names or by_link; vp8; vp9), however well it asks; nothing
// for any other subscription.
std::optional<stream_request> video_form_asked(const orvane::fbs::Message& subscription);

// What a subscription asks of its stream: picture_request_of for a picture
// stream, and for H.264 the layer its image names (by_link unless full or
// low); for a lidar, its encoding and voxel size. Throws
// std::invalid_argument for a layer or an encoding the server does not
// know, and for a
// voxel size that is negative, not finite, or outside 0.001 to 10 metres (0
// is no thinning), naming it.
stream_request request_of(const orvane::fbs::Message& subscription);

// A kind's name in the health endpoints and recording topics ("radar");
// empty for a type that is no stream kind.
std::string stream_name(orvane::fbs::MessageType type);
// The kind of that name ("radar"), or null.
const stream_kind* stream_kind_named(const std::string& name);

// The streams of a recording that this server serves: each channel named
// "<kind>/<index>" for a kind of stream_kinds() and an index up to 255.
std::vector<recording_player::stream> recording_streams(const orvane::recording::recording_set& recording);

// The provider of item `request.index` of `input` for `kind`: with a
// recording played back, its stream of that kind and index; one that sends
// nothing when the kind is not configured (`input` empty), when the item is
// empty or when the index is beyond the list; kind.make otherwise. Throws
// std::invalid_argument for a malformed value, or an index above 0 of a value
// that is not a bracketed list; what kind.make throws.
std::shared_ptr<data_provider> make_provider(const stream_kind& kind, const std::string& input,
                                             provider_request request);

// The provider of lidar `index` from the lidar option's value.
std::shared_ptr<lidar_provider> make_lidar_provider(const std::string& input, std::uint8_t index,
                                                    const std::chrono::system_clock::time_point& start, bool paused);

}  // namespace orvane::gui::backend
