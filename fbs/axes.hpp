#pragma once
// Recordings come in one of two axis conventions; messages always use
// (forward, left, up).

#include "fbs/orvane_generated.h"

#include <stdexcept>

namespace orvane::gui::backend {

enum class input_axes { forward_left_up = 0, right_forward_up = 1 };

// Throws std::runtime_error for a convention it does not know.
inline orvane::fbs::Position to_message_axes(input_axes axes, float x, float y, float z) {
  switch (axes) {
    case input_axes::forward_left_up:
      return {x, y, z};
    case input_axes::right_forward_up:
      return {y, -x, z};
  }
  throw std::runtime_error("input_coordinate_system -> output_coordinate_system conversion not supported");
}

}  // namespace orvane::gui::backend
