#include "recording/recorder.hpp"

#include "logging/log_text.hpp"
#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

namespace orvane::recording {

using orvane::gui::backend::log_text;

void parse_split(const std::string& text, recorder_settings& settings) {
  std::size_t used = 0;
  double number = 0;
  try {
    number = std::stod(text, &used);
  } catch (const std::exception&) {
    throw std::invalid_argument("record_split: not a size or a span: " + text);
  }
  std::string unit = text.substr(used);
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct scale {
    const char* unit;
    double factor;
    bool bytes;
  };
  const scale scales[] = {{"s", 1, false},        {"m", 60, false},       {"h", 3600, false},
                          {"b", 1, true},         {"kb", 1e3, true},      {"mb", 1e6, true},
                          {"gb", 1e9, true},      {"kib", 1024.0, true},  {"mib", 1048576.0, true},
                          {"gib", 1073741824.0, true}};
  for (const auto& s : scales) {
    if (unit != s.unit) continue;
    const double value = number * s.factor;
    // Negated so that NaN, which stod accepts, is turned away too. A value below 1, such as 0.5s,
    // would be cut to 0, which means no split.
    if (!(value >= 1) || value > 1e15) break;
    if (s.bytes)
      settings.split_bytes = static_cast<std::uint64_t>(value);
    else
      settings.split_span = std::chrono::seconds(static_cast<std::int64_t>(value));
    return;
  }
  throw std::invalid_argument("record_split: not a size or a span (600s, 10m, 2h, 500MB, 2GB): " + text);
}

std::uint64_t parse_size(const std::string& text, const std::string& option) {
  recorder_settings settings;
  try {
    parse_split(text.find_first_not_of("0123456789.") == std::string::npos ? text + "B" : text, settings);
  } catch (const std::invalid_argument&) {
  }
  if (!settings.split_bytes) throw std::invalid_argument(option + ": not a size (500MB, 2GiB, 1000): " + text);
  return settings.split_bytes;
}

namespace {

orvane::gui::backend::rate_limited_log& skipped_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log(
      "Recording: video frames not recorded, to start again at a keyframe", std::chrono::seconds(5), 1);
  return log;
}

orvane::gui::backend::rate_limited_log& refused_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log(
      "Recording: messages not recorded, as the disk keeps up too slowly", std::chrono::seconds(5), 1);
  return log;
}

// "drive.mcap" and 3 give "drive-0003.mcap".
std::string numbered(const std::string& path, unsigned number) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot in a folder name starts no extension: "runs.d/drive" and 3 give "runs.d/drive-0003".
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%04u", number);
  return has_extension ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

std::filesystem::path folder_of(const std::string& path) {
  const auto folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The numbers of `path`'s numbered files that its folder holds, ascending:
// "drive-0003.mcap" and "drive-12345.mcap" for "drive.mcap", at least four
// digits, as numbered() makes them.
std::vector<unsigned> numbers_in_folder(const std::string& path) {
  namespace fs = std::filesystem;
  const auto sample = fs::path(numbered(path, 0)).filename().string();  // "drive-0000.mcap"
  const auto dash = sample.rfind("-0000");
  const auto head = sample.substr(0, dash + 1), tail = sample.substr(dash + 5);
  std::vector<unsigned> numbers;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_of(path), ec)) {
    const auto name = entry.path().filename().string();
    if (name.size() < head.size() + 4 + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
    const auto digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    numbers.push_back(static_cast<unsigned>(std::stoul(digits)));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

const char* resumes_note(bool resumable) {
  return resumable ? "; serving goes on, and recording resumes in a new file once the disk takes writes again"
                   : "; serving goes on";
}

bool is_regular_file(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored));
}

}  // namespace

