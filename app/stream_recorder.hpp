#pragma once
// The server's own subscriber that records every configured stream into MCAP
// files (--record_output), so a drive is kept whether or not a GUI is
// connected. Each message is recorded exactly as it goes on the wire, on the
// channel "<kind>/<index>" of its stream, stamped with the time the server
// sent it. The Config reply goes into each file's metadata.

#include "app/foxglove_topics.hpp"
#include "app/stream_hub.hpp"
#include "recording/recorder.hpp"
#include "recording/snapshot_recorder.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

namespace orvane::gui::backend {

// What the recording's channels hold: the server's own messages
// (orvane.fbs.Message, which playback reads), or the published Foxglove
// schemas (protobuf), which the Foxglove and Lichtblick viewers draw: each
// stream with a schema, pictures as JPEG (foxglove.CompressedImage) or, when
// a video form is asked for, as foxglove.CompressedVideo, and the
// calibration's transforms on the channel "calibration".
enum class record_schema { native, foxglove };

// How much of the disk the recording may take (see recorder_settings):
// the folder's bound and its split files' count, and the free space left.
struct recording_bounds {
  std::uint64_t keep_bytes = 0;
  std::size_t keep_files = 0;
  std::uint64_t min_free_bytes = 0;
};

// Recording only the last minutes, in memory, and writing them when a
// snapshot is asked for (see recording/snapshot_recorder.hpp), into
// `folder`.
struct snapshot_ring {
  std::string folder;
  std::chrono::seconds span{60};
  std::uint64_t max_bytes = 512u * 1024 * 1024;
  std::chrono::seconds after{10};
};

class stream_recorder {
 public:
  // Starts recording to `path` (split as `split` says: "600s", "2GB", or
  // empty) and subscribes to every stream `hub` lists, taking pictures in
  // the form `pictures` asks for; `config` is the Config reply kept in each
  // file's metadata. A Foxglove recording watches the streams' channels of
  // `topics` instead, so each message is converted once, off the
  // provider's thread, for the recorder and the Foxglove clients alike
  // (`topics` is used only while the recorder starts). Throws std::invalid_argument for a bad split and
  // std::system_error when the file cannot be made. Must be destroyed
  // before `hub`. A stream that cannot be served is told in an error
  // record, and the others are recorded.
  // With record_schema::foxglove, pictures are taken as JPEG unless
  // `pictures` asks for a video form. A video form's files each start at a
  // keyframe of every stream (see recording/recorder.hpp).
  static std::unique_ptr<stream_recorder> start(stream_hub& hub, foxglove_topics& topics,
                                                flatbuffers::FlatBufferBuilder config, const std::string& path,
                                                const std::string& split,
                                                picture_request pictures = picture_request::raw,
                                                record_schema schema = record_schema::native,
                                                recording_bounds bounds = {},
                                                std::optional<snapshot_ring> ring = std::nullopt);
  // With a ring: starts a snapshot, or extends the one under way, and
  // returns its file's name. Throws std::invalid_argument for a bad label
  // or without a ring, std::system_error when the file cannot be made or
  // written.
  std::string snapshot(const std::string& label, const std::string& client);
  // What the ring holds now; nothing without one.
  std::optional<orvane::recording::ring_figures> ring_figures() const;
  // Lets go of the streams, then finishes the recording.
  ~stream_recorder();
  stream_recorder(const stream_recorder&) = delete;
  stream_recorder& operator=(const stream_recorder&) = delete;

 private:
  class sink;
  // The streams subscribed, as the hub answers; shared with the answers
  // still under way.
  struct held_streams {
    std::mutex mutex;
    bool done = false;
    std::vector<stream_hub::subscription> held;
    std::vector<std::shared_ptr<foxglove_topics::topic>> watched;
  };
  stream_recorder(std::shared_ptr<sink> recording_sink, stream_hub& hub, foxglove_topics& topics,
                  picture_request pictures);

  std::shared_ptr<sink> sink_;
  const std::shared_ptr<held_streams> held_ = std::make_shared<held_streams>();
};

}  // namespace orvane::gui::backend
