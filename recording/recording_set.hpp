#pragma once
// One recording, made of one MCAP file or of the numbered files of a split
// recording, read as one: the files are put in the order of their first
// message, and a stream's messages run on from one file into the next.
//
// Only what was read when the set was made is kept (channels and times of
// each file); the files are opened again, one at a time, when messages are
// read, so a long drive of many files holds one descriptor at a time.

#include "recording/mcap_reader.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::recording {

class recording_set {
 public:
  // Opens every file once. Throws std::runtime_error naming the file for one
  // that cannot be read (mcap_reader), and for files whose times overlap:
  // those cannot be files of one recording (or one file was given twice).
  explicit recording_set(const std::vector<std::string>& paths);

  // Every topic of the files, each once, as the first file holding it has it.
  const std::vector<mcap_reader::channel_info>& channels() const { return channels_; }
  // The log times (ns) of the first message of the first file and of the
  // last message of the last.
  std::uint64_t start_time() const { return start_time_; }
  std::uint64_t end_time() const { return end_time_; }
  double length_seconds() const { return static_cast<double>(end_time_ - start_time_) / 1e9; }
  // What was found damaged while opening, each naming its file.
  const std::vector<std::string>& problems() const { return problems_; }
  // The files, in playing order.
  std::vector<std::string> paths() const;
  // For messages: the first file given, and how many more there are.
  const std::string& name() const { return name_; }

  // Calls `visit` for every message of the channel named `topic` whose log
  // time is at least `from`, file by file, as mcap_reader::messages does,
  // until it returns false. A file whose channel of that name holds another
  // schema or encoding than `schema`/`encoding` is skipped and reported
  // through `on_problem`, as is a file that can no longer be opened.
  void messages(const std::string& topic, const std::string& schema, const std::string& encoding,
                std::uint64_t from, const mcap_reader::visitor& visit,
                const std::function<void(const std::string&)>& on_problem) const;

 private:
  struct file {
    std::string path;
    std::uint64_t start_time, end_time;
  };
  std::string name_;
  std::vector<file> files_;
  std::vector<mcap_reader::channel_info> channels_;
  std::uint64_t start_time_ = 0, end_time_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace orvane::recording
