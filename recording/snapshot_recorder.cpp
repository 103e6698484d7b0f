#include "recording/snapshot_recorder.hpp"

#include "logging/log_text.hpp"

#include <boost/log/trivial.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace orvane::recording {

using orvane::gui::backend::log_text;

void check_label(const std::string& label) {
  std::size_t characters = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(label.data());
  for (std::size_t i = 0; i < label.size(); ++characters) {
    const unsigned char c = bytes[i];
    const std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool valid = n > 0 && i + n <= label.size();
    for (std::size_t k = 1; valid && k < n; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (valid && n == 3) valid = !(c == 0xE0 && bytes[i + 1] < 0xA0) && !(c == 0xED && bytes[i + 1] >= 0xA0);
    if (valid && n == 4) valid = !(c == 0xF0 && bytes[i + 1] < 0x90) && !(c == 0xF4 && bytes[i + 1] >= 0x90);
    if (!valid) throw std::invalid_argument("A snapshot label must be UTF-8");
    i += n;
  }
  if (characters > max_label_characters)
    throw std::invalid_argument("A snapshot label is at most " + std::to_string(max_label_characters) +
                                " characters; this one has " + std::to_string(characters));
}

namespace {

// The time in UTC, as "20270101-120000Z" (`compact`) or "2027-01-01T12:00:00Z".
std::string utc(std::chrono::system_clock::time_point at, bool compact) {
  const auto t = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[64];
  if (compact)
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%SZ", &parts);
  else
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// "20270101-120000Z-hard-brake.mcap": the start time, then the label's
// letters, digits, '-' and '_' (others become '_'), at most 64 of them.
std::string file_name(std::chrono::system_clock::time_point at, const std::string& label) {
  std::string name = utc(at, true);
  std::string tail;
  for (const char c : label) {
    if (tail.size() == 64) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    tail += plain ? c : '_';
  }
  if (!tail.empty()) name += "-" + tail;
  return name;
}

}  // namespace

snapshot_recorder::snapshot_recorder(snapshot_settings settings) : settings_(std::move(settings)) {
  thread_ = std::thread([this] { run(); });
}

snapshot_recorder::~snapshot_recorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool snapshot_recorder::mapped(std::size_t size) {
  // At least 8 pages, so that the rounding to whole pages costs at most an
  // eighth (AArch64 may have pages of 64 KiB).
  static const auto least =
      std::max<std::size_t>(mapped_copy_bytes, 8 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  return size >= least;
}

std::uint64_t snapshot_recorder::held_by(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto occupied = mapped(size) ? (size + page - 1) / page * page : size;
  return occupied + ring_item_overhead;
}

std::shared_ptr<std::uint8_t[]> snapshot_recorder::copy_of(const std::uint8_t* data, std::size_t size) {
  // Each mapping is one of the process's bounded number (vm.max_map_count,
  // 65530 by default): past a quarter of that, copies come from malloc.
  static std::atomic<std::size_t> mappings{0};
  if (mapped(size)) {
    if (mappings.fetch_add(1, std::memory_order_relaxed) < 16384) {
      void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (bytes != MAP_FAILED) {
        std::shared_ptr<std::uint8_t[]> copy(static_cast<std::uint8_t*>(bytes), [size](std::uint8_t* p) {
          ::munmap(p, size);
          mappings.fetch_sub(1, std::memory_order_relaxed);
        });
        std::memcpy(copy.get(), data, size);
        return copy;
      }
    }
    mappings.fetch_sub(1, std::memory_order_relaxed);
  }
  auto copy = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  if (size > 0) std::memcpy(copy.get(), data, size);
  return copy;
}

void snapshot_recorder::record(std::size_t channel, std::uint64_t log_time, std::uint64_t publish_time,
                               std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
                               recorded_frame frame) {
  // The ring keeps a copy of its own, made before the lock: the sender's
  // buffer may be larger than the message (a builder's reserve) or hold more
  // than it, and the bound is what the ring holds.
  std::shared_ptr<std::uint8_t[]> copy = copy_of(data, size);
  owner.reset();  // the sender's buffer is let go of outside the lock
  const std::uint8_t* kept = copy.get();
  const std::uint64_t held = held_by(size);
  std::vector<item> gone;  // freed outside the lock; allocates only when something goes
  {
    std::lock_guard lock(mutex_);
    if (active_) active_->record(channel, log_time, publish_time, copy, kept, size, frame);
    ring_.push_back({channel, log_time, publish_time, std::move(copy), kept, size, frame});
    ring_bytes_ += held;
    const auto span = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.span).count());
    const auto lead = static_cast<std::uint64_t>(std::chrono::nanoseconds(video_lead).count());
    while (!ring_.empty() &&
           ring_.front().log_time + span + (ring_.front().frame == recorded_frame::whole ? 0 : lead) < log_time) {
      ring_bytes_ -= held_by(ring_.front().size);
      gone.push_back(std::move(ring_.front()));
      ring_.pop_front();
      ++ring_first_;
    }
    while (ring_bytes_ > settings_.max_bytes && !ring_.empty()) {
      ring_bytes_ -= held_by(ring_.front().size);
      gone.push_back(std::move(ring_.front()));
      ring_.pop_front();
      ++ring_first_;
      ++dropped_;
    }
  }
}

std::string snapshot_recorder::snapshot(const std::string& label, const std::string& client) {
  check_label(label);
  const auto asked = std::chrono::system_clock::now();
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !starting_; });
    if (active_) {
      // The file is the one under way; this request's label goes beside the first's.
      until_ = std::chrono::steady_clock::now() + settings_.after;
      active_->add_metadata("snapshot", {{"label", label}, {"asked", utc(asked, false)}, {"client", client}});
      auto name = active_name_;
      lock.unlock();
      BOOST_LOG_TRIVIAL(info) << "Snapshot " << log_text(name) << " extended"
                              << (label.empty() ? "" : ": " + log_text(label));
      return name;
    }
    starting_ = true;
  }
  // The file is made outside the lock.
  auto name = file_name(asked, label);
  std::error_code ignored;
  for (int n = 2; std::filesystem::exists(settings_.folder + "/" + name + ".mcap", ignored); ++n)
    name = file_name(asked, label) + "-" + std::to_string(n);
  name += ".mcap";
  auto recording = settings_.recording;
  recording.path = settings_.folder + "/" + name;
  // Its answer is the truth: a file that cannot be made or written is
  // thrown here, and one that fails later is left partial.
  recording.single_file = true;
  recording.split_bytes = 0;
  recording.split_span = std::chrono::seconds(0);
  recording.keep_bytes = 0;
  recording.keep_files = 0;
  // The ring goes into the queue at once.
  recording.max_queued_bytes = std::max(recording.max_queued_bytes, settings_.max_bytes + recording.max_queued_bytes);
  recording.max_queued_messages = std::max<std::size_t>(recording.max_queued_messages, 1u << 22);
  recording.more_metadata.push_back(
      {"snapshot", {{"label", label}, {"asked", utc(asked, false)}, {"client", client}}});
  std::unique_ptr<recorder> made;
  try {
    made = std::make_unique<recorder>(std::move(recording));
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      starting_ = false;
    }
    cv_.notify_all();
    throw;
  }
  start_from_ring(std::move(made), name);
  cv_.notify_all();
  BOOST_LOG_TRIVIAL(info) << "Snapshot " << log_text(name) << " started"
                          << (label.empty() ? "" : ": " + log_text(label));
  return name;
}

