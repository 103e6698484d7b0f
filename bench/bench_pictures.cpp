// JPEG pictures: how fast one core encodes them, and how much smaller they are.
//
// Encode rate: the pictures of a 1280x720 VP8 video (made by
// orvane_make_webm), each encoded at quality 80 on one thread, against
// libvpx decoding the same video on one thread (`vpxdec --noblit
// --threads=1`, package vpx-tools; the project's own decoding loop when it
// is missing) in the same run. Goal: at least 150 pictures a second.
//
// Size: the mean JPEG against the raw yuv420p planes, on the demo's camera
// video (640x360 VP8) and on photographic video (the shared recording of a
// bear, when present; a generated scene otherwise), with the luma PSNR. Goal: at
// most 1/8 of raw.
//
//   bench_pictures [--frames N] [--repeat R]

#include "bench_support.hpp"
#include "fixtures/scenes.hpp"
#include "pictures/jpeg_codec.hpp"
#include "providers/camera/webm_video_provider.hpp"

#include <boost/log/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pictures = orvane::pictures;
using orvane::bench::best_seconds;
using orvane::bench::run;

namespace {

struct yuv_picture {
  unsigned width = 0, height = 0;
  std::vector<std::uint8_t> bytes;  // Y, U, V, tightly packed
  pictures::raw_picture view() const {
    const auto sizes = pictures::yuv420p_plane_sizes(width, height);
    const std::span<const std::uint8_t> all(bytes);
    return {pictures::raw_layout::yuv420p, width, height,
            {all.subspan(0, sizes[0]), all.subspan(sizes[0], sizes[1]), all.subspan(sizes[0] + sizes[1], sizes[2])}};
  }
};

// Up to `limit` pictures of a WebM file.
std::vector<yuv_picture> pictures_of(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<yuv_picture> out;
  orvane::gui::backend::decode_webm(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                    [&](const orvane::gui::backend::webm_picture& p) {
                                      if (out.size() >= limit) return;
                                      yuv_picture y{p.width, p.height, {}};
                                      const std::size_t luma = std::size_t{p.width} * p.height;
                                      const std::size_t chroma = std::size_t{p.chroma_width} * p.chroma_height;
                                      y.bytes.insert(y.bytes.end(), p.y, p.y + luma);
                                      y.bytes.insert(y.bytes.end(), p.u, p.u + chroma);
                                      y.bytes.insert(y.bytes.end(), p.v, p.v + chroma);
                                      out.push_back(std::move(y));
                                    });
  return out;
}

// Mean JPEG size against raw, and mean luma PSNR, at quality 80.
void report_size(const char* name, const std::vector<yuv_picture>& all, bool& met) {
  if (all.empty()) return;
  pictures::jpeg_encoder encoder;
  pictures::jpeg_decoder decoder;
  double jpeg_bytes = 0, raw_bytes = 0, psnr = 0;
  for (const auto& p : all) {
    const auto jpeg = encoder.encode(p.view(), 80);
    jpeg_bytes += static_cast<double>(jpeg.size());
    raw_bytes += static_cast<double>(p.bytes.size());
    const auto back = decoder.decode(jpeg);
    const auto luma = std::size_t{p.width} * p.height;
    psnr += orvane::test::psnr(std::span(p.bytes).subspan(0, luma), std::span(back.bytes).subspan(0, luma));
  }
  const double n = static_cast<double>(all.size());
  const double ratio = jpeg_bytes / raw_bytes;
  met = met && ratio <= 1.0 / 8;
  std::printf("  %-34s %4ux%-4u %9.0f %9.0f  1/%-5.1f %5.1f dB  %s\n", name, all[0].width, all[0].height,
              raw_bytes / n, jpeg_bytes / n, 1 / ratio, psnr / n, ratio <= 1.0 / 8 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned frames = 100;
  int repeat = 3;
  if (const int status = orvane::bench::read_frames_and_repeat(argc, argv, "bench_pictures", frames, repeat); status >= 0)
    return status;
  boost::log::core::get()->set_logging_enabled(false);
  char dir_template[] = "/tmp/bench-pictures-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  bool met = true;

  // Encode rate on one core.
  const auto hd = dir / "vp8_1280.webm";
  const auto demo = dir / "camera_front.webm";
  if (run(std::string(ORVANE_MAKE_WEBM) + " " + hd.string() + " --codec vp8 --width 1280 --height 720 --frames " +
          std::to_string(frames) + " --fps 25") != 0 ||
      run(std::string(ORVANE_MAKE_WEBM) + " " + demo.string() + " --codec vp8 --width 640 --height 360 --frames 250 --fps 25") != 0) {
    std::fprintf(stderr, "bench_pictures: the videos could not be made\n");
    return 1;
  }
  const auto hd_pictures = pictures_of(hd, frames);
  const double n = static_cast<double>(hd_pictures.size());
  const bool have_vpxdec = run("command -v vpxdec") == 0;
  const double decode = have_vpxdec ? best_seconds(repeat, [&] { run("vpxdec --noblit --threads=1 " + hd.string()); })
                                    : best_seconds(repeat, [&] { pictures_of(hd, frames); });
  pictures::jpeg_encoder encoder;
  std::size_t bytes = 0;
  const double encode = best_seconds(repeat, [&] {
    bytes = 0;
    for (const auto& p : hd_pictures) bytes += encoder.encode(p.view(), 80).size();
  });
  std::printf("1280x720 yuv420p, %zu pictures, best of %d, one thread (pictures/s; ratio to decoding)\n",
              hd_pictures.size(), repeat);
  std::printf("  %-34s %8.1f  1.00\n", have_vpxdec ? "VP8 decoding (vpxdec --threads=1)" : "VP8 decoding (decode_webm)",
              n / decode);
  std::printf("  %-34s %8.1f  %.2f  goal >= 150/s: %s\n", "JPEG encoding at quality 80", n / encode, decode / encode,
              n / encode >= 150 ? "met" : "MISSED");
  met = met && n / encode >= 150;

  std::printf("bytes per picture at quality 80 (raw, JPEG, ratio, luma PSNR; goal <= 1/8 of raw)\n");
  report_size("demo camera video (generated VP8)", pictures_of(demo, 250), met);
  const fs::path shared = ORVANE_SOURCE_DIR "/../shared/data/webm";
  if (fs::exists(shared / "bear-vp9.webm")) {
    report_size("photographic: bear-vp9.webm", pictures_of(shared / "bear-vp9.webm", 100), met);
  } else {
    // A generated scene stands in: shading, edges and fine texture.
    const auto rgb = orvane::test::rgb_scene(1280, 720);
    report_size("generated scene (no shared recordings)", {{1280, 720, orvane::test::yuv420p_of(rgb, 1280, 720)}}, met);
  }
  fs::remove_all(dir);
  return met ? 0 : 2;
}
