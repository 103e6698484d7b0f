#pragma once
// The streams as Foxglove channels: one channel for every stream the server
// could serve, named as a recording names it ("radar/0"), a second one for
// every camera and freespace stream with its pictures as H.264 video
// ("camera/0/h264"), a third for one played from a VP9 file with the file's
// own frames ("camera/0/vp9"), and one for the calibration's transforms. A
// channel
// that Foxglove clients watch is a topic: it subscribes to the stream's
// provider as a native client does (pictures as JPEG or H.264, clouds as
// sent), converts each message once, on a thread of its own that skips to
// the newest message when it falls behind (a video topic then sends nothing
// until the next keyframe, and asks for one), and hands the same bytes to
// every client that watches it. A topic lives while a client watches it.

#include "app/stream_kinds.hpp"
#include "distribution/data_provider.hpp"
#include "foxglove/protocol.hpp"
#include "foxglove/session.hpp"
#include "ws/subscriber.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::fbs {
struct CalibrationT;
}

namespace orvane::gui::backend {

class foxglove_topics {
 public:
  // Subscribes `subscriber` to item `index` of `kind`, asking `request`;
  // what is returned holds the provider until it is let go of.
  using subscribe_function = std::function<std::shared_ptr<void>(
      const std::shared_ptr<orvane::ws::subscriber>& subscriber, const stream_kind& kind, std::uint8_t index,
      stream_request request)>;

  struct stream {
    const stream_kind* kind;
    unsigned index;
    bool vp9;  // a picture stream whose source is a VP9 file: its frames get a channel of their own
  };
  // One channel per stream, in their order, then the calibration's when
  // `calibration` is given (it must outlive this object).
  foxglove_topics(const std::vector<stream>& streams, const orvane::fbs::CalibrationT* calibration,
                  subscribe_function subscribe);
  ~foxglove_topics();
  foxglove_topics(const foxglove_topics&) = delete;
  foxglove_topics& operator=(const foxglove_topics&) = delete;

  const std::vector<orvane::foxglove::channel>& channels() const { return channels_; }

  // What one client watches: each topic it holds. Let go of on the
  // client's strand.
  using watching = std::map<std::uint32_t, std::shared_ptr<void>>;

  // `client` starts watching `channel`: the topic is made (and its stream
  // subscribed) when no other client watches it. The calibration's
  // transforms go to the client at once.
  std::shared_ptr<void> watch(const orvane::foxglove::channel& channel,
                              const std::shared_ptr<orvane::foxglove::session>& client);

 private:
  class topic;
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
  };

  std::vector<orvane::foxglove::channel> channels_;
  std::vector<entry> entries_;
  const orvane::fbs::CalibrationT* const calibration_;
  const subscribe_function subscribe_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::weak_ptr<topic>> topics_;
};

}  // namespace orvane::gui::backend
