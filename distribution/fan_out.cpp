#include "distribution/fan_out.hpp"

#include <boost/log/trivial.hpp>

#include <exception>
#include <string>

namespace orvane::gui::backend {

fan_out::fan_out(std::shared_ptr<stream_counters> counters) : counters_(std::move(counters)) {}

void fan_out::send(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
  counters_->made_message();
  const auto tagged = message.of_stream(counters_->stream());
  // Reused by every fan-out on this thread; emptied before it returns.
  thread_local std::vector<std::shared_ptr<orvane::ws::subscriber>> receivers;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const auto& weak) {
      auto held = weak.lock();
      if (!held) return true;
      receivers.push_back(std::move(held));
      return false;
    });
  }
  std::size_t failures = 0;
  std::string failure_reason;
  for (const auto& receiver : receivers) {
    // Whatever one subscriber's send throws, the others still get the message.
    try {
      receiver->send(tagged);
      counters_->sent(message.size());
    } catch (const std::exception& e) {
      counters_->dropped();
      if (failures++ == 0) failure_reason = e.what();
    }
  }
  // The last reference to a subscriber may go here, with no lock held.
  receivers.clear();
  for (std::size_t i = 0; i < failures; ++i) {
    refusal_log_.write(boost::log::trivial::error, [&] {
      return std::string("Failed to send a message of type ") + orvane::fbs::EnumNameMessageType(type) + ": " +
             failure_reason;
    });
  }
}

void fan_out::add(const std::shared_ptr<orvane::ws::subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  auto free_slot = subscribers_.end();
  // Compared without locking them, so no reference is dropped under the lock.
  for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
    if (!it->owner_before(subscriber) && !subscriber.owner_before(*it) && !it->expired()) return;
    if (it->expired() && free_slot == subscribers_.end()) free_slot = it;
  }
  if (free_slot != subscribers_.end())
    *free_slot = subscriber;
  else
    subscribers_.push_back(subscriber);
}

}  // namespace orvane::gui::backend
