#include "distribution/data_provider.hpp"

#include "fbs/fbs_connection.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace orvane::gui::backend {

namespace {
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

namespace {
std::atomic<std::size_t> failing_size{0};
}  // namespace

void fail_messages_above(std::size_t bytes) { failing_size = bytes; }

void ConnectionsHolder::send(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType type) {
  if (const auto limit = failing_size.load(std::memory_order_relaxed); limit && builder.GetSize() > limit)
    throw std::bad_alloc();
  // The builder's own buffer becomes the message every connection queues.
  auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  const auto* data = buffer->data();
  const auto size = buffer->size();
  send_message(orvane::ws::shared_message(std::move(buffer), data, size), type);
}

void ConnectionsHolder::send_message(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
  const auto size = message.size();
  counters_->made_message();
  // Clients whose send failed (most often a full queue); reported once the lock is released.
  std::size_t failures = 0;
  std::string failure_reason;
  {
    std::lock_guard lock(mutex_);
    for (auto i = connections_.size(); i-- > 0;) {
      auto connection = connections_[i].lock();
      if (!connection) {
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // Whatever one client's send throws (a full queue, a failed
      // allocation), the others still get the message.
      try {
        connection->send(message);
        counters_->sent(size);
      } catch (const std::exception& e) {
        counters_->dropped();
        if (failures++ == 0) failure_reason = e.what();
      }
    }
  }
  for (std::size_t i = 0; i < failures; ++i) {
    overflow_log_.write(boost::log::trivial::error, [&] {
      return std::string("Failed to send a message of type ") + orvane::fbs::EnumNameMessageType(type) + ": " +
             failure_reason;
    });
  }
}

void ConnectionsHolder::add_connection(const std::shared_ptr<fbs_connection>& connection) {
  std::lock_guard lock(mutex_);
  auto free_slot = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    auto held = it->lock();
    if (held == connection) return;
    if (!held && free_slot == connections_.end()) free_slot = it;
  }
  if (free_slot != connections_.end())
    *free_slot = connection;
  else
    connections_.push_back(connection);
}

live_data_provider::live_data_provider(bool paused, double time_offset_seconds)
    : delay_ns_(static_cast<std::int64_t>(time_offset_seconds * 1e9)), paused_(paused) {
  if (delay_ns_ < 0) delivery_thread_ = std::make_unique<std::thread>([this] { delayed_send_loop(); });
}

live_data_provider::~live_data_provider() {
  if (delivery_thread_) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    delivery_thread_->join();
    delivery_thread_.reset();
  }
}

void live_data_provider::send(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType type) {
  if (!delivery_thread_) {
    if (!paused_) ConnectionsHolder::send(builder, type);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(pending_message{now_ns() - delay_ns_, std::move(builder), type});
  }
  cv_.notify_one();
}

void live_data_provider::set_paused(bool paused) { paused_ = paused; }

void live_data_provider::delayed_send_loop() {
  using clock = std::chrono::system_clock;
  for (;;) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    pending_message entry = std::move(pending_.front());
    pending_.pop_front();
    const clock::time_point due{std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(entry.due_ns))};
    if (cv_.wait_until(lock, due, [this] { return stopping_; })) return;
    lock.unlock();
    if (!paused_) {
      try {
        ConnectionsHolder::send(entry.builder, entry.type);
      } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to deliver a delayed message: " << e.what();
      }
    }
  }
}

}  // namespace orvane::gui::backend
