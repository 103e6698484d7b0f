/*
 * Turns a cloud into a 20-byte header and one zstd frame, reads such buffers back, and thins
 * clouds to one point per voxel. Packing quantises the coordinates, takes differences from the
 * point one stride earlier, folds their sign into the low bit and spreads the bytes over planes
 * before compressing. Unpacking checks the header and frame, then reverses those steps, building
 * each point on one already rebuilt. The stride and step travel in the header. Packing and
 * thinning share one coordinate test, but packing throws where thinning skips the point.
 */
#include "clouds/cloud_packing.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace orvane::clouds {

namespace {

// The fourth byte is the version, compared along with the letters, so a buffer of another version
// is refused before any other field is read.
constexpr std::array<std::uint8_t, 4> magic{'O', 'P', 'C', 1};
// Magic at 0, point count at 4, the step's float bits at 8, stride in two bytes at 12, two zero
// flag bytes at 14, planes size at 16; numbers are little-endian.
constexpr std::size_t header_size = 20;
constexpr std::size_t bytes_per_point = 13;  // 3 axes of 4 byte planes, and the intensity
// The distances back that a point is told as a difference from. Spinning
// lidars give their lasers in turn, so the same laser a firing (or a return)
// earlier is often the nearest.
constexpr std::array<std::uint16_t, 8> strides{1, 2, 16, 32, 64, 128, 192, 256};

// Shifts make the order little-endian on every host: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return value;
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so a small difference of either sign leaves its upper bytes
// zero. The right shift copies the sign bit, giving all ones for a negative value.
std::uint32_t zigzag(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}
std::int32_t unzigzag(std::uint32_t value) {
  return static_cast<std::int32_t>(value >> 1) ^ -static_cast<std::int32_t>(value & 1);
}

bool usable(float c) { return std::isfinite(c) && std::fabs(c) <= max_coordinate; }

// To the nearest step (halves away from zero); |c| <= max_coordinate keeps it inside int32.
std::int32_t quantise(float c) {
  // In double, because 100 km is about 1e7 steps, where neighbouring floats are a whole step apart
  // and the added half would be lost.
  const double units = static_cast<double>(c) * (1.0 / static_cast<double>(packing_step));
  // The cast cuts towards zero, so the half is added away from it: 123.4 becomes 123.9 and then
  // 123, -123.6 becomes -124.1 and then -124.
  return static_cast<std::int32_t>(units < 0 ? units - 0.5 : units + 0.5);
}

// One compression context a thread, kept: making one costs more than a small cloud's packing.
struct compression_context {
  // Null when zstd cannot make one; pack tests for that before using it.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  compression_context() = default;
  // A copy would free the same context twice.
  compression_context(const compression_context&) = delete;
  compression_context& operator=(const compression_context&) = delete;
  ~compression_context() { ZSTD_freeCCtx(context); }
};

// The stride whose differences take the fewest bits, over a sample.
std::uint16_t best_stride(const std::vector<std::int32_t>& q, std::size_t count) {
  std::uint16_t best = 1;
  std::uint64_t best_bits = std::numeric_limits<std::uint64_t>::max();
  for (const auto stride : strides) {
    // The strides ascend, so the first to reach the cloud's size ends the search: it has no pair
    // to compare. Clouds of 0 or 1 points get stride 1, never the 0 that unpack refuses.
    if (stride >= count && stride != 1) break;
    std::uint64_t bits = 0;
    // Five shares no factor with any stride, so in a large enough cloud the sample reaches every
    // position within a stride, not the same few lasers.
    for (std::size_t i = stride; i < count; i += 5) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        // Quantised values stay within about 1e7 either way, so this signed subtraction cannot
        // overflow.
        const auto d = zigzag(q[3 * i + axis] - q[3 * (i - stride) + axis]);
        bits += static_cast<std::uint64_t>(std::bit_width(d));
      }
    }
    // On a tie the shorter stride stays.
    if (bits < best_bits) {
      best_bits = bits;
      best = stride;
    }
  }
  return best;
}

}  // namespace

void check_voxel_size(float voxel_size) {
  // Zero lies below min_voxel_size, so it has to pass before the range test.
  if (voxel_size == 0.f) return;
  if (!std::isfinite(voxel_size) || voxel_size < min_voxel_size || voxel_size > max_voxel_size)
    throw std::invalid_argument("A voxel size is 0 (no thinning) or 0.001 to 10 metres, not " +
                                std::to_string(voxel_size));
}

