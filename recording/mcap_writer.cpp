#include "recording/mcap_writer.hpp"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace orvane::recording {

namespace {

constexpr std::array<std::uint8_t, 8> magic{0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};

// number() takes its width from the argument's type, so the fixed one-byte type makes each of
// these go out as a single byte.
enum opcode : std::uint8_t {
  header = 0x01,
  footer = 0x02,
  schema = 0x03,
  channel = 0x04,
  message = 0x05,
  chunk = 0x06,
  message_index = 0x07,
  chunk_index = 0x08,
  statistics = 0x0b,
  metadata = 0x0c,
  metadata_index = 0x0d,
  summary_offset = 0x0e,
  data_end = 0x0f,
};

// Little-endian fields, as every MCAP record spells them.
struct bytes_out {
  std::vector<std::uint8_t>& out;
  // The width is that of T, which is why callers cast: a u32 0x01020304 goes out as 04 03 02 01.
  template <typename T>
  void number(T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void raw(const std::uint8_t* data, std::size_t size) { out.insert(out.end(), data, data + size); }
  void text(const std::string& s) {
    number(static_cast<std::uint32_t>(s.size()));
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  // A field whose u32 byte length is only known once it is written.
  std::size_t begin_length() {
    number(std::uint32_t{0});
    return out.size();
  }
  // start is an offset, not a pointer, because out may move as it grows. With start 14 and out
  // grown to 24 bytes, bytes 10 to 13 receive the length 10.
  void end_length(std::size_t start) {
    const auto length = static_cast<std::uint32_t>(out.size() - start);
    for (std::size_t i = 0; i < 4; ++i) out[start - 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  void map(const mcap_writer::string_map& entries) {
    const auto start = begin_length();
    for (const auto& [key, value] : entries) {
      text(key);
      text(value);
    }
    end_length(start);
  }
};

void append_record(std::vector<std::uint8_t>& out, std::uint8_t op, const std::vector<std::uint8_t>& body) {
  bytes_out o{out};
  o.number(op);
  o.number(static_cast<std::uint64_t>(body.size()));
  o.raw(body.data(), body.size());
}

}  // namespace

// Pass 0 to begin and the previous result to go on: two pieces checked in turn give the CRC of
// both together, which write_bytes() relies on.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // zlib's braided CRC: about twice the speed of a slicing-by-8 table, and
  // the chunks' checks are most of a recording's reading.
  return static_cast<std::uint32_t>(::crc32_z(crc, data, size));
}

mcap_writer::mcap_writer(const std::string& path, mcap_writer_options options)
    : options_(std::move(options)), path_(path) {
  // O_EXCL: a recording never truncates what is there, whatever races it.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (options_.replace_existing ? O_TRUNC : O_EXCL), 0644);
  if (fd_ < 0 && errno == EEXIST) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    else
      errno = EEXIST;
  }
  if (fd_ < 0)
    throw std::filesystem::filesystem_error("Cannot create the recording", path,
                                            std::error_code(errno, std::generic_category()));
  if (options_.compress) zstd_ = ZSTD_createCCtx();
  std::vector<std::uint8_t> start(magic.begin(), magic.end());
  std::vector<std::uint8_t> body;
  bytes_out b{body};
  b.text(options_.profile);
  b.text(options_.library);
  append_record(start, header, body);
  try {
    write_bytes(start);
  } catch (...) {
    ::close(fd_);
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
    throw;
  }
}

mcap_writer::~mcap_writer() {
  // A destructor must not throw, so a failed write goes unreported here; a caller who wants to see
  // it calls close() first.
  try {
    close();
  } catch (...) {
  }
  if (fd_ >= 0) ::close(fd_);
  ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
}

void mcap_writer::write_bytes(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      closed_ = true;  // nothing more can be written sensibly
      throw std::system_error(error, std::generic_category(), "Writing " + path_ + " failed");
    }
    done += static_cast<std::size_t>(n);
  }
  data_crc_ = crc32(data_crc_, bytes.data(), bytes.size());
  offset_ += bytes.size();
}

void mcap_writer::write_record(std::uint8_t op, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> record;
  append_record(record, op, body);
  write_bytes(record);
}

std::uint16_t mcap_writer::add_schema(const std::string& name, const std::string& encoding,
                                      const std::vector<std::uint8_t>& data) {
  // Ids start at 1, since MCAP reserves schema id 0 for no schema.
  const auto id = static_cast<std::uint16_t>(schema_records_.size() + 1);
  std::vector<std::uint8_t> body;
  bytes_out b{body};
  b.number(id);
  b.text(name);
  b.text(encoding);
  b.number(static_cast<std::uint32_t>(data.size()));
  b.raw(data.data(), data.size());
  write_record(schema, body);
  schema_records_.push_back(std::move(body));
  return id;
}

