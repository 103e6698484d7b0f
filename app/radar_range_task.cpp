/*
 * Applies radar range changes on a worker thread: request() stores the latest range under the
 * mutex and wakes run(), which copies it out and contacts the radars with the lock released.
 */
#include "app/radar_range_task.hpp"

#include "providers/radar/radar_udp_provider.hpp"

#include <boost/log/trivial.hpp>

namespace orvane::gui::backend {

namespace fbs = orvane::fbs;

// thread_ is the last member declared, so the mutex, condition variable and flags exist before
// run() uses them.
radar_range_task::radar_range_task() : thread_([this] { run(); }) {}

radar_range_task::~radar_range_task() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void radar_range_task::request(fbs::RadarRange range) {
  if (range == fbs::RadarRange_unknown_range) return;
  {
    std::lock_guard lock(mutex_);
    requested_ = range;
  }
  cv_.notify_one();
}

fbs::RadarRange radar_range_task::requested() {
  std::lock_guard lock(mutex_);
  return requested_;
}

void radar_range_task::run() {
  auto applied = fbs::RadarRange_unknown_range;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] {
        // Requests arriving during a switch overwrite one another, so the thread goes straight to
        // the latest, or waits if that equals the one just tried.
        return stopping_ || (requested_ != fbs::RadarRange_unknown_range && requested_ != applied);
      });
      if (stopping_) return;
      applied = requested_;
    }
    // Radars may answer slowly: no lock is held while asking them.
    const char* name = fbs::EnumNameRadarRange(applied);
    if (radar_pointcloud_udp_provider::set_radars_range(applied))
      BOOST_LOG_TRIVIAL(info) << "Radars range updated: " << name;
    else
      BOOST_LOG_TRIVIAL(warning) << "Failed to update radars range: " << name;
  }
}

}  // namespace orvane::gui::backend
