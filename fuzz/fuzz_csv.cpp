// CSV recordings: the entities reader's header and rows.
#include "fuzz/memory_file.hpp"
#include "fuzz/quiet_log.hpp"
#include "providers/entities/entities_csv_reader.hpp"

#include <exception>
#include <vector>

// Reads the input as a CSV file, frame after frame, until the reader reports no more. An exception
// ends the run quietly, so malformed text is an ordinary result here, not a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::quiet_log();
  const orvane::fuzz::memory_file file(data, size);
  try {
    orvane::gui::backend::entities_csv_reader reader(file.path());
    std::int32_t frame = 0;
    std::vector<orvane::fbs::Entity> entities;
    while (reader.next_frame(frame, entities)) {
    }
  } catch (const std::exception&) {
  }
  return 0;
}
