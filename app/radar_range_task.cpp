/*
 * Passes the range a client asks for to a worker thread, which alone asks the radars and touches
 * applied_, so the caller never waits for them.
 */
#include "app/radar_range_task.hpp"

#include "providers/radar/radar_udp_provider.hpp"

#include <boost/log/trivial.hpp>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

radar_range_task::radar_range_task() : worker_([this](fbs::RadarRange& range) { apply(range); }) {}

void radar_range_task::request(fbs::RadarRange range) {
  if (range == fbs::RadarRange_unknown_range) return;
  // Stored before the offer, so requested() already tells the new range when the worker takes it
  // up.
  requested_ = range;
  worker_.offer(range);
}

void radar_range_task::apply(fbs::RadarRange range) {
  if (range == applied_) return;
  applied_ = range;
  // Radars may answer slowly: no lock is held while asking them.
  const char* name = fbs::EnumNameRadarRange(range);
  if (radar_pointcloud_udp_provider::set_radars_range(range))
    BOOST_LOG_TRIVIAL(info) << "Radars range updated: " << name;
  else
    BOOST_LOG_TRIVIAL(warning) << "Failed to update radars range: " << name;
}

}  // namespace orvane::gui::backend