std::vector<std::uint8_t> pack(std::span<const point> points, int level) {
  const auto count = points.size();
  // The planes' size is stored in 32 bits, so 13 bytes a point allows at most 330,382,099 points.
  if (count > std::numeric_limits<std::uint32_t>::max() / bytes_per_point)
    throw cloud_error("A cloud of " + std::to_string(count) + " points is too large to pack");
  std::vector<std::int32_t> q(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = points[i];
    if (!usable(p.x) || !usable(p.y) || !usable(p.z))
      throw cloud_error("Point " + std::to_string(i) + " has a coordinate that cannot be packed");
    q[3 * i] = quantise(p.x);
    q[3 * i + 1] = quantise(p.y);
    q[3 * i + 2] = quantise(p.z);
  }
  // Needs every coordinate quantised first, as it samples the whole cloud.
  const auto stride = best_stride(q, count);
  // Byte b of an axis for point i sits at (4 * axis + b) * count + i: with 1000 points, the lowest
  // y byte of point 7 is at 4007. Bytes of like significance lie together, which suits zstd.
  std::vector<std::uint8_t> planes(bytes_per_point * count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // The first `stride` points have nothing that far back and are stored as differences from 0.
      const std::int32_t previous = i >= stride ? q[3 * (i - stride) + axis] : 0;
      const auto d = zigzag(q[3 * i + axis] - previous);
      for (std::size_t b = 0; b < 4; ++b) planes[(4 * axis + b) * count + i] = static_cast<std::uint8_t>(d >> (8 * b));
    }
    planes[12 * count + i] = points[i].intensity;
  }
  // Room for zstd's worst case; the unused tail is cut off once the real size is known.
  std::vector<std::uint8_t> packed(header_size + ZSTD_compressBound(planes.size()));
  std::memcpy(packed.data(), magic.data(), magic.size());
  put_u32(packed.data() + 4, static_cast<std::uint32_t>(count));
  const float step = packing_step;
  std::uint32_t step_bits;
  std::memcpy(&step_bits, &step, sizeof step);
  put_u32(packed.data() + 8, step_bits);
  packed[12] = static_cast<std::uint8_t>(stride);
  packed[13] = static_cast<std::uint8_t>(stride >> 8);
  packed[14] = packed[15] = 0;
  put_u32(packed.data() + 16, static_cast<std::uint32_t>(planes.size()));
  // Made by a thread's first pack and freed when the thread ends, so no two threads share one and
  // no lock is needed.
  thread_local compression_context zstd;
  if (!zstd.context) throw cloud_error("zstd cannot make a compression context");
  const auto written = ZSTD_compressCCtx(zstd.context, packed.data() + header_size, packed.size() - header_size,
                                         planes.data(), planes.size(), level);
  if (ZSTD_isError(written)) throw cloud_error(std::string("zstd cannot compress a cloud: ") + ZSTD_getErrorName(written));
  packed.resize(header_size + written);
  return packed;
}

std::uint32_t packed_point_count(std::span<const std::uint8_t> packed) {
  // Also what lets unpack read the remaining header fields without checking the size again.
  if (packed.size() < header_size) throw cloud_error("A packed cloud is cut short in its header");
  if (!std::equal(magic.begin(), magic.end(), packed.begin()))
    throw cloud_error("A packed cloud does not start with OPC and version 1");
  return get_u32(packed.data() + 4);
}

