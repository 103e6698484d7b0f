// What a client may send to ask for a snapshot or a part of a recording: an
// HTTP query's label, the label itself (checked as UTF-8 of at most 200
// characters), and a Range header's value.
#include "fuzz/quiet_log.hpp"
#include "recording/snapshot_recorder.hpp"
#include "ws/folder_files.hpp"

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    orvane::recording::check_label(orvane::ws::query_value(text, "label"));
  } catch (const std::invalid_argument&) {
  }
  try {
    orvane::recording::check_label(text);
  } catch (const std::invalid_argument&) {
  }
  orvane::ws::byte_range range{};
  for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
    if (orvane::ws::read_range(text, length, range) == orvane::ws::range_answer::part &&
        (range.first > range.last || range.last >= length))
      __builtin_trap();
  }
  return 0;
}
