// H.264 camera video against JPEG pictures, on one core.
//
// Pictures: the shared real recordings (../shared/data/webm: the bunny at
// 854x480 played forth and back, the bear at 320x240), scaled to 1280x720;
// a generated 1280x720 VP8 video (orvane_make_webm) when they are absent.
//
// Speed: pictures a second that the H.264 encoder (default bitrate) and
// the JPEG encoder (quality 80) make of the same pictures, best of R runs.
// Goal: at least 100 H.264 pictures a second.
//
// Size: bytes a picture and luma PSNR of JPEG at quality 80 and of H.264 at
// a range of bitrates and at the default (default_h264_bitrate for 25
// pictures a second), decoded with OpenH264's own decoder, and the bytes
// where H.264 reaches JPEG's PSNR. Goal: at the default, a luma PSNR at
// least JPEG's in at most 1/5 of its bytes.
//
// The tiled bear (real fur and a moving hand-held camera at its own
// resolution, the hardest of the three) chose the default: the lowest rate
// at which its luma PSNR is 38 dB, which is 1/5 of JPEG's bytes.
//
//   bench_video [--frames N] [--repeat R]

#include "bench_support.hpp"
#include "pictures/jpeg_codec.hpp"
#include "providers/camera/webm_video_provider.hpp"
#include "video/h264_encoder.hpp"

#include <boost/log/core.hpp>
#include <opencv2/imgproc.hpp>
#include <wels/codec_api.h>

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pictures = orvane::pictures;
namespace video = orvane::video;
using orvane::bench::best_seconds;
using orvane::bench::run;

namespace {

constexpr unsigned width = 1280, height = 720;
constexpr double frame_rate = 25;

struct picture {
  std::vector<std::uint8_t> bytes;  // Y, U, V of width × height
  std::span<const std::uint8_t> plane(int i) const {
    const std::size_t luma = std::size_t{width} * height, chroma = luma / 4;
    return std::span(bytes).subspan(i == 0 ? 0 : luma + (i - 1) * chroma, i == 0 ? luma : chroma);
  }
  video::yuv420p_view h264_view() const { return {width, height, plane(0), plane(1), plane(2)}; }
  pictures::raw_picture jpeg_view() const {
    return {pictures::raw_layout::yuv420p, width, height, {plane(0), plane(1), plane(2)}};
  }
};

// The pictures of a WebM file scaled to 1280x720, played forth and back to
// `count` pictures.
std::vector<picture> scaled_pictures(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<picture> all;
  orvane::gui::backend::decode_webm(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), [&](const orvane::gui::backend::webm_picture& p) {
        if (all.size() >= count) return;
        picture out;
        const auto scale = [&](const std::uint8_t* plane, unsigned w, unsigned h, unsigned to_w, unsigned to_h) {
          const cv::Mat from(static_cast<int>(h), static_cast<int>(w), CV_8UC1, const_cast<std::uint8_t*>(plane));
          cv::Mat to;
          cv::resize(from, to, cv::Size(static_cast<int>(to_w), static_cast<int>(to_h)), 0, 0, cv::INTER_LINEAR);
          out.bytes.insert(out.bytes.end(), to.data, to.data + std::size_t{to_w} * to_h);
        };
        scale(p.y, p.width, p.height, width, height);
        scale(p.u, p.chroma_width, p.chroma_height, width / 2, height / 2);
        scale(p.v, p.chroma_width, p.chroma_height, width / 2, height / 2);
        all.push_back(std::move(out));
      });
  if (all.size() < 2) return all;
  std::vector<picture> played;
  for (std::size_t i = 0, step = 0; played.size() < count; ++step) {
    played.push_back(all[i]);
    const std::size_t period = 2 * (all.size() - 1);
    const std::size_t phase = (step + 1) % period;
    i = phase < all.size() ? phase : period - phase;
  }
  return played;
}

