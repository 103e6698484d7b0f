/*
 * Compresses raw pictures to JPEG and unpacks JPEG files into tightly packed 4:2:0 planes through
 * libjpeg-turbo. Both directions check sizes first, hand the library bare pointers, and turn its
 * failures into picture_error. An odd-sized picture's luma passes through the padded scratch plane
 * luma_, on its way in or out. A JPEG that is not 4:2:0 YCbCr is unpacked to RGB and converted
 * with a second handle.
 */
#include "pictures/jpeg_codec.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <string>

namespace orvane::pictures {

namespace {

constexpr unsigned max_side = 65535;

// With no handle to ask, the error text is read with a null one.
void* new_handle(bool compress) {
  void* handle = compress ? tjInitCompress() : tjInitDecompress();
  if (!handle) throw picture_error(std::string("Cannot start libjpeg-turbo: ") + tjGetErrorStr2(nullptr));
  return handle;
}

// `handle` must be the one whose call just failed, since its error text is what gets reported.
[[noreturn]] void fail(void* handle, const char* what) {
  throw picture_error(std::string(what) + ": " + tjGetErrorStr2(handle));
}

struct plane_size {
  unsigned width, height;
};

// The luma plane libjpeg-turbo reads and writes for 4:2:0: even in both
// directions. The chroma planes are ceil(width / 2) × ceil(height / 2), as ours.
plane_size padded_luma(unsigned width, unsigned height) {
  // 5 × 3 gives a luma plane of 6 × 4, while each chroma plane is 3 × 2.
  return {static_cast<unsigned>(tjPlaneWidth(0, static_cast<int>(width), TJSAMP_420)),
          static_cast<unsigned>(tjPlaneHeight(0, static_cast<int>(height), TJSAMP_420))};
}

// Copies the top-left width × height of a plane `stride` bytes wide into `out`.
void copy_tight(const std::uint8_t* plane, unsigned stride, unsigned width, unsigned height, std::uint8_t* out) {
  for (unsigned y = 0; y < height; ++y)
    std::copy(plane + std::size_t{y} * stride, plane + std::size_t{y} * stride + width, out + std::size_t{y} * width);
}

// The library receives pointers without lengths, so a short plane has to be caught here or it
// would be read past its end. A longer plane is accepted and its tail ignored.
void check_plane(std::span<const std::uint8_t> plane, std::size_t needed, const char* name) {
  if (plane.size() < needed)
    throw picture_error(std::string("The picture's ") + name + " plane holds " + std::to_string(plane.size()) +
                        " bytes where its size needs " + std::to_string(needed));
}

}  // namespace

std::array<std::size_t, 3> yuv420p_plane_sizes(unsigned width, unsigned height) {
  // Rounded up, so an odd last column or row keeps its chroma sample: 5 × 3 gives 15 bytes of Y
  // and 3 × 2 = 6 each of U and V.
  const std::size_t chroma = std::size_t{(width + 1) / 2} * ((height + 1) / 2);
  return {std::size_t{width} * height, chroma, chroma};
}

std::array<std::span<const std::uint8_t>, 3> yuv420p_picture::planes() const {
  const auto sizes = yuv420p_plane_sizes(width, height);
  // The spans point into `bytes`, which must hold at least the three sizes together, as subspan
  // does not check. They are valid only while the picture lives and its bytes are not reallocated.
  const std::span<const std::uint8_t> all(bytes);
  return {all.subspan(0, sizes[0]), all.subspan(sizes[0], sizes[1]), all.subspan(sizes[0] + sizes[1], sizes[2])};
}

jpeg_encoder::jpeg_encoder() : handle_(new_handle(true)) {}

jpeg_encoder::~jpeg_encoder() {
  tjFree(buffer_);
  tjDestroy(handle_);
}

std::span<const std::uint8_t> jpeg_encoder::encode(const raw_picture& picture, int quality) {
  const auto w = picture.width, h = picture.height;
  if (w == 0 || h == 0 || w > max_side || h > max_side)
    throw picture_error("A picture of " + std::to_string(w) + "x" + std::to_string(h) + " cannot be encoded");
  if (quality < 1 || quality > 100) throw picture_error("JPEG quality " + std::to_string(quality) + " is not 1 to 100");
  // Room for the worst case, so the library never reallocates behind us.
  const auto worst = tjBufSize(static_cast<int>(w), static_cast<int>(h), TJSAMP_420);
  // The buffer only grows, so later pictures that need no more room reuse it. capacity_ drops to 0
  // when allocation fails, or the next call would take the null buffer for the old room.
  if (worst > capacity_) {
    tjFree(buffer_);
    buffer_ = tjAlloc(static_cast<int>(worst));
    if (!buffer_) {
      capacity_ = 0;
      throw picture_error("No memory for a JPEG of " + std::to_string(w) + "x" + std::to_string(h));
    }
    capacity_ = worst;
  }
  // On success the library replaces this with the JPEG's length, which bounds the returned span.
  unsigned long size = capacity_;
  const int flags = TJFLAG_NOREALLOC;
  int result = 0;
  if (picture.layout == raw_layout::yuv420p) {
    const auto sizes = yuv420p_plane_sizes(w, h);
    const char* names[] = {"Y", "U", "V"};
    const unsigned char* planes[3];
    for (std::size_t i = 0; i < 3; ++i) {
      check_plane(picture.planes[i], sizes[i], names[i]);
      planes[i] = picture.planes[i].data();
    }
    const auto luma = padded_luma(w, h);
    if (luma.width != w || luma.height != h) {
      // The library reads a luma plane of even width and height: the last
      // column and row are repeated into a copy of that size.
      luma_.resize(std::size_t{luma.width} * luma.height);
      for (unsigned y = 0; y < luma.height; ++y) {
        // For 5 × 3 the copy is 6 × 4: row 3 repeats row 2, and the sixth byte of each row repeats
        // its fifth.
        const auto* row = planes[0] + std::size_t{std::min(y, h - 1)} * w;
        auto* out = luma_.data() + std::size_t{y} * luma.width;
        std::copy(row, row + w, out);
        if (luma.width > w) out[w] = row[w - 1];
      }
      planes[0] = luma_.data();
    }
    // Chroma needs no padded copy: its rounded-up size already matches what the library reads.
    const int strides[] = {static_cast<int>(luma.width), static_cast<int>((w + 1) / 2), static_cast<int>((w + 1) / 2)};
    result = tjCompressFromYUVPlanes(handle_, planes, static_cast<int>(w), strides, static_cast<int>(h), TJSAMP_420,
                                     &buffer_, &size, quality, flags);
  } else {
    const bool rgba = picture.layout == raw_layout::rgba8888;
    const std::size_t pixel = rgba ? 4 : 3;
    check_plane(picture.planes[0], pixel * w * h, rgba ? "RGBA" : "RGB");
    result = tjCompress2(handle_, picture.planes[0].data(), static_cast<int>(w), static_cast<int>(pixel * w),
                         static_cast<int>(h), rgba ? TJPF_RGBA : TJPF_RGB, &buffer_, &size, TJSAMP_420, quality,
                         flags);
  }
  if (result != 0) fail(handle_, "JPEG encoding failed");
  return {buffer_, size};
}

jpeg_decoder::jpeg_decoder() : handle_(new_handle(false)) {}

jpeg_decoder::~jpeg_decoder() {
  if (converter_) tjDestroy(converter_);
  tjDestroy(handle_);
}

yuv420p_picture jpeg_decoder::decode(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) throw picture_error("An empty JPEG");
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle_, jpeg.data(), jpeg.size(), &w, &h, &subsampling, &colourspace) != 0)
    fail(handle_, "Not a JPEG");
  if (w <= 0 || h <= 0 || static_cast<unsigned>(w) > max_side || static_cast<unsigned>(h) > max_side ||
      std::size_t(w) * std::size_t(h) > max_pixels)
    throw picture_error("A JPEG of " + std::to_string(w) + "x" + std::to_string(h) + " is larger than pictures can be");
  yuv420p_picture out;
  out.width = static_cast<unsigned>(w);
  out.height = static_cast<unsigned>(h);
  const auto sizes = yuv420p_plane_sizes(out.width, out.height);
  out.bytes.resize(sizes[0] + sizes[1] + sizes[2]);
  // Chroma goes straight to its final place; only planes[0] may be redirected below.
  unsigned char* planes[3] = {out.bytes.data(), out.bytes.data() + sizes[0], out.bytes.data() + sizes[0] + sizes[1]};
  // Luma is written even-sized; when the picture is not, into a copy first.
  const auto luma = padded_luma(out.width, out.height);
  const bool padded = luma.width != out.width || luma.height != out.height;
  if (padded) {
    luma_.resize(std::size_t{luma.width} * luma.height);
    planes[0] = luma_.data();
  }
  int strides[] = {static_cast<int>(luma.width), (w + 1) / 2, (w + 1) / 2};
  // Called only after the planes were filled without error. For 5 × 3 it takes 5 bytes from each
  // of the first three 6-byte rows.
  const auto tighten = [&] {
    if (padded) copy_tight(luma_.data(), luma.width, out.width, out.height, out.bytes.data());
  };
  // Warnings (a cut or damaged file) count as errors; a bounded number of
  // progressive scans keeps a hostile file from costing minutes.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  // The file's samples already have the layout returned, so this path needs no colour conversion
  // or chroma resampling.
  if (subsampling == TJSAMP_420 && colourspace == TJCS_YCbCr) {
    if (tjDecompressToYUVPlanes(handle_, jpeg.data(), jpeg.size(), planes, w, strides, h, flags) != 0)
      fail(handle_, "Damaged JPEG");
    tighten();
    return out;
  }
  // Other subsampling, or grey: through RGB, then down to 4:2:0.
  rgb_.resize(std::size_t(w) * std::size_t(h) * 3);
  if (tjDecompress2(handle_, jpeg.data(), jpeg.size(), rgb_.data(), w, 3 * w, h, TJPF_RGB, flags) != 0)
    fail(handle_, "Damaged JPEG");
  // tjEncodeYUVPlanes needs a compressor handle, which the decoder's own handle_ is not. Once
  // made, it serves later pictures too.
  if (!converter_) converter_ = new_handle(true);
  if (tjEncodeYUVPlanes(converter_, rgb_.data(), w, 3 * w, h, TJPF_RGB, planes, strides, TJSAMP_420, 0) != 0)
    fail(converter_, "Cannot convert a JPEG to YUV 4:2:0");
  tighten();
  return out;
}

}  // namespace orvane::pictures
