#pragma once
// The streams as Foxglove channels: one channel for every stream the server
// could serve, named as a recording names it ("radar/0"), a second one for
// every camera and freespace stream with its pictures as H.264 video
// ("camera/0/h264"), a third for one played from a VP9 file with the file's
// own frames ("camera/0/vp9"), a second one for every position stream with
// the vehicle's place on the map as a transform ("localization/0/transform"),
// and one for the calibration's transforms,
// which each watcher gets at once and then every second (a client that
// joins late, or clears what it holds, has them again within a second). A
// channel that Foxglove clients watch is a topic: it subscribes to the
// stream through the stream hub as a native client does (pictures as JPEG
// or H.264, clouds as sent), converts each message once, on a thread of its
// own that skips to the newest message when it falls behind (a video topic
// then sends nothing until the next keyframe, and asks for one), and hands
// the same bytes to every client that watches it. A topic lives while a
// client watches it; one whose stream cannot be served refuses each of its
// clients and is let go of, so the next client to watch makes it again.

#include "app/stream_hub.hpp"
#include "app/stream_kinds.hpp"
#include "distribution/data_provider.hpp"
#include "foxglove/channel_receiver.hpp"
#include "foxglove/protocol.hpp"
#include "foxglove/session.hpp"
#include "ws/subscriber.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::fbs {
struct CalibrationT;
}

namespace orvane::gui::backend {

class foxglove_topics {
 public:
  class topic;
  // Subscribes `subscriber` to item `index` of `kind`, asking `request`, and
  // calls `done` once, from any thread, with what became of it.
  using subscribe_function = std::function<void(
      const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_kind& kind, std::uint8_t index,
      stream_request request, std::function<void(stream_hub::outcome)> done)>;
  // Subscribing through `hub`, which must outlive the topics.
  static subscribe_function subscribing_through(stream_hub& hub);

  struct stream {
    const stream_kind* kind;
    unsigned index;
    bool vp9;  // a picture stream whose source is a VP9 file: its frames get a channel of their own
  };
  // Every stream `hub` lists, in its order.
  static std::vector<stream> streams_of(const stream_hub& hub);

  // What a message is stamped with when its provider sends it.
  using clock_function = std::function<orvane::foxglove::stamp()>;
  // The replay timeline of `hub` (which must outlive the topics), and the
  // wall clock for both times, in run 0.
  static clock_function timeline_of(const stream_hub& hub);
  static orvane::foxglove::stamp wall_clock();

  // One channel per stream, in their order, then the calibration's when
  // `calibration` is given (it must outlive this object). A radar, lidar,
  // camera or freespace stream that the calibration does not mount is told
  // in a warning, once.
  foxglove_topics(const std::vector<stream>& streams, const orvane::fbs::CalibrationT* calibration,
                  subscribe_function subscribe, clock_function clock = wall_clock);
  // Stops and joins the transforms' thread.
  ~foxglove_topics();
  foxglove_topics(const foxglove_topics&) = delete;
  foxglove_topics& operator=(const foxglove_topics&) = delete;

  const std::vector<orvane::foxglove::channel>& channels() const { return channels_; }

  // What one client watches: each topic it holds. Let go of on the
  // client's strand.
  using watching = std::map<std::uint32_t, std::shared_ptr<topic>>;

  // Called, from any thread, when the stream of the topic `of` that a client
  // watches cannot be served, with the reason; the client should let go of
  // the topic (on its strand) and end its subscription.
  using refused_function = std::function<void(const std::weak_ptr<topic>& of, const std::string& reason)>;

  // `client` (a client's session, or the recorder) starts watching
  // `channel`: the topic is made (and its stream subscribed) when no other
  // client watches it, and every message is converted once for all of
  // them. Null for the calibration, whose transforms go to the client at
  // once, and for a channel not advertised.
  std::shared_ptr<topic> watch(const orvane::foxglove::channel& channel,
                               const std::shared_ptr<orvane::foxglove::channel_receiver>& client,
                               refused_function refused);

 private:
  struct entry {
    orvane::foxglove::channel channel;
    const stream_kind* kind;  // null for the calibration
    unsigned index;
    std::string frame_id;     // the stream's name ("camera/0")
    stream_request request;   // what the topic asks the provider for
    // What its messages are to a client's outbox: a stream of the topic's
    // own, so that a client watching a stream's JPEG and its video keeps
    // them apart (none for the calibration).
    orvane::ws::stream_id stream;
    // A position stream's transform from the map: its positions place the
    // vehicle, whose antenna the calibration may mount.
    bool placement = false;
    std::optional<orvane::fbs::Position> antenna = std::nullopt;
  };

  // The topics by channel, shared with the subscriptions under way, which
  // may be answered after the topics are gone.
  struct live_topics {
    std::mutex mutex;
    std::map<std::uint32_t, std::weak_ptr<topic>> by_channel;
  };

  std::vector<orvane::foxglove::channel> channels_;
  std::vector<entry> entries_;
  const orvane::fbs::CalibrationT* const calibration_;
  const subscribe_function subscribe_;
  const clock_function clock_;
  const std::shared_ptr<live_topics> live_ = std::make_shared<live_topics>();

  // Sends the calibration's transforms to `watchers`, stamped now.
  void send_transforms(const std::vector<std::shared_ptr<orvane::foxglove::channel_receiver>>& watchers);
  void repeat_transforms();

  // The calibration's watchers, and the thread that sends them the
  // transforms every second while there is a calibration.
  std::mutex transforms_mutex_;
  std::condition_variable transforms_cv_;
  bool stopping_ = false;
  std::vector<std::weak_ptr<orvane::foxglove::channel_receiver>> transform_watchers_;
  const orvane::ws::stream_id transforms_stream_ = orvane::ws::new_stream("calibration");
  std::thread transforms_thread_;  // last: started once the rest is made
};

}  // namespace orvane::gui::backend
