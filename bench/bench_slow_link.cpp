// Freshness on a slow link: the real server serving the demo, one client
// reading flat out and one reading at a fixed rate through a small receive
// buffer, both watching the camera, both lidars and radar 0 (9.3 MB/s). For
// each rate it reports, stream by stream, the share of the flat-out client's
// messages that the slow one got and the slow one's delay against it
// (median and p99), then the goals:
//   4 MB/s: radar >= 95 %, radar p99 <= 300 ms, every stream's p99 <= 600 ms
//   1 MB/s: radar >= 90 %, radar p99 <= 600 ms, every stream's p99 <= 1.2 s
// Then the same at 4 MB/s with both clients asking for JPEG pictures:
//   the slow one gets at least 20 camera pictures a second.
// Each rate also reports the slow client's worst delay in its first 2 s,
// before the link has been measured for long.
//
// With --real, the lidars are the real captures of ../shared/data (a
// dual-return Pandar64 and a VLP-16, 12 MB/s together) repeated into the
// demo's 10 s drive, and both clients ask for JPEG pictures and packed
// clouds (thinned to 0.2 m below 4 MB/s). The goals then are:
//   4 MB/s: radar >= 95 % with p99 <= 300 ms, each lidar >= 90 % of its
//           clouds, >= 20 camera pictures a second, nothing later than
//           300 ms in the first 2 s;
//   1 MB/s: radar >= 90 % with p99 <= 600 ms, each lidar >= 80 % of its clouds.
//
// --as-sent keeps the real drive's clouds as the lidars send them, for comparison.
//
//   bench_slow_link [--seconds S] [--rates 1,4] [--real [--as-sent]]

#include "fbs/orvane_generated.h"
#include "fixtures/demo_recordings.hpp"
#include "fixtures/link_reader.hpp"
#include "fixtures/message_streams.hpp"
#include "spawned_server.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fbs = orvane::fbs;
using namespace std::chrono_literals;

// What a client asks of the pictures and the clouds.
struct forms {
  bool jpeg = false;        // JPEG pictures
  bool compressed = false;  // packed clouds
  float voxel_size = 0;     // clouds thinned to this edge
};

