// MCAP recordings played back: the file opened (footer, summary, or a scan
// when they are damaged), every message of every channel read, chunk by
// chunk, decompressed and checked, and the metadata records a listing reads.
#include "fuzz/memory_file.hpp"
#include "fuzz/quiet_log.hpp"
#include "recording/mcap_reader.hpp"

#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  const orvane::fuzz::memory_file file(data, size);
  try {
    const orvane::recording::mcap_reader reader(file.path());
    std::uint64_t bytes = 0;
    std::vector<std::uint16_t> channels;
    for (const auto& channel : reader.channels()) channels.push_back(channel.id);
    reader.messages(
        channels, 0,
        [&](std::uint16_t, std::uint64_t, const std::uint8_t* message, std::size_t length) {
          if (length) bytes += message[length - 1];
          return true;
        },
        [](const std::string&) {});
    (void)bytes;
    // The metadata records, through the summary's index.
    (void)reader.metadata("snapshot");
    (void)reader.metadata("orvane.config");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