// The pictures of a 320x240 WebM file at their own resolution, twelve to a
// 1280x720 picture (4 by 3 tiles, each a different moment of the video),
// `count` pictures: a camera's detail a pixel, where scaling smooths it.
std::vector<picture> tiled_pictures(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::vector<std::uint8_t>> all;
  unsigned w = 0, h = 0;
  orvane::gui::backend::decode_webm(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), [&](const orvane::gui::backend::webm_picture& p) {
        w = p.width;
        h = p.height;
        std::vector<std::uint8_t> f(p.y, p.y + std::size_t{p.width} * p.height);
        f.insert(f.end(), p.u, p.u + std::size_t{p.chroma_width} * p.chroma_height);
        f.insert(f.end(), p.v, p.v + std::size_t{p.chroma_width} * p.chroma_height);
        all.push_back(std::move(f));
      });
  std::vector<picture> out;
  if (all.empty() || w != width / 4 || h != height / 3) return out;
  for (std::size_t i = 0; i < count; ++i) {
    picture p;
    p.bytes.resize(std::size_t{width} * height * 3 / 2);
    for (unsigned t = 0; t < 12; ++t) {
      const auto& f = all[(i + t * 7) % all.size()];
      const unsigned tx = t % 4, ty = t / 4;
      for (unsigned y = 0; y < h; ++y)
        std::copy_n(f.begin() + std::ptrdiff_t{y} * w, w, p.bytes.begin() + (std::ptrdiff_t{ty} * h + y) * width + tx * w);
      for (int c = 0; c < 2; ++c) {
        const auto* from = f.data() + std::size_t{w} * h + std::size_t(c) * (w / 2) * (h / 2);
        auto* to = p.bytes.data() + std::size_t{width} * height + std::size_t(c) * (width / 2) * (height / 2);
        for (unsigned y = 0; y < h / 2; ++y)
          std::copy_n(from + std::size_t{y} * (w / 2), w / 2, to + (std::size_t{ty} * h / 2 + y) * (width / 2) + tx * w / 2);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

double luma_psnr(std::span<const std::uint8_t> a, const std::uint8_t* b, int stride) {
  double sum = 0;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const double d = double(a[std::size_t{y} * width + x]) - double(b[std::size_t(y) * std::size_t(stride) + x]);
      sum += d * d;
    }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / (double(width) * height)));
}

struct result {
  double bytes = 0;  // a picture
  double psnr = 0;   // mean luma PSNR
};

result jpeg_result(const std::vector<picture>& all) {
  pictures::jpeg_encoder encoder;
  pictures::jpeg_decoder decoder;
  result r;
  for (const auto& p : all) {
    const auto jpeg = encoder.encode(p.jpeg_view(), 80);
    r.bytes += static_cast<double>(jpeg.size());
    const auto back = decoder.decode(jpeg);
    r.psnr += luma_psnr(p.plane(0), back.bytes.data(), static_cast<int>(width));
  }
  r.bytes /= static_cast<double>(all.size());
  r.psnr /= static_cast<double>(all.size());
  return r;
}

