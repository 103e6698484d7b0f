#pragma once
// JPEG pictures, with libjpeg-turbo: raw planes to JPEG and JPEG back to
// YUV 4:2:0 planes. One encoder or decoder per thread: neither is
// thread-safe, and each keeps its buffers from one picture to the next.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace orvane::pictures {

// The layouts of raw pictures that can be encoded. A yuv420p picture has
// three planes: Y of width × height bytes, then U and V of
// ceil(width / 2) × ceil(height / 2) bytes each. rgb888 and rgba8888 have one
// plane of packed pixels, rows without padding.
enum class raw_layout { yuv420p, rgb888, rgba8888 };

struct raw_picture {
  raw_layout layout = raw_layout::yuv420p;
  unsigned width = 0;
  unsigned height = 0;
  std::array<std::span<const std::uint8_t>, 3> planes;  // unused planes empty
};

// A picture that cannot be encoded or decoded: planes shorter than the size
// needs, a damaged or oversized JPEG. what() says which.
class picture_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes of the planes of a yuv420p picture of that size: {Y, U, V}.
std::array<std::size_t, 3> yuv420p_plane_sizes(unsigned width, unsigned height);

class jpeg_encoder {
 public:
  jpeg_encoder();
  ~jpeg_encoder();
  jpeg_encoder(const jpeg_encoder&) = delete;
  jpeg_encoder& operator=(const jpeg_encoder&) = delete;

  // The JPEG file of `picture` at `quality` (1 to 100), with 4:2:0 chroma:
  // YUV planes are compressed as they are, with no colour conversion. The
  // bytes stay valid until the next call. Throws picture_error when a plane
  // is shorter than the size needs, a size is 0 or above 65535, or the
  // quality is out of range.
  std::span<const std::uint8_t> encode(const raw_picture& picture, int quality);

 private:
  void* handle_;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
  std::vector<std::uint8_t> luma_;  // an odd-sized picture's luma, padded
};

struct yuv420p_picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> bytes;  // Y, then U, then V (yuv420p_plane_sizes)

  std::array<std::span<const std::uint8_t>, 3> planes() const;
};

class jpeg_decoder {
 public:
  // Pictures of more pixels than this are refused before anything is
  // allocated for them: 7680 × 4320, whatever a file claims.
  static constexpr std::size_t max_pixels = 7680u * 4320u;

  jpeg_decoder();
  ~jpeg_decoder();
  jpeg_decoder(const jpeg_decoder&) = delete;
  jpeg_decoder& operator=(const jpeg_decoder&) = delete;

  // The picture `jpeg` holds, as yuv420p (converted when the file has other
  // chroma subsampling or is grey). Throws picture_error for anything that
  // is not a whole, undamaged JPEG, including one the library would only
  // warn about: a damaged file never shows as a partly grey picture.
  yuv420p_picture decode(std::span<const std::uint8_t> jpeg);

 private:
  void* handle_;
  void* converter_ = nullptr;  // RGB to YUV, made when first needed
  std::vector<std::uint8_t> rgb_;
  std::vector<std::uint8_t> luma_;  // an odd-sized picture's luma, padded
};

}  // namespace orvane::pictures