// A subscription, asking for `f` of a camera or a lidar.
std::string subscription(fbs::MessageType type, std::int8_t index, const forms& f = {}) {
  const bool jpeg = f.jpeg;
  flatbuffers::FlatBufferBuilder builder;
  flatbuffers::Offset<void> payload;
  switch (type) {
    case fbs::MessageType_RadarPointCloud: payload = fbs::CreateRadarPointCloud(builder, index).Union(); break;
    case fbs::MessageType_LidarPointCloud:
      payload = fbs::CreateLidarPointCloud(builder, index, 0,
                                           f.compressed ? fbs::PointEncoding_compressed : fbs::PointEncoding_points, 0,
                                           f.voxel_size)
                    .Union();
      break;
    default: {
      const auto image = jpeg ? fbs::CreateImage(builder, fbs::ImageFormat_jpeg) : 0;
      payload = fbs::CreateCameraFrame(builder, index, image).Union();
      break;
    }
  }
  builder.Finish(fbs::CreateMessage(builder, type, payload));
  return {reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::vector<double> rates{1, 4};
  bool real = false, as_sent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real") {
      real = true;
    } else if (arg == "--as-sent") {
      as_sent = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--rates" && i + 1 < argc) {
      rates.clear();
      std::istringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) rates.push_back(std::stod(item));
    } else {
      std::printf("usage: %s [--seconds S] [--rates 1,4] [--real [--as-sent]]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  const auto folder = (std::filesystem::temp_directory_path() / "orvane_bench_slow_link").string();
  auto args = real ? orvane::test::real_drive_server_args(ORVANE_SOURCE_DIR, ORVANE_MAKE_WEBM, folder,
                                                          ORVANE_SOURCE_DIR "/../shared/data")
                   : orvane::test::demo_server_args(ORVANE_SOURCE_DIR, ORVANE_MAKE_WEBM, folder);
  if (args.empty()) {
    std::fprintf(stderr, real ? "the real captures of ../shared/data could not be repeated into a drive\n"
                              : "the demo's recordings could not be made\n");
    return 1;
  }
  const auto port = orvane::bench::free_port();
  args.insert(args.end(), {"--port", std::to_string(port)});
  const orvane::bench::spawned_server demo(ORVANE_SERVER_BINARY, args);
  if (!demo.started() || !orvane::bench::wait_for_port(port)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const auto watched = [](const forms& f) {
    return std::vector<std::string>{subscription(fbs::MessageType_CameraFrame, 0, f),
                                    subscription(fbs::MessageType_LidarPointCloud, 0, f),
                                    subscription(fbs::MessageType_LidarPointCloud, 1, f),
                                    subscription(fbs::MessageType_RadarPointCloud, 0)};
  };
  const auto forms_at = [&](double rate, bool jpeg) {
    if (!real) return forms{.jpeg = jpeg};
    if (as_sent) return forms{.jpeg = true};
    return forms{.jpeg = true, .compressed = true, .voxel_size = rate < 4 ? 0.2f : 0.f};
  };
  std::printf("%-16s %-9s %6s %10s %9s %10s %9s %14s\n", "link", "stream", "sent", "delivered", "share", "median ms",
              "p99 ms", "first 2 s max");
  double worst_p99 = 0, worst_first = 0;
  double measured_seconds = 0;
  // A flat-out client and one at `rate` MB/s, side by side: each stream's
  // share and delay, printed; the slow one's freshness against the other.
  const auto compare = [&](double rate, const forms& f) {
    const auto start = orvane::test::steady_ns();
    orvane::test::link_reader fast(port, watched(f), 0, 0, orvane::test::stream_of);
    orvane::test::link_reader slow(port, watched(f), rate * 1e6, 32 * 1024, orvane::test::stream_of);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto end = orvane::test::steady_ns();
    orvane::test::stop_slow_then_fast(slow, fast);
    const auto from = start + 3'000'000'000, to = end - 2'000'000'000;
    measured_seconds = static_cast<double>(to - from) / 1e9;
    auto freshness = orvane::test::compare_links(fast.arrivals(), slow.arrivals(), from, to);
    // The first 2 s, from a moment after both subscribed.
    const auto first = orvane::test::compare_links(fast.arrivals(), slow.arrivals(), start + 200'000'000,
                                                   start + 2'000'000'000);
    worst_p99 = worst_first = 0;
    char link[40];
    std::snprintf(link, sizeof link, "%g MB/s%s%s", rate, f.jpeg ? " jpeg" : "",
                  f.compressed ? (f.voxel_size > 0 ? " packed/0.2" : " packed") : "");
    for (const auto& [stream, fr] : freshness) {
      if (stream.empty()) continue;
      worst_p99 = std::max(worst_p99, fr.p99_delay_ms);
      const double first_max = first.contains(stream) ? first.at(stream).max_delay_ms : 0;
      worst_first = std::max(worst_first, first_max);
      std::printf("%-16s %-9s %6zu %10zu %8.1f%% %10.0f %9.0f %14.0f%s\n", link, stream.c_str(), fr.sent,
                  fr.delivered, 100 * fr.share(), fr.median_delay_ms, fr.p99_delay_ms, first_max,
                  fr.out_of_order || fr.unmatched ? "  (out of order or unmatched!)" : "");
    }
    std::fflush(stdout);
    return freshness;
  };
  bool all_met = true;
  for (const double rate : rates) {
    const auto freshness = compare(rate, forms_at(rate, false));
    char link[32];
    std::snprintf(link, sizeof link, "%g MB/s", rate);
    const auto& radar = freshness.at("radar/0");
    const double share_goal = rate >= 4 ? 0.95 : 0.90, radar_goal = rate >= 4 ? 300 : 600,
                 worst_goal = rate >= 4 ? 600 : 1200;
    bool met = radar.share() >= share_goal && radar.p99_delay_ms <= radar_goal;
    if (real) {
      const double lidar_goal = rate >= 4 ? 0.90 : 0.80;
      const double lidar_share = std::min(freshness.at("lidar/0").share(), freshness.at("lidar/1").share());
      const double pictures = static_cast<double>(freshness.at("camera/0").delivered) / measured_seconds;
      met = met && lidar_share >= lidar_goal && (rate < 4 || (pictures >= 20 && worst_first <= 300));
      std::printf("%-16s goals: radar %.0f%% of frames (>= %.0f%%), radar p99 %.0f ms (<= %.0f), lidars %.0f%% of "
                  "clouds (>= %.0f%%), %.1f camera pictures a second%s, first 2 s worst %.0f ms%s: %s\n",
                  link, 100 * radar.share(), 100 * share_goal, radar.p99_delay_ms, radar_goal, 100 * lidar_share,
                  100 * lidar_goal, pictures, rate >= 4 ? " (>= 20)" : "", worst_first, rate >= 4 ? " (<= 300)" : "",
                  met ? "met" : "MISSED");
    } else {
      met = met && worst_p99 <= worst_goal;
      std::printf("%-16s goals: radar %.0f%% of frames (>= %.0f%%), radar p99 %.0f ms (<= %.0f), worst p99 %.0f ms "
                  "(<= %.0f), first 2 s worst %.0f ms: %s\n",
                  link, 100 * radar.share(), 100 * share_goal, radar.p99_delay_ms, radar_goal, worst_p99, worst_goal,
                  worst_first, met ? "met" : "MISSED");
    }
    all_met = all_met && met;
    std::fflush(stdout);
  }
  if (real) return all_met ? 0 : 2;
  // JPEG pictures on 4 MB/s: the camera's own rate, 25 a second, nearly whole.
  const auto freshness = compare(4, forms_at(4, true));
  const auto& camera = freshness.at("camera/0");
  const double pictures = static_cast<double>(camera.delivered) / measured_seconds;
  const bool met = pictures >= 20;
  all_met = all_met && met;
  std::printf("%-16s goals: %.1f camera pictures a second (>= 20), camera p99 %.0f ms: %s\n", "4 MB/s jpeg", pictures,
              camera.p99_delay_ms, met ? "met" : "MISSED");
  return all_met ? 0 : 2;
}