std::uint16_t mcap_writer::add_channel(std::uint16_t schema_id, const std::string& topic,
                                       const std::string& message_encoding, const string_map& metadata_entries) {
  const auto id = static_cast<std::uint16_t>(channel_records_.size() + 1);
  std::vector<std::uint8_t> body;
  bytes_out b{body};
  b.number(id);
  b.number(schema_id);
  b.text(topic);
  b.text(message_encoding);
  b.map(metadata_entries);
  write_record(channel, body);
  channel_records_.push_back(std::move(body));
  // Entered at zero so that the statistics list a channel without messages too.
  channel_counts_[id] = 0;
  return id;
}

void mcap_writer::add_metadata(const std::string& name, const string_map& entries) {
  std::vector<std::uint8_t> body;
  bytes_out b{body};
  b.text(name);
  b.map(entries);
  // The length is the distance offset_ moves, so it takes in the record's 9-byte opcode and
  // length.
  const auto start = offset_;
  write_record(metadata, body);
  metadata_.push_back({start, offset_ - start, name});
}

void mcap_writer::write(std::uint16_t channel_id, std::uint64_t log_time, std::uint64_t publish_time,
                        const std::uint8_t* data, std::size_t size) {
  if (closed_) throw std::system_error(EBADF, std::generic_category(), path_ + " is closed");
  // A chunk is closed before the message that would overfill it; an empty one takes any size, so a
  // single large message gets a chunk of its own. The 31 bytes of record head and fields are not
  // counted: with a limit of 1000, 900 bytes held and a payload of 100, the chunk ends at 1031.
  if (!chunk_.empty() && (chunk_.size() + size > options_.chunk_bytes ||
                          log_time >= chunk_start_time_ + static_cast<std::uint64_t>(options_.chunk_span.count())))
    flush_chunk();
  if (chunk_.empty()) chunk_start_time_ = chunk_end_time_ = log_time;
  chunk_start_time_ = std::min(chunk_start_time_, log_time);
  chunk_end_time_ = std::max(chunk_end_time_, log_time);
  // Must come before the record is appended: chunk_.size() is then the offset of its opcode in the
  // uncompressed chunk.
  chunk_messages_[channel_id].emplace_back(log_time, chunk_.size());
  bytes_out b{chunk_};
  b.number(message);
  b.number(static_cast<std::uint64_t>(2 + 4 + 8 + 8 + size));
  b.number(channel_id);
  b.number(++sequences_[channel_id]);
  b.number(log_time);
  b.number(publish_time);
  b.raw(data, size);
  if (message_count_ == 0) first_time_ = last_time_ = log_time;
  first_time_ = std::min(first_time_, log_time);
  last_time_ = std::max(last_time_, log_time);
  ++message_count_;
  ++channel_counts_[channel_id];
}

void mcap_writer::flush_chunk() {
  if (chunk_.empty()) return;
  const auto uncompressed_crc = crc32(0, chunk_.data(), chunk_.size());
  // The chunk record and its message indexes are built in one buffer kept
  // from chunk to chunk (fresh megabytes each time would cost page faults),
  // compressed straight into it, and go out in one write.
  auto& out = record_buffer_;
  out.clear();
  bytes_out b{out};
  b.number(chunk);
  b.number(std::uint64_t{0});  // the record's length, set below
  const auto body_start = out.size();
  b.number(chunk_start_time_);
  b.number(chunk_end_time_);
  b.number(static_cast<std::uint64_t>(chunk_.size()));
  b.number(uncompressed_crc);
  const auto compression_at = out.size();
  b.text(zstd_ ? "zstd" : "");
  b.number(std::uint64_t{0});  // the records' length, set below
  const auto records_start = out.size();
  std::size_t stored = 0;
  if (zstd_) {
    // Room for the worst case, so compression cannot fail for want of space; the surplus is cut
    // off afterwards.
    out.resize(records_start + ZSTD_compressBound(chunk_.size()));
    const auto size = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(zstd_), out.data() + records_start,
                                        out.size() - records_start, chunk_.data(), chunk_.size(), 3);
    if (!ZSTD_isError(size)) {
      stored = size;
      out.resize(records_start + size);
    }
  }
  std::string compression = zstd_ ? "zstd" : "";
  // A zstd frame is never empty, so 0 can stand for nothing stored yet.
  if (!stored) {
    // Uncompressed (or zstd failed: then stored as it is, readable all the same).
    if (zstd_) {
      // Goes back to the compression field, dropping "zstd", the length placeholder and any
      // partial output, and writes both fields again for plain records.
      out.resize(compression_at);
      b.text("");
      b.number(std::uint64_t{0});
      compression.clear();
    }
    out.insert(out.end(), chunk_.begin(), chunk_.end());
    stored = chunk_.size();
  }
  const auto patch = [&](std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // Counted back from the end because the field's position depends on the compression name, 4
  // bytes earlier without "zstd". Both patches have to come before the message indexes are
  // appended.
  patch(out.size() - stored - 8, stored);
  patch(body_start - 8, out.size() - body_start);

  const auto chunk_start = offset_;
  const auto chunk_length = out.size();
  std::map<std::uint16_t, std::uint64_t> index_offsets;
  for (const auto& [channel_id, entries] : chunk_messages_) {
    // out lands in the file at offset_, so adding its present size gives the index record's final
    // position.
    index_offsets[channel_id] = offset_ + out.size();
    b.number(message_index);
    b.number(static_cast<std::uint64_t>(2 + 4 + entries.size() * 16));
    b.number(channel_id);
    b.number(static_cast<std::uint32_t>(entries.size() * 16));
    for (const auto& [time, at] : entries) {
      b.number(time);
      b.number(at);
    }
  }
  const auto index_length = out.size() - chunk_length;
  write_bytes(out);

  // The first fields follow the order in which read_summary() takes them. chunk_length was fixed
  // before the indexes were added, so the entry covers the chunk record alone.
  std::vector<std::uint8_t> entry;
  bytes_out c{entry};
  c.number(chunk_start_time_);
  c.number(chunk_end_time_);
  c.number(chunk_start);
  c.number(static_cast<std::uint64_t>(chunk_length));
  const auto offsets = c.begin_length();
  for (const auto& [channel_id, at] : index_offsets) {
    c.number(channel_id);
    c.number(at);
  }
  c.end_length(offsets);
  c.number(static_cast<std::uint64_t>(index_length));
  c.text(compression);
  c.number(static_cast<std::uint64_t>(stored));
  c.number(static_cast<std::uint64_t>(chunk_.size()));
  chunk_indexes_.push_back(std::move(entry));
  ++chunk_count_;

  chunk_.clear();
  chunk_messages_.clear();
}

