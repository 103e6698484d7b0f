#pragma once
// Reads an entities CSV recording one frame at a time.
//
// Layout: a header naming the columns "Frame", "Class", "X Position (m)",
// "Y Position (m)", "Z Position (m)" and "Velocity (m/s)" in any order (blanks
// around names and values are ignored, other columns are skipped, a missing
// one reads as 0, one of them named twice is an error); then rows of exactly
// as many values, with no quoting. "Frame" is a signed 32-bit integer,
// "Class" digits only from 0 to 255, the others decimal floats with an
// optional exponent; an empty value is 0. Consecutive rows with the same
// frame number form a frame.

#include "fbs/axes.hpp"
#include "fbs/orvane_generated.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane::gui::backend {

class entities_csv_reader {
 public:
  // Opens `path` and reads the header. Positions are converted from `axes`.
  // Throws a std::exception whose text names the file when it cannot be
  // opened or the header is bad.
  explicit entities_csv_reader(const std::string& path, input_axes axes = input_axes::forward_left_up);
  ~entities_csv_reader();
  entities_csv_reader(const entities_csv_reader&) = delete;
  entities_csv_reader& operator=(const entities_csv_reader&) = delete;

  // Fills `entities` (cleared first) with the next frame's rows and `frame`
  // with its number; false at the end of the file. Throws a std::exception
  // naming the file and the line for a malformed row.
  bool next_frame(std::int32_t& frame, std::vector<orvane::fbs::Entity>& entities);

 private:
  struct row {
    std::int32_t frame = 0;
    std::uint8_t entity_class = 0;
    float x = 0, y = 0, z = 0, velocity = 0;
  };
  bool read_row();

  struct csv;
  std::unique_ptr<csv> csv_;
  const input_axes axes_;
  row row_;
  bool started_ = false;
  bool have_row_ = false;
};

}  // namespace orvane::gui::backend
