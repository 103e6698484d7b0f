#pragma once
// Replays a radar recording stored as CSV: consecutive rows with the same
// "Frame" number form one point cloud, due 0.1 s after the previous frame
// number on the replay clock.

#include "distribution/frame_replay_provider.hpp"
#include "fbs/axes.hpp"

#include <chrono>
#include <string>

namespace orvane::gui::backend {

class radar_pointcloud_csv_provider final : public frame_replay_provider {
 public:
  // `obsolete` selects files in (right, forward, up) axes instead of
  // (forward, left, up). Points with an SNR below `snr_threshold` are dropped.
  // The replay starts at once; file errors are logged on the reader thread.
  radar_pointcloud_csv_provider(std::string path, int radar_index, bool obsolete,
                                const std::chrono::system_clock::time_point& start, bool paused,
                                float snr_threshold, double time_offset_seconds);
  ~radar_pointcloud_csv_provider() override;

 private:
  std::unique_ptr<frame_reader> open() override;

  const std::string path_;
  const int radar_index_;
  const input_axes input_axes_;
  const float snr_threshold_;
};

}  // namespace orvane::gui::backend
