/*
 * Sends one position, parsed from text, as a Localization message every 500 ms from its own
 * thread, skipping the sends while paused. on_start launches the thread; on_stop sets stopping_
 * under mutex_, wakes the thread and joins it.
 */
#include "providers/localization/fixed_localization_provider.hpp"

#include "providers/localization/localization_message.hpp"

#include <chrono>
#include <sstream>

namespace orvane::gui::backend {

fixed_position parse_fixed_position(const std::string& text) {
  fixed_position position;
  std::istringstream in(text);
  in >> position.latitude >> position.longitude >> position.heading;
  return position;
}

fixed_localization_provider::fixed_localization_provider(const std::string& text, bool paused)
    : position_(parse_fixed_position(text)), paused_(paused) {}

fixed_localization_provider::~fixed_localization_provider() { stop(); }

void fixed_localization_provider::on_start() {
  sender_ = std::thread([this] { run(position_); });
}

void fixed_localization_provider::on_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
}

void fixed_localization_provider::run(fixed_position position) {
  const auto period = std::chrono::milliseconds(500);
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!paused_) {
      // Sending without the lock lets on_stop set stopping_ meanwhile; the loop condition sees it
      // afterwards.
      lock.unlock();
      auto builder = localization_message(position.latitude, position.longitude, position.heading, true);
      send(builder, orvane::fbs::MessageType_Localization);
      lock.lock();
    }
    // Counted from the previous deadline, not from now, so the time spent sending does not
    // lengthen the period.
    next += period;
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

}  // namespace orvane::gui::backend
