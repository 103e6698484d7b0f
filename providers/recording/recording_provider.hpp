#pragma once
// One stream of an MCAP recording made by the server (or the probe), played
// back on the shared replay clock by the messages' log times: the channel
// "<kind>/<index>" of the file, each message sent exactly as recorded. All
// the streams of a file share one origin (the recording's first message,
// moved on by `start_s`), so they play in step; `rate` speeds the playback
// up or slows it down.

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace orvane::gui::backend {

struct playback_settings {
  double start_s = 0;  // seconds into the recording
  double rate = 1;     // 0.1 to 10
};

class recording_provider final : public data_provider {
 public:
  // A file that cannot be read, a channel missing from it or of another
  // schema end each run with an error record naming the file.
  recording_provider(std::string path, std::string topic, orvane::fbs::MessageType type,
                     const std::chrono::system_clock::time_point& start, bool paused, playback_settings settings);
  ~recording_provider() override;

  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;

 private:
  void read(std::int16_t run_id);

  const std::string path_, topic_;
  const orvane::fbs::MessageType type_;
  const playback_settings settings_;
  data_provider_replay_sync clock_;
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
