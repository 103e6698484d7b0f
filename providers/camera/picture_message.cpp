/*
 * Packs the planes of one picture into a finished FlatBuffers message, working from the inside
 * out: plane vectors, image, frame table, then the enclosing message. FlatBuffers needs this
 * order, since a table cannot be started while another is being built and refers to its children
 * by offset. Both argument checks come before the first write, so a refused call leaves the
 * builder untouched.
 */
#include "providers/camera/picture_message.hpp"

#include <array>
#include <stdexcept>

namespace orvane::gui::backend {

void finish_picture_message(flatbuffers::FlatBufferBuilder& builder, orvane::fbs::MessageType kind,
                            std::int8_t index, orvane::fbs::ImageFormat format, unsigned width, unsigned height,
                            std::initializer_list<picture_plane> planes, bool key_frame) {
  if (kind != orvane::fbs::MessageType_CameraFrame && kind != orvane::fbs::MessageType_FreespaceFrame)
    throw std::invalid_argument("A picture message is a CameraFrame or a FreespaceFrame");
  if (planes.size() > 3) throw std::invalid_argument("A picture has at most three planes");
  // Vectors are written back to front, as the builder grows downwards.
  std::array<flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>, 3> offsets{};
  for (std::size_t p = planes.size(); p-- > 0;) {
    const auto& plane = planes.begin()[p];
    // A skipped plane keeps its zero offset, which FlatBuffers treats as an absent field.
    if (plane.data) offsets[p] = builder.CreateVector(plane.data, plane.size);
  }
  const auto image = orvane::fbs::CreateImage(builder, format, static_cast<std::uint16_t>(width),
                                              static_cast<std::uint16_t>(height), offsets[0], offsets[1], offsets[2],
                                              key_frame);
  const auto payload = kind == orvane::fbs::MessageType_CameraFrame
                           ? orvane::fbs::CreateCameraFrame(builder, index, image).Union()
                           : orvane::fbs::CreateFreespaceFrame(builder, index, image).Union();
  builder.Finish(orvane::fbs::CreateMessage(builder, kind, payload));
}

}  // namespace orvane::gui::backend
