#include "recording/recorder.hpp"

#include "logging/rate_limited_log.hpp"

#include <boost/log/trivial.hpp>

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

namespace orvane::recording {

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

orvane::gui::backend::rate_limited_log& refused_log() {
  static auto& log = *new orvane::gui::backend::rate_limited_log(
      "Recording: messages not recorded, as the disk keeps up too slowly", std::chrono::seconds(5), 1);
  return log;
}

// "drive.mcap" and 3 give "drive-0003.mcap".
std::string numbered(const std::string& path, unsigned number) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%04u", number);
  return has_extension ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

const char* resumes_note(bool resumable) {
  return resumable ? "; serving goes on, and recording resumes in a new file once the disk takes writes again"
                   : "; serving goes on";
}
}  // namespace

recorder::recorder(recorder_settings settings) : settings_(std::move(settings)) {
  // A device (/dev/full, say) is written to as it is, and never again.
  std::error_code ignored;
  resumable_ = !std::filesystem::exists(settings_.path, ignored) ||
               std::filesystem::is_regular_file(settings_.path, ignored);
  try {
    open_next();
  } catch (const std::filesystem::filesystem_error&) {
    throw;
  } catch (const std::system_error& e) {
    BOOST_LOG_TRIVIAL(error) << "Recording stopped: " << e.what() << resumes_note(resumable_);
    failed_ = true;
    retry_at_ = std::chrono::steady_clock::now() + retry_interval;
  }
  thread_ = std::thread([this] { run(); });
}

recorder::~recorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void recorder::open_next() {
  const bool split = settings_.split_bytes || settings_.split_span.count();
  // The first file of a recording that is not split has the name given; a
  // resumed one is numbered from 2.
  const auto path = split || file_number_ > 0 ? numbered(settings_.path, ++file_number_) : settings_.path;
  if (!split && file_number_ == 0) file_number_ = 1;
  std::uint64_t last_bytes = 0;
  if (writer_) {
    writer_->close();
    last_bytes = writer_->bytes_written();
  }
  writer_.reset();
  if (split) keep_within_bounds(last_bytes);
  std::unique_ptr<mcap_writer> writer;
  try {
    writer = std::make_unique<mcap_writer>(path);
  } catch (const std::system_error&) {
    // A file that does not even hold its header is no recording.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(path, ignored)) std::filesystem::remove(path, ignored);
    throw;
  }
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
  writer_ = std::move(writer);
  file_started_ = std::chrono::steady_clock::now();
  BOOST_LOG_TRIVIAL(info) << "Recording every stream to " << path;
}

bool recorder::record(std::size_t channel, std::uint64_t log_time, std::uint64_t publish_time,
                      std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
  std::uint64_t refused = 0;
  {
    std::lock_guard lock(mutex_);
    if (!failed_ && channel < settings_.topics.size() && queue_.size() < settings_.max_queued_messages &&
        queued_bytes_ + size <= settings_.max_queued_bytes) {
      queue_.push_back({channel, log_time, publish_time, std::move(owner), data, size});
      queued_bytes_ += size;
    } else {
      refused = ++refused_;
    }
  }
  // The writer thread reports refusals: a caller may hold locks of its own,
  // and writes no record from here.
  cv_.notify_one();
  return !refused;
}

void recorder::keep_within_bounds(std::uint64_t next_file_bytes) {
  if (!settings_.keep_bytes && !settings_.keep_files) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto folder = fs::path(settings_.path).parent_path().empty() ? fs::path(".")
                                                                      : fs::path(settings_.path).parent_path();
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  // This recording's finished split files, oldest first: 1 .. file_number_ - 1
  // (file_number_ is the one about to start).
  std::size_t kept = 0;
  for (unsigned n = 1; n < file_number_; ++n) kept += fs::exists(numbered(settings_.path, n), ec);
  for (unsigned n = 1; n < file_number_; ++n) {
    // Room for the next file, taken as half as large again as the last.
    const bool over_bytes = settings_.keep_bytes && total + next_file_bytes * 3 / 2 > settings_.keep_bytes;
    const bool over_files = settings_.keep_files && kept + 1 > settings_.keep_files;
    if (!over_bytes && !over_files) break;
    const auto old = numbered(settings_.path, n);
    const auto size = fs::file_size(old, ec);
    if (ec || !fs::remove(old, ec)) continue;
    total -= std::min(total, size);
    --kept;
    BOOST_LOG_TRIVIAL(info) << "Recording: removed " << old << " to stay within the recording folder's bound";
  }
}

bool recorder::short_of_space() const {
  if (!settings_.min_free_bytes) return false;
  std::error_code ec;
  const auto folder = std::filesystem::path(settings_.path).parent_path();
  const auto space = std::filesystem::space(folder.empty() ? "." : folder, ec);
  return !ec && space.available < settings_.min_free_bytes;
}

void recorder::abandon_file() {
  if (!writer_) return;
  try {
    writer_->close();
  } catch (const std::exception&) {
    // Left as after a power loss: readable up to its last whole chunk.
  }
  writer_.reset();
}

void recorder::run() {
  // Named, so top -H (and the ring benchmark) can tell its cost.
  ::pthread_setname_np(::pthread_self(), "recorder");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (failed_ && queue_.empty()) {
      // Stopped: nothing is queued until a new file is open.
      if (!resumable_) {
        cv_.wait(lock, [&] { return stopping_; });
        break;
      }
      if (cv_.wait_until(lock, retry_at_, [&] { return stopping_; })) break;
      lock.unlock();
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
        BOOST_LOG_TRIVIAL(info) << "Recording resumed after a write error";
      } else {
        retry_at_ = std::chrono::steady_clock::now() + retry_interval;
      }
      continue;
    }
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) break;
    auto next = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= next.size;
    if (failed_) {
      // No message is freed while the lock is held.
      lock.unlock();
      next.owner.reset();
      lock.lock();
      continue;
    }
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
      write(next);
    } catch (const std::exception& e) {
      ok = false;
      BOOST_LOG_TRIVIAL(error) << "Recording stopped: " << e.what() << resumes_note(resumable_);
      abandon_file();
    }
    next.owner.reset();  // no message is freed while the lock is held
    lock.lock();
    if (ok) {
      ++written_;
    } else {
      failed_ = true;
      retry_at_ = std::chrono::steady_clock::now() + retry_interval;
      auto dropped = std::move(queue_);
      queue_.clear();
      queued_bytes_ = 0;
      lock.unlock();
      dropped.clear();  // freed outside the lock too
      lock.lock();
    }
  }
  lock.unlock();
  if (!failed()) {
    try {
      if (writer_) writer_->close();
      BOOST_LOG_TRIVIAL(info) << "Recording complete: " << messages_written() << " messages";
    } catch (const std::exception& e) {
      BOOST_LOG_TRIVIAL(error) << "Recording: closing the file failed: " << e.what();
    }
  }
}

void recorder::write(const item& m) {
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
  writer_->write(channel_ids_[m.channel], m.log_time, m.publish_time, m.data, m.size);
}

std::uint64_t recorder::messages_written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool recorder::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace orvane::recording