recorder::recorder(recorder_settings settings)
    : settings_(std::move(settings)), queue_awaits_keyframe_(settings_.topics.size(), false) {
  namespace fs = std::filesystem;
  // A device (/dev/full, say) is written to as it is, and never again.
  std::error_code ignored;
  const bool exists = fs::exists(fs::symlink_status(settings_.path, ignored));
  resumable_ = (!exists || is_regular_file(settings_.path)) && !settings_.single_file;
  const bool split = settings_.split_bytes || settings_.split_span.count();
  if (!exists || !is_regular_file(settings_.path)) plain_next_ = !split;
  if (exists || split) {
    // Numbers go on after the folder's highest, so no earlier file is hit.
    const auto numbers = numbers_in_folder(settings_.path);
    next_number_ = (numbers.empty() ? 0 : numbers.back()) + 1;
  }
  // An unsplit recording's resumed files are numbered from 2.
  if (!split) next_number_ = std::max(next_number_, 2u);
  const bool renamed = !split && exists && is_regular_file(settings_.path);
  try {
    open_next();
  } catch (const std::filesystem::filesystem_error&) {
    throw;
  } catch (const std::system_error& e) {
    if (settings_.single_file) throw;
    BOOST_LOG_TRIVIAL(error) << "Recording stopped: " << log_text(e.what()) << resumes_note(resumable_);
    failed_ = true;
    stop_reason_ = e.what();
    retry_at_ = std::chrono::steady_clock::now() + retry_interval;
  }
  if (renamed)
    BOOST_LOG_TRIVIAL(warning) << "Recording: " << log_text(settings_.path) << " exists and is kept; recording to "
                               << (current_file_.empty() ? "a new numbered file beside it" : log_text(current_file_))
                               << " instead";
  thread_ = std::thread([this] { run(); });
}

recorder::~recorder() { finish(); }

void recorder::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void recorder::open_next() {
  const bool split = settings_.split_bytes || settings_.split_span.count();
  std::uint64_t last_bytes = 0;
  if (writer_) {
    writer_->close();
    last_bytes = writer_->bytes_written();
  }
  writer_.reset();
  if (split) keep_within_bounds(last_bytes);
  std::unique_ptr<mcap_writer> writer;
  std::string path;
  // A file that does not even hold its header is no recording; it is this
  // recording's own (made exclusively), so it goes, and its name is used
  // again next time.
  const auto remove_made = [&] {
    writer.reset();
    std::error_code ignored;
    if (is_regular_file(path)) std::filesystem::remove(path, ignored);
  };
  for (int tries = 0;; ++tries) {
    path = plain_next_ ? settings_.path : numbered(settings_.path, next_number_);
    try {
      writer = std::make_unique<mcap_writer>(path);
      break;
    } catch (const std::filesystem::filesystem_error& e) {
      // A file of that name came meanwhile: it is kept, and the next name tried.
      if (e.code() != std::errc::file_exists || tries >= 1000) throw;
      if (plain_next_)
        plain_next_ = false;
      else
        ++next_number_;
    } catch (const std::system_error&) {
      remove_made();
      throw;
    }
  }
  // Each file's video starts at a keyframe, and each file with its opening.
  file_awaits_keyframe_.assign(settings_.topics.size(), true);
  file_opening_due_ = static_cast<bool>(settings_.opening);
  try {
    channel_ids_.clear();
    if (settings_.topic_schemas.empty()) {
      const auto schema = writer->add_schema(settings_.schema_name, settings_.schema_encoding, settings_.schema);
      for (const auto& topic : settings_.topics)
        channel_ids_.push_back(writer->add_channel(schema, topic, settings_.message_encoding));
    } else {
      std::map<std::string, std::uint16_t> schemas;
      for (std::size_t i = 0; i < settings_.topics.size(); ++i) {
        const auto& s = settings_.topic_schemas.at(i);
        auto [at, fresh] = schemas.try_emplace(s.name, 0);
        if (fresh) at->second = writer->add_schema(s.name, s.encoding, s.bytes);
        channel_ids_.push_back(writer->add_channel(at->second, settings_.topics[i], settings_.message_encoding));
      }
    }
    if (!settings_.metadata_name.empty()) writer->add_metadata(settings_.metadata_name, settings_.metadata);
    for (const auto& [name, entries] : settings_.more_metadata) writer->add_metadata(name, entries);
    for (const auto& [name, entries] : late_metadata_) writer->add_metadata(name, entries);
  } catch (const std::system_error&) {
    remove_made();
    throw;
  }
  if (plain_next_)
    plain_next_ = false;
  else
    ++next_number_;
  writer_ = std::move(writer);
  file_started_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    current_file_ = path;
  }
  BOOST_LOG_TRIVIAL(info) << "Recording every stream to " << log_text(path);
}

