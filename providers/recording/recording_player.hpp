#pragma once
// Plays back the streams of one recording with one reader: a thread that
// reads each chunk of the files once, whatever the number of streams, and
// hands each message, as it falls due on the recording's replay clock, to
// the provider of its stream. All streams share that clock, whose origin is
// the recording's first message moved on by the playback's start, so they
// play in step; the playback's rate speeds them up or slows them down.
//
// A stream is played while its provider is attached, and the reader runs
// while any is. Each run reads the playback settings anew, so a seek is a
// restart.
//
// A video stream (pictures recorded as H.264, VP8 or VP9) starts at its
// keyframe at or before the run's start: the frames from that keyframe up
// to the start go first, at once, so that a decoder shows the picture of
// the start point (looked for up to video_lead_in_span back, and at most
// video_lead_in_bytes of them).

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "providers/recording/playback_control.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::gui::backend {

class recording_player {
 public:
  using time_point = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds video_lead_in_span{10};
  static constexpr std::size_t video_lead_in_bytes = 64u * 1024 * 1024;

  // A stream of the recording: its channel, and the kind and index it is
  // served as.
  struct stream {
    std::string topic;  // "<kind>/<index>"
    orvane::fbs::MessageType type;
    std::uint8_t index;
  };

  // Starts no thread. A stream whose channel holds other messages than
  // orvane.fbs.Message is never played: attaching it logs why.
  recording_player(std::shared_ptr<playback_control> playback, std::vector<stream> streams);
  // Stops and joins the reader.
  ~recording_player();
  recording_player(const recording_player&) = delete;
  recording_player& operator=(const recording_player&) = delete;

  const std::vector<stream>& streams() const { return streams_; }
  // The position in the recording, the rate and the seeks.
  const std::shared_ptr<playback_control>& playback() const { return playback_; }

  // `provider` gets the messages of streams()[at] from now on, until it is
  // detached. The first provider attached starts a run at `start` (paused
  // when `paused`); one attached during a run that began at another start
  // restarts it there.
  void attach(std::size_t at, data_provider& provider, const time_point& start, bool paused);
  // Stops handing streams()[at] anything; returns once a message being handed
  // over has been. The last one detached stops the reader. Never called on
  // the reader's thread (providers are not destroyed on the threads that
  // feed them).
  void detach(std::size_t at);
  // Starts the run again at `start`, unless the current run began there:
  // every stream's provider passes on the timeline's restart, and the first
  // one does it.
  void restart(const time_point& start);
  void set_paused(bool paused) { clock_.set_paused(paused); }

 private:
  void read(std::int16_t run_id);
  // Each video stream's frames from its last keyframe before `from` (ns)
  // up to it, verified; empty for every other stream.
  using frames = std::vector<std::shared_ptr<std::vector<std::uint8_t>>>;
  std::vector<frames> video_lead_in(const std::vector<std::string>& topics, std::uint64_t from) const;
  // The caller holds control_mutex_.
  void start_run(const time_point& start);

  const std::shared_ptr<playback_control> playback_;
  const std::vector<stream> streams_;
  std::vector<std::string> unplayable_;  // beside streams_: why, or empty
  data_provider_replay_sync clock_;

  // Orders attaching, detaching and restarts; taken first, and never on the
  // reader's thread, which these join.
  std::mutex control_mutex_;
  std::optional<time_point> run_start_;  // none while the reader is stopped
  std::size_t attached_ = 0;

  // The providers attached, and how many messages are being handed to each
  // (by the reader, outside the lock): a detach waits for those, so one
  // detached gets nothing more.
  std::mutex providers_mutex_;
  std::condition_variable handed_;
  std::vector<data_provider*> providers_;  // beside streams_
  std::vector<unsigned> handing_;          // beside streams_

  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
