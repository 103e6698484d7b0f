#pragma once
// Writes an MCAP file: an open, indexed and chunked container of timestamped
// messages that many robotics tools read. Messages go into chunks compressed
// with zstd, each followed by its message indexes; closing writes the
// summary (schemas, channels, statistics, chunk and metadata indexes) and the
// footer, which readers use to seek.
//
// Schemas and channels are written into the data section as they are added,
// and every chunk is written whole with one write(2), so a file cut short
// (power loss, kill -9) still reads up to its last complete chunk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvane::recording {

struct mcap_writer_options {
  // A chunk is written once its messages reach this many bytes, or span
  // this much log time.
  std::size_t chunk_bytes = 4 * 1024 * 1024;
  std::chrono::nanoseconds chunk_span = std::chrono::seconds(1);
  bool compress = true;  // zstd; false stores chunks uncompressed
  std::string profile = {};  // the header's profile
  std::string library = "orvane";
  // An existing regular file is replaced (truncated) instead of refused: for
  // a file the user names to be written anew, never for a recording.
  bool replace_existing = false;
};

class mcap_writer {
 public:
  using string_map = std::map<std::string, std::string>;

  // Creates `path` and writes the magic and the header. An existing regular
  // file is never truncated (unless options.replace_existing): it is refused
  // with std::errc::file_exists. A device or FIFO (/dev/full, a pipe) is
  // written to as it is. Throws std::filesystem::filesystem_error when the
  // file cannot be made, std::system_error when it cannot be written.
  mcap_writer(const std::string& path, mcap_writer_options options = {});
  // Closes the file as close() does; errors are not reported from here.
  ~mcap_writer();
  mcap_writer(const mcap_writer&) = delete;
  mcap_writer& operator=(const mcap_writer&) = delete;

  // Ids start at 1. Throws std::system_error on a write error.
  std::uint16_t add_schema(const std::string& name, const std::string& encoding, const std::vector<std::uint8_t>& data);
  std::uint16_t add_channel(std::uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                            const string_map& metadata = {});
  // A Metadata record, written into the data section now.
  void add_metadata(const std::string& name, const string_map& metadata);

  // Adds a message of `channel_id` to the current chunk, writing the chunk
  // first when it is full. Times are nanoseconds. Throws std::system_error on
  // a write error; the writer is then unusable.
  void write(std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t publish_time, const std::uint8_t* data,
             std::size_t size);

  // Writes the last chunk, the summary and the footer, and closes the file.
  // Throws std::system_error on a write error. Idempotent.
  void close();

  // Bytes written to the file so far.
  std::uint64_t bytes_written() const { return offset_; }
  std::uint64_t messages_written() const { return message_count_; }
  // Chunks written to the file whole: 0 while no message is in the file.
  std::uint32_t chunks_written() const { return chunk_count_; }

 private:
  void flush_chunk();
  void write_record(std::uint8_t opcode, const std::vector<std::uint8_t>& body);
  void write_bytes(const std::vector<std::uint8_t>& bytes);  // all of them, or throws

  const mcap_writer_options options_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint32_t data_crc_ = 0;  // of every byte written before the data end record

  std::vector<std::vector<std::uint8_t>> schema_records_, channel_records_;
  struct metadata_entry {
    std::uint64_t offset, length;
    std::string name;
  };
  std::vector<metadata_entry> metadata_;

  // The chunk being filled: its records, and each channel's message index.
  std::vector<std::uint8_t> chunk_;
  std::vector<std::uint8_t> record_buffer_;  // the chunk record being written
  std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> chunk_messages_;
  std::uint64_t chunk_start_time_ = 0, chunk_end_time_ = 0;
  std::vector<std::vector<std::uint8_t>> chunk_indexes_;

  std::map<std::uint16_t, std::uint64_t> channel_counts_;
  std::map<std::uint16_t, std::uint32_t> sequences_;
  std::uint64_t message_count_ = 0, first_time_ = 0, last_time_ = 0;
  std::uint32_t chunk_count_ = 0;
  bool closed_ = false;
  std::string path_;
  void* zstd_ = nullptr;  // ZSTD_CCtx, reused for every chunk
};

// CRC-32 (IEEE 802.3), continuing from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace orvane::recording
