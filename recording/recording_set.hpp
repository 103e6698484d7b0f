#pragma once
// One recording, made of one MCAP file or of the numbered files of a split
// recording, read as one: the files are put in the order of their first
// message, and a stream's messages run on from one file into the next.
//
// Each file is opened and indexed once, when the set is made, and its index
// kept; the files are opened again, one at a time, when messages are read,
// so a long drive of many files holds one descriptor at a time.

#include "recording/mcap_reader.hpp"

#include <cstdint>
#include <functional>
#include <memory>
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

  // Calls `visit(topic, log_time, data, size)` for every message of the
  // channels named in `topics` whose log time is at least `from`, `topic`
  // being its index in `topics`: file by file, in one pass over each
  // (mcap_reader::messages), until it returns false. A file's channel of one
  // of those names that holds another schema or encoding than
  // `schema`/`encoding` is left out and reported through `on_problem`, as is
  // a file that can no longer be read. Callable from several threads at once.
  using visitor =
      std::function<bool(std::size_t topic, std::uint64_t log_time, const std::uint8_t* data, std::size_t size)>;
  void messages(const std::vector<std::string>& topics, const std::string& schema, const std::string& encoding,
                std::uint64_t from, const visitor& visit,
                const std::function<void(const std::string&)>& on_problem) const;

 private:
  struct file {
    std::shared_ptr<const mcap_reader> reader;
    std::uint64_t start_time, end_time;
  };
  std::string name_;
  std::vector<file> files_;
  std::vector<mcap_reader::channel_info> channels_;
  std::uint64_t start_time_ = 0, end_time_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace orvane::recording
