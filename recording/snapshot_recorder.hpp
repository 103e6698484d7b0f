#pragma once
// Keeps the last minutes of every recorded stream in memory, and writes them
// to a file only when a snapshot is asked for: the ring's content, then what
// comes for `after` more (asking again meanwhile extends it), into one MCAP
// file of the folder named by its start time and label, with a Metadata
// record "snapshot" (the label, the time asked, who asked) for each request
// it answers. The ring keeps
// messages of the last `span` of log time, and at most `max_bytes`: the
// oldest go first, and what goes for the byte bound is counted. Video
// frames stay up to video_lead longer, so that a snapshot starts each video
// stream at its keyframe at or before the span (the frames before it in
// the ring are left out).
//
// Thread-safe. Owns the thread that ends a snapshot when its time is up,
// and joins it.

#include "recording/recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::recording {

// Most characters (code points of UTF-8) a snapshot's label may have.
inline constexpr std::size_t max_label_characters = 200;

// Throws std::invalid_argument saying why for a label that is not UTF-8 or
// is longer than max_label_characters.
void check_label(const std::string& label);

struct snapshot_settings {
  // Each snapshot file's schemas, channels and metadata; its path is made
  // from `folder`.
  recorder_settings recording;
  std::string folder;
  std::chrono::seconds span{60};
  // Counts what the ring holds: each message's own copy and its bookkeeping.
  std::uint64_t max_bytes = 512u * 1024 * 1024;
  std::chrono::seconds after{10};
};

struct ring_figures {
  std::uint64_t bytes = 0, messages = 0, dropped = 0;
  std::chrono::seconds span{0};
};

class snapshot_recorder {
 public:
  static constexpr std::chrono::seconds video_lead{10};

  explicit snapshot_recorder(snapshot_settings settings);
  // Ends a snapshot under way (its file finished) and joins the thread.
  ~snapshot_recorder();
  snapshot_recorder(const snapshot_recorder&) = delete;
  snapshot_recorder& operator=(const snapshot_recorder&) = delete;

  // As recorder::record: never blocks on the disk. A snapshot's video
  // starts at each stream's first keyframe in it.
  void record(std::size_t channel, std::uint64_t log_time, std::uint64_t publish_time,
              std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
              recorded_frame frame = recorded_frame::whole);

  // Starts a snapshot, or extends the one being written (its label then
  // goes into a Metadata record of its own); returns its file's name.
  // Throws std::invalid_argument for a bad label (check_label) and
  // std::system_error when the file cannot be made or its start cannot be
  // written (a full disk); nothing is left then. A write that fails later
  // is told as the snapshot's failure, and the file is left partial (no
  // footer), or removed when it got no message.
  std::string snapshot(const std::string& label, const std::string& client);

  ring_figures figures() const;

 private:
  using item = recorded_message;
  // Copies this large (or of 8 pages, if more) are mapped on their own and
  // unmapped when they go: made on every provider's thread and freed in
  // FIFO order, they would leave each thread's malloc arena at its own peak
  // (the server grew by twice the bound).
  static constexpr std::size_t mapped_copy_bytes = 32 * 1024;
  // What each message costs the ring beyond its bytes: its item in the
  // deque, the control block, malloc's header and rounding (glibc, 64-bit:
  // 114 to 124 bytes measured).
  static constexpr std::uint64_t ring_item_overhead = sizeof(item) + 72;
  static bool mapped(std::size_t size);
  // The ring's own copy of a message, made outside the lock.
  static std::shared_ptr<std::uint8_t[]> copy_of(const std::uint8_t* data, std::size_t size);
  // What a message of `size` bytes costs the ring: its copy (whole pages
  // when mapped) and ring_item_overhead.
  static std::uint64_t held_by(std::size_t size);
  void run();
  // Records what the ring holds of the span (each video stream from its
  // last keyframe at or before it) into `made`, holding the lock a batch at
  // a time, and makes it the active snapshot `name` under the lock of the
  // last batch, so that it misses no message. Called while starting_ is set.
  void start_from_ring(std::unique_ptr<recorder> made, const std::string& name);

  const snapshot_settings settings_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<item> ring_;
  std::uint64_t ring_bytes_ = 0, dropped_ = 0;
  // The number of ring_'s first message, counted from the first ever.
  std::uint64_t ring_first_ = 0;
  // The snapshot being written, its file's name, and until when.
  std::unique_ptr<recorder> active_;
  std::string active_name_;
  std::chrono::steady_clock::time_point until_{};
  bool starting_ = false, stopping_ = false;
  std::thread thread_;  // last: started once the rest is ready
};

}  // namespace orvane::recording