std::vector<point> unpack(std::span<const std::uint8_t> packed, std::size_t max_points) {
  const std::size_t count = packed_point_count(packed);
  // Tested before anything is allocated, so a false count in the header cannot claim memory.
  if (count > max_points)
    throw cloud_error("A packed cloud says it holds " + std::to_string(count) + " points, more than " +
                      std::to_string(max_points));
  float step;
  const auto step_bits = get_u32(packed.data() + 8);
  // The header's own step scales the positions, not packing_step, so a cloud packed with another
  // step still decodes to metres.
  std::memcpy(&step, &step_bits, sizeof step);
  // The shift binds before the or: bytes 0 and 1 give 256.
  const std::size_t stride = packed[12] | static_cast<std::size_t>(packed[13]) << 8;
  if (!std::isfinite(step) || step <= 0.f) throw cloud_error("A packed cloud's step is not a positive number");
  // With stride 0 a point would be its own predecessor.
  if (stride == 0) throw cloud_error("A packed cloud's stride is 0");
  if (packed[14] || packed[15]) throw cloud_error("A packed cloud has flags this reader does not know");
  const std::size_t size = get_u32(packed.data() + 16);
  if (size != bytes_per_point * count)
    throw cloud_error("A packed cloud's planes hold " + std::to_string(size) + " bytes, not 13 per point");
  const auto frame = packed.subspan(header_size);
  // zstd's answers for an unknown size or an error are too large to equal a 32-bit size, so they
  // fail here too. The second test refuses bytes left over after the frame.
  if (ZSTD_getFrameContentSize(frame.data(), frame.size()) != size ||
      ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size())
    throw cloud_error("A packed cloud's zstd frame is damaged, cut or of the wrong size");
  std::vector<std::uint8_t> planes(size);
  const auto got = ZSTD_decompress(planes.data(), planes.size(), frame.data(), frame.size());
  if (ZSTD_isError(got) || got != size) throw cloud_error("A packed cloud's zstd frame cannot be decompressed");
  std::vector<point> points(count);
  std::vector<std::int32_t> q(3 * count);
  for (std::size_t i = 0; i < count; ++i) {
    float xyz[3];
    for (std::size_t axis = 0; axis < 3; ++axis) {
      std::uint32_t d = 0;
      for (std::size_t b = 0; b < 4; ++b) d |= static_cast<std::uint32_t>(planes[(4 * axis + b) * count + i]) << (8 * b);
      // Read from values rebuilt earlier in this loop, so the points must be decoded in order.
      const std::int32_t previous = i >= stride ? q[3 * (i - stride) + axis] : 0;
      // Wraps like the packer's subtraction, so any bytes give some value.
      q[3 * i + axis] = static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) +
                                                  static_cast<std::uint32_t>(unzigzag(d)));
      xyz[axis] = static_cast<float>(static_cast<double>(q[3 * i + axis]) * step);
    }
    points[i] = point{xyz[0], xyz[1], xyz[2], planes[12 * count + i]};
  }
  return points;
}

std::vector<point> thin(std::span<const point> points, float voxel_size) {
  check_voxel_size(voxel_size);
  // check_voxel_size lets 0 through, which would divide by zero below.
  if (voxel_size == 0.f) throw std::invalid_argument("Thinning needs a voxel size above 0");
  struct cell {
    std::int32_t x, y, z;
    // Needed because 0, 0, 0 is a real voxel and cannot mark a free slot.
    bool used;
  };
  // A power of two, so that slots - 1 works as a mask, and at least twice the points: 1000 points
  // get 2048 slots. The table is never more than half full, so each probe ends.
  std::size_t slots = 16;
  while (slots < 2 * points.size()) slots *= 2;
  std::vector<cell> table(slots, cell{0, 0, 0, false});
  std::vector<point> kept;
  kept.reserve(points.size() / 2);
  const double inverse = 1.0 / voxel_size;
  for (const auto& p : points) {
    if (!usable(p.x) || !usable(p.y) || !usable(p.z)) continue;
    // |coordinate| / voxel is at most 1e8, well inside int32.
    const auto key = [&](float c) { return static_cast<std::int32_t>(std::floor(c * inverse)); };
    // Rounding down keeps the voxels either side of zero apart: with an edge of 0.5, -0.1 falls in
    // -1 and 0.1 in 0, where a plain cast would put both in 0.
    const cell c{key(p.x), key(p.y), key(p.z), true};
    auto h = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.x)) * 0x9E3779B97F4A7C15ull) ^
             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.y)) * 0xC2B2AE3D27D4EB4Full) ^
             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(c.z)) * 0x165667B19E3779F9ull);
    // The slot comes from the low bits alone, so the high bits are mixed into them.
    h ^= h >> 29;
    for (auto slot = h & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      auto& t = table[slot];
      if (!t.used) {
        t = c;
        kept.push_back(p);
        break;
      }
      // The voxel already has its point, so this later one is dropped; a different voxel in the
      // slot moves the probe on to the next.
      if (t.x == c.x && t.y == c.y && t.z == c.z) break;
    }
  }
  return kept;
}

}  // namespace orvane::clouds
