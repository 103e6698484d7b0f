#pragma once
// The road-segmentation network of an OAK camera as FreespaceFrame messages:
// a 896x512 mask coloured by the most likely of four classes per pixel.

#include "providers/camera/oak_provider.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::gui::backend {

inline constexpr unsigned freespace_width = 896;
inline constexpr unsigned freespace_height = 512;
inline constexpr std::size_t freespace_classes = 4;

// Colours `pixels` pixels from planar class scores (class c of pixel i at
// c * pixels + i; at least 4 * pixels values): RGB bytes of the class with
// the highest score, the lower class on ties.
void colour_freespace_mask(const float* scores, std::size_t pixels, std::uint8_t* mask);

class oak_freespace_provider final : public oak_provider {
 public:
  oak_freespace_provider(std::string device_id, std::uint8_t focus, std::int8_t index, std::mutex& device_mutex,
                         bool paused, float roll, double time_offset_seconds);
  ~oak_freespace_provider() override;

 private:
  void stream() override;

  std::vector<std::uint8_t> mask_;
};

}  // namespace orvane::gui::backend
