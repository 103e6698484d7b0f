#pragma once
// The road-segmentation network of an OAK camera as FreespaceFrame messages:
// a 896x512 mask coloured by the most likely of four classes per pixel.

#include "distribution/data_provider.hpp"
#include "providers/camera/oak_device.hpp"
#include "providers/camera/oak_worker.hpp"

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

class oak_freespace_provider final : public live_data_provider {
 public:
  oak_freespace_provider(std::string device_id, std::uint8_t focus, std::int8_t index, std::mutex& device_mutex,
                         bool paused, float roll, double time_offset_seconds);
  ~oak_freespace_provider() override;

 private:
  void stream();

  const std::string device_id_;
  const std::uint8_t focus_;
  const std::int8_t index_;
  std::mutex& device_mutex_;
  const float roll_;
  const std::shared_ptr<oak::backend> backend_;
  std::vector<std::uint8_t> mask_;
  oak_worker worker_;  // last: stopped before the members it reads
};

}  // namespace orvane::gui::backend
