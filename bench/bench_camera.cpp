// Video and freespace throughput.
//
// Decode rate: VP9 files of 640x480 and 1280x720 (made by orvane_make_webm)
// through the WebM provider's decoding and message path, without the replay
// clock: decoding alone, then with each picture built into a CameraFrame and
// handed to no client and to 32 clients. The baseline is libvpx's own player,
// `vpxdec --noblit`, with the same thread count on the same file in the same
// run (package vpx-tools; without it the baseline is left out).
//
// Freespace colouring: one 896x512 mask from four planar class scores,
// against a plain pass that reads the same scores.
//
//   bench_camera [--frames N] [--repeat R]

#include "bench_support.hpp"
#include "distribution/data_provider.hpp"
#include "fbs/fbs_connection.hpp"
#include "providers/camera/oak_freespace_provider.hpp"
#include "providers/camera/picture_message.hpp"
#include "providers/camera/webm_video_provider.hpp"

#include <boost/log/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace orvane::gui::backend;
namespace fs = std::filesystem;
using orvane::bench::best_seconds;
using orvane::bench::now_ns;
using orvane::bench::run;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  unsigned frames = 150;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) frames = static_cast<unsigned>(std::stoul(argv[++i]));
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::stoi(argv[++i]));
    else {
      std::puts("usage: bench_camera [--frames N] [--repeat R]");
      return a == "--help" ? 0 : 2;
    }
  }
  boost::log::core::get()->set_logging_enabled(false);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const bool have_vpxdec = run("command -v vpxdec") == 0;
  char dir_template[] = "/tmp/bench-camera-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);

  std::printf("decode rate, %u frames, best of %d, %u decoder threads (frames/s; ratio to vpxdec)\n", frames, repeat,
              threads);
  for (const auto& [width, height] : {std::pair{640u, 480u}, {1280u, 720u}}) {
    const auto file = dir / ("vp9_" + std::to_string(width) + ".webm");
    if (run(std::string(ORVANE_MAKE_WEBM) + " " + file.string() + " --codec vp9 --width " + std::to_string(width) +
            " --height " + std::to_string(height) + " --frames " + std::to_string(frames) + " --fps 25") != 0) {
      std::fprintf(stderr, "bench_camera: could not make %s\n", file.c_str());
      return 1;
    }
    const auto bytes = read_all(file);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());

    double vpxdec = 0;
    if (have_vpxdec)
      vpxdec = best_seconds(repeat, [&] {
        run("vpxdec --noblit --threads=" + std::to_string(threads) + " " + file.string());
      });

    std::size_t pictures = 0;
    const double decode_only = best_seconds(repeat, [&] {
      pictures = 0;
      decode_webm(data, bytes.size(), [&](const webm_picture&) { ++pictures; });
    });

    // The provider's message path: build, then fan out to every client.
    auto through = [&](std::size_t clients) {
      dummy_data_provider provider;
      std::vector<std::shared_ptr<fbs_connection>> connections;
      for (std::size_t c = 0; c < clients; ++c) {
        connections.push_back(std::make_shared<fbs_connection>());
        provider.add_subscriber(connections.back());
      }
      return best_seconds(repeat, [&] {
        decode_webm(data, bytes.size(), [&](const webm_picture& p) {
          const std::size_t luma = std::size_t{p.width} * p.height, chroma = std::size_t{p.chroma_width} * p.chroma_height;
          flatbuffers::FlatBufferBuilder builder(luma + 2 * chroma + 256);
          finish_picture_message(builder, orvane::fbs::MessageType_CameraFrame, 0, orvane::fbs::ImageFormat_yuv420p,
                                 p.width, p.height, {{p.y, luma}, {p.u, chroma}, {p.v, chroma}});
          provider.send(builder, orvane::fbs::MessageType_CameraFrame);
          for (auto& c : connections) c->take_unsent();  // the clients take it at once
        });
      });
    };
    const double no_client = through(0), clients_32 = through(32);

    const double n = static_cast<double>(pictures);
    std::printf("  %ux%u (%zu pictures)\n", width, height, pictures);
    if (have_vpxdec) std::printf("    vpxdec --noblit        %8.1f  1.00\n", n / vpxdec);
    for (const auto& [name, seconds] : {std::pair{"decode only           ", decode_only},
                                        {"provider, no client   ", no_client},
                                        {"provider, 32 clients  ", clients_32}}) {
      std::printf("    %s %8.1f", name, n / seconds);
      if (have_vpxdec) std::printf("  %.2f", vpxdec / seconds);
      std::printf("\n");
    }
  }
  if (!have_vpxdec) std::printf("  (vpxdec not found: install vpx-tools for the baseline)\n");

  // Freespace colouring.
  constexpr std::size_t pixels = std::size_t{freespace_width} * freespace_height;
  std::vector<float> scores(freespace_classes * pixels);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> score(-5, 5);
  for (auto& s : scores) s = score(rng);
  std::vector<std::uint8_t> mask(3 * pixels);
  const int reps = 50 * repeat;
  std::vector<double> colour_ms, read_ms;
  volatile float sink = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = now_ns();
    colour_freespace_mask(scores.data(), pixels, mask.data());
    colour_ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    t0 = now_ns();
    float sum = 0;
    for (const float s : scores) sum += s;
    sink = sink + sum;
    read_ms.push_back(static_cast<double>(now_ns() - t0) / 1e6);
  }
  const double colour = orvane::bench::percentile(colour_ms, 0.5), read = orvane::bench::percentile(read_ms, 0.5);
  std::printf("freespace colouring of one 896x512x4 output, median of %d\n", reps);
  std::printf("  reading the scores    %7.3f ms  1.00\n", read);
  std::printf("  colouring the mask    %7.3f ms  %.2f  (a 200 ms turn: %.1f %%)\n", colour, colour / read,
              colour / 2.0);
  fs::remove_all(dir);
  return 0;
}
