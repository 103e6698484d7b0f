/*
 * Turns a folder of MCAP files into a JSON list, reading only those that are new or changed. A
 * listing scans the folder, takes over the facts in kept_ that still match, reads the other files,
 * then builds the JSON and puts its own map in place of kept_. It holds the mutex only while it
 * touches kept_, so two listings at once may both read the same new file, and the last to finish
 * leaves its map.
 */
#include "app/recordings_listing.hpp"

#include "recording/mcap_reader.hpp"
#include "ws/folder_files.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace orvane::gui::backend {

namespace {

std::atomic<std::chrono::milliseconds::rep> slow_listing_ms{0};

bool ends_in_mcap_magic(const std::filesystem::path& path) {
  static constexpr char magic[] = "\x89MCAP0\r\n";
  std::ifstream in(path, std::ios::binary);
  char end[8] = {};
  // In a file shorter than 8 bytes this seek fails, the read after it fails too, and the answer is
  // false, as for a file that cannot be opened.
  in.seekg(-8, std::ios::end);
  return in.read(end, 8) && std::equal(end, end + 8, magic);
}

}  // namespace

void slow_recordings_listing(std::chrono::milliseconds each) { slow_listing_ms = each.count(); }

recording_facts read_recording(const std::filesystem::path& path) {
  recording_facts facts;
  if (!ends_in_mcap_magic(path)) return facts;
  try {
    const orvane::recording::mcap_reader reader(path.string());
    // A time of 0 counts as unknown and leaves the field empty; 1500000000 ns becomes 1.5 s. Facts
    // set before an exception are still returned.
    if (reader.start_time()) facts.start = static_cast<double>(reader.start_time()) / 1e9;
    if (reader.end_time()) facts.end = static_cast<double>(reader.end_time()) / 1e9;
    facts.complete = reader.indexed() && reader.problems().empty();
    if (const auto snapshot = reader.metadata("snapshot"); snapshot && snapshot->contains("label"))
      facts.label = snapshot->at("label");
  } catch (const std::exception&) {
    // Nothing readable yet: a file just started, say.
  }
  return facts;
}

recordings_listing::recordings_listing(std::string folder, file_reader read)
    : folder_(std::move(folder)), read_(std::move(read)) {}

std::size_t recordings_listing::kept_files() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::string recordings_listing::json() {
  namespace fs = std::filesystem;
  if (const auto slow = slow_listing_ms.load(); slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
  struct listed {
    std::string name;
    std::uint64_t size;
    std::int64_t modified_ns;
  };
  std::vector<listed> files;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives an empty iteration instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    auto name = entry.path().filename().string();
    // As served: no link, and no file with a second name (a hard link may
    // be a file of any other folder).
    struct stat file {};
    if (entry.path().extension() != ".mcap" || !orvane::ws::plain_file_name(name) ||
        ::lstat(entry.path().c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1)
      continue;
    // Seconds and nanoseconds join into one number, so writes within the same second can differ: 5
    // s and 20 ns become 5000000020.
    files.push_back({std::move(name), static_cast<std::uint64_t>(file.st_size),
                     static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1'000'000'000 + file.st_mtim.tv_nsec});
  }
  std::sort(files.begin(), files.end(), [](const listed& a, const listed& b) { return a.name < b.name; });

  // What is kept of the files still there; the others are read, with no
  // lock held, and kept in their place.
  std::map<std::string, kept, std::less<>> now;
  {
    std::lock_guard lock(mutex_);
    for (const auto& f : files) {
      const auto found = kept_.find(f.name);
      // Both must match: a file that grew, or was rewritten at the same size with a new time, is
      // read again.
      if (found != kept_.end() && found->second.size == f.size && found->second.modified_ns == f.modified_ns)
        now.emplace(f.name, found->second);
    }
  }
  for (const auto& f : files) {
    if (!now.contains(f.name)) now.emplace(f.name, kept{f.size, f.modified_ns, read_(fs::path(folder_) / f.name)});
  }

  boost::json::array list;
  for (const auto& [name, file] : now) {
    const auto& facts = file.facts;
    list.push_back(boost::json::object{
        {"name", name},
        {"size", file.size},
        {"start", facts.start ? boost::json::value(*facts.start) : boost::json::value(nullptr)},
        {"end", facts.end ? boost::json::value(*facts.end) : boost::json::value(nullptr)},
        {"label", facts.label ? boost::json::value(*facts.label) : boost::json::value(nullptr)},
        {"complete", facts.complete}});
  }
  {
    std::lock_guard lock(mutex_);
    kept_ = std::move(now);
  }
  return boost::json::serialize(boost::json::object{{"recordings", std::move(list)}});
}

}  // namespace orvane::gui::backend
