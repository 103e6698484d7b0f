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
// With --real --video, the drive has two real-size cameras (1280x720 at 25
// pictures a second: the shared bear scaled up with a camera's noise, made
// with ffmpeg; orvane_make_webm's when either is absent), both clients ask
// for them as H.264 (the layer each link carries) beside the packed clouds
// and the radar, and each camera's frames the slow client got are decoded
// with ffmpeg. The slow client's link is then shaped in a network namespace
// (see shaped_link), when the bench runs as root, rather than read slowly:
// a client that reads slowly acknowledges bytes before it reads them, so the
// server cannot see its rate until its receive buffer is full, where a link
// holds them unacknowledged until it has carried them. The goals then are,
// at 1 MB/s: each camera >= 20 frames a second with no decoder error, and
// radar p99 <= 300 ms.
//
//   bench_slow_link [--seconds S] [--rates 1,4] [--real [--as-sent | --video]]

#include "fbs/orvane_generated.h"
#include "fixtures/demo_recordings.hpp"
#include "fixtures/link_reader.hpp"
#include "fixtures/message_streams.hpp"
#include "spawned_server.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fbs = orvane::fbs;

// A link of its own for the slow client, when the bench may make one (as
// root): a network namespace whose loopback, at an Ethernet's MTU, sends
// what goes to the slow client's port through an htb class at the link's
// rate and a queue of 64 packets, as a router or a Wi-Fi station queues;
// everything else goes unshaped. Unlike a client that reads slowly, such a
// link holds the bytes unacknowledged until it has carried them, so the
// sender's kernel sees the link's own rate.
class shaped_link {
 public:
  // Moves the process (and what it starts from now on) into the namespace.
  bool make() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    made_ = std::system("ip link set lo up && ip link set lo mtu 1500 && "
                        "tc qdisc add dev lo root handle 1: htb default 20 r2q 1000 && "
                        "tc class add dev lo parent 1: classid 1:20 htb rate 40gbit") == 0;
    return made_;
  }
  bool made() const { return made_; }
  // From now on, what goes to `port` goes at `bytes_per_second`.
  bool shape(unsigned short port, double bytes_per_second) {
    const auto bits = std::to_string(static_cast<long long>(bytes_per_second * 8));
    const auto command = "tc filter del dev lo parent 1: 2>/dev/null; "
                         "tc class replace dev lo parent 1: classid 1:10 htb rate " + bits + "bit ceil " + bits +
                         "bit burst 16k && tc qdisc replace dev lo parent 1:10 handle 10: pfifo limit 64 && "
                         "tc filter add dev lo parent 1: protocol ip u32 match ip dport " + std::to_string(port) +
                         " 0xffff flowid 1:10";
    return std::system(command.c_str()) == 0;
  }

 private:
  bool made_ = false;
};

using namespace std::chrono_literals;