bool recorder::record(std::size_t channel, std::uint64_t log_time, std::uint64_t publish_time,
                      std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
                      recorded_frame frame) {
  bool taken = false, want_keyframe = false;
  {
    std::lock_guard lock(mutex_);
    const bool known = channel < settings_.topics.size();
    if (known && frame == recorded_frame::key) queue_awaits_keyframe_[channel] = false;
    if (failed_) {
      ++refused_stopped_;
    } else if (known && frame == recorded_frame::delta && queue_awaits_keyframe_[channel]) {
      ++skipped_frames_;
      want_keyframe = true;
    } else if (known && queue_.size() < settings_.max_queued_messages &&
               queued_bytes_ + size <= settings_.max_queued_bytes) {
      queue_.push_back({channel, log_time, publish_time, std::move(owner), data, size, frame});
      queued_bytes_ += size;
      taken = true;
    } else {
      ++refused_;
      // The frames after a lost one do not decode until the next keyframe.
      if (known && frame != recorded_frame::whole) {
        queue_awaits_keyframe_[channel] = true;
        want_keyframe = true;
      }
    }
  }
  // The writer thread reports refusals: a caller may hold locks of its own,
  // and writes no record from here.
  if (taken) cv_.notify_one();
  if (want_keyframe && settings_.keyframe_wanted) settings_.keyframe_wanted(channel);
  return taken;
}

void recorder::add_metadata(std::string name, mcap_writer::string_map entries) {
  {
    std::lock_guard lock(mutex_);
    metadata_queue_.emplace_back(std::move(name), std::move(entries));
  }
  cv_.notify_one();
}

void recorder::write_metadata(const std::vector<std::pair<std::string, mcap_writer::string_map>>& records) {
  for (const auto& [name, entries] : records) {
    late_metadata_.emplace_back(name, entries);
    if (writer_) writer_->add_metadata(name, entries);
  }
}

void recorder::keep_within_bounds(std::uint64_t next_file_bytes) {
  if (!settings_.keep_bytes && !settings_.keep_files) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder_of(settings_.path), ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  // This recording's finished split files, oldest first, those of earlier
  // runs of the same name included: the next one starts after all of them.
  const auto numbers = numbers_in_folder(settings_.path);
  std::size_t kept = numbers.size();
  for (const auto n : numbers) {
    // Room for the next file, taken as half as large again as the last.
    const bool over_bytes = settings_.keep_bytes && total + next_file_bytes * 3 / 2 > settings_.keep_bytes;
    const bool over_files = settings_.keep_files && kept + 1 > settings_.keep_files;
    if (!over_bytes && !over_files) break;
    const auto old = numbered(settings_.path, n);
    if (!is_regular_file(old)) continue;
    const auto size = fs::file_size(old, ec);
    if (ec || !fs::remove(old, ec)) continue;
    total -= std::min(total, size);
    --kept;
    BOOST_LOG_TRIVIAL(info) << "Recording: removed " << log_text(old) << " to stay within the recording folder's bound";
  }
}

bool recorder::short_of_space() const {
  if (!settings_.min_free_bytes) return false;
  std::error_code ec;
  const auto space = std::filesystem::space(folder_of(settings_.path), ec);
  return !ec && space.available < settings_.min_free_bytes;
}

void recorder::abandon_file() {
  if (!writer_) return;
  if (!settings_.single_file) {
    try {
      writer_->close();
    } catch (const std::exception&) {
      // Left as after a power loss: readable up to its last whole chunk.
    }
  }
  const bool holds_messages = writer_->chunks_written() > 0;
  writer_.reset();
  if (holds_messages) return;
  // No message reached it: no file is left that holds nothing, and the
  // numbers stay consecutive.
  std::string path;
  {
    std::lock_guard lock(mutex_);
    path = current_file_;
  }
  std::error_code ignored;
  if (is_regular_file(path)) std::filesystem::remove(path, ignored);
  if (path == settings_.path)
    plain_next_ = true;
  else if (next_number_ > 1)
    --next_number_;
}

void recorder::stop_after(const std::exception& e) {
  BOOST_LOG_TRIVIAL(error) << "Recording stopped: " << log_text(e.what()) << resumes_note(resumable_);
  abandon_file();
  std::deque<item> dropped;
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
    stop_reason_ = e.what();
    retry_at_ = std::chrono::steady_clock::now() + retry_interval;
    // What was queued is lost with the stop, and counted with it.
    refused_stopped_ += queue_.size();
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
  // Freed outside the lock.
}

void recorder::report_stopped_refusals() {
  std::uint64_t count = 0;
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    count = refused_stopped_;
    reason = stop_reason_;
  }
  if (count <= reported_stopped_) return;
  reported_stopped_ = count;
  BOOST_LOG_TRIVIAL(warning) << "Recording: " << count << " messages not recorded so far, as recording is stopped ("
                             << log_text(reason) << ")";
}

