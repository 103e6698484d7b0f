#pragma once
// Switches every radar on the network to the range the clients asked for last,
// on a thread of its own: radars may answer slowly, and nobody waits for them.

#include "distribution/latest_worker.hpp"
#include "fbs/orvane_generated.h"

#include <atomic>

namespace orvane::gui::backend {

class radar_range_task {
 public:
  radar_range_task();
  // Stops and joins the thread; a switch under way is finished first.
  ~radar_range_task() = default;
  radar_range_task(const radar_range_task&) = delete;
  radar_range_task& operator=(const radar_range_task&) = delete;

  // Asks for `range` (unknown_range asks for nothing); returns at once.
  void request(orvane::fbs::RadarRange range);
  // The range asked for last, unknown_range before any.
  orvane::fbs::RadarRange requested() const { return requested_; }

 private:
  // On the worker's thread: switches the radars unless they are at `range` already.
  void apply(orvane::fbs::RadarRange range);

  std::atomic<orvane::fbs::RadarRange> requested_{orvane::fbs::RadarRange_unknown_range};
  orvane::fbs::RadarRange applied_ = orvane::fbs::RadarRange_unknown_range;  // the worker's own
  latest_worker<orvane::fbs::RadarRange> worker_;  // last: started once the rest is ready
};

}  // namespace orvane::gui::backend