// What a client asks of the pictures and the clouds.
struct forms {
  bool jpeg = false;        // JPEG pictures
  bool h264 = false;        // H.264 video, the layer the link carries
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
      const auto image = f.h264 ? fbs::CreateImage(builder, fbs::ImageFormat_h264)
                         : jpeg   ? fbs::CreateImage(builder, fbs::ImageFormat_jpeg)
                                  : 0;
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
  bool real = false, as_sent = false, video = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--real") {
      real = true;
    } else if (arg == "--as-sent") {
      as_sent = true;
    } else if (arg == "--video") {
      video = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (arg == "--rates" && i + 1 < argc) {
      rates.clear();
      std::istringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) rates.push_back(std::stod(item));
    } else {
      std::printf("usage: %s [--seconds S] [--rates 1,4] [--real [--as-sent | --video]]\n", argv[0]);
      return arg == "--help" ? 0 : 1;
    }
  }
  // Video is judged on a shaped link where one can be made.
  shaped_link shaped;
  if (video && real) {
    std::printf("slow link: %s\n", shaped.make() ? "shaped in a network namespace of its own"
                                               : "a client reading slowly (no network namespace: not root?)");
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
  video = video && real;
  if (video) {
    std::string cameras = "[";
    // Photographic pictures where the shared bear and ffmpeg are at hand
    // (the bear scaled up, with a camera's noise); generated ones else.
    const std::string bear = ORVANE_SOURCE_DIR "/../shared/data/webm/bear-vp9.webm";
    const bool photographic = std::filesystem::exists(bear) && std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    std::printf("cameras: 1280x720, 25 pictures a second, %s\n",
                photographic ? "the shared bear scaled up with noise" : "generated (no bear or no ffmpeg)");
    for (const char* name : {"camera_0.webm", "camera_1.webm"}) {
      const auto file = folder + "/" + name;
      const auto make =
          photographic
              ? "ffmpeg -nostdin -v error -y -stream_loop 3 -i " + bear +
                    " -vf scale=1280:720,noise=alls=6:allf=t,fps=25 -frames:v 250 -c:v libvpx -deadline realtime"
                    " -cpu-used 8 -b:v 8M -an " + file
              : std::string(ORVANE_MAKE_WEBM) + " " + file +
                    " --codec vp8 --width 1280 --height 720 --frames 250 --fps 25 >/dev/null";
      if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "the cameras' recordings could not be made\n");
        return 1;
      }
      cameras += std::string(cameras.size() > 1 ? "," : "") + "webm@" + file;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--camera_input") args[i + 1] = cameras + "]";
  }
  const auto port = orvane::bench::free_port();
  args.insert(args.end(), {"--port", std::to_string(port)});
  const orvane::bench::spawned_server demo(ORVANE_SERVER_BINARY, args);
  if (!demo.started() || !orvane::bench::wait_for_port(port)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const auto watched = [&](const forms& f) {
    std::vector<std::string> subscriptions{subscription(fbs::MessageType_CameraFrame, 0, f),
                                           subscription(fbs::MessageType_LidarPointCloud, 0, f),
                                           subscription(fbs::MessageType_LidarPointCloud, 1, f),
                                           subscription(fbs::MessageType_RadarPointCloud, 0)};
    if (video) subscriptions.push_back(subscription(fbs::MessageType_CameraFrame, 1, f));
    return subscriptions;
  };
  const auto forms_at = [&](double rate, bool jpeg) {
    if (!real) return forms{.jpeg = jpeg};
    if (as_sent) return forms{.jpeg = true};
    return forms{.jpeg = !video, .h264 = video, .compressed = true, .voxel_size = rate < 4 ? 0.2f : 0.f};
  };
  // Of the slow client's video: each camera's frames a second, and whether
  // ffmpeg decodes them all with no error.
  struct camera_video {
    double frames_per_second = 0;
    bool decoded = false;
  };
  std::map<std::string, camera_video> cameras;
  std::printf("%-16s %-9s %6s %10s %9s %10s %9s %14s\n", "link", "stream", "sent", "delivered", "share", "median ms",
              "p99 ms", "first 2 s max");
  double worst_p99 = 0, worst_first = 0;
  double measured_seconds = 0;
  // A flat-out client and one at `rate` MB/s, side by side: each stream's
  // share and delay, printed; the slow one's freshness against the other.
  const auto compare = [&](double rate, const forms& f) {
    const auto start = orvane::test::steady_ns();
    orvane::test::link_reader fast(port, watched(f), 0, 0, orvane::test::stream_of);
    // Read at the rate through a small receive buffer, or flat out through
    // the shaped link.
    orvane::test::link_reader slow(port, watched(f), shaped.made() ? 0 : rate * 1e6, shaped.made() ? 0 : 32 * 1024,
                                   orvane::test::stream_of, f.h264);
    if (shaped.made() && !shaped.shape(slow.local_port(), rate * 1e6)) {
      std::fprintf(stderr, "the link could not be shaped\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto end = orvane::test::steady_ns();
    orvane::test::stop_slow_then_fast(slow, fast);
    const auto from = start + 3'000'000'000, to = end - 2'000'000'000;
    measured_seconds = static_cast<double>(to - from) / 1e9;
    auto freshness = orvane::test::compare_links(fast.arrivals(), slow.arrivals(), from, to);
    cameras.clear();
    if (f.h264) {
      // The two clients get different layers: the video is judged by itself.
      std::map<std::string, std::string> streams;
      std::map<std::string, std::size_t> counted;
      for (const auto& a : slow.arrivals()) {
        if (a.stream.rfind("camera/", 0) != 0) continue;
        const auto* frame = fbs::GetMessage(a.bytes.data())->message_as_CameraFrame();
        if (!frame || !frame->image() || !frame->image()->plane_0()) continue;
        const auto* plane = frame->image()->plane_0();
        streams[a.stream].append(reinterpret_cast<const char*>(plane->data()), plane->size());
        if (a.at_ns >= from && a.at_ns < to) ++counted[a.stream];
      }
      for (const auto& [stream, bytes] : streams) {
        const auto file = folder + "/slow_" + stream.substr(stream.find('/') + 1) + ".h264";
        std::ofstream(file, std::ios::binary) << bytes;
        const auto command = "ffmpeg -nostdin -v error -xerror -f h264 -i " + file + " -f null - 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string said;
        char buffer[512];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) said += buffer;
        const int status = pipe ? ::pclose(pipe) : -1;
        cameras[stream] = {static_cast<double>(counted[stream]) / (static_cast<double>(to - from) / 1e9),
                           status == 0 && said.empty()};
        if (!said.empty()) std::fprintf(stderr, "%s: %s", stream.c_str(), said.c_str());
      }
    }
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
                  f.h264 && stream.rfind("camera/", 0) == 0 && fr.delivered < fr.sent
                      ? "  (another layer than the flat-out client's: judged by decoding)"
                  : fr.out_of_order || fr.unmatched ? "  (out of order or unmatched!)"
                                                    : "");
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
    if (video) {
      const bool slow_link = rate < 4;
      met = met && (radar.p99_delay_ms <= 300 || !slow_link);
      std::printf("%-16s goals: radar p99 %.0f ms (<= 300 at 1 MB/s)", link, radar.p99_delay_ms);
      for (const char* stream : {"camera/0", "camera/1"}) {
        const auto c = cameras.contains(stream) ? cameras.at(stream) : camera_video{};
        met = met && (!slow_link || (c.frames_per_second >= 20 && c.decoded));
        std::printf(", %s %.1f frames a second (>= 20) %s", stream, c.frames_per_second,
                    c.decoded ? "decoded" : "NOT DECODED");
      }
      std::printf(": %s\n", met ? "met" : "MISSED");
    } else if (real) {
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
