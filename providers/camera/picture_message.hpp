#pragma once
// Builds the CameraFrame or FreespaceFrame message of one picture.

#include "fbs/orvane_generated.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace orvane::gui::backend {

struct picture_plane {
  const std::uint8_t* data = nullptr;  // null: the plane is left out
  std::size_t size = 0;
};

// Finishes `builder` with a `Message` of type `kind` (CameraFrame or
// FreespaceFrame, else std::invalid_argument) whose image holds up to three
// planes, copied in order into plane_0, plane_1 and plane_2; `key_frame`
// marks a video frame a decoder can start at.
void finish_picture_message(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType kind,
                            std::int8_t index, orvane::fbs::ImageFormat format, unsigned width, unsigned height,
                            std::initializer_list<picture_plane> planes, bool key_frame = false);

}  // namespace orvane::gui::backend
