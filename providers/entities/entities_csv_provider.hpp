#pragma once
// Replays an entities CSV recording: each frame becomes one EntitiesList, due
// 0.1 s per frame number after the first frame on the replay clock.

#include "distribution/data_provider.hpp"
#include "distribution/replay_sync.hpp"
#include "distribution/replay_thread.hpp"
#include "fbs/axes.hpp"

#include <chrono>
#include <string>

namespace orvane::gui::backend {

class entities_csv_provider final : public data_provider {
 public:
  // The replay starts at once; file errors are logged on the reader thread,
  // and that replay then ends.
  entities_csv_provider(std::string path, input_axes axes, const std::chrono::system_clock::time_point& start,
                        bool paused, double time_offset_seconds);
  ~entities_csv_provider() override;

  void restart(const std::chrono::system_clock::time_point& start) override;
  void set_paused(bool paused) override;

 private:
  void replay(std::chrono::system_clock::time_point start);

  const std::string path_;
  const input_axes input_axes_;
  data_provider_replay_sync clock_;
  replay_thread reader_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
