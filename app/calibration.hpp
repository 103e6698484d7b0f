#pragma once
// The sensor calibration: the JSON form of a `Calibration` table, given inline
// or as the path of a JSON file.

#include "fbs/orvane_generated.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane::gui::backend {

// Parses `value`: JSON when it starts with '{', otherwise the path of a JSON
// file. Struct fields left out (say, an orientation) read as 0.
// Throws std::runtime_error("Parsing calibration config failed: " + the
// parser's message).
std::unique_ptr<orvane::fbs::CalibrationT> parse_calibration(const std::string& value);

// The roll of camera `index` in `cameras`; 0, with an error record, when that
// camera or its extrinsics are not given.
float camera_roll(std::size_t index, const std::vector<std::unique_ptr<orvane::fbs::CameraConfigT>>& cameras);

}  // namespace orvane::gui::backend
