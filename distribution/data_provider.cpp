/*
 * Takes finished messages from a source to the fan-out of their stream, at once or after a delay.
 * The base class runs start and stop at most once each and turns a builder's buffer into a shared
 * message. Live sources with a negative offset queue their builders for one delivery thread, which
 * sends each when it falls due; mutex_ guards that queue and its counts, and is never held during
 * a send. Lidars divert their Localization messages to a second fan-out.
 */
#include "distribution/data_provider.hpp"

#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::gui::backend {

namespace {
// The same clock delayed_send_loop waits on, so due times need no conversion between clocks.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

namespace {
// 0 turns the failure off.
std::atomic<std::size_t> failing_size{0};
}  // namespace

void fail_messages_above(std::size_t bytes) { failing_size = bytes; }

void data_provider::start() {
  // Held through on_start() too, so a stop() from another thread waits for a start under way and
  // then ends what it began.
  std::lock_guard lock(lifecycle_mutex_);
  if (started_ || stopped_) return;
  // Set first, so an on_start() that throws is not tried again, while stop() still cleans up after
  // it.
  started_ = true;
  on_start();
}

void data_provider::stop() {
  std::lock_guard lock(lifecycle_mutex_);
  if (stopped_) return;
  stopped_ = true;
  // A restart may have begun a run before start(): it ends here too.
  on_stop();
}

void data_provider::send(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType type) {
  // Tested before Release(), so the builder still holds its message when this throws.
  if (const auto limit = failing_size.load(std::memory_order_relaxed); limit && builder.GetSize() > limit)
    throw std::bad_alloc();
  // The builder's own buffer becomes the message every subscriber queues.
  auto buffer = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
  // Read ahead of the call, since the order in which arguments are evaluated, the move among them,
  // is not fixed.
  const auto* data = buffer->data();
  const auto size = buffer->size();
  send_message(orvane::ws::shared_message(std::move(buffer), data, size), type);
}

void lidar_provider::send_positions_to(std::shared_ptr<fan_out> positions) {
  // Comes first, so when it throws the earlier destination stays in place.
  enable_localization(positions != nullptr);
  // Locals go in reverse order, so this must be declared before the lock to outlive it.
  std::shared_ptr<fan_out> previous;  // let go of outside the lock
  std::lock_guard lock(positions_mutex_);
  previous = std::exchange(positions_, std::move(positions));
}

void lidar_provider::deliver(const orvane::ws::shared_message& message, orvane::fbs::MessageType type) {
  if (type != orvane::fbs::MessageType_Localization) return live_data_provider::deliver(message, type);
  // The copy keeps the fan-out alive while sending without the lock. A send under way may thus
  // still reach the old fan-out after send_positions_to has replaced it.
  std::shared_ptr<fan_out> positions;
  {
    std::lock_guard lock(positions_mutex_);
    positions = positions_;
  }
  if (positions) positions->send(message, type);
}

lidar_position_provider::lidar_position_provider(std::shared_ptr<lidar_provider> lidar) : lidar_(std::move(lidar)) {
  lidar_->send_positions_to(stream_fan_out());
}

lidar_position_provider::~lidar_position_provider() {
  // An exception leaving a destructor would end the process.
  try {
    lidar_->send_positions_to(nullptr);
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Failed to stop a lidar's positions: " << log_text(e.what());
  }
}

// The offset keeps its sign: -0.5 seconds becomes -500,000,000 ns, and only a negative value
// delays.
live_data_provider::live_data_provider(bool paused, double time_offset_seconds)
    : delay_ns_(static_cast<std::int64_t>(time_offset_seconds * 1e9)), paused_(paused) {}

// Harmless after stop(): the thread has been moved out by then, so nothing is joined twice.
live_data_provider::~live_data_provider() { on_stop(); }

void live_data_provider::on_stop() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock but joined without it, as the delivery thread needs the mutex to
    // see stopping_.
    thread = std::move(delivery_thread_);
  }
  cv_.notify_all();
  if (thread) thread->join();
}

void live_data_provider::send(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType type) {
  if (delay_ns_ >= 0) {
    if (!paused_) data_provider::send(builder, type);
    return;
  }
  std::vector<pending_message> dropped;  // let go of outside the lock
  std::uint64_t dropped_so_far = 0;
  {
    std::lock_guard lock(mutex_);
    // A thread made after on_stop() would never be joined.
    if (stopping_) return;
    if (!delivery_thread_) delivery_thread_ = std::make_unique<std::thread>([this] { delayed_send_loop(); });
    // Counted before the next line moves the builder away.
    pending_bytes_ += builder.GetSize();
    // The delay is negative, so subtracting it gives a later time: -2 seconds makes the message
    // due 2 seconds from now.
    pending_.push_back(pending_message{now_ns() - delay_ns_, std::move(builder), type});
    // The newest always waits; the oldest go for it.
    while (pending_bytes_ > max_delayed_bytes && pending_.size() > 1) {
      pending_bytes_ -= pending_.front().builder.GetSize();
      dropped.push_back(std::move(pending_.front()));
      pending_.pop_front();
      ++dropped_;
    }
    dropped_so_far = dropped_;
  }
  cv_.notify_one();
  if (!dropped.empty()) {
    // Shared by all live providers and never destroyed, so a thread still running at process exit
    // can use it.
    static auto& log = *new rate_limited_log("Delayed messages dropped", std::chrono::seconds(10), 1);
    log.write(boost::log::trivial::warning, [&] {
      return "Delaying " + orvane::ws::stream_name(counters().stream()) + " holds more than " +
             std::to_string(max_delayed_bytes >> 20) +
             " MiB waiting out its time offset: its oldest waiting messages were dropped (" +
             std::to_string(dropped_so_far) + " so far)";
    });
  }
}

std::size_t live_data_provider::delayed_bytes() {
  std::lock_guard lock(mutex_);
  return pending_bytes_;
}

std::uint64_t live_data_provider::delayed_dropped() {
  std::lock_guard lock(mutex_);
  return dropped_;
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
    // From here the message no longer counts towards max_delayed_bytes and cannot be dropped for
    // it, even while it waits below.
    pending_bytes_ -= entry.builder.GetSize();
    const clock::time_point due{std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(entry.due_ns))};
    // Waiting releases the mutex, so send() can go on queueing. New messages do not cut the wait
    // short, only stopping does, and then this entry is dropped.
    if (cv_.wait_until(lock, due, [this] { return stopping_; })) return;
    lock.unlock();
    // Pausing is looked at when the message falls due, not when it was queued.
    if (!paused_) {
      // An exception leaving the thread's function would end the process; caught here, it costs
      // one message.
      try {
        data_provider::send(entry.builder, entry.type);
      } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to deliver a delayed message: " << log_text(e.what());
      }
    }
  }
}

}  // namespace orvane::gui::backend
