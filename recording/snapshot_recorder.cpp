#include "recording/snapshot_recorder.hpp"

#include <boost/log/trivial.hpp>

#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace orvane::recording {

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

void snapshot_recorder::record(std::size_t channel, std::uint64_t log_time, std::uint64_t publish_time,
                               std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
  std::deque<item> gone;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    if (active_) active_->record(channel, log_time, publish_time, owner, data, size);
    ring_.push_back({channel, log_time, publish_time, std::move(owner), data, size});
    ring_bytes_ += size;
    const auto span = static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.span).count());
    while (!ring_.empty() && ring_.front().log_time + span < log_time) {
      ring_bytes_ -= ring_.front().size;
      gone.push_back(std::move(ring_.front()));
      ring_.pop_front();
    }
    while (ring_bytes_ > settings_.max_bytes && !ring_.empty()) {
      ring_bytes_ -= ring_.front().size;
      gone.push_back(std::move(ring_.front()));
      ring_.pop_front();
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
      until_ = std::chrono::steady_clock::now() + settings_.after;
      BOOST_LOG_TRIVIAL(info) << "Snapshot " << active_name_ << " extended";
      return active_name_;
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
  {
    std::lock_guard lock(mutex_);
    for (const auto& m : ring_) made->record(m.channel, m.log_time, m.publish_time, m.owner, m.data, m.size);
    active_ = std::move(made);
    active_name_ = name;
    until_ = std::chrono::steady_clock::now() + settings_.after;
    starting_ = false;
  }
  cv_.notify_all();
  BOOST_LOG_TRIVIAL(info) << "Snapshot " << name << " started" << (label.empty() ? "" : ": " + label);
  return name;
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
    done.reset();  // writes what is queued and finishes the file
    BOOST_LOG_TRIVIAL(info) << "Snapshot " << name << " complete";
    lock.lock();
  }
}

ring_figures snapshot_recorder::figures() const {
  std::lock_guard lock(mutex_);
  return {ring_bytes_, ring_.size(), dropped_, settings_.span};
}

}  // namespace orvane::recording
