#pragma once
// One stream of an MCAP recording made by the server (or the probe), played
// back by the recording's player (recording_player.hpp): the channel
// "<kind>/<index>" of the recording, each message sent exactly as recorded.
// The provider attaches itself to the player while it lives; the
// timeline's restarts and pauses go to the player, which all of the
// recording's streams share.

#include "distribution/data_provider.hpp"
#include "providers/recording/recording_player.hpp"

#include <chrono>
#include <cstddef>
#include <memory>

namespace orvane::gui::backend {

class recording_provider final : public data_provider {
 public:
  // Plays player->streams()[stream] once started, from `start` unless the
  // player's run is already going on from there.
  recording_provider(std::shared_ptr<recording_player> player, std::size_t stream,
                     const std::chrono::system_clock::time_point& start, bool paused);
  ~recording_provider() override;

  void restart(const std::chrono::system_clock::time_point& start) override { player_->restart(start); }
  void set_paused(bool paused) override { player_->set_paused(paused); }

 protected:
  void on_start() override { player_->attach(stream_, *this, start_, paused_); }
  void on_stop() override { player_->detach(stream_); }

 private:
  const std::shared_ptr<recording_player> player_;
  const std::size_t stream_;
  const std::chrono::system_clock::time_point start_;
  const bool paused_;
};

}  // namespace orvane::gui::backend