void snapshot_recorder::start_from_ring(std::unique_ptr<recorder> made, const std::string& name) {
  // The ring is read a batch at a time, so that record() never waits long
  // for it; what comes meanwhile is in the ring too, and the last batch is
  // recorded under the lock, just before the snapshot takes messages itself.
  constexpr std::size_t batch = 4096;
  const auto span = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.span).count());
  std::uint64_t cut = 0, from = 0;
  std::vector<std::uint64_t> video_from;
  {
    std::lock_guard lock(mutex_);
    const auto newest = ring_.empty() ? 0 : ring_.back().log_time;
    cut = newest > span ? newest - span : 0;
    video_from.assign(settings_.recording.topics.size(), cut);
    from = ring_first_;
  }
  // The span, and each video stream from its last keyframe at or before it.
  for (bool before_cut = true; before_cut;) {
    std::lock_guard lock(mutex_);
    from = std::max(from, ring_first_);
    const auto end = std::min<std::uint64_t>(ring_first_ + ring_.size(), from + batch);
    for (; from < end; ++from) {
      const auto& m = ring_[from - ring_first_];
      if (m.log_time > cut) {
        before_cut = false;
        break;
      }
      if (m.frame == recorded_frame::key && m.channel < video_from.size()) video_from[m.channel] = m.log_time;
    }
    if (from == ring_first_ + ring_.size()) before_cut = false;
  }
  std::vector<item> taken;
  taken.reserve(batch);
  std::uint64_t next = 0, rounds_left = 0;
  {
    std::lock_guard lock(mutex_);
    next = ring_first_;
    // Streams that came faster than the copy goes are taken whole at the end.
    rounds_left = 2 * (ring_.size() / batch) + 16;
  }
  for (;;) {
    std::unique_lock lock(mutex_);
    next = std::max(next, ring_first_);
    const auto end = ring_first_ + ring_.size();
    const bool last = end - next <= batch || rounds_left-- == 0;
    if (last) taken.reserve(end - next);
    for (const auto stop = last ? end : std::min(end, next + batch); next < stop; ++next) {
      const auto& m = ring_[next - ring_first_];
      const auto earliest =
          m.frame == recorded_frame::whole || m.channel >= video_from.size() ? cut : video_from[m.channel];
      if (m.log_time >= earliest) taken.push_back(m);
    }
    if (last) {
      // The snapshot takes messages itself from now on: nothing comes between.
      for (const auto& m : taken) made->record(m.channel, m.log_time, m.publish_time, m.owner, m.data, m.size, m.frame);
      active_ = std::move(made);
      active_name_ = name;
      until_ = std::chrono::steady_clock::now() + settings_.after;
      starting_ = false;
      lock.unlock();
      taken.clear();
      return;
    }
    lock.unlock();
    for (const auto& m : taken) made->record(m.channel, m.log_time, m.publish_time, m.owner, m.data, m.size, m.frame);
    // Let go of the copies outside the lock.
    taken.clear();
  }
}

void snapshot_recorder::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!active_) {
      cv_.wait(lock, [&] { return stopping_ || active_ != nullptr; });
      continue;
    }
    cv_.wait_until(lock, until_, [&] { return stopping_ || std::chrono::steady_clock::now() >= until_; });
    if (std::chrono::steady_clock::now() < until_ && !stopping_) continue;
    auto done = std::move(active_);
    const auto name = std::move(active_name_);
    active_name_.clear();
    lock.unlock();
    done->finish();  // writes what is queued and finishes the file
    if (done->failed())
      BOOST_LOG_TRIVIAL(error) << "Snapshot " << log_text(name) << " failed: " << log_text(done->stop_reason())
                               << "; the file is left partial, or removed when it got no message";
    else
      BOOST_LOG_TRIVIAL(info) << "Snapshot " << log_text(name) << " complete";
    done.reset();
    lock.lock();
  }
}

ring_figures snapshot_recorder::figures() const {
  std::lock_guard lock(mutex_);
  return {ring_bytes_, ring_.size(), dropped_, settings_.span};
}

}  // namespace orvane::recording
