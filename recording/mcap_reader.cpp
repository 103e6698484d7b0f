/*
 * Opens MCAP recordings and plays back the messages of chosen channels. The constructor builds
 * tables of channels and chunks from the summary at the end of the file or, if that is absent or
 * unusable, by walking the records from the front. After that no file stays open: a message pass
 * or a metadata lookup opens the path again and goes no further if the size has changed. Damage
 * found while building the tables is collected in problems_, and a bad chunk met during a pass is
 * reported and skipped, so a cut-off recording can still be played as far as it goes.
 */
#include "recording/mcap_reader.hpp"

#include "recording/mcap_writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::recording {

namespace {

constexpr std::array<std::uint8_t, 8> magic{0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
// Opcode, 8-byte length and a 20-byte body made of two 8-byte offsets and a 4-byte CRC: 29 bytes
// in all.
constexpr std::uint64_t footer_size = 1 + 8 + 20;

// Little-endian fields, each read only when all of its bytes are there.
struct cursor {
  const std::uint8_t* p;
  std::uint64_t left;

  // Builds the value from its lowest byte up, so the result does not depend on the machine's byte
  // order: bytes 34 12 give 0x1234. A failed read leaves the position where it was.
  template <typename T>
  bool number(T& value) {
    if (left < sizeof(T)) return false;
    value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | T(p[i]) << (8 * i));
    p += sizeof(T), left -= sizeof(T);
    return true;
  }
  bool skip(std::uint64_t n) {
    if (left < n) return false;
    p += n, left -= n;
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    if (!number(n) || left < n) return false;
    s.assign(reinterpret_cast<const char*>(p), n);
    return skip(n);
  }
};

// An open file, closed when it goes; its size, and a regular file only.
struct opened_file {
  int fd;
  std::uint64_t size = 0;

  explicit opened_file(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0) throw std::runtime_error(path + ": cannot be opened: " + std::strerror(errno));
    struct stat st {};
    // The destructor does not run when a constructor throws, so the descriptor has to be closed by
    // hand on this path.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw std::runtime_error(path + ": not a regular file");
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  ~opened_file() { ::close(fd); }
  opened_file(const opened_file&) = delete;
  opened_file& operator=(const opened_file&) = delete;
};

}  // namespace

mcap_reader::mcap_reader(std::string path) : path_(std::move(path)) {
  const opened_file file(path_);
  // fd_ is lent for the time of construction, for the read_at that takes no descriptor. It goes
  // back to -1 at the end, so a later use would fail instead of reading from some other file that
  // got the same number.
  fd_ = file.fd;
  size_ = file.size;
  {
    if (size_ < magic.size() || read_at(0, magic.size()) != std::vector<std::uint8_t>(magic.begin(), magic.end()))
      throw std::runtime_error(path_ + ": not an MCAP file (it does not start with the MCAP magic)");
    bool summarised = false;
    if (size_ >= 2 * magic.size() + footer_size) {
      const auto tail = read_at(size_ - magic.size() - footer_size, magic.size() + footer_size);
      cursor c{tail.data(), tail.size()};
      std::uint8_t op = 0;
      std::uint64_t length = 0, summary_start = 0, summary_offset_start = 0;
      std::uint32_t crc = 0;
      const bool footer = c.number(op) && op == 0x02 && c.number(length) && length == 20 && c.number(summary_start) &&
                          c.number(summary_offset_start) && c.number(crc) &&
                          std::equal(magic.begin(), magic.end(), tail.end() - 8);
      const auto footer_at = size_ - magic.size() - footer_size;
      if (!footer) {
        problems_.push_back("no footer: the recording was cut short");
      } else if (summary_start != 0) {
        // The offsets are checked before anything is read through them. The CRC that follows
        // covers the summary and the first 25 bytes of the footer, which are opcode, length and
        // both offsets, and stops short of the CRC itself; a stored 0 skips the comparison.
        // Without a summary offset section, the summary runs up to the footer.
        if (summary_start < magic.size() || summary_start > footer_at ||
            (summary_offset_start != 0 && (summary_offset_start < summary_start || summary_offset_start > footer_at))) {
          problems_.push_back("the footer points outside the file");
        } else if (crc != 0 && crc32(0, read_at(summary_start, footer_at - summary_start + 1 + 8 + 16).data(),
                                     footer_at - summary_start + 1 + 8 + 16) != crc) {
          problems_.push_back("the summary's CRC does not match");
        } else {
          read_summary(summary_start, summary_offset_start ? summary_offset_start : footer_at);
          summarised = !chunks_.empty() && !channels_.empty();
          if (!summarised) problems_.push_back("the summary lists no chunks or no channels");
        }
      }
    }
    if (summarised) {
      indexed_ = true;
    } else {
      // A summary may have been read in part; its entries are dropped so that the scan does not
      // list the same chunks twice.
      channels_.clear(), schemas_.clear(), chunks_.clear();
      scan();
    }
    if (channels_.empty()) throw std::runtime_error(path_ + ": no channels could be read");
    std::sort(chunks_.begin(), chunks_.end(),
              [](const chunk_entry& a, const chunk_entry& b) { return a.start_time < b.start_time; });
    for (const auto& c : chunks_) {
      start_time_ = start_time_ ? std::min(start_time_, c.start_time) : c.start_time;
      // Chunks are ordered by start time and may overlap, so the last one need not be the one that
      // ends last.
      end_time_ = std::max(end_time_, c.end_time);
    }
  }
  fd_ = -1;  // closed with `file`
}

