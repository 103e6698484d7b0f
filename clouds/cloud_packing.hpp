#pragma once
// Lidar clouds in the packed form clients may ask for, and thinned to one
// point per voxel. The packed form is specified byte for byte in
// docs/packed_clouds.md: positions quantised to packing_step, as differences
// from the point `stride` places earlier, in byte planes, compressed with
// zstd. Every position comes back within packing_step * sqrt(3) / 2 of the
// point packed (under 1 cm), every intensity exactly, in the same order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvane::clouds {

struct point {
  float x, y, z;
  std::uint8_t intensity;
};

// Metres per quantisation unit.
inline constexpr float packing_step = 0.01f;
// Coordinates a packed cloud can hold, in metres either way; also the bound
// within which thinning keeps points.
inline constexpr float max_coordinate = 100'000.f;
// Voxel edges thinning takes, in metres; 0 means no thinning.
inline constexpr float min_voxel_size = 0.001f;
inline constexpr float max_voxel_size = 10.f;

class cloud_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The packed form of `points`. Throws cloud_error for a point with a
// coordinate that is not finite or beyond max_coordinate, or when zstd fails.
// `level` is zstd's compression level.
std::vector<std::uint8_t> pack(std::span<const point> points, int level = 1);

// The points of a packed cloud. Throws cloud_error, and reads nothing past
// `packed`, for anything that is not a whole, consistent packed cloud (a
// wrong version, a cut or damaged zstd frame, sizes that disagree) and for
// one of more than `max_points` points.
std::vector<point> unpack(std::span<const std::uint8_t> packed, std::size_t max_points = 16'000'000);

// The number of points a packed cloud says it holds, from its header alone;
// throws cloud_error when the header is cut or of another version.
std::uint32_t packed_point_count(std::span<const std::uint8_t> packed);

// One point per occupied cube of edge `voxel_size` (metres, min_voxel_size to
// max_voxel_size): the first of each, in their order. Points with a
// coordinate not finite or beyond max_coordinate occupy none and are left
// out. Throws std::invalid_argument for a voxel size out of range.
std::vector<point> thin(std::span<const point> points, float voxel_size);

// Checks a voxel size a client asked for: 0 (no thinning) or
// min_voxel_size to max_voxel_size. Throws std::invalid_argument naming the
// value otherwise (negative, not finite, too small or too large).
void check_voxel_size(float voxel_size);

}  // namespace orvane::clouds