void mcap_writer::close() {
  if (closed_) return;
  // Flushed first, since the last chunk's index entry, CRC and offset all enter what follows.
  flush_chunk();
  closed_ = true;
  std::vector<std::uint8_t> end_body;
  bytes_out{end_body}.number(data_crc_);
  std::vector<std::uint8_t> end;
  append_record(end, data_end, end_body);
  // The data section's CRC covers every byte before this record.
  const auto summary_start = offset_ + end.size();

  // The summary: one group per record kind, each listed by a summary offset.
  std::vector<std::uint8_t> summary;
  std::vector<std::vector<std::uint8_t>> offsets;
  // Appends the records of one kind and notes where they lie in the file, hence summary_start is
  // added to the offset within the summary. A kind without records gets neither.
  const auto group = [&](std::uint8_t op, const std::vector<std::vector<std::uint8_t>>& records) {
    if (records.empty()) return;
    const auto start = summary.size();
    for (const auto& r : records) append_record(summary, op, r);
    std::vector<std::uint8_t> body;
    bytes_out o{body};
    o.number(op);
    o.number(static_cast<std::uint64_t>(summary_start + start));
    o.number(static_cast<std::uint64_t>(summary.size() - start));
    offsets.push_back(std::move(body));
  };
  // Schemas come before channels because the reader looks up a channel's schema as soon as it
  // meets the channel.
  group(schema, schema_records_);
  group(channel, channel_records_);
  std::vector<std::uint8_t> stats;
  bytes_out s{stats};
  s.number(message_count_);
  s.number(static_cast<std::uint16_t>(schema_records_.size()));
  s.number(static_cast<std::uint32_t>(channel_records_.size()));
  s.number(std::uint32_t{0});  // attachments
  s.number(static_cast<std::uint32_t>(metadata_.size()));
  s.number(chunk_count_);
  s.number(first_time_);
  s.number(last_time_);
  const auto counts = s.begin_length();
  for (const auto& [channel_id, count] : channel_counts_) {
    s.number(channel_id);
    s.number(count);
  }
  s.end_length(counts);
  group(statistics, {stats});
  group(chunk_index, chunk_indexes_);
  std::vector<std::vector<std::uint8_t>> metadata_records;
  for (const auto& m : metadata_) {
    std::vector<std::uint8_t> body;
    bytes_out o{body};
    o.number(m.offset);
    o.number(m.length);
    o.text(m.name);
    metadata_records.push_back(std::move(body));
  }
  group(metadata_index, metadata_records);
  // Taken before the offset records are appended, as it marks where they begin and where
  // read_summary() stops.
  const auto summary_offset_start = summary_start + summary.size();
  for (const auto& o : offsets) append_record(summary, summary_offset, o);

  // The footer's CRC covers the summary and its own first two fields.
  bytes_out f{summary};
  f.number(footer);
  f.number(std::uint64_t{20});
  f.number(static_cast<std::uint64_t>(summary_start));
  f.number(static_cast<std::uint64_t>(summary_offset_start));
  // The CRC is worked out before its own bytes are appended, so it covers the summary and 25 bytes
  // of footer, the same range the reader checks.
  f.number(crc32(0, summary.data(), summary.size()));
  f.raw(magic.data(), magic.size());
  closed_ = false;
  write_bytes(end);
  write_bytes(summary);
  closed_ = true;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace orvane::recording
