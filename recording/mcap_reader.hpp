#pragma once
// Reads the MCAP files the server records: their channels through the
// summary and chunk index, and the messages of a set of channels from a
// given log time on, in one pass, a chunk at a time. A file without a usable summary (cut short,
// or damaged at its end) is scanned from the start instead, up to its first
// damaged record, so what can be read is served.
//
// Every length is checked against the file's real size, every chunk's CRC
// is checked, and a chunk may claim at most max_chunk_bytes, compressed or
// not: a hostile file cannot make the reader claim more memory than that.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::recording {

class mcap_reader {
 public:
  static constexpr std::uint64_t max_chunk_bytes = 256u * 1024 * 1024;

  struct channel_info {
    std::uint16_t id;
    std::string topic;
    std::string schema_name, schema_encoding, message_encoding;
  };

  // Opens `path` and reads its channels and chunk positions. Throws
  // std::runtime_error naming the file when it is not an MCAP file or holds
  // nothing readable.
  explicit mcap_reader(std::string path);

  const std::string& path() const { return path_; }
  const std::vector<channel_info>& channels() const { return channels_; }
  // The log times of the first and last message (ns); 0 when unknown.
  std::uint64_t start_time() const { return start_time_; }
  std::uint64_t end_time() const { return end_time_; }
  // False when the summary was missing or damaged and the file was scanned.
  bool indexed() const { return indexed_; }
  // What was found damaged while opening (empty for a sound file).
  const std::vector<std::string>& problems() const { return problems_; }

  // Calls `visit(channel, log_time, data, size)` for every message of the
  // `channels` whose log time is at least `from`, chunk by chunk in log time
  // order and in the order written within a chunk, until it returns false.
  // Each chunk is read, decompressed and checked once, whatever the number
  // of channels. Damaged chunks are skipped and reported through
  // `on_problem`. The bytes are valid during the call only.
  //
  // The file is opened again for the pass, so a reader holds no descriptor
  // between passes. Throws std::runtime_error when it can no longer be
  // opened, or its size changed since it was read.
  using visitor =
      std::function<bool(std::uint16_t channel, std::uint64_t log_time, const std::uint8_t* data, std::size_t size)>;
  void messages(const std::vector<std::uint16_t>& channels, std::uint64_t from, const visitor& visit,
                const std::function<void(const std::string&)>& on_problem) const;

  // One pass over a whole file's messages, for tests and fuzzing: how many
  // could be read.
  std::uint64_t count_messages() const;

  // The entries of the Metadata record `name`, found through the summary's
  // metadata index; nothing when the file has none (or no summary), or the
  // record is damaged or longer than max_metadata_bytes.
  static constexpr std::uint64_t max_metadata_bytes = 1024 * 1024;
  std::optional<std::map<std::string, std::string>> metadata(const std::string& name) const;

 private:
  struct metadata_entry {
    std::uint64_t offset, length;
    std::string name;
  };
  std::vector<metadata_entry> metadata_;
  struct chunk_entry {
    std::uint64_t start_time, end_time, offset, length;
    std::vector<std::uint16_t> channels;  // empty: not known (scanned)
  };
  void read_summary(std::uint64_t summary_start, std::uint64_t summary_end);
  void scan();
  void add_channel_record(const std::uint8_t* body, std::uint64_t size);
  void add_schema_record(const std::uint8_t* body, std::uint64_t size);
  bool add_chunk_header(std::uint64_t offset, std::uint64_t length, const std::uint8_t* body, std::uint64_t size);
  // Reads `size` bytes at `offset` of `fd` into `out`; throws
  // std::runtime_error for bytes past the end or a failed read.
  void read_at(int fd, std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> read_at(std::uint64_t offset, std::uint64_t size) const;

  const std::string path_;
  int fd_ = -1;  // open while the constructor reads
  std::uint64_t size_ = 0;
  std::vector<channel_info> channels_;
  struct schema_info {
    std::uint16_t id;
    std::string name, encoding;
  };
  std::vector<schema_info> schemas_;
  std::vector<chunk_entry> chunks_;
  std::uint64_t start_time_ = 0, end_time_ = 0;
  bool indexed_ = false;
  std::vector<std::string> problems_;

 public:
  mcap_reader(const mcap_reader&) = delete;
  mcap_reader& operator=(const mcap_reader&) = delete;
};

}  // namespace orvane::recording
