/*
 * Joins several recording files into one timeline. The constructor indexes them, drops those
 * without messages, sorts the rest by start time and rejects overlaps; messages() then walks them
 * in that order, translating the caller's topic indexes into each file's own channel ids and back.
 */
#include "recording/recording_set.hpp"

#include <algorithm>
#include <stdexcept>

namespace orvane::recording {

recording_set::recording_set(const std::vector<std::string>& paths) {
  if (paths.empty()) throw std::runtime_error("no recording file given");
  name_ = paths.front() + (paths.size() > 1 ? " (and " + std::to_string(paths.size() - 1) + " files more)" : "");
  for (const auto& path : paths) {
    auto reader = std::make_shared<const mcap_reader>(path);
    for (const auto& problem : reader->problems()) problems_.push_back(path + ": " + problem);
    // Two zero times are taken as an empty file. It adds neither channels nor a path, and if no
    // other file remains the set is still valid, with both times 0.
    if (reader->start_time() == 0 && reader->end_time() == 0) {
      problems_.push_back(path + ": holds no message");
      continue;
    }
    files_.push_back({reader, reader->start_time(), reader->end_time()});
    for (const auto& channel : reader->channels()) {
      const auto known = std::find_if(channels_.begin(), channels_.end(),
                                      [&](const mcap_reader::channel_info& c) { return c.topic == channel.topic; });
      if (known == channels_.end()) channels_.push_back(channel);
    }
  }
  std::stable_sort(files_.begin(), files_.end(), [](const file& a, const file& b) { return a.start_time < b.start_time; });
  for (std::size_t i = 1; i < files_.size(); ++i) {
    // Touching is allowed: a file ending at 100 may be followed by one starting at 100, but not at
    // 99.
    if (files_[i].start_time < files_[i - 1].end_time)
      throw std::runtime_error(files_[i - 1].reader->path() + " and " + files_[i].reader->path() +
                               " overlap in time, so they cannot be files of one split recording");
  }
  if (files_.empty()) return;
  start_time_ = files_.front().start_time;
  // Keeps the unsigned subtraction in length_seconds() from wrapping around.
  end_time_ = std::max(files_.back().end_time, start_time_);
}

std::vector<std::string> recording_set::paths() const {
  std::vector<std::string> paths;
  for (const auto& f : files_) paths.push_back(f.reader->path());
  return paths;
}

void recording_set::messages(const std::vector<std::string>& topics, const std::string& schema,
                             const std::string& encoding, std::uint64_t from, const visitor& visit,
                             const std::function<void(const std::string&)>& on_problem) const {
  for (const auto& f : files_) {
    if (f.end_time < from) continue;
    const auto& reader = *f.reader;
    // The file's channel ids of the topics, and back.
    std::vector<std::uint16_t> ids;
    // Grows in step with ids. If the file lacks the second of three topics, ids has two entries
    // and topic_of is {0, 2}.
    std::vector<std::size_t> topic_of;  // beside ids
    for (std::size_t t = 0; t < topics.size(); ++t) {
      const auto channel = std::find_if(reader.channels().begin(), reader.channels().end(),
                                        [&](const mcap_reader::channel_info& c) { return c.topic == topics[t]; });
      if (channel == reader.channels().end()) continue;
      if (channel->schema_name != schema || channel->message_encoding != encoding) {
        on_problem(reader.path() + ": the channel " + topics[t] + " holds " + channel->schema_name + " messages (" +
                   channel->message_encoding + "); skipped");
        continue;
      }
      ids.push_back(channel->id);
      topic_of.push_back(t);
    }
    bool go_on = true;
    try {
      reader.messages(
          ids, from,
          [&](std::uint16_t channel, std::uint64_t log_time, const std::uint8_t* data, std::size_t size) {
            // Relies on the reader passing back ids it was given. A topic listed twice is reported
            // under its first index.
            const auto at = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), channel) - ids.begin());
            go_on = visit(topic_of[at], log_time, data, size);
            return go_on;
          },
          on_problem);
    } catch (const std::exception& e) {
      // Ends this file but not the walk, so the next file is still read. An exception thrown by
      // visit lands here too.
      on_problem(e.what());
    }
    if (!go_on) return;
  }
}

}  // namespace orvane::recording