void mcap_reader::read_at(int fd, std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out) const {
  // Written with a subtraction, the range test holds even where offset + size would overflow.
  if (offset > size_ || size > size_ - offset) throw std::runtime_error(path_ + ": a record reaches past the end");
  out.resize(size);
  std::uint64_t done = 0;
  // pread may return less than asked, so the loop goes on until all bytes are there. A return of 0
  // means the file ended early and is reported as EIO.
  while (done < size) {
    const auto n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(path_ + ": reading failed: " + std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::uint64_t>(n);
  }
}

std::vector<std::uint8_t> mcap_reader::read_at(std::uint64_t offset, std::uint64_t size) const {
  std::vector<std::uint8_t> out;
  read_at(fd_, offset, size, out);
  return out;
}

void mcap_reader::add_schema_record(const std::uint8_t* body, std::uint64_t size) {
  cursor c{body, size};
  schema_info s{};
  if (c.number(s.id) && c.text(s.name) && c.text(s.encoding)) schemas_.push_back(std::move(s));
}

// The schema is looked up here and not again, so its record has to come before the channel's;
// otherwise the channel is kept without schema name and encoding. If an id is repeated, the first
// channel stays.
void mcap_reader::add_channel_record(const std::uint8_t* body, std::uint64_t size) {
  cursor c{body, size};
  channel_info ch{};
  std::uint16_t schema_id = 0;
  if (!(c.number(ch.id) && c.number(schema_id) && c.text(ch.topic) && c.text(ch.message_encoding))) return;
  for (const auto& s : schemas_) {
    if (s.id != schema_id) continue;
    ch.schema_name = s.name;
    ch.schema_encoding = s.encoding;
  }
  for (const auto& known : channels_)
    if (known.id == ch.id) return;
  channels_.push_back(std::move(ch));
}

// offset and length describe the whole record, including its opcode and length field. The channel
// list stays empty, which messages takes as not known, so it reads such a chunk instead of
// skipping it.
bool mcap_reader::add_chunk_header(std::uint64_t offset, std::uint64_t length, const std::uint8_t* body,
                                   std::uint64_t size) {
  cursor c{body, size};
  chunk_entry e{0, 0, offset, length, {}};
  if (!c.number(e.start_time) || !c.number(e.end_time)) return false;
  chunks_.push_back(std::move(e));
  return true;
}

void mcap_reader::read_summary(std::uint64_t summary_start, std::uint64_t summary_end) {
  const auto summary = read_at(summary_start, summary_end - summary_start);
  cursor c{summary.data(), summary.size()};
  while (c.left > 0) {
    std::uint8_t op = 0;
    std::uint64_t length = 0;
    if (!c.number(op) || !c.number(length) || length > c.left) {
      problems_.push_back("the summary is damaged");
      return;
    }
    const auto* body = c.p;
    c.skip(length);
    if (op == 0x03) {
      add_schema_record(body, length);
    } else if (op == 0x04) {
      add_channel_record(body, length);
    } else if (op == 0x08) {
      cursor i{body, length};
      chunk_entry e{};
      std::uint32_t map_bytes = 0;
      // The map takes 10 bytes per channel, a 2-byte id and an 8-byte offset, so 30 bytes list
      // three channels. The ids are kept to let a pass skip chunks; the offsets are not.
      if (!(i.number(e.start_time) && i.number(e.end_time) && i.number(e.offset) && i.number(e.length) &&
            i.number(map_bytes) && map_bytes <= i.left && map_bytes % 10 == 0) ||
          e.offset > size_ || e.length > size_ - e.offset) {
        problems_.push_back("a chunk index entry is damaged");
        continue;
      }
      for (std::uint32_t k = 0; k < map_bytes / 10; ++k) {
        std::uint16_t channel = 0;
        std::uint64_t at = 0;
        i.number(channel), i.number(at);
        e.channels.push_back(channel);
      }
      chunks_.push_back(std::move(e));
    } else if (op == 0x0d) {
      cursor i{body, length};
      metadata_entry e{};
      if (i.number(e.offset) && i.number(e.length) && i.text(e.name) && e.offset <= size_ &&
          e.length <= size_ - e.offset && e.length <= max_metadata_bytes)
        metadata_.push_back(std::move(e));
    }
  }
}

// The first entry with this name decides: if its record can't be read or parsed, the result is
// empty and later entries are not tried. Entries come from the summary; a scan adds none. For a
// key that occurs twice, the first value stays.
std::optional<std::map<std::string, std::string>> mcap_reader::metadata(const std::string& name) const {
  for (const auto& e : metadata_) {
    if (e.name != name) continue;
    // As a pass does, the file is opened again.
    std::vector<std::uint8_t> record;
    try {
      const opened_file file(path_);
      if (file.size != size_) return std::nullopt;
      read_at(file.fd, e.offset, e.length, record);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    cursor c{record.data(), record.size()};
    std::uint8_t op = 0;
    std::uint64_t length = 0;
    std::string found;
    std::uint32_t map_bytes = 0;
    if (!(c.number(op) && op == 0x0c && c.number(length) && length == c.left && c.text(found) && found == name &&
          c.number(map_bytes) && map_bytes <= c.left))
      return std::nullopt;
    cursor m{c.p, map_bytes};
    std::map<std::string, std::string> entries;
    while (m.left > 0) {
      std::string key, value;
      if (!m.text(key) || !m.text(value)) return std::nullopt;
      entries.emplace(std::move(key), std::move(value));
    }
    return entries;
  }
  return std::nullopt;
}

// Steps from record to record by 9 bytes of opcode and length plus the body. A length that reaches
// past the end marks where the recording was cut, and what was found before it is kept.
void mcap_reader::scan() {
  std::uint64_t at = magic.size();
  while (at < size_) {
    if (size_ - at < 9) {
      problems_.push_back("cut short at byte " + std::to_string(at));
      return;
    }
    const auto head = read_at(at, 9);
    cursor c{head.data(), head.size()};
    std::uint8_t op = 0;
    std::uint64_t length = 0;
    c.number(op), c.number(length);
    if (length > size_ - at - 9) {
      problems_.push_back("cut short at byte " + std::to_string(at));
      return;
    }
    if (op == 0x0f || op == 0x02) return;  // data end, footer
    if (op == 0x03 || op == 0x04) {
      if (length > max_chunk_bytes) {
        problems_.push_back("an impossible record at byte " + std::to_string(at));
        return;
      }
      const auto body = read_at(at + 9, length);
      if (op == 0x03)
        add_schema_record(body.data(), length);
      else
        add_channel_record(body.data(), length);
    } else if (op == 0x06) {
      // The two times fill the first 16 bytes of the body, so a short read is enough and the
      // messages stay on disk until a pass needs them.
      const auto body = read_at(at + 9, std::min<std::uint64_t>(length, 64));
      add_chunk_header(at, 9 + length, body.data(), body.size());
    }
    at += 9 + length;
  }
}

// Visits messages logged at or after from, chunk by chunk in order of chunk start. Inside a chunk
// they come as stored, so log times may step back. A bad chunk goes to on_problem and the pass
// carries on, whereas visit returning false ends it.
void mcap_reader::messages(const std::vector<std::uint16_t>& channels, std::uint64_t from, const visitor& visit,
                           const std::function<void(const std::string&)>& on_problem) const {
  if (channels.empty()) return;
  std::vector<bool> wanted(65536);
  for (const auto channel : channels) wanted[channel] = true;
  const opened_file file(path_);
  if (file.size != size_) throw std::runtime_error(path_ + ": changed since it was opened");
  // Kept from chunk to chunk, so a pass allocates only for the largest chunk.
  std::vector<std::uint8_t> record, records;
  for (const auto& chunk : chunks_) {
    if (chunk.end_time < from) continue;
    if (!chunk.channels.empty() &&
        std::none_of(chunk.channels.begin(), chunk.channels.end(), [&](std::uint16_t c) { return wanted[c]; }))
      continue;
    const auto problem = [&](const std::string& what) {
      on_problem(path_ + ": the chunk at byte " + std::to_string(chunk.offset) + " " + what + "; skipped");
    };
    // Limits the buffer before it is allocated: max_chunk_bytes of data, 9 bytes of opcode and
    // length, and 64 for the chunk's own fields.
    if (chunk.length < 9 || chunk.length > max_chunk_bytes + 9 + 64) {
      problem("claims an impossible size");
      continue;
    }
    try {
      read_at(file.fd, chunk.offset, chunk.length, record);
    } catch (const std::exception& e) {
      problem(std::string("cannot be read: ") + e.what());
      continue;
    }
    cursor c{record.data(), record.size()};
    std::uint8_t op = 0;
    std::uint64_t length = 0, start = 0, end = 0, uncompressed_size = 0, stored_size = 0;
    std::uint32_t crc = 0;
    std::string compression;
    if (!(c.number(op) && op == 0x06 && c.number(length) && length == c.left && c.number(start) && c.number(end) &&
          c.number(uncompressed_size) && c.number(crc) && c.text(compression) && c.number(stored_size) &&
          stored_size == c.left)) {
      problem("is damaged");
      continue;
    }
    if (uncompressed_size > max_chunk_bytes) {
      problem("claims more than 256 MiB");
      continue;
    }
    const std::uint8_t* stored = c.p;
    if (compression.empty()) {
      if (stored_size != uncompressed_size) {
        problem("has the wrong size");
        continue;
      }
    } else if (compression == "zstd") {
      records.resize(uncompressed_size);
      const auto n = ZSTD_decompress(records.data(), records.size(), c.p, stored_size);
      if (ZSTD_isError(n) || n != uncompressed_size) {
        problem("does not decompress");
        continue;
      }
      stored = records.data();
    } else {
      problem("is compressed with " + compression + ", which this reader does not read");
      continue;
    }
    // The CRC belongs to the uncompressed data, so it is compared after decompression; 0 skips the
    // comparison.
    if (crc != 0 && crc32(0, stored, uncompressed_size) != crc) {
      problem("fails its CRC check");
      continue;
    }
    cursor r{stored, uncompressed_size};
    while (r.left > 0) {
      std::uint8_t rop = 0;
      std::uint64_t rlength = 0;
      if (!r.number(rop) || !r.number(rlength) || rlength > r.left) {
        problem("holds a damaged record");
        break;
      }
      cursor m{r.p, rlength};
      // r moves on before the body is parsed, so the continue below lands on the next record.
      r.skip(rlength);
      std::uint16_t id = 0;
      std::uint32_t sequence = 0;
      std::uint64_t log_time = 0, publish_time = 0;
      if (rop != 0x05 || !(m.number(id) && m.number(sequence) && m.number(log_time) && m.number(publish_time)))
        continue;
      // m has passed the 22 bytes of id, sequence and two times, so what is left is the payload.
      // It points into a buffer that is reused for the next chunk, so visit must copy what it
      // wants to keep.
      if (wanted[id] && log_time >= from && !visit(id, log_time, m.p, m.left)) return;
    }
  }
}

// Makes a full pass that reads and unpacks the chunks, so it costs about as much as playing the
// recording. Problems are dropped silently, and messages in chunks that can't be read are not
// counted.
std::uint64_t mcap_reader::count_messages() const {
  std::vector<std::uint16_t> all;
  for (const auto& ch : channels_) all.push_back(ch.id);
  std::uint64_t count = 0;
  messages(all, 0, [&](std::uint16_t, std::uint64_t, const std::uint8_t*, std::size_t) { return ++count, true; },
           [](const std::string&) {});
  return count;
}

}  // namespace orvane::recording
