#pragma once
// One stream of an MCAP recording made by the server (or the probe), played
// back on the shared replay clock by the messages' log times: the channel
// "<kind>/<index>" of the recording, each message sent exactly as recorded.
// All the streams of a recording share one origin (its first message, moved
// on by the playback's start), so they play in step; the playback's rate
// speeds them up or slows them down. Each run reads the playback settings
// anew, so a seek is a restart.

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "providers/recording/playback_control.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::gui::backend {

class recording_provider final : public data_provider {
 public:
  // A recording that cannot be read, a channel missing from it or of another
  // schema end each run with an error record naming the file.
  recording_provider(std::shared_ptr<const playback_control> playback, std::string topic,
                     orvane::fbs::MessageType type, const std::chrono::system_clock::time_point& start, bool paused);
  ~recording_provider() override;

  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;

 private:
  void read(std::int16_t run_id);

  const std::shared_ptr<const playback_control> playback_;
  const std::string topic_;
  const orvane::fbs::MessageType type_;
  data_provider_replay_sync clock_;
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
