/*
 * Runs a provider's reading loop on its own thread and ends it on request. The mutex guards the
 * handover of the device between that thread and the one calling stop(), while the stopping flag
 * ends paced waits.
 */
#include "providers/camera/oak_worker.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

#include <exception>
#include <stdexcept>

namespace orvane::gui::backend {

namespace {
struct stopped : std::exception {};
}  // namespace

void oak_worker::start(std::function<void()> body) {
  thread_ = std::thread([this, body = std::move(body)] {
    try {
      body();
    } catch (const stopped&) {
    } catch (const std::exception& e) {
      // Closing the device during a stop can make a pending read throw, so errors after that point
      // are not logged.
      if (!stopping_) BOOST_LOG_TRIVIAL(error) << "Reading from an OAK camera over USB failed: " << log_text(e.what());
    }
    std::shared_ptr<oak::device> device;
    {
      const std::lock_guard lock(mutex_);
      device = std::move(device_);
    }
    if (device) device->close();
  });
}

void oak_worker::stop() {
  std::shared_ptr<oak::device> device;
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so adopt() either stored its device in time to be closed here or sees
    // the flag and closes it itself.
    stopping_ = true;
    device = device_;
  }
  wake_.notify_all();
  if (device) device->close();  // wakes a blocked queue wait
  if (thread_.joinable()) thread_.join();
}

void oak_worker::adopt(std::shared_ptr<oak::device> device) {
  {
    const std::lock_guard lock(mutex_);
    if (!stopping_) {
      device_ = std::move(device);
      return;
    }
  }
  device->close();
  throw stopped();
}

bool oak_worker::sleep_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, deadline, [this] { return stopping_.load(); });
  return !stopping_;
}

void oak_worker::every(std::chrono::milliseconds interval, const std::function<void()>& turn) {
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    // Counted from the last deadline, not from now: at 100 ms, a turn from 100 to 350 is followed
    // at once by those due at 200 and 300.
    next += interval;
    if (!sleep_until(next)) break;
    turn();
  }
}

}  // namespace orvane::gui::backend
