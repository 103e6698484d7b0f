#pragma once
// Replays an entities CSV recording: each frame becomes one EntitiesList, due
// 0.1 s per frame number after the first frame on the replay clock.

#include "distribution/frame_replay_provider.hpp"
#include "fbs/axes.hpp"

#include <chrono>
#include <string>

namespace orvane::gui::backend {

class entities_csv_provider final : public frame_replay_provider {
 public:
  // The replay starts at once; file errors are logged on the reader thread,
  // and that replay then ends.
  entities_csv_provider(std::string path, input_axes axes, const std::chrono::system_clock::time_point& start,
                        bool paused, double time_offset_seconds);
  ~entities_csv_provider() override;

 private:
  std::unique_ptr<frame_reader> open() override;

  const std::string path_;
  const input_axes input_axes_;
};

}  // namespace orvane::gui::backend
