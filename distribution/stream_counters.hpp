#pragma once
// What each stream did, for the health endpoints: counters kept for the whole
// run of the server, by stream kind and index, across the providers that
// serve the stream one after another. They are atomics, updated on the send
// path without a lock or an allocation.
//
// A provider is given its stream's counters once it is made, before it
// starts (data_provider::count_into); until then, and for a provider made
// outside the server (in tests, say), it counts into counters of its own
// that nobody reads.

#include "ws/shared_message.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::gui::backend {

class stream_counters {
 public:
  // Counters of a stream called `name` ("radar/0"); each gets a stream id of
  // its own, which the fan-out tags its messages with.
  explicit stream_counters(const std::string& name = "unnamed") : stream_(orvane::ws::new_stream(name)) {}

  orvane::ws::stream_id stream() const { return stream_; }

  // Reasons for refusing input that one stream tells apart; more distinct
  // reasons than this are counted under the last one.
  static constexpr std::size_t max_reasons = 8;

  struct refusal {
    std::string reason;
    std::uint64_t count;
  };

  // A message the stream made, before the fan-out.
  void made_message() {
    last_message_ns_.store(now_ns(), std::memory_order_relaxed);
    messages_made_.fetch_add(1, std::memory_order_relaxed);
  }
  // A message queued for one client.
  void sent(std::size_t bytes) {
    messages_sent_.fetch_add(1, std::memory_order_relaxed);
    bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // A message a subscriber refused (a failed allocation, say).
  void dropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  // A picture encoded to JPEG once for the clients that asked for JPEG, or
  // a JPEG decoded once for those that asked for raw planes.
  void picture_converted(bool to_jpeg) {
    (to_jpeg ? jpeg_encoded_ : jpeg_decoded_).fetch_add(1, std::memory_order_relaxed);
  }
  // A message made in a form a subscriber asked for ("jpeg", "compressed",
  // "points/voxel=0.2", ...), once for all who asked, of `bytes` bytes.
  // Called by the stream's converter only; more distinct forms than
  // max_forms are counted under the last.
  void form_made(const std::string& form, std::size_t bytes);
  static constexpr std::size_t max_forms = 8;
  struct form_figures {
    std::string form;
    std::uint64_t made = 0, bytes = 0;
  };
  // What each form made, in the order they were first made.
  std::vector<form_figures> forms() const;
  // A message that waited for conversion and was replaced by a newer one.
  void conversion_skipped() { conversions_skipped_.fetch_add(1, std::memory_order_relaxed); }
  // A recorded frame skipped as late by the replay clock.
  void late_frame() { late_frames_.fetch_add(1, std::memory_order_relaxed); }
  // `count` input records or datagrams refused. `reason` must be a string
  // literal (it is kept by address and told apart by its text).
  void refused(const char* reason, std::uint64_t count = 1);

  std::uint64_t messages_made() const { return messages_made_.load(std::memory_order_relaxed); }
  std::uint64_t messages_sent() const { return messages_sent_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_sent() const { return bytes_sent_.load(std::memory_order_relaxed); }
  std::uint64_t messages_dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t late_frames() const { return late_frames_.load(std::memory_order_relaxed); }
  std::uint64_t jpeg_encoded() const { return jpeg_encoded_.load(std::memory_order_relaxed); }
  std::uint64_t jpeg_decoded() const { return jpeg_decoded_.load(std::memory_order_relaxed); }
  std::uint64_t conversions_skipped() const { return conversions_skipped_.load(std::memory_order_relaxed); }
  // Seconds since the last message made, or a negative number before the first.
  double seconds_since_last_message() const;
  std::vector<refusal> refusals() const;

 private:
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  const orvane::ws::stream_id stream_;
  std::atomic<std::uint64_t> messages_made_{0}, messages_sent_{0}, bytes_sent_{0}, dropped_{0}, late_frames_{0},
      jpeg_encoded_{0}, jpeg_decoded_{0}, conversions_skipped_{0};
  std::atomic<std::int64_t> last_message_ns_{0};
  mutable std::mutex forms_mutex_;
  std::vector<form_figures> forms_;
  std::array<std::atomic<const char*>, max_reasons> reasons_{};
  std::array<std::atomic<std::uint64_t>, max_reasons> refused_{};
};

// The counters of every stream the server has served, by kind and index.
class stream_registry {
 public:
  struct entry {
    std::string kind;  // "radar", "lidar", ...
    unsigned index;
    std::shared_ptr<stream_counters> counters;
  };

  // The counters of a stream, made on first use. Callable from any thread.
  std::shared_ptr<stream_counters> counters(const std::string& kind, unsigned index);
  // The counters of a stream, or null when it was never listed.
  std::shared_ptr<stream_counters> find(const std::string& kind, unsigned index) const;
  // Every stream, in the order they were first used.
  std::vector<entry> streams() const;

 private:
  mutable std::mutex mutex_;
  std::vector<entry> entries_;
};

}  // namespace orvane::gui::backend