// H.264 at `bitrate` (0: the default), decoded back with OpenH264's decoder.
result h264_result(const std::vector<picture>& all, unsigned bitrate) {
  video::h264_encoder encoder({.width = width, .height = height, .bitrate = bitrate, .frame_rate = frame_rate});
  ISVCDecoder* decoder = nullptr;
  WelsCreateDecoder(&decoder);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  decoder->Initialize(&param);
  result r;
  std::size_t decoded = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto au = encoder.encode(all[i].h264_view(), std::chrono::milliseconds(40 * static_cast<long>(i)));
    r.bytes += static_cast<double>(au.bytes.size());
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    decoder->DecodeFrameNoDelay(au.bytes.data(), static_cast<int>(au.bytes.size()), planes, &info);
    if (info.iBufferStatus == 1) {
      r.psnr += luma_psnr(all[i].plane(0), planes[0], info.UsrData.sSystemBuffer.iStride[0]);
      ++decoded;
    }
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  r.bytes /= static_cast<double>(all.size());
  r.psnr = decoded == all.size() ? r.psnr / static_cast<double>(decoded) : 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned frames = 100;
  int repeat = 3;
  if (const int status = orvane::bench::read_frames_and_repeat(argc, argv, "bench_video", frames, repeat); status >= 0)
    return status;
  boost::log::core::get()->set_logging_enabled(false);
  // One core: the thread stays on the one it started on.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
  sched_setaffinity(0, sizeof one, &one);

  struct named_set {
    std::string name;
    std::vector<picture> pictures;
  };
  std::vector<named_set> sets;
  const fs::path shared = ORVANE_SOURCE_DIR "/../shared/data/webm";
  char dir_template[] = "/tmp/bench-video-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  if (fs::exists(shared / "bbb_480p_vp9_opus_1second.webm") && fs::exists(shared / "bear-vp9.webm")) {
    sets.push_back({"bear 320x240, 12 tiles at its own resolution", tiled_pictures(shared / "bear-vp9.webm", frames)});
    sets.push_back({"bear 320x240 scaled", scaled_pictures(shared / "bear-vp9.webm", frames)});
    sets.push_back({"bunny 854x480 scaled", scaled_pictures(shared / "bbb_480p_vp9_opus_1second.webm", frames)});
  } else {
    const auto made = dir / "generated.webm";
    if (run(std::string(ORVANE_MAKE_WEBM) + " " + made.string() + " --codec vp8 --width 1280 --height 720 --frames " +
            std::to_string(frames) + " --fps 25") != 0) {
      std::fprintf(stderr, "bench_video: the video could not be made\n");
      return 1;
    }
    sets.push_back({"generated (no shared recordings)", scaled_pictures(made, frames)});
  }
  fs::remove_all(dir);
  bool met = true;
  const unsigned default_rate = video::default_h264_bitrate(width, height, frame_rate);

  // Speed, on the first set.
  const auto& first = sets[0].pictures;
  const double n = static_cast<double>(first.size());
  video::h264_encoder encoder({.width = width, .height = height, .frame_rate = frame_rate});
  long timestamp = 0;
  const double h264_seconds = best_seconds(repeat, [&] {
    for (const auto& p : first) encoder.encode(p.h264_view(), std::chrono::milliseconds(40 * timestamp++));
  });
  pictures::jpeg_encoder jpeg;
  const double jpeg_seconds = best_seconds(repeat, [&] {
    for (const auto& p : first) jpeg.encode(p.jpeg_view(), 80);
  });
  std::printf("1280x720 yuv420p, %s, %zu pictures, best of %d, one core (pictures/s; time a picture against JPEG)\n",
              sets[0].name.c_str(), first.size(), repeat);
  std::printf("  %-38s %8.1f  1.00\n", "JPEG at quality 80", n / jpeg_seconds);
  std::printf("  %-38s %8.1f  %.2f  goal >= 100/s: %s\n",
              ("H.264 at " + std::to_string(default_rate / 1000) + " kbit/s").c_str(), n / h264_seconds,
              h264_seconds / jpeg_seconds, n / h264_seconds >= 100 ? "met" : "MISSED");
  met = met && n / h264_seconds >= 100;

  std::printf("bytes a picture at 25 pictures a second (ratio to JPEG q80), mean luma PSNR\n");
  for (const auto& set : sets) {
    const auto j = jpeg_result(set.pictures);
    std::printf("  %s\n    %-36s %9.0f           %5.1f dB\n", set.name.c_str(), "JPEG at quality 80", j.bytes, j.psnr);
    result below{}, at_jpeg{};  // the sweep's points around JPEG's PSNR
    for (const unsigned rate : {1'000'000u, 2'000'000u, 4'000'000u, 6'000'000u, 8'000'000u, 12'000'000u, 16'000'000u, 0u}) {
      const auto h = h264_result(set.pictures, rate);
      const bool is_default = rate == 0;
      const std::string label =
          "H.264 at " + std::to_string((is_default ? default_rate : rate) / 1000) + " kbit/s" + (is_default ? " (default)" : "");
      std::printf("    %-36s %9.0f  1/%-5.1f  %5.1f dB", label.c_str(), h.bytes, j.bytes / h.bytes, h.psnr);
      if (is_default) {
        const bool ok = h.psnr >= j.psnr && h.bytes <= j.bytes / 5;
        std::printf("  goal PSNR >= JPEG's in <= 1/5 of its bytes: %s", ok ? "met" : "MISSED");
        met = met && ok;
      } else if (h.psnr < j.psnr) {
        below = h;
      } else if (at_jpeg.bytes == 0) {
        // Bytes where the sweep reaches JPEG's PSNR, between its two points.
        const double f = below.bytes == 0 ? 0 : (j.psnr - below.psnr) / (h.psnr - below.psnr);
        at_jpeg = {below.bytes + f * (h.bytes - below.bytes), j.psnr};
      }
      std::printf("\n");
    }
    if (at_jpeg.bytes > 0)
      std::printf("    %-36s %9.0f  1/%-5.1f  %5.1f dB\n", "H.264 at JPEG's PSNR (interpolated)", at_jpeg.bytes,
                  j.bytes / at_jpeg.bytes, j.psnr);
    else
      std::printf("    H.264 does not reach JPEG's PSNR below 16000 kbit/s\n");
  }
  return met ? 0 : 2;
}
