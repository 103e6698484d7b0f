#pragma once
// A constant position and heading, for setups without a positioning device:
// sent twice a second while not paused.

#include "distribution/data_provider.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::gui::backend {

struct fixed_position {
  double latitude = 0, longitude = 0, heading = 0;
};

// "lat lon heading", read as stream-extracted floating-point numbers: the
// first value that is not a number and all after it are 0; text after the
// third is ignored.
fixed_position parse_fixed_position(const std::string& text);

class fixed_localization_provider final : public not_restartable_data_provider {
 public:
  fixed_localization_provider(const std::string& text, bool paused);
  // Returns promptly; it does not wait out the half-second rhythm.
  ~fixed_localization_provider() override;

  void set_paused(bool paused) override { paused_ = paused; }

 protected:
  void on_start() override;
  void on_stop() override;

 private:
  void run(fixed_position position);

  const fixed_position position_;
  std::atomic<bool> paused_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace orvane::gui::backend
