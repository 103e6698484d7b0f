#pragma once
// What GET /recordings tells of a recording folder, as JSON: each MCAP file
// whose name can be fetched (as /recordings/NAME serves them: a plain name,
// a regular file with one name, no link), by name, with its size, the times
// of its first and last message (seconds since the Unix epoch; null when
// unknown), its snapshot label (null for none) and whether it is complete
// (with its summary) or partial (being written, or cut short).
//
// Reading a finished file's summary takes a few reads of the disk, and the
// list is asked for every few seconds by every open viewer; so each file is
// read once and what it told is kept while its size and modification time
// stay the same. Files no longer in the folder are forgotten at the next
// listing: what is kept never outgrows the folder.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::gui::backend {

// What a listing tells of one file beyond its name and size.
struct recording_facts {
  std::optional<double> start, end;  // seconds since the Unix epoch
  std::optional<std::string> label;  // of a snapshot
  bool complete = false;
};

// Reads the facts of the MCAP file at `path`: only a finished file (ending
// in the magic, after its footer) is read, through its summary, since
// scanning one being written could take long; a file that cannot be read is
// partial, with no times. Blocks on the disk.
recording_facts read_recording(const std::filesystem::path& path);

class recordings_listing {
 public:
  using file_reader = std::function<recording_facts(const std::filesystem::path&)>;

  // Lists `folder`, reading each new or changed file with `read`.
  explicit recordings_listing(std::string folder, file_reader read = read_recording);

  // The listing as it is now: {"recordings": [{"name", "size", "start",
  // "end", "label", "complete"}, ...]}, by name. Lists the folder and reads
  // the files that changed, outside any lock; callable from any thread at
  // once. An absent folder lists nothing.
  std::string json();

  // Files whose facts are kept now.
  std::size_t kept_files() const;

 private:
  struct kept {
    std::uint64_t size;
    std::int64_t modified_ns;
    recording_facts facts;
  };

  const std::string folder_;
  const file_reader read_;
  mutable std::mutex mutex_;
  std::map<std::string, kept, std::less<>> kept_;
};

// For tests of a slow disk: with `each` above zero, every listing takes that
// much longer. Only the tests' server sets it (--hook slow_listing=MS).
void slow_recordings_listing(std::chrono::milliseconds each);

}  // namespace orvane::gui::backend