void recorder::run() {
  // Named, so top -H (and the ring benchmark) can tell its cost.
  ::pthread_setname_np(::pthread_self(), "recorder");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failed_) {
      // Stopped: nothing is queued until a new file is open.
      if (!resumable_) {
        cv_.wait(lock, [&] { return stopping_; });
        break;
      }
      if (cv_.wait_until(lock, retry_at_, [&] { return stopping_; })) break;
      lock.unlock();
      report_stopped_refusals();
      bool resumed = false;
      try {
        if (!short_of_space()) {
          open_next();
          resumed = true;
        }
      } catch (const std::exception&) {
        // Still full; the stop was reported once.
      }
      lock.lock();
      if (resumed) {
        failed_ = false;
        stop_reason_.clear();
        const auto lost = refused_stopped_;
        lock.unlock();
        BOOST_LOG_TRIVIAL(info) << "Recording resumed after a write error"
                                << (lost ? "; " + std::to_string(lost) + " messages were not recorded while it was stopped"
                                         : std::string());
        lock.lock();
      } else {
        retry_at_ = std::chrono::steady_clock::now() + retry_interval;
      }
      continue;
    }
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || !metadata_queue_.empty(); });
    if (!metadata_queue_.empty()) {
      auto records = std::move(metadata_queue_);
      metadata_queue_.clear();
      lock.unlock();
      try {
        write_metadata(records);
      } catch (const std::exception& e) {
        stop_after(e);
      }
      lock.lock();
      continue;
    }
    if (queue_.empty() && stopping_) break;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= next.size;
    const auto refused = refused_;
    lock.unlock();
    if (refused > reported_refused_) {
      reported_refused_ = refused;
      refused_log().write(boost::log::trivial::warning, [&] {
        return "Recording: " + std::to_string(refused) + " messages not recorded so far, as the disk keeps up too slowly";
      });
    }
    bool ok = true;
    try {
      ok = write(next);
    } catch (const std::exception& e) {
      ok = false;
      stop_after(e);
    }
    report_skipped_frames();
    next.owner.reset();  // no message is freed while the lock is held
    lock.lock();
    if (ok) ++written_;
  }
  const bool stopped = failed_;
  lock.unlock();
  if (stopped) {
    report_stopped_refusals();
    return;
  }
  try {
    if (writer_) writer_->close();
    BOOST_LOG_TRIVIAL(info) << "Recording complete: " << messages_written() << " messages";
  } catch (const std::exception& e) {
    BOOST_LOG_TRIVIAL(error) << "Recording: closing the file failed: " << log_text(e.what());
    std::lock_guard relock(mutex_);
    failed_ = true;
    stop_reason_ = e.what();
  }
}

bool recorder::write(const item& m) {
  if (settings_.min_free_bytes) {
    const auto now = std::chrono::steady_clock::now();
    if (now - space_checked_ >= std::chrono::seconds(1)) {
      space_checked_ = now;
      if (short_of_space())
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                "The disk has less free space than --record_min_free");
    }
  }
  const bool too_big = settings_.split_bytes && writer_->bytes_written() >= settings_.split_bytes;
  const bool too_long = settings_.split_span.count() &&
                        std::chrono::steady_clock::now() - file_started_ >= settings_.split_span;
  if ((too_big || too_long) && writer_->messages_written() > 0) open_next();
  if (m.frame == recorded_frame::key) file_awaits_keyframe_[m.channel] = false;
  if (m.frame == recorded_frame::delta && file_awaits_keyframe_[m.channel]) {
    {
      std::lock_guard lock(mutex_);
      ++skipped_frames_;
    }
    if (settings_.keyframe_wanted) settings_.keyframe_wanted(m.channel);
    return false;
  }
  if (file_opening_due_) {
    file_opening_due_ = false;
    const auto lead = static_cast<std::uint64_t>(settings_.opening_lead.count());
    const auto time = m.log_time > lead ? m.log_time - lead : 0;
    for (const auto& [channel, bytes] : settings_.opening(time))
      writer_->write(channel_ids_.at(channel), time, time, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     bytes.size());
  }
  writer_->write(channel_ids_[m.channel], m.log_time, m.publish_time, m.data, m.size);
  return true;
}

void recorder::report_skipped_frames() {
  std::uint64_t skipped;
  {
    std::lock_guard lock(mutex_);
    skipped = skipped_frames_;
  }
  if (skipped <= reported_skipped_) return;
  reported_skipped_ = skipped;
  skipped_log().write(boost::log::trivial::warning, [&] {
    return "Recording: " + std::to_string(skipped) +
           " video frames not recorded so far, as their stream starts again at its next keyframe";
  });
}

std::uint64_t recorder::messages_written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool recorder::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::string recorder::stop_reason() const {
  std::lock_guard lock(mutex_);
  return stop_reason_;
}

std::string recorder::current_file() const {
  std::lock_guard lock(mutex_);
  return current_file_;
}

}  // namespace orvane::recording
