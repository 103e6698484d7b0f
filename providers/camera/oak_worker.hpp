#pragma once
// The reading thread of an OAK provider: paced turns, and a stop that wakes a
// wait on the device's queues by closing the device.

#include "providers/camera/oak_device.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::gui::backend {

class oak_worker {
 public:
  oak_worker() = default;
  ~oak_worker() { stop(); }
  oak_worker(const oak_worker&) = delete;
  oak_worker& operator=(const oak_worker&) = delete;

  // Runs `body` on a new thread. An exception from it is logged at error
  // level as "Reading from an OAK camera over USB failed: <text>", unless it
  // came from stopping.
  void start(std::function<void()> body);
  // Ends the thread and waits for it; idempotent.
  void stop();

  // Keeps `device` so that `stop` can close it. Throws when already stopping.
  void adopt(std::shared_ptr<oak::device> device);
  // Waits until `deadline`; false when stopping.
  bool sleep_until(std::chrono::steady_clock::time_point deadline);
  // Calls `turn` every `interval` on an absolute schedule until stopping; a
  // late turn is followed by the next at once until the schedule is caught up.
  void every(std::chrono::milliseconds interval, const std::function<void()>& turn);
  bool stopping() const { return stopping_; }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<oak::device> device_;
  std::thread thread_;
};

}  // namespace orvane::gui::backend
