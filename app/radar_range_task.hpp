#pragma once
// Switches every radar on the network to the range the clients asked for last,
// on a thread of its own: radars may answer slowly, and nobody waits for them.

#include "fbs/orvane_generated.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::gui::backend {

class radar_range_task {
 public:
  radar_range_task();
  // Stops and joins the thread; a switch under way is finished first.
  ~radar_range_task();
  radar_range_task(const radar_range_task&) = delete;
  radar_range_task& operator=(const radar_range_task&) = delete;

  // Asks for `range` (unknown_range asks for nothing); returns at once.
  void request(orvane::fbs::RadarRange range);
  // The range asked for last, unknown_range before any.
  orvane::fbs::RadarRange requested();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  orvane::fbs::RadarRange requested_ = orvane::fbs::RadarRange_unknown_range;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvane::gui::backend
